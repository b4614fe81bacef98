include_guard(GLOBAL)

# The program's fixed values (settings.h), compiled in two variants:
#   guard_settings          the values of cmake/settings.cmake (a static
#                           library that guard_protocol links, so every program
#                           has them unless it links the other variant)
#   guard_settings_sandbox  a sandboxed pre-release daemon for tests and the
#                           demo: every path inside GUARD_SANDBOX_DIR (an
#                           object library: a program that links it directly
#                           carries its definitions, and the linker then never
#                           takes the archive's copy)

set(GUARD_SANDBOX_DIR "${CMAKE_BINARY_DIR}/sandbox" CACHE PATH
    "Directory that holds every path of the sandboxed daemon")
if(GUARD_VERSION MATCHES "^(.*)-(beta|pre)\\.([0-9]+)$")
  set(_sandbox_version "${CMAKE_MATCH_1}-pre.${CMAKE_MATCH_3}")
else()
  set(_sandbox_version "${GUARD_VERSION}-pre.0")
endif()
set(GUARD_SANDBOX_VERSION "${_sandbox_version}" CACHE STRING "Version of the sandboxed daemon")
set(GUARD_SANDBOX_TEAM "SANDBOX001" CACHE STRING "Team of the sandboxed programs' signatures")
if(NOT GUARD_SANDBOX_TEAM MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "GUARD_SANDBOX_TEAM must be ten characters A-Z or 0-9")
endif()
if(NOT GUARD_SANDBOX_DIR MATCHES "^/")
  message(FATAL_ERROR "GUARD_SANDBOX_DIR must be an absolute path")
endif()

# The power-tool stand-in of the sandbox: its state file lives there.
include(${CMAKE_SOURCE_DIR}/tools/pmset/pmset.cmake)
pmset_add_tool(pmset-sandbox BACKEND state
  STATE "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_PMSET_STATE}")

function(_guard_settings_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 V ""
    "VERSION;STATE_DIR;SERVICE_DIR;PMSET;DOCKER;CONTAINER_DIR;POWER_ROOT;SIGN_TEAM;SYSTEM_BUS" "")
  add_library(${name} ${type} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/settings.cpp)
  target_include_directories(${name} PUBLIC ${GUARD_BACKEND_DIR})
  target_compile_definitions(${name} PRIVATE
    GUARD_SETTING_VERSION="${V_VERSION}"
    GUARD_SETTING_STATE_DIR="${V_STATE_DIR}"
    GUARD_SETTING_SERVICE_DIR="${V_SERVICE_DIR}"
    GUARD_SETTING_PMSET="${V_PMSET}"
    GUARD_SETTING_DOCKER="${V_DOCKER}"
    GUARD_SETTING_CONTAINER_DIR="${V_CONTAINER_DIR}"
    GUARD_SETTING_POWER_ROOT="${V_POWER_ROOT}"
    GUARD_SETTING_SIGN_TEAM="${V_SIGN_TEAM}"
    GUARD_SETTING_SYSTEM_BUS="${V_SYSTEM_BUS}")
endfunction()

_guard_settings_library(guard_settings STATIC
  VERSION "${GUARD_VERSION}"
  STATE_DIR "${GUARD_STATE_DIR}"
  SERVICE_DIR "${GUARD_SERVICE_DIR}"
  PMSET "${GUARD_PMSET}"
  DOCKER "${GUARD_DOCKER}"
  CONTAINER_DIR "${GUARD_CONTAINER_DIR}"
  POWER_ROOT "${GUARD_POWER_ROOT}"
  SIGN_TEAM "${GUARD_SIGN_TEAM}"
  SYSTEM_BUS "${GUARD_SYSTEM_BUS}")

# A sandboxed variant of the fixed values: every path inside GUARD_SANDBOX_DIR,
# laid out as cmake/sandbox-layout.env says.
# An optional PMSET_TOOL names another power-tool target than pmset-sandbox.
function(guard_sandbox_settings name version)
  cmake_parse_arguments(PARSE_ARGV 2 V "" "PMSET_TOOL" "")
  if(NOT V_PMSET_TOOL)
    set(V_PMSET_TOOL pmset-sandbox)
  endif()
  _guard_settings_library(${name} OBJECT
    VERSION "${version}"
    STATE_DIR "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_STATE}"
    SERVICE_DIR "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_RUN}"
    PMSET "$<TARGET_FILE:${V_PMSET_TOOL}>"
    DOCKER "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_BIN}/docker"
    CONTAINER_DIR "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_EMPTY}"
    POWER_ROOT "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_POWER}"
    SIGN_TEAM "${GUARD_SANDBOX_TEAM}"
    SYSTEM_BUS "${GUARD_SANDBOX_DIR}/${GUARD_SANDBOX_BUS}")
  add_dependencies(${name} ${V_PMSET_TOOL})
endfunction()

guard_sandbox_settings(guard_settings_sandbox "${GUARD_SANDBOX_VERSION}")
