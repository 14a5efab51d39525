# One static library per subsystem, built from every .cpp in its folder;
# the *_test.cpp files beside them form the subsystem's test program.
#
#   kestrove_subsystem(<target> [DEPS <public libs>...] [PRIVATE_DEPS <libs>...]
#                      [TEST_DEPS <libs>...] [TEST_PROCESSORS <n>])
#
# TEST_PROCESSORS is how many of ctest's slots each of the folder's tests
# takes: heavy tests (a window, a web process, a core) take several, so
# that a parallel run never starves them into their time limits.
function(kestrove_subsystem target)
  cmake_parse_arguments(K "" "TEST_PROCESSORS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT K_TEST_PROCESSORS)
    set(K_TEST_PROCESSORS 1)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})

  if(KESTROVE_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} kestrove_test_support
                            ${K_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${target}_tests
        PROPERTIES LABELS ${target} TIMEOUT 120 PROCESSORS ${K_TEST_PROCESSORS}
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
