# ostrell_test(NAME name SOURCES a_test.cpp ... DEPS lib ...)
# Builds one GoogleTest executable and registers it with CTest. Tests run with the
# repository root as their working directory so they can find templates/. Does nothing when
# OSTRELL_TESTS is off.
function(ostrell_test)
  if(NOT OSTRELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "OSTRELL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
