#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the
# program needs. Safe to run again; uses sudo when not root.
set -euo pipefail
packages=(
  cmake g++ pkg-config make
  qt6-base-dev qt6-translations-l10n fonts-noto-cjk libqt6svg6
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev zlib1g-dev libisal-dev libexif-dev libpcre2-dev
  # Pictures of other formats under JPEG and PNG names. Debian's libheif 1.15
  # has its decoders built in, linked to libde265 (HEIC) and dav1d and libaom
  # (AVIF), and its encoders to x265 and libaom (the tests make HEIC files).
  libwebp-dev libheif-dev libgif-dev libtiff-dev
  libheif1 libde265-0 libdav1d6 libaom3 libx265-199
  libgtest-dev libqpdf-dev qpdf poppler-utils
  # The render test works out with lcms2 (poppler's own colour engine) the
  # sRGB colours a page with an embedded profile must show.
  liblcms2-dev
  icc-profiles-free libgs-common
  clang libclang-rt-14-dev
  dpkg-dev file
)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
