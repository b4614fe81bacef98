# The power-management tool, for whichever directory builds a copy of it.
#
# Libraries:
#   pmset_state      the state-file back end (state.h; sandbox, tests, demo)
#   pmset_system     the system back end (systemd sleep drop-in, platform profile
#                    through power-profiles-daemon when it is on the system bus)
#   pmset_sleepconf  the pure parser of systemd's sleep configuration (fuzzable)
#
# pmset_add_tool(<target> BACKEND state  STATE <file>)
# pmset_add_tool(<target> BACKEND system [ROOT <dir>] [SLEEP_DROPIN <path>] [PROFILE_STATE <path>])
#   One copy of the tool with its back end and paths compiled in. For the
#   system back end every path lies inside ROOT, the system bus's socket
#   (run/dbus/system_bus_socket) too; SLEEP_DROPIN and
#   PROFILE_STATE are absolute paths as seen inside it. Defaults: the cache
#   variables PMSET_SYSTEM_ROOT, PMSET_SLEEP_DROPIN and PMSET_PROFILE_STATE.
#   The tool writes only where ROOT and every directory below it on the way
#   to the drop-in and to PROFILE_STATE belong to root and are writable by
#   root alone (missing ones it makes, 0755); a fixture root must be so too.
#   A relative ROOT (test copies) is taken from the working directory and is
#   refused when that is the real /.
include_guard(GLOBAL)

set(_pmset_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(pmset_state STATIC ${_pmset_dir}/state.cpp ${_pmset_dir}/state_backend.cpp)
target_include_directories(pmset_state PUBLIC ${_pmset_dir})
target_link_libraries(pmset_state PUBLIC guard_base)

add_library(pmset_sleepconf STATIC ${_pmset_dir}/sleepconf.cpp)
target_include_directories(pmset_sleepconf PUBLIC ${_pmset_dir})

add_library(pmset_system STATIC ${_pmset_dir}/system.cpp ${_pmset_dir}/inroot.cpp)
target_include_directories(pmset_system PUBLIC ${_pmset_dir})
target_link_libraries(pmset_system PUBLIC guard_base PRIVATE pmset_sleepconf guard_atomicfile guard_sysbus)

function(pmset_add_tool name)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "BACKEND;STATE;ROOT;SLEEP_DROPIN;PROFILE_STATE" "")
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main.cpp)
  if(P_BACKEND STREQUAL "state")
    if(NOT P_STATE)
      message(FATAL_ERROR "pmset_add_tool(${name}): the state back end needs STATE")
    endif()
    target_link_libraries(${name} PRIVATE pmset_state)
    target_compile_definitions(${name} PRIVATE PMSET_STANDIN_STATE="${P_STATE}")
  elseif(P_BACKEND STREQUAL "system")
    if(NOT DEFINED P_ROOT)
      set(P_ROOT "${PMSET_SYSTEM_ROOT}")
    endif()
    foreach(v SLEEP_DROPIN PROFILE_STATE)
      if(NOT DEFINED P_${v})
        set(P_${v} "${PMSET_${v}}")
      endif()
    endforeach()
    if(P_ROOT STREQUAL "")
      message(FATAL_ERROR "pmset_add_tool(${name}): ROOT must not be empty")
    endif()
    # systemd reads only *.conf files in these directories.
    if(NOT P_SLEEP_DROPIN MATCHES "^/(etc|run|usr/local/lib|usr/lib)/systemd/sleep\\.conf\\.d/[^/.][^/]*\\.conf$")
      message(FATAL_ERROR "pmset_add_tool(${name}): SLEEP_DROPIN must be a *.conf file in a systemd sleep.conf.d directory, not '${P_SLEEP_DROPIN}'")
    endif()
    if(NOT P_PROFILE_STATE MATCHES "^/[^/]+/.*[^/]$")
      message(FATAL_ERROR "pmset_add_tool(${name}): PROFILE_STATE must be an absolute file path below a directory, not '${P_PROFILE_STATE}'")
    endif()
    target_link_libraries(${name} PRIVATE pmset_system)
    target_compile_definitions(${name} PRIVATE
      PMSET_SYSTEM_ROOT="${P_ROOT}"
      PMSET_SLEEP_DROPIN="${P_SLEEP_DROPIN}"
      PMSET_PROFILE_STATE="${P_PROFILE_STATE}")
  else()
    message(FATAL_ERROR "pmset_add_tool(${name}): BACKEND must be state or system, not '${P_BACKEND}'")
  endif()
endfunction()
