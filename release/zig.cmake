# Cross toolchain: Zig's clang and its bundled C libraries for one target.
# Set ZIG (the compiler, see release/zig), ZIG_TARGET (a Zig target such as
# x86_64-macos.11.0 or aarch64-linux-musl), and CMAKE_SYSTEM_NAME and
# CMAKE_SYSTEM_PROCESSOR (what `uname -s` and `uname -m` print there); the
# release scripts take all of these from release/platforms.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG ZIG_TARGET CMAKE_SYSTEM_NAME CMAKE_SYSTEM_PROCESSOR)
# CMake's probes compile without linking: a linked C++ probe would make Zig
# build its C++ library for the target, which the program does not use.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_C ${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake)
if(NOT ZIG OR NOT ZIG_TARGET OR NOT CMAKE_SYSTEM_NAME OR NOT CMAKE_SYSTEM_PROCESSOR)
  message(FATAL_ERROR "release/zig.cmake needs -DZIG=PATH, -DZIG_TARGET=TARGET, "
                      "-DCMAKE_SYSTEM_NAME=SYSTEM and -DCMAKE_SYSTEM_PROCESSOR=MACHINE")
endif()

set(CMAKE_CXX_COMPILER "${ZIG}" c++)
set(CMAKE_C_COMPILER "${ZIG}" cc)
# Passed as --target= to every compile and link. Knowing the target, CMake
# identifies the compilers from an object file: with no target it would link
# an executable, and for C++ that makes Zig build its C++ library.
set(CMAKE_CXX_COMPILER_TARGET ${ZIG_TARGET})
set(CMAKE_C_COMPILER_TARGET ${ZIG_TARGET})
# Archives of the target's objects; LLVM's archiver indexes Mach-O as well as
# ELF. release/llvm names the version.
foreach(tool ar ranlib)
  string(TOUPPER ${tool} llvm_name)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/llvm --path ${tool}
                  OUTPUT_VARIABLE llvm_${tool} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(CMAKE_${llvm_name} ${llvm_${tool}} CACHE FILEPATH "LLVM's ${tool}")
endforeach()

# Nothing of the build machine's own libraries or headers may leak in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
