# Cross build for the gateway: 32-bit big-endian MIPS Linux (o32), with Debian's mips-linux-gnu
# cross compilers. The C and C++ runtimes come from the cross toolchain's own tree; the other
# target libraries come from a separate sysroot (scripts/cross-test builds it), found through
# pkg-config and CMake packages inside it only, never the host's. Programs run under qemu-mips.
#
# Settings (cache variables, or the environment variable of the same name):
#   VORO_CROSS_SYSROOT      tree holding the target's usr/include, usr/lib and their pkgconfig files
#   VORO_CROSS_TARGET_ROOT  the cross toolchain's target tree (default /usr/mips-linux-gnu)
#   VORO_CROSS_EMULATOR     user-mode emulator (default qemu-mips from PATH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VORO_CROSS_TRIPLE mips-linux-gnu)

foreach(var VORO_CROSS_SYSROOT VORO_CROSS_TARGET_ROOT VORO_CROSS_EMULATOR)
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT VORO_CROSS_TARGET_ROOT)
  set(VORO_CROSS_TARGET_ROOT /usr/${VORO_CROSS_TRIPLE})
endif()
# try_compile projects read this file again; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORO_CROSS_SYSROOT VORO_CROSS_TARGET_ROOT VORO_CROSS_EMULATOR)

set(CMAKE_C_COMPILER ${VORO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORO_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${VORO_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORO_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VORO_CROSS_TRIPLE}-strip CACHE FILEPATH "")

# The gateway's C library (musl) has a 64-bit time_t and off_t on 32-bit MIPS; glibc gives the same
# with these, so dates past 2038, large files and the host's 64-bit inode numbers behave as there.
# The sysroot's libraries are built with them too: time_t and off_t cross their interfaces.
set(VORO_CROSS_ABI_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${VORO_CROSS_ABI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VORO_CROSS_ABI_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${VORO_CROSS_SYSROOT} ${VORO_CROSS_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files alone: a host one would hand x86-64 libraries to the
# MIPS linker, or worse, host headers that disagree about the target's types.
if(VORO_CROSS_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VORO_CROSS_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VORO_CROSS_SYSROOT}/usr/lib/pkgconfig:${VORO_CROSS_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# CTest (and gtest_discover_tests) start every target program through this, so the whole suite
# runs big-endian here without binfmt_misc. -L lets the emulator find the target's dynamic loader,
# libc and libstdc++.
if(NOT VORO_CROSS_EMULATOR)
  find_program(VORO_CROSS_QEMU qemu-mips)
  if(VORO_CROSS_QEMU)
    set(VORO_CROSS_EMULATOR ${VORO_CROSS_QEMU})
  endif()
endif()
if(VORO_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORO_CROSS_EMULATOR} -L ${VORO_CROSS_TARGET_ROOT})
endif()
