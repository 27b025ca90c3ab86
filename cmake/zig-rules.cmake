# Read after CMake's own rules for the compiler, where cmake/zig.cmake is used.
# Zig's linkers take neither -v nor the Apple linker's -pie; its Mach-O output
# is always position independent.
set(CMAKE_CXX_VERBOSE_FLAG "-v")
if(APPLE)
  set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE)
  set(CMAKE_CXX_LINK_OPTIONS_NO_PIE "")
endif()
