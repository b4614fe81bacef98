# Compiles through ccache when it is installed, so a unit compiled before (in
# this checkout, another one, or an earlier CI run on the machine) is not
# compiled again. Paths are hashed relative to the checkout and the build
# directory not at all, so checkouts share their objects. A launcher given on
# the command line wins; -DGUARD_CCACHE=OFF compiles directly.
option(GUARD_CCACHE "Compile through ccache when it is installed" ON)
if(GUARD_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(GUARD_CCACHE_PROGRAM ccache)
  if(GUARD_CCACHE_PROGRAM)
    set(_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true ${GUARD_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  endif()
endif()
