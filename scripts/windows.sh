#!/usr/bin/env bash
# Builds Orvanta for 64-bit Windows with mingw-w64: the window (orvanta.exe),
# convert-folder and every test; runs the tests under Wine; and packs the
# program into an installer and a portable zip:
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
# 4. builds Qt from Debian's qt6-base source, once per recipe and compiler,
#    into ~/.cache/orvanta-windows (shared by every build folder);
# 5. configures, builds and tests the project through Qt's qt-cmake with
#    cmake/mingw-w64-x86_64.cmake; ctest runs every test program through Wine;
# 6. leaves BUILD_DIR/Orvanta-VERSION-win64-installer.exe (NSIS) and
#    BUILD_DIR/Orvanta-VERSION-win64-portable.zip, both holding
#    BUILD_DIR/package/Orvanta-VERSION.
#
# Non-interactive throughout. ORVANTA_JOBS overrides the parallelism
# (default: every core; Qt at most 8). Each library's build log is in
# BUILD_DIR/deps/logs.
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
  nasm                        # libjpeg-turbo's, ISA-L's and dav1d's assembly
  meson                       # dav1d's build
  autoconf automake libtool autopoint  # libexif ships no configure script
  qt6-base-dev qt6-base-dev-tools      # the host's Qt: its version and its moc, rcc, uic
  qt6-translations-l10n                # Qt's Chinese strings, beside the program
  fonts-noto-cjk                       # the CJK font Wine draws "Microsoft YaHei" with
  nsis zip                             # the installer and the portable zip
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

build_libwebp() {
  local s=$1 b=$2
  # The decoder and the demuxer the core uses, and the encoder the tests'
  # fixtures need; no programs.
  cmake_dep "$s" "$b" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
    -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON
  cmake --build "$b" -j"$jobs"
  cmake --install "$b"
}

build_giflib() {
  local s=$1 b=$2 version
  # Its Makefile builds the programs and the shared library with the static
  # one: the library's own files, compiled here; giflib installs no .pc file.
  mkdir -p "$b"
  local objects=() f
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray; do
    $cc -O2 -std=gnu99 -Wall -c "$s/$f.c" -o "$b/$f.o"
    objects+=("$b/$f.o")
  done
  rm -f "$b/libgif.a"
  $triplet-ar rcs "$b/libgif.a" "${objects[@]}"
  version=$(sed -n 's/^#define GIFLIB_\(MAJOR\|MINOR\|RELEASE\) \([0-9]*\)/\2/p' "$s/gif_lib.h" | paste -sd.)
  install -d "$prefix/lib/pkgconfig" "$prefix/include"
  install -m644 "$b/libgif.a" "$prefix/lib/"
  install -m644 "$s/gif_lib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libgif.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libgif
Description: GIF reading and writing library
Version: $version
Libs: -L\${libdir} -lgif
Cflags: -I\${includedir}
PC
}

build_libde265() {
  local s=$1 b=$2
  # The decoding library only (libheif's HEVC decoder); LIBDE265_STATIC_BUILD
  # keeps de265.h from declaring its functions as imported from a DLL.
  cmake_dep "$s" "$b" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
  cmake --build "$b" -j"$jobs" --target de265
  cmake --install "$b"
  # Its CMake build leaves the version out of the .pc file.
  sed -i -e 's/^Cflags: .*/& -DLIBDE265_STATIC_BUILD/' \
    -e "s/^Version: *$/Version: $(sed -n 's/^project *(libde265.* VERSION \([0-9.]*\).*/\1/p' "$s/CMakeLists.txt")/" \
    "$prefix/lib/pkgconfig/libde265.pc"
}

build_dav1d() {
  local s=$1 b=$2
  # libheif's AV1 decoder (AVIF). Meson, with a cross file for mingw-w64;
  # its x86 assembly through nasm, as in Debian's build.
  mkdir -p "$b"
  cat >"$b/cross.txt" <<CROSS
[binaries]
c = '$cc'
ar = '$triplet-ar'
strip = '$triplet-strip'
windres = '$triplet-windres'
nasm = 'nasm'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
CROSS
  meson setup "$b/build" "$s" --cross-file "$b/cross.txt" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static -Denable_tools=false -Denable_tests=false \
    -Denable_examples=false -Denable_docs=false
  meson compile -C "$b/build" -j "$jobs"
  meson install -C "$b/build"
}

build_libheif() {
  local s=$1 b=$2
  # HEIC through libde265 and AVIF through dav1d, both linked in (no plugin
  # loading); no encoders, no programs.
  cmake_dep "$s" "$b" -DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
    -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF -DWITH_X265=OFF -DWITH_AOM_ENCODER=OFF -DWITH_AOM_DECODER=OFF \
    -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF -DWITH_EXAMPLES=OFF -DWITH_GDK_PIXBUF=OFF -DWITH_FUZZERS=OFF
  cmake --build "$b" -j"$jobs" --target heif
  cmake --install "$b"
}

build_isal() {
  local s=$1 version
  # Its own Makefile for mingw, with nasm in place of the yasm that file
  # asks for (nasm's win64 output builds and runs it alike); the static
  # library only, its headers under isa-l/ as Debian installs them.
  make -C "$s" -f Makefile.unx -j"$jobs" arch=mingw AS=nasm CC="$cc" AR=$triplet-ar lib
  version=$(sed -n 's/^version ?= *//p' "$s/make.inc")
  install -d "$prefix/lib/pkgconfig" "$prefix/include/isa-l"
  install -m644 "$s/bin/isa-l.a" "$prefix/lib/libisal.a"
  install -m644 "$s"/include/{crc,crc64,erasure_code,gf_vect_mul,igzip_lib,mem_routines,raid,types}.h \
    "$prefix/include/isa-l/"
  cat >"$prefix/lib/pkgconfig/libisal.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libisal
Description: Intelligent Storage Acceleration Library
Version: $version
Libs: -L\${libdir} -lisal
Cflags: -I\${includedir}
EOF
}

build_tiff() {
  local s=$1 b=$2
  # The codecs of Debian's libtiff that have a library here (zlib, libdeflate,
  # libjpeg, libwebp); no tools, tests, contrib, documentation or C++ API.
  cmake_dep "$s" "$b" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dwebp=ON -Dzstd=OFF -Dlzma=OFF -Djbig=OFF -Dlerc=OFF -Dsphinx=OFF
  cmake --build "$b" -j"$jobs" --target tiff
  cmake --install "$b"
}

# Name, Debian source package; in order of their dependencies on each other
# (libspng and qpdf need zlib, qpdf libjpeg; libtiff zlib, libdeflate,
# libjpeg and libwebp; libheif libde265 and dav1d).
libraries=(
  "zlib zlib"
  "libjpeg_turbo libjpeg-turbo"
  "libdeflate libdeflate"
  "libspng libspng"
  "libexif libexif"
  "pcre2 pcre2"
  "googletest googletest"
  "qpdf qpdf"
  "isal libisal"
  "libwebp libwebp"
  "giflib giflib"
  "tiff tiff"
  "libde265 libde265"
  "dav1d dav1d"
  "libheif libheif"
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

# --- 4. Qt --------------------------------------------------------------------------
# Qt 6 for Windows, built from Debian's own source package of the version the
# host's qt6-base-dev has (its moc, rcc and uic are the host tools the build
# uses), with only what the window and its test need: Core, Gui, Widgets,
# the windows and offscreen platform plugins, the vista style and Test.
# Static, as every program here is linked: one C++ runtime in the process and
# one orvanta.exe with nothing beside it but its translations.
#
# It takes minutes, so it is kept outside the build folder, in
# ~/.cache/orvanta-windows/qt-VERSION-HASH, HASH covering this recipe, the
# toolchain file and the compiler's version: any build folder, CI's included,
# reuses it. Qt records the toolchain file by its absolute path, so that
# file lives inside the cached folder, and the folder is built in place; the
# stamp file, written last, tells a complete Qt from an interrupted one.
qt_cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/orvanta-windows

qt_toolchain() {  # the toolchain Qt is configured with: compilers and the target's root only
  cat <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# Bundled copies of its third-party code (zlib's symbols carry a prefix, so
# they do not meet ours); none of the host's .pc files; the tablet support
# needs a header mingw lacks. Everything the window does not use is off,
# but OpenGL: the windows platform plugin of 6.4 does not compile without it.
qt_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_pkg_config=OFF -DFEATURE_tabletevent=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_vulkan=OFF -DFEATURE_openssl=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
  -DFEATURE_testlib=ON -DFEATURE_widgets=ON
)

build_qt() {  # SOURCE BUILD INSTALL
  local s=$1 b=$2 i=$3
  install -d "$i"
  qt_toolchain >"$i/toolchain.cmake"
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$i/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$i" "${qt_options[@]}"
  cmake --build "$b" -j"$qt_jobs"
  cmake --install "$b"
}

qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
qt_digest=$({ declare -f build_qt qt_toolchain; printf '%s\n' "${qt_options[@]}"; $triplet-g++-posix --version; } |
  sha256sum | cut -c1-16)
qt=$qt_cache_root/qt-${qt_version//[:~]/_}-$qt_digest
# At most 8 jobs: Qt's compilations are the heaviest here, and the machine
# is usually shared.
qt_jobs=$((jobs < 8 ? jobs : 8))
ensure_qt() {
  if [ -f "$qt/orvanta-complete" ]; then
    echo "windows.sh: Qt $qt_version: up to date ($qt)"
    return 0
  fi
  ensure_deb_src
  rm -rf "$qt" "$work/qt" "$src/qt6-base-"*
  mkdir -p "$qt_cache_root"
  local dir upstream=${qt_version#*:}
  upstream=${upstream%-*}
  echo "windows.sh: Qt $qt_version: fetching and building into $qt (log: $logs/qt.log)"
  (cd "$src" && apt-get source -q "qt6-base=$qt_version") >"$logs/qt6-base.fetch.log" 2>&1 ||
    { echo "windows.sh: cannot fetch the source package qt6-base=$qt_version (log: $logs/qt6-base.fetch.log)" >&2; exit 1; }
  dir=$src/qt6-base-$upstream
  local start=$SECONDS status
  set +e
  (set -ex; build_qt "$dir" "$work/qt" "$qt") >"$logs/qt.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$logs/qt.log" >&2
    echo "windows.sh: Qt: build failed (log: $logs/qt.log)" >&2
    exit 1
  fi
  # The build tree and the source are large and of no further use.
  rm -rf "$work/qt" "$dir"
  echo "$qt_version" >"$qt/orvanta-complete"
  echo "windows.sh: Qt $qt_version: done in $((SECONDS - start)) s"
}
ensure_qt

# --- 5. The project ------------------------------------------------------------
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
# pipe of whoever runs this script. A server already running for the prefix
# is used as it is, and left running; so is the one started here when the
# caller runs more Wine programs after this script (CI's check of the
# installer) and says so with ORVANTA_KEEP_WINESERVER=1.
if wineserver -p </dev/null >/dev/null 2>&1; then
  [ "${ORVANTA_KEEP_WINESERVER:-0}" = 1 ] || trap 'wineserver -k 2>/dev/null || true' EXIT
else
  echo "windows.sh: using the wineserver already running for $WINEPREFIX"
fi
# Wine's own services (services.exe, winedevice.exe, ...) start with the
# first program and live on with the server: started by a test, they would
# hold its output pipe open, and ctest would wait for them forever.
wineboot </dev/null >/dev/null 2>&1
# The window's font, "Microsoft YaHei", is Chinese Windows' own; Wine draws
# it with the CJK font the host has, as a user of that Windows would see it.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei' /t REG_SZ \
  /d 'Noto Sans CJK SC' /f </dev/null >/dev/null 2>&1

# Configured through Qt's qt-cmake, which chain-loads the project's
# toolchain file after its own (plain cmake with CMAKE_PREFIX_PATH does not
# find Qt: the toolchain's ONLY mode re-roots that path). A build folder
# configured before with another toolchain starts afresh, as CMake keeps the
# first one; paths are compared resolved, as qt-cmake names its own file
# bin/../lib/... and the cache keeps it so.
qt_chain=$(realpath -m "$qt/lib/cmake/Qt6/qt.toolchain.cmake")
if [ -f "$build/CMakeCache.txt" ]; then
  configured_toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
else
  configured_toolchain=$qt_chain
fi
if [ "$(realpath -m "$configured_toolchain")" != "$qt_chain" ]; then
  echo "windows.sh: $build was configured with the toolchain $configured_toolchain: configuring afresh"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
"$qt/bin/qt-cmake" -S "$repo" -B "$build" -G Ninja -DQT_CHAINLOAD_TOOLCHAIN_FILE="$toolchain" \
  -DORVANTA_WINDOWS_DEPS="$prefix" -DORVANTA_GUI=ON -DORVANTA_WERROR=ON
cmake --build "$build" -j"$jobs"
# The window's test writes its report to a file (QTest's output reaches no
# pipe under Wine): shown when ctest fails.
if ! ctest --test-dir "$build" --output-on-failure -j"$jobs"; then
  [ ! -f "$build/main_window_test.txt" ] || grep -v '^PASS' "$build/main_window_test.txt" >&2
  exit 1
fi

# --- 6. The installer and the portable zip ----------------------------------------
# The program's folder as cmake --install leaves it, in an NSIS installer and
# in a zip, both named with the program's version.
# The version is the project's own (project(... VERSION) in CMakeLists.txt).
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=\([0-9][0-9.]*\)$/\1/p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "windows.sh: no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
name=Orvanta-$version
staging=$build/package
rm -rf "$staging" "$build/$name-win64-installer.exe" "$build/$name-win64-portable.zip"
cmake --install "$build" --prefix "$staging/$name" --strip >/dev/null
makensis -V2 -DVERSION="$version" -DPROGRAM_DIR="$staging/$name" \
  -DOUTFILE="$build/$name-win64-installer.exe" "$repo/packaging/windows/orvanta.nsi"
(cd "$staging" && zip -qr -X "$build/$name-win64-portable.zip" "$name")
echo "windows.sh: $build/$name-win64-installer.exe and $build/$name-win64-portable.zip"
