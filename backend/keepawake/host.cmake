# The host adapter and the lease journal, built over the records and the
# engine in guard_keepawake. Paths are absolute so that the file works from
# whichever directory includes it.
set(_host_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(guard_keepawake_host
  ${_host_dir}/power.cpp
  ${_host_dir}/native_environment.cpp
  ${_host_dir}/docker.cpp
  ${_host_dir}/native_host.cpp
  ${_host_dir}/journal.cpp)
target_link_libraries(guard_keepawake_host
  PUBLIC guard_keepawake guard_base
  PRIVATE guard_native guard_settings guard_sysproc guard_envcontract guard_atomicfile
          guard_filelock nlohmann_json::nlohmann_json)

set(_host_test_defs "KEEPAWAKE_TESTDATA=\"${_host_dir}/testdata\"")
guard_add_test(keepawake_power_test LABEL host
  SOURCES ${_host_dir}/power_test.cpp
  LIBS guard_keepawake_host)
guard_add_test(keepawake_journal_test LABEL journal
  SOURCES ${_host_dir}/journal_test.cpp
  LIBS guard_keepawake_host guard_atomicfile acl)
target_compile_definitions(keepawake_journal_test PRIVATE ${_host_test_defs})

# These run the power-tool stand-in's test copy (tools/pmset).
if(NOT GUARD_PACKAGES OR "tools/pmset" IN_LIST GUARD_PACKAGES)
  list(APPEND _host_test_defs "PMSET_TOOL=\"$<TARGET_FILE:pmset_testcopy>\"")
  guard_add_test(keepawake_native_host_test LABEL host
    SOURCES ${_host_dir}/native_host_test.cpp ${_host_dir}/docker_test.cpp
    LIBS guard_keepawake_host guard_native guard_sysproc)
  target_compile_definitions(keepawake_native_host_test PRIVATE ${_host_test_defs})
  add_dependencies(keepawake_native_host_test pmset_testcopy)
  guard_add_test(keepawake_host_engine_test LABEL host
    SOURCES ${_host_dir}/native_host_engine_test.cpp
    LIBS guard_keepawake_host guard_native)
  target_compile_definitions(keepawake_host_engine_test PRIVATE ${_host_test_defs})
  add_dependencies(keepawake_host_engine_test pmset_testcopy)
endif()
