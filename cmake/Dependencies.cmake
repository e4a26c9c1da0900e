# System libraries from Debian's -dev packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
set(VORO_DEPENDENCY_TARGETS "")

macro(voro_require_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND VORO_DEPENDENCY_TARGETS PkgConfig::${name})
endmacro()

voro_require_pkg(JANSSON jansson)
voro_require_pkg(TOMCRYPT libtomcrypt)
