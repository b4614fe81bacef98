# Installation: the daemon and the power tool under libexec, guardctl in bin,
# the systemd unit, the docs; `cpack -G DEB` packs the same tree.
include(GNUInstallDirs)

# guard_install_gzipped(<file> <destination>): installs <file>.gz, compressed
# as Debian wants documentation and manual pages (gzip -9n: no name, no
# time). The target install-files makes them; the preset builds it.
function(guard_install_gzipped file destination)
  get_filename_component(_name "${file}" NAME)
  set(_out ${CMAKE_BINARY_DIR}/gzipped/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gzipped
    COMMAND gzip -9nc ${file} > ${_out}
    DEPENDS ${file} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY GUARD_INSTALL_FILES ${_out})
  install(FILES ${_out} DESTINATION ${destination})
endfunction()

set(GUARD_LIBEXEC_SUBDIR "${CMAKE_INSTALL_LIBEXECDIR}/guard")
set(GUARD_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory of systemd's system units (relative: under the prefix)")
set(GUARD_UNIT_NAME "guard.service")
set(GUARD_PACKAGE_MAINTAINER "guard packagers <packagers@guard.invalid>" CACHE STRING
    "Maintainer of the Debian package: Name <address>")

# The power tool's paths (its system back end works under PMSET_SYSTEM_ROOT;
# the drop-in and the remembered profile are paths inside that root).
if(DEFINED PMSET_SYSTEM_ROOT)
  set(_power_root "${PMSET_SYSTEM_ROOT}")
else()
  set(_power_root "/")
endif()
string(REGEX REPLACE "/+$" "" _power_root "${_power_root}")
if(DEFINED PMSET_SLEEP_DROPIN)
  set(GUARD_SLEEP_DROPIN "${_power_root}${PMSET_SLEEP_DROPIN}")
else()
  set(GUARD_SLEEP_DROPIN "${_power_root}/etc/systemd/sleep.conf.d/zz-guard-keepawake.conf")
endif()
get_filename_component(GUARD_SLEEP_DROPIN_DIR "${GUARD_SLEEP_DROPIN}" DIRECTORY)
if(DEFINED PMSET_PROFILE_STATE)
  get_filename_component(GUARD_PROFILE_STATE_DIR "${_power_root}${PMSET_PROFILE_STATE}" DIRECTORY)
else()
  set(GUARD_PROFILE_STATE_DIR "${_power_root}/var/lib/guard-pmset")
endif()
set(GUARD_PLATFORM_PROFILE "${_power_root}/sys/firmware/acpi/platform_profile")

if(GUARD_SYSTEM_BUILD)
  # The daemon runs the tool at the path compiled into it: it must be the one installed.
  set(_installed_pmset "${CMAKE_INSTALL_FULL_LIBEXECDIR}/guard/pmset")
  if(NOT GUARD_PMSET STREQUAL _installed_pmset)
    message(FATAL_ERROR "guard system build: GUARD_PMSET is \"${GUARD_PMSET}\" but the power "
      "tool installs at \"${_installed_pmset}\"; set GUARD_PMSET to that path")
  endif()
  if(NOT PMSET_BACKEND STREQUAL "system")
    message(FATAL_ERROR "guard system build: PMSET_BACKEND is \"${PMSET_BACKEND}\"; only the "
      "system back end changes the machine's sleep setting")
  endif()
endif()

foreach(_prog guard guardctl pmset)
  if(NOT TARGET ${_prog})
    return()  # a partial build (GUARD_PACKAGES) installs nothing
  endif()
endforeach()

install(TARGETS guard pmset RUNTIME DESTINATION ${GUARD_LIBEXEC_SUBDIR})
install(TARGETS guardctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
guard_install_gzipped(${GUARD_BACKEND_DIR}/keepawake/cli/guardctl/guardctl.1
  ${CMAKE_INSTALL_MANDIR}/man1)
guard_install_gzipped(${GUARD_BACKEND_DIR}/keepawake/daemon/guard.8 ${CMAKE_INSTALL_MANDIR}/man8)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
# The container probe's working directory and the drop-in directory exist
# before the service starts (its sandbox only opens paths that exist).
install(DIRECTORY DESTINATION "${GUARD_CONTAINER_DIR}"
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
install(DIRECTORY DESTINATION "${GUARD_SLEEP_DROPIN_DIR}")

# The unit: state under /var/lib and sockets under /run are systemd's own
# state and runtime directories (created root-owned with the daemon's modes).
set(GUARD_UNIT_DAEMON "${CMAKE_INSTALL_FULL_LIBEXECDIR}/guard/guard")
set(GUARD_UNIT_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
# The power tool remembers the platform profile it replaced in a state
# directory of its own.
set(_state_dirs "")
set(_rw_dirs "")
foreach(_dir IN ITEMS "${GUARD_STATE_DIR}" "${GUARD_PROFILE_STATE_DIR}")
  if(_dir MATCHES "^/var/lib/([^/].*)$")
    list(APPEND _state_dirs "${CMAKE_MATCH_1}")
  else()
    list(APPEND _rw_dirs "${_dir}")
  endif()
endforeach()
set(GUARD_UNIT_STATE "")
if(_state_dirs)
  list(JOIN _state_dirs " " _joined)
  string(APPEND GUARD_UNIT_STATE "StateDirectory=${_joined}\nStateDirectoryMode=0700")
endif()
if(_rw_dirs)
  list(JOIN _rw_dirs " " _joined)
  string(APPEND GUARD_UNIT_STATE "\nReadWritePaths=${_joined}")
endif()
if(GUARD_SERVICE_DIR MATCHES "^/run/([^/].*)$")
  set(GUARD_UNIT_RUNTIME "RuntimeDirectory=${CMAKE_MATCH_1}\nRuntimeDirectoryMode=0755")
else()
  set(GUARD_UNIT_RUNTIME "ReadWritePaths=${GUARD_SERVICE_DIR}")
endif()
set(GUARD_UNIT_DROPIN_DIR "${GUARD_SLEEP_DROPIN_DIR}")
set(GUARD_UNIT_PROFILE "${GUARD_PLATFORM_PROFILE}")
configure_file(packaging/guard.service.in ${CMAKE_BINARY_DIR}/packaging/${GUARD_UNIT_NAME} @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${GUARD_UNIT_NAME} DESTINATION ${GUARD_SYSTEMD_UNITDIR})

foreach(_script postinst prerm postrm)
  configure_file(packaging/debian/${_script}.in ${CMAKE_BINARY_DIR}/packaging/debian/${_script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
endforeach()

# Debian package. Its version keeps the release's order: 1.1.0-pre.62 becomes
# 1.1.0~pre.62, which sorts before 1.1.0.
string(REPLACE "-" "~" _deb_version "${GUARD_VERSION}")
# Its changelog, dated by SOURCE_DATE_EPOCH when set (reproducible builds).
set(GUARD_DEB_VERSION "${_deb_version}")
string(TIMESTAMP GUARD_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/debian/changelog @ONLY)
guard_install_gzipped(${CMAKE_BINARY_DIR}/packaging/debian/changelog ${CMAKE_INSTALL_DOCDIR})
get_property(_install_files GLOBAL PROPERTY GUARD_INSTALL_FILES)
add_custom_target(install-files ALL DEPENDS ${_install_files})

set(CPACK_PACKAGE_NAME "guard")
set(CPACK_PACKAGE_VENDOR "guard")
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep-awake daemon: holds system sleep off for a timed task")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "guard keeps the computer awake while a long task runs. An application, or
guardctl from a terminal, asks the guard service for a lease; while it lasts,
system sleep is held off through a systemd sleep drop-in, and the lease is
watched every second (its deadline, its owner, the battery, the temperature,
someone else turning sleep back on). On battery it can select the low-power
platform profile, and while the lid is closed it can pause chosen
applications. Every change is journaled before it is made and undone exactly,
after a crash too.")
set(CPACK_PACKAGE_CONTACT "${GUARD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "guard_${_deb_version}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GUARD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsystemd is loaded when first needed, not linked, so the library scan
# cannot see it: 241 is the newest of the functions called (sd_bus_close_unref).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0 (>= 241)")
# The programs ship stripped; their debug symbols go to guard-dbgsym (a .ddeb
# beside the package). CPack strips them itself: CPACK_STRIP_FILES would
# leave no symbols for it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/debian/postinst
  ${CMAKE_BINARY_DIR}/packaging/debian/prerm
  ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
# The package holds the tree as installed: the unit names these paths.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GENERATOR "DEB")
include(CPack)

if(NOT GUARD_TESTS)
  return()
endif()
add_test(NAME install_tree COMMAND ${CMAKE_SOURCE_DIR}/packaging/install_test.sh
  ${CMAKE_BINARY_DIR}
  ${GUARD_UNIT_DAEMON}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/guard/pmset
  ${CMAKE_INSTALL_FULL_BINDIR}/guardctl
  ${CMAKE_INSTALL_PREFIX}/${GUARD_SYSTEMD_UNITDIR}/${GUARD_UNIT_NAME}
  ${CMAKE_INSTALL_FULL_DOCDIR}
  ${GUARD_CONTAINER_DIR}
  ${GUARD_SLEEP_DROPIN_DIR})
set_tests_properties(install_tree PROPERTIES LABELS install)

# The README's install commands, word for word, into a staging root (a full
# build of the linux-system preset in a copy of the checkout).
add_test(NAME readme_install COMMAND ${CMAKE_SOURCE_DIR}/packaging/readme_install_test.sh
  ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/readme-install)
set_tests_properties(readme_install PROPERTIES LABELS install TIMEOUT 3600 RUN_SERIAL TRUE)
