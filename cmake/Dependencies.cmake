# System libraries from Debian's -dev packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
include(CheckSymbolExists)
set(VORO_DEPENDENCY_TARGETS "")

macro(voro_require_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND VORO_DEPENDENCY_TARGETS PkgConfig::${name})
endmacro()

voro_require_pkg(JANSSON jansson)
voro_require_pkg(JSONPARSER json-parser)
voro_require_pkg(TOMCRYPT libtomcrypt)
voro_require_pkg(TOMMATH libtommath)
voro_require_pkg(UUID uuid)
voro_require_pkg(ZLIB zlib)

# arc4random_buf: from the C library where it has it (glibc 2.36 and later, musl), else from libbsd.
check_symbol_exists(arc4random_buf "stdlib.h" VORO_LIBC_HAS_ARC4RANDOM)
if(NOT VORO_LIBC_HAS_ARC4RANDOM)
  pkg_check_modules(BSD REQUIRED IMPORTED_TARGET libbsd-overlay)
  list(APPEND VORO_DEPENDENCY_TARGETS PkgConfig::BSD)
  add_compile_definitions(VORO_ARC4RANDOM_FROM_LIBBSD=1)
endif()

# mbedTLS (the TLS client): Debian's libmbedtls-dev ships no pkg-config files, the cross sysroot's
# static build does (and names -lpthread there); without them the three libraries are found directly.
pkg_check_modules(MBEDTLS QUIET IMPORTED_TARGET mbedtls)
if(MBEDTLS_FOUND)
  list(APPEND VORO_DEPENDENCY_TARGETS PkgConfig::MBEDTLS)
else()
  find_path(VORO_MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
  find_library(VORO_MBEDTLS_LIBRARY mbedtls REQUIRED)
  find_library(VORO_MBEDX509_LIBRARY mbedx509 REQUIRED)
  find_library(VORO_MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
  add_library(Voro::mbedtls INTERFACE IMPORTED)
  target_include_directories(Voro::mbedtls INTERFACE ${VORO_MBEDTLS_INCLUDE_DIR})
  target_link_libraries(Voro::mbedtls INTERFACE
    ${VORO_MBEDTLS_LIBRARY} ${VORO_MBEDX509_LIBRARY} ${VORO_MBEDCRYPTO_LIBRARY})
  list(APPEND VORO_DEPENDENCY_TARGETS Voro::mbedtls)
endif()
