# The program's fixed values. They are compiled in; the running daemon never
# takes them from its environment or arguments.
set(GUARD_VERSION "1.1.0-beta.62" CACHE STRING "Daemon version")
set(GUARD_STATE_DIR "/private/var/db/QuorKeepAwake" CACHE STRING "State directory")
set(GUARD_SERVICE_DIR "/run/quor-keepawake" CACHE STRING "Directory of the service sockets")
set(GUARD_PMSET "/usr/bin/pmset" CACHE STRING "Power-management tool")
set(GUARD_DOCKER "/Applications/Docker.app/Contents/Resources/bin/docker" CACHE STRING "Container tool")
set(GUARD_CONTAINER_DIR "/private/var/empty" CACHE STRING
    "Working directory of the container probe (an existing, empty, root-owned directory)")
set(GUARD_POWER_ROOT "/" CACHE STRING "Root of the power probe's sysfs and procfs reads")
set(GUARD_SIGN_TEAM "" CACHE STRING "Team identifier in every program's signature marker")
set(GUARD_SYSTEM_BUS "/run/dbus/system_bus_socket" CACHE STRING
    "Socket of the system bus, where logind holds a lease's inhibitor")
set(PMSET_STANDIN_STATE "/var/lib/pmset-standin/settings" CACHE STRING "State file of the power-tool stand-in")
set(PMSET_BACKEND "state" CACHE STRING "Back end of the power tool: state (its own file) or system (the real machine)")
set_property(CACHE PMSET_BACKEND PROPERTY STRINGS state system)
set(PMSET_SYSTEM_ROOT "/" CACHE STRING "Root of every path of the power tool's system back end")
set(PMSET_SLEEP_DROPIN "/etc/systemd/sleep.conf.d/zz-guard-keepawake.conf" CACHE STRING "The power tool's systemd sleep drop-in")
set(PMSET_PROFILE_STATE "/var/lib/guard-pmset/replaced-platform-profile" CACHE STRING "Where the power tool remembers the platform profile it replaced")

# A build for installing on a Linux system (the linux-system preset). Its
# programs are signed: the packager must name the team, since an unsigned
# daemon refuses to serve.
option(GUARD_SYSTEM_BUILD "Build for installing on a Linux system" OFF)
if(GUARD_SYSTEM_BUILD AND NOT GUARD_SIGN_TEAM MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  if(GUARD_SIGN_TEAM STREQUAL "")
    set(_team_problem "no signing team was given")
  else()
    set(_team_problem "the signing team \"${GUARD_SIGN_TEAM}\" is not ten characters A-Z or 0-9")
  endif()
  message(FATAL_ERROR "guard system build: ${_team_problem}. The daemon serves only a "
    "client signed by its own team: configure with -DGUARD_SIGN_TEAM=<your ten-character team>, "
    "e.g. cmake --preset linux-system -DGUARD_SIGN_TEAM=ABCDE12345")
endif()

# Build identity marker values; a development build has no release build id.
set(GUARD_PRODUCT "quor-desktop" CACHE STRING "Product in the build identity")
set(GUARD_SOURCE_REPO "Korvan/quor-desktop" CACHE STRING "Source repository in the build identity")
set(GUARD_BUILD_ID "dev-unknown" CACHE STRING "Build identifier")
set(GUARD_SOURCE_REF "dev" CACHE STRING "Source reference")
set(GUARD_TARGET "" CACHE STRING "Target triple in the build identity (empty: the runtime target)")
set(GUARD_REMOTE_REPORTING_READY OFF CACHE BOOL "Build may send error reports")

find_package(Git QUIET)
set(GUARD_SOURCE_COMMIT "")
set(GUARD_SOURCE_DIRTY ON)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    set(GUARD_SOURCE_COMMIT "${_commit}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _status ERROR_QUIET)
    if(_status STREQUAL "")
      set(GUARD_SOURCE_DIRTY OFF)
    endif()
  endif()
endif()

# The sandbox's layout (GUARD_SANDBOX_STATE, GUARD_SANDBOX_RUN, ...), shared
# with the scripts.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/sandbox-layout.env _layout REGEX "^[A-Z_]+=")
foreach(_line IN LISTS _layout)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _match "${_line}")
  set(GUARD_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
