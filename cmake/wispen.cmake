# wispen_package(NAME n SRCS ... DEPS ... [EXTERNAL ...] [TESTS ...] [TEST_DEPS ...])
#
# Declares one folder as the static library `w_<n>`. DEPS name our own
# packages by their short names; EXTERNAL lists third-party link targets.
# TESTS are the folder's *_test.cc files, built into one executable
# `w_<n>_test` and registered with CTest per test case.
function(wispen_package)
  cmake_parse_arguments(P "" "NAME" "SRCS;DEPS;EXTERNAL;TESTS;TEST_DEPS;TEST_EXTERNAL" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "wispen_package needs NAME")
  endif()
  set(target w_${P_NAME})
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps w_${d})
  endforeach()
  if(P_SRCS)
    add_library(${target} STATIC ${P_SRCS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${deps} ${P_EXTERNAL} fmt::fmt)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps} ${P_EXTERNAL} fmt::fmt)
  endif()
  if(P_TESTS)
    set(test_deps)
    foreach(d IN LISTS P_TEST_DEPS)
      list(APPEND test_deps w_${d})
    endforeach()
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${test_deps} ${P_TEST_EXTERNAL}
      w_testutil GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target}_test PRIVATE
      WISPEN_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      WISPEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      WISPEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES LABELS ${P_NAME})
  endif()
endfunction()
