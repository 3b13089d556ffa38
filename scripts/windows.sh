#!/usr/bin/env bash
# Builds the core, convert-folder and the core's tests for 64-bit Windows
# with mingw-w64, and runs the tests under Wine:
#
#   scripts/windows.sh BUILD_DIR
#
# 1. installs the Debian 12 packages it needs (sudo when not root);
# 2. adds deb-src entries for the Debian archive apt already uses;
# 3. fetches the Debian 12 source packages of the libraries with
#    `apt-get source` into BUILD_DIR/deps/src and cross-builds each as a
#    static library into BUILD_DIR/deps/prefix. A stamp per library
#    (BUILD_DIR/deps/stamps) holds a digest of its recipe and of the
#    toolchain file: a second run rebuilds nothing and touches no network;
#    a changed recipe rebuilds that library only;
# 4. configures, builds and tests the project with cmake/mingw-w64-x86_64.cmake;
#    ctest runs every test program through Wine.
#
# Non-interactive throughout. ORVANTA_JOBS overrides the parallelism
# (default: every core). Each library's build log is in BUILD_DIR/deps/logs.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
deps=$build/deps
src=$deps/src
work=$deps/build
prefix=$deps/prefix
stamps=$deps/stamps
logs=$deps/logs
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=${ORVANTA_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- 1. Packages -------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix  # the cross compiler, with winpthreads
  wine wine64                 # runs the tests; wine is the loader script
  dpkg-dev                    # apt-get source unpacks with dpkg-source
  cmake ninja-build make pkg-config
  nasm                        # libjpeg-turbo's SIMD code
  autoconf automake libtool autopoint  # libexif ships no configure script
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- 2. deb-src entries --------------------------------------------------------
# The same archives, suites and components as the binary entries: a deb822
# stanza (Types: deb) becomes a Types: deb-src stanza, a one-line "deb ..."
# entry a "deb-src ..." one, all in one file of our own.
debsrc_list=/etc/apt/sources.list.d/orvanta-deb-src.sources
has_deb_src() {
  grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/
}
add_deb_src() {
  local entries f
  entries=$(
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ && !/(^|\n)Enabled:[ \t]*no/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -e "$f" ] || continue
      sed -nE 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$f" | sed 's/^/#one-line# /'
    done
  )
  if [ -z "$entries" ]; then
    echo "windows.sh: no Debian entry in /etc/apt/sources.list* to add deb-src for" >&2
    exit 1
  fi
  # One-line entries cannot go into a .sources file; they get a .list file.
  if grep -q '^#one-line# ' <<<"$entries"; then
    grep '^#one-line# ' <<<"$entries" | sed 's/^#one-line# //' | $sudo tee "${debsrc_list%.sources}.list" >/dev/null
  fi
  if grep -qv '^#one-line# ' <<<"$entries"; then
    grep -v '^#one-line# ' <<<"$entries" | $sudo tee "$debsrc_list" >/dev/null
  fi
}
ensure_deb_src() {
  if ! has_deb_src; then
    add_deb_src
    $sudo apt-get update -q
  elif [ -z "$(apt-cache showsrc zlib 2>/dev/null)" ]; then
    $sudo apt-get update -q
  fi
}

# --- 3. Libraries --------------------------------------------------------------
cc=$triplet-gcc-posix

# Fetches the newest version of a source package that the archive can
# deliver (a mirror may list a security update whose files it lacks; then
# the next older version is taken, with a warning) and prints its folder.
fetch_source() {
  local pkg=$1 versions v upstream
  versions=$(apt-cache showsrc "$pkg" | awk -v p="$pkg" '/^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' | sort -u)
  # Newest first, by Debian's own version order.
  local sorted=() i
  for v in $versions; do
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done
  [ "${#sorted[@]}" -gt 0 ] || { echo "windows.sh: no source package $pkg in the archive" >&2; return 1; }
  for v in "${sorted[@]}"; do
    upstream=${v#*:}
    upstream=${upstream%-*}
    rm -rf "${src:?}/$pkg-$upstream"
    if (cd "$src" && apt-get source -q "$pkg=$v") >>"$logs/$pkg.fetch.log" 2>&1; then
      [ "$v" = "${sorted[0]}" ] || echo "windows.sh: warning: $pkg ${sorted[0]} could not be fetched; using $v" >&2
      echo "$src/$pkg-$upstream"
      return 0
    fi
  done
  echo "windows.sh: cannot fetch the source package $pkg (log: $logs/$pkg.fetch.log)" >&2
  return 1
}

cmake_dep() {  # SOURCE BUILD [cmake options...]
  local s=$1 b=$2
  shift 2
  cmake -S "$s" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANTA_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
}

# Each build_NAME SOURCE BUILD builds one library and installs its static
# archive, headers and .pc file into $prefix; nothing else (no programs,
# tests, examples or documentation).

build_zlib() {
  local s=$1
  (cd "$s" && CHOST=$triplet CC=$cc AR=$triplet-ar RANLIB=$triplet-ranlib CFLAGS=-O2 \
    ./configure --static --prefix="$prefix")
  make -C "$s" -j"$jobs" libz.a
  make -C "$s" install
}

build_libjpeg_turbo() {
  local s=$1 b=$2
  # The libjpeg API (62, as Debian's libjpeg62-turbo) and TurboJPEG, with
  # arithmetic coding, SIMD required so a missing nasm is an error.
  cmake_dep "$s" "$b" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON
  cmake --build "$b" -j"$jobs" --target jpeg-static turbojpeg-static
  # Its install rule would build and install the programs too: copy by hand.
  install -d "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$b/libjpeg.a" "$b/libturbojpeg.a" "$prefix/lib/"
  install -m644 "$b/jconfig.h" "$s/jerror.h" "$s/jmorecfg.h" "$s/jpeglib.h" "$s/turbojpeg.h" "$prefix/include/"
  install -m644 "$b/pkgscripts/libjpeg.pc" "$b/pkgscripts/libturbojpeg.pc" "$prefix/lib/pkgconfig/"
}

build_libdeflate() {
  local s=$1
  make -C "$s" -j"$jobs" CC="$cc" AR=$triplet-ar DISABLE_SHARED=1 libdeflatestatic.lib
  install -d "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$s/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  install -m644 "$s/libdeflate.h" "$prefix/include/"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
    -e "s|@VERSION@|$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$s/libdeflate.h")|" \
    "$s/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
}

build_libspng() {
  local s=$1 b=$2 version
  # One C file. Built as Debian's meson build does (optimisations on); the
  # .pc file is meson's name for it (spng), and says SPNG_STATIC, without
  # which spng.h declares every function as imported from a DLL.
  mkdir -p "$b"
  $cc -O2 -std=c99 -DSPNG_STATIC -I"$prefix/include" -c "$s/spng/spng.c" -o "$b/spng.o"
  rm -f "$b/libspng.a"
  $triplet-ar rcs "$b/libspng.a" "$b/spng.o"
  version=$(sed -n 's/^#define SPNG_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' "$s/spng/spng.h" | paste -sd.)
  install -d "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$b/libspng.a" "$prefix/lib/"
  install -m644 "$s/spng/spng.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/spng.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: spng
Description: PNG decoding and encoding library
Version: $version
Requires.private: zlib
Libs: -L\${libdir} -lspng
Cflags: -I\${includedir} -DSPNG_STATIC
EOF
}

build_libexif() {
  local s=$1
  # Debian's build runs autoreconf too: the source has no configure script.
  (cd "$s" && autoreconf -fi && ./configure --host=$triplet CC="$cc" --prefix="$prefix" \
    --disable-shared --enable-static --disable-nls --disable-docs --disable-internal-docs)
  make -C "$s/libexif" -j"$jobs"
  make -C "$s/libexif" install
  make -C "$s" install-pkgconfigDATA
}

build_pcre2() {
  local s=$1 b=$2
  # 8-bit with Unicode, as the core uses it; no JIT (the core does not ask
  # for it), no pcre2grep, no pcre2test.
  cmake_dep "$s" "$b" -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=OFF \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SHOW_REPORT=OFF
  cmake --build "$b" -j"$jobs"
  cmake --install "$b"
  # Its CMake build leaves PCRE2_STATIC out of the .pc files, and without it
  # pcre2.h declares every function as imported from a DLL.
  sed -i 's/^Cflags: .*/& -DPCRE2_STATIC/' "$prefix/lib/pkgconfig/libpcre2-8.pc" "$prefix/lib/pkgconfig/libpcre2-posix.pc"
}

build_googletest() {
  local s=$1 b=$2
  cmake_dep "$s" "$b" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF
  cmake --build "$b" -j"$jobs"
  cmake --install "$b"
}

build_qpdf() {
  local s=$1 b=$2
  # The library with Windows' own crypto (no gnutls, no openssl); the tests
  # run its checks in-process (QPDFJob), so no qpdf program. Its configure
  # checks name the import library "Advapi32", which only a file system
  # that ignores case finds: every check would fail, silently.
  sed -i 's/\bAdvapi32\b/advapi32/' "$s/CMakeLists.txt"
  cmake_dep "$s" "$b" -DBUILD_STATIC_LIBS=ON -DUSE_IMPLICIT_CRYPTO=OFF -DREQUIRE_CRYPTO_NATIVE=ON \
    -DBUILD_DOC=OFF -DINSTALL_MANUAL=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_CMAKE_PACKAGE=OFF
  cmake --build "$b" -j"$jobs" --target libqpdf
  cmake --install "$b" --component dev
}

# Name, Debian source package; in order of their dependencies on each other
# (libspng and qpdf need zlib, qpdf libjpeg).
libraries=(
  "zlib zlib"
  "libjpeg_turbo libjpeg-turbo"
  "libdeflate libdeflate"
  "libspng libspng"
  "libexif libexif"
  "pcre2 pcre2"
  "googletest googletest"
  "qpdf qpdf"
)

recipe_digest() {  # NAME
  { declare -f "build_$1" cmake_dep; cat "$toolchain"; } | sha256sum | cut -d' ' -f1
}

mkdir -p "$src" "$work" "$prefix" "$stamps" "$logs"
sources_ready=0
for entry in "${libraries[@]}"; do
  read -r name pkg <<<"$entry"
  digest=$(recipe_digest "$name")
  if [ -f "$stamps/$name" ] && [ "$(sed -n 1p "$stamps/$name")" = "$digest" ]; then
    echo "windows.sh: $pkg: up to date ($(sed -n 2p "$stamps/$name"))"
    continue
  fi
  if [ "$sources_ready" -eq 0 ]; then
    ensure_deb_src
    sources_ready=1
  fi
  rm -f "$stamps/$name" "$logs/$pkg.fetch.log"
  dir=$(fetch_source "$pkg")
  echo "windows.sh: $pkg: building $(basename "$dir") (log: $logs/$name.log)"
  rm -rf "${work:?}/$name"
  start=$SECONDS
  # A plain subshell, not the condition of an if: there errexit would be off.
  set +e
  (set -ex; "build_$name" "$dir" "$work/$name") >"$logs/$name.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    echo "windows.sh: $pkg: build failed (log: $logs/$name.log)" >&2
    exit 1
  fi
  printf '%s\n%s\n' "$digest" "$(basename "$dir")" >"$stamps/$name"
  echo "windows.sh: $pkg: done in $((SECONDS - start)) s"
done

# --- 4. The project ------------------------------------------------------------
# Wine: its own prefix in the build folder, quiet, without the Mono and
# Gecko installers; console programs need no display.
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
fi
# One wineserver for the whole run, kept alive between programs: started on
# demand by each test instead, it outlives the test by seconds with the
# test's output pipe open, and ctest waits for it (3 s per test, where the
# test itself takes 0.1 s). Its output goes nowhere, so that it holds no
# pipe of whoever runs this script.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own services (services.exe, winedevice.exe, ...) start with the
# first program and live on with the server: started by a test, they would
# hold its output pipe open, and ctest would wait for them forever.
wineboot </dev/null >/dev/null 2>&1

cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANTA_WINDOWS_DEPS="$prefix" \
  -DORVANTA_GUI=OFF -DORVANTA_WERROR=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
