# Read after CMake's own rules for each compiler, where release/zig.cmake is
# used. Zig's linkers take neither -v nor the Apple linker's -pie; its Mach-O
# output is always position independent.
foreach(lang C CXX)
  set(CMAKE_${lang}_VERBOSE_FLAG "-v")
  if(APPLE)
    set(CMAKE_${lang}_LINK_OPTIONS_PIE -fPIE)
    set(CMAKE_${lang}_LINK_OPTIONS_NO_PIE "")
  endif()
endforeach()
