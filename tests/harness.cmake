# The harness library, dovrel_harness (tests/harness.h), declared once for the
# tests and the benchmark: whichever folder comes first includes this file
# and declares it, and the other's include does nothing. The tests set what
# it drives first: dovrel_under_test, emulator_path and sanitized. Without
# them it drives the program built here, bare; the benchmark names every
# program it runs, so for it that is only a default it never uses.
include_guard(GLOBAL)

if(NOT DEFINED dovrel_under_test)
  set(dovrel_under_test $<TARGET_FILE:dovrel>)
endif()
if(NOT DEFINED sanitized)
  set(sanitized 0)
endif()
if(NOT DEFINED relay_under_test)
  set(relay_under_test $<TARGET_FILE:dovrel-relay>)
endif()

# dovrel_harness drives the program under test; dovrel_harness_relayed
# drives it through the relay.
foreach(relayed 0 1)
  set(library dovrel_harness)
  if(relayed)
    set(library dovrel_harness_relayed)
  endif()
  add_library(${library} STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cc)
  target_include_directories(${library} PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(${library} PRIVATE
    DOVREL_TEST_PROGRAM="${dovrel_under_test}"
    DOVREL_TEST_RELAY="${relay_under_test}"
    DOVREL_TEST_RELAYED=${relayed}
    DOVREL_TEST_EMULATOR="${emulator_path}"
    DOVREL_TEST_SANITIZED=${sanitized})
  add_dependencies(${library} dovrel dovrel-relay)
endforeach()
