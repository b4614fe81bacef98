# guard_add_test(<name> LABEL <package> SOURCES ... [LIBS ...])
# One test program per call; every test in it carries the package's label.
# The target tests_<label> builds the test programs of one label (see
# guard_label_targets). With GUARD_TESTS off both do nothing, and the
# packages put their other test-only targets under if(GUARD_TESTS).
if(NOT GUARD_TESTS)
  function(guard_add_test)
  endfunction()
  function(guard_label_targets)
  endfunction()
  return()
endif()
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
  guard_label_targets(${T_LABEL} ${name})
endfunction()

# Adds test programs to tests_<label>, for programs that are not made by
# guard_add_test. A missing target (a package left out of the build) is skipped.
function(guard_label_targets label)
  if(NOT TARGET tests_${label})
    add_custom_target(tests_${label})
  endif()
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      add_dependencies(tests_${label} ${t})
    endif()
  endforeach()
endfunction()
