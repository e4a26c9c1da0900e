# shellcheck shell=bash disable=SC2154 # root, CROSS, JOBS, TOOLCHAIN_FILE, say and die come from the caller
# The host tools and the target's libraries of the MIPS cross build, sourced by scripts/cross-test and
# scripts/gateway-build (which set root, CROSS, JOBS, TOOLCHAIN_FILE, say and die first). Installs
# what is missing (Debian's mips-linux-gnu cross compiler, qemu-user and build tools), builds the
# target libraries from Debian's own source packages into a sysroot cached outside the checkout (one
# build per package version; the machine's apt sources stay untouched) and leaves:
#   cache          the cache folder (VORO_CROSS_CACHE; /var/cache/voro-cross as root, else
#                  ~/.cache/voro-cross), locked (descriptor 9) for the rest of the caller's run
#   sysroot        the tree with every library, sysroot_key its identity
#   deps_seconds   how long the libraries took
if [ "$(id -u)" -eq 0 ]; then
  cache=${VORO_CROSS_CACHE:-/var/cache/voro-cross}
else
  cache=${VORO_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/voro-cross}
fi
# Flags from the caller's shell must not reach the target build.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

# --- Host tools -----------------------------------------------------------------------------------
"$root/scripts/deps" --cross
command -v qemu-mips >/dev/null || die "qemu-mips not found after installing qemu-user"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # one run at a time may rebuild the cache or the sysroot

# --- A private apt for source packages ------------------------------------------------------------
# deb-src lines for the machine's own Debian release and mirrors, in a configuration of our own: the
# machine's sources, lists and caches are never changed.
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/state/lists/partial" \
  "$apt_dir/cache/archives/partial"
: >"$apt_dir/state/status"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "cannot tell this machine's Debian release from /etc/os-release"
# The machine's own mirrors, read from its apt sources (one-line ".list" files and deb822 ".sources"
# files): every "deb" entry of this release becomes a "deb-src" entry of ours, with its options.
sources=$(
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -e 's/#.*//' "$f" | awk '$1 == "deb" { $1 = "deb-src"; print }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # A blank line ends a stanza; each stanza may list several types, URIs and suites.
      awk '
        function flush(   i, j, opts) {
          if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no") {
            # An inline key (not a file name) cannot be carried over: the keyrings of apt then decide.
            opts = signed ~ /^\// ? "[signed-by=" signed "] " : ""
            nu = split(uris, u, " "); ns = split(suites, su, " ")
            for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print "deb-src " opts u[i] " " su[j] " " comps
          }
          types = uris = suites = comps = signed = enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]+[^ \t]/ { next } # continuation of a multi-line field (an inline key)
        /^[ \t]*$/ { flush(); next }
        {
          key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
          if (key == "types") types = $0
          else if (key == "uris") uris = $0
          else if (key == "suites") suites = $0
          else if (key == "components") comps = $0
          else if (key == "signed-by") signed = $0
          else if (key == "enabled") enabled = tolower($0)
        }
        END { flush() }' "$f"
    done
  } | awk -v c="$codename" '{
        # The suite is the first word after the options and the URI.
        n = split($0, w, " "); i = 2
        if (w[i] ~ /^\[/) { while (i <= n && w[i] !~ /\]$/) i++; i++ }
        suite = w[i + 1]
        if (suite == c || index(suite, c "-") == 1 || index(suite, c "/") == 1) if (!seen[$0]++) print
      }'
)
[ -n "$sources" ] || die "no apt source of $codename found in /etc/apt/sources.list or /etc/apt/sources.list.d"
printf '%s\n' "$sources" >"$apt_dir/sources.list"
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/preferences.d";
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/state/status";
Dir::Cache "$apt_dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Acquire::Languages "none";
EOF
export APT_CONFIG=$apt_dir/apt.conf
if ! apt-get update -qq >"$apt_dir/update.log" 2>&1; then
  if ls "$apt_dir/state/lists/"*Sources* >/dev/null 2>&1; then
    say "warning: apt-get update failed; using the source lists fetched before"
  else
    cat "$apt_dir/update.log" >&2
    die "cannot fetch the source lists of $codename"
  fi
fi

# --- Target libraries -----------------------------------------------------------------------------
# shellcheck source=scripts/cross/recipes.sh
. "$root/scripts/cross/recipes.sh"

# dpkg-buildflags for the target, without the path-dependent options: the cache is shared by checkouts.
flag() { (cd / && DEB_HOST_ARCH=mips DEB_BUILD_MAINT_OPTIONS=reproducible=-fixfilepath,-fixdebugpath \
  dpkg-buildflags --get "$1"); }
T_CFLAGS=$(flag CFLAGS)
# The same 64-bit time_t and off_t as the tree (cmake/toolchain-mips-linux-gnu.cmake says why).
T_CPPFLAGS="$(flag CPPFLAGS) -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
T_LDFLAGS=$(flag LDFLAGS)
toolchain_id="$($CROSS-gcc -dumpfullversion) $($CROSS-ld --version | head -n1)"
toolchain_id+=" libc $(dpkg-query -W -f='${Version}' libc6-dev-mips-cross 2>/dev/null || echo '?')"
export CROSS JOBS T_CFLAGS T_CPPFLAGS T_LDFLAGS TOOLCHAIN_FILE

# The empty pkg-config path keeps the host's .pc files out of the libraries' own configure scripts.
mkdir -p "$cache/empty"
export PKG_CONFIG_LIBDIR=$cache/empty

versions_newest_first() { # all versions of a source package apt knows, newest first
  local v sorted=() i j
  while read -r v; do
    [ -n "$v" ] || continue
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      if dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}"; then
        v=${sorted[i]}
        sorted[i]=${sorted[j]}
        sorted[j]=$v
      else
        break
      fi
    done
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

check_target_objects() { # the staged tree has libraries, all of 32-bit big-endian MIPS objects
  local lib headers
  [ -n "$(find "$1" -name '*.a' -print -quit)" ] || die "$1 holds no static library"
  while IFS= read -r lib; do
    headers=$($CROSS-readelf -h "$lib" 2>/dev/null) || die "$lib: not readable as ELF"
    if printf '%s\n' "$headers" | grep -E '^ *(Class|Data|Machine):' |
      grep -Ev 'ELF32|big endian|MIPS' | grep -q .; then
      die "$lib holds objects that are not 32-bit big-endian MIPS"
    fi
  done < <(find "$1" -name '*.a')
}

declare -A dep_dir=()
declare -A dep_version=()
key_parts=()
deps_started=$SECONDS
for entry in "${VORO_CROSS_PACKAGES[@]}"; do
  read -r name srcpkg needs <<<"$entry"
  recipe_text=$(declare -f "recipe_$name" _autotools_env _write_pc)
  dep_keys=""
  for d in $needs; do
    dep_keys+=" $(basename "${dep_dir[$d]}")"
    export "DEP_$d=${dep_dir[$d]}"
  done
  if [ "$srcpkg" = - ]; then
    candidates=$(dpkg-query -W -f='${Version}' googletest)
  else
    candidates=$(versions_newest_first "$srcpkg")
    [ -n "$candidates" ] || die "apt knows no source package $srcpkg in $codename"
  fi
  chosen=""
  while read -r version; do
    key=$(printf '%s\n' "$name" "$version" "$toolchain_id" "$T_CFLAGS" "$T_CPPFLAGS" "$T_LDFLAGS" \
      "$dep_keys" "$recipe_text" "$(cat "$TOOLCHAIN_FILE")" | sha256sum | cut -c1-16)
    dir=$cache/pkg/$name/${version//[:~]/_}-$key
    if [ -f "$dir.done" ]; then
      chosen=$dir
      break
    fi
    work=$cache/work/$name
    logf=$cache/logs/$name.log
    rm -rf "$work" "$dir" "$dir.done"
    mkdir -p "$work" "$cache/logs"
    if [ "$srcpkg" = - ]; then
      src=/usr/src/googletest
      : >"$logf"
    else
      # apt's download sandbox user needs to write here.
      if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
      if ! (cd "$work" && apt-get source -d -q --only-source "$srcpkg=$version") </dev/null >"$logf" 2>&1; then
        say "$srcpkg $version cannot be fetched; trying an older version"
        continue
      fi
      (cd "$work" && dpkg-source -x ./*.dsc src) </dev/null >>"$logf" 2>&1 || {
        tail -n 30 "$logf" >&2
        die "cannot unpack $srcpkg $version"
      }
      src=$work/src
    fi
    say "building $name $version for $CROSS (log: $logf)"
    t0=$SECONDS
    # A shell of its own, so that errexit holds inside the recipe.
    if ! bash -eo pipefail -c '. "$1"; shift; "$@"' recipe "$root/scripts/cross/recipes.sh" \
      "recipe_$name" "$src" "$dir" </dev/null >>"$logf" 2>&1; then
      tail -n 40 "$logf" >&2
      die "building $name $version failed (log: $logf)"
    fi
    # Static libraries only: the test programs then need nothing from the sysroot at run time.
    find "$dir" \( -name '*.so' -o -name '*.so.*' -o -name '*.la' \) -delete
    check_target_objects "$dir"
    touch "$dir.done"
    rm -rf "$work"
    say "built $name $version in $((SECONDS - t0)) s"
    chosen=$dir
    break
  done <<<"$candidates"
  [ -n "$chosen" ] || die "no version of $srcpkg could be fetched"
  # Builds of other versions or recipes are of no further use.
  for old in "$cache/pkg/$name"/*; do
    case "$old" in "$chosen" | "$chosen.done") ;; *) rm -rf "$old" ;; esac
  done
  dep_dir[$name]=$chosen
  dep_version[$name]=$version
  key_parts+=("$(basename "$chosen")")
done
deps_seconds=$((SECONDS - deps_started))

# One sysroot holding every library; rebuilt only when one of them changed. Copies keep the files'
# times, so an unchanged header does not rebuild the tree.
sysroot=$cache/sysroot
sysroot_key=$(printf '%s\n' "${key_parts[@]}" | sha256sum | cut -c1-16)
if [ "$(cat "$sysroot/.key" 2>/dev/null || true)" != "$sysroot_key" ]; then
  rm -rf "$sysroot.new"
  mkdir -p "$sysroot.new"
  for name in "${!dep_dir[@]}"; do cp -a "${dep_dir[$name]}/." "$sysroot.new/"; done
  echo "$sysroot_key" >"$sysroot.new/.key"
  rm -rf "$sysroot"
  mv "$sysroot.new" "$sysroot"
fi
summary=""
for entry in "${VORO_CROSS_PACKAGES[@]}"; do
  read -r name _ <<<"$entry"
  summary+=" $name ${dep_version[$name]},"
done
say "target libraries (${deps_seconds} s):${summary%,}"
say "sysroot: $sysroot"
unset PKG_CONFIG_LIBDIR
