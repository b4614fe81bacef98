# guard_add_test(<name> LABEL <package> SOURCES ... [LIBS ...])
# One test program per call; every test in it carries the package's label.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(guard_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
