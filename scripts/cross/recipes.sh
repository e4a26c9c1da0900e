# shellcheck shell=bash disable=SC2034,SC2154 # the list and DEP_<name> pass between the scripts
# Build recipes for the target libraries of the MIPS cross build; sourced by scripts/cross-test.
# Each recipe_<name> SRC DEST builds the unpacked Debian source in SRC for mips-linux-gnu and installs
# static libraries, headers and .pc files under DEST/usr (prefix /usr, libdir /usr/lib), so the tree
# can be copied into the sysroot as it is. Flags follow the package's debian/rules where that matters
# for the result (libtomcrypt's math descriptor, mbedTLS's configuration).
#
# They read: CROSS (triple), JOBS, T_CFLAGS, T_CPPFLAGS, T_LDFLAGS (dpkg-buildflags for the target),
# TOOLCHAIN_FILE, and DEP_<name> (the DEST of a recipe built before, for those that need one).
# A change to a recipe's text changes its cache key, so edits here rebuild only that library.

# Packages in build order: name, Debian source package (or "-" for a host source tree), dependencies.
VORO_CROSS_PACKAGES=(
  "tommath libtommath"
  "tomcrypt libtomcrypt tommath"
  "jansson jansson"
  "jsonparser libjsonparser"
  "uuid util-linux"
  "zlib zlib"
  "minizip minizip zlib"
  "mbedtls mbedtls"
  "gtest -"
)

_autotools_env() {
  env CC="$CROSS-gcc" CXX="$CROSS-g++" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" STRIP="$CROSS-strip" \
    CFLAGS="$T_CFLAGS" CPPFLAGS="$T_CPPFLAGS" LDFLAGS="$T_LDFLAGS" "$@"
}

_write_pc() { # _write_pc FILE NAME DESCRIPTION VERSION LIBS CFLAGS [REQUIRES]
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<EOF
prefix=/usr
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: $2
Description: $3
Version: $4
Requires: ${7:-}
Libs: -L\${libdir} $5
Cflags: $6
EOF
}

recipe_tommath() {
  local src=$1 dest=$2
  make -C "$src" -j"$JOBS" CROSS_COMPILE="$CROSS-" CC="$CROSS-gcc" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" \
    CFLAGS="$T_CFLAGS $T_CPPFLAGS" libtommath.a
  make -C "$src" CROSS_COMPILE="$CROSS-" CC="$CROSS-gcc" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" \
    CFLAGS="$T_CFLAGS $T_CPPFLAGS" DESTDIR="$dest" PREFIX=/usr LIBPATH=/usr/lib INCPATH=/usr/include install
  local version
  version=$(sed -n 's/^VERSION_PC=//p' "$src/makefile_include.mk")
  _write_pc "$dest/usr/lib/pkgconfig/libtommath.pc" LibTomMath \
    "public domain library for manipulating large integer numbers" "$version" "-ltommath" "-I\${includedir}"
}

# Debian builds it with the libtommath descriptor compiled in (and GMP's, which the target lacks).
recipe_tomcrypt() {
  local src=$1 dest=$2
  local flags="$T_CFLAGS $T_CPPFLAGS -DLTM_DESC -DUSE_LTM -I$DEP_tommath/usr/include"
  make -C "$src" -j"$JOBS" CROSS_COMPILE="$CROSS-" CC="$CROSS-gcc" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" \
    CFLAGS="$flags" EXTRALIBS="-L$DEP_tommath/usr/lib -ltommath" libtomcrypt.a
  make -C "$src" CROSS_COMPILE="$CROSS-" CC="$CROSS-gcc" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" \
    CFLAGS="$flags" EXTRALIBS="-L$DEP_tommath/usr/lib -ltommath" \
    DESTDIR="$dest" PREFIX=/usr LIBPATH=/usr/lib INCPATH=/usr/include DATAPATH=/usr/share/doc/libtomcrypt \
    install
  local version
  version=$(sed -n 's/^VERSION_PC=//p' "$src/makefile_include.mk")
  _write_pc "$dest/usr/lib/pkgconfig/libtomcrypt.pc" LibTomCrypt \
    "public domain open source cryptographic toolkit" "$version" "-ltomcrypt" "-I\${includedir}"
}

recipe_jansson() {
  local src=$1 dest=$2
  (cd "$src" && autoreconf -fi)
  (cd "$src" && _autotools_env ./configure --host="$CROSS" --prefix=/usr --libdir=/usr/lib \
    --disable-shared --enable-static)
  make -C "$src" -j"$JOBS"
  make -C "$src" DESTDIR="$dest" install
}

recipe_jsonparser() {
  local src=$1 dest=$2
  (cd "$src" && _autotools_env ./configure --host="$CROSS" --prefix=/usr --libdir=/usr/lib)
  make -C "$src" -j"$JOBS" libjsonparser.a
  mkdir -p "$dest/usr/lib"
  make -C "$src" DESTDIR="$dest" install-static
  install -D -m 0644 "$src/json-parser.pc" "$dest/usr/lib/pkgconfig/json-parser.pc"
}

# Only libuuid out of util-linux.
recipe_uuid() {
  local src=$1 dest=$2
  (cd "$src" && _autotools_env ./configure --host="$CROSS" --prefix=/usr --libdir=/usr/lib \
    --disable-all-programs --enable-libuuid --disable-shared --enable-static \
    --disable-nls --disable-asciidoc --disable-bash-completion --disable-makeinstall-chown \
    --disable-makeinstall-setuid --without-python --without-systemd --without-udev \
    --without-selinux --without-audit --without-smack --without-tinfo --without-ncurses \
    --without-ncursesw --without-readline --without-cap-ng --without-btrfs --without-cryptsetup)
  make -C "$src" -j"$JOBS" libuuid.la
  make -C "$src" DESTDIR="$dest" install-usrlib_execLTLIBRARIES install-uuidincHEADERS install-pkgconfigDATA
}

# zlib sets up large-file support on its own (gzseek and gzseek64 side by side, zlib.h picks one for
# the caller's _FILE_OFFSET_BITS) and passes no time_t, so it takes neither of the ABI definitions.
recipe_zlib() {
  local src=$1 dest=$2 cppflags=$T_CPPFLAGS
  cppflags=${cppflags/-D_FILE_OFFSET_BITS=64/}
  cppflags=${cppflags/-D_TIME_BITS=64/}
  (cd "$src" && CC="$CROSS-gcc" AR="$CROSS-ar" RANLIB="$CROSS-ranlib" \
    CFLAGS="$T_CFLAGS $cppflags -Wall -D_REENTRANT -O3" LDFLAGS="$T_LDFLAGS" uname=GNU \
    ./configure --static --prefix=/usr --libdir=/usr/lib)
  make -C "$src" -j"$JOBS" libz.a
  make -C "$src" DESTDIR="$dest" install
}

recipe_minizip() {
  local src=$1 dest=$2
  (cd "$src" && autoreconf -fi)
  (cd "$src" && _autotools_env ./configure --host="$CROSS" --prefix=/usr --libdir=/usr/lib \
    --disable-shared --enable-static \
    CPPFLAGS="$T_CPPFLAGS -I$DEP_zlib/usr/include" LDFLAGS="$T_LDFLAGS -L$DEP_zlib/usr/lib")
  make -C "$src" -j"$JOBS" libminizip.la
  make -C "$src" DESTDIR="$dest" install-libLTLIBRARIES install-minizip_includeHEADERS install-pkgconfigDATA
}

recipe_mbedtls() {
  local src=$1 dest=$2
  local option config=$src/include/mbedtls/config.h
  # The options Debian's build switches on, so the target library matches the host's libmbedtls-dev.
  for option in MBEDTLS_DEPRECATED_WARNING MBEDTLS_HAVEGE_C MBEDTLS_MD2_C MBEDTLS_MD4_C \
    MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C MBEDTLS_SSL_DTLS_SRTP; do
    sed -i -E "s|^//[[:space:]]*(#define[[:space:]]+$option)([[:space:]]\|$)|\1\2|" "$config"
    grep -Eq "^#define[[:space:]]+$option([[:space:]]|$)" "$config" || {
      echo "mbedtls: cannot enable $option in $config" >&2
      return 1
    }
  done
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$T_CFLAGS $T_CPPFLAGS" \
    -DCMAKE_INSTALL_PREFIX=/usr -DLIB_INSTALL_DIR=lib \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DGEN_FILES=OFF -DMBEDTLS_FATAL_WARNINGS=OFF
  cmake --build "$src/_build" --parallel "$JOBS"
  DESTDIR="$dest" cmake --install "$src/_build"
  local version
  version=$(sed -n 's/^#define[[:space:]]*MBEDTLS_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' \
    "$src/include/mbedtls/version.h")
  # The libraries are static only, so each .pc names what its library needs to link.
  _write_pc "$dest/usr/lib/pkgconfig/mbedcrypto.pc" mbedcrypto "mbed TLS crypto library" "$version" \
    "-lmbedcrypto -lpthread" ""
  _write_pc "$dest/usr/lib/pkgconfig/mbedx509.pc" mbedx509 "mbed TLS X.509 library" "$version" \
    "-lmbedx509" "" mbedcrypto
  _write_pc "$dest/usr/lib/pkgconfig/mbedtls.pc" mbedtls "mbed TLS library" "$version" \
    "-lmbedtls" "" mbedx509
}

# GoogleTest and GoogleMock from the sources Debian's googletest package ships.
recipe_gtest() {
  local src=$1 dest=$2
  cmake -S "$src" -B "$dest.build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF
  cmake --build "$dest.build" --parallel "$JOBS"
  DESTDIR="$dest" cmake --install "$dest.build"
  rm -rf "$dest.build"
}
