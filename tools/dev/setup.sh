#!/usr/bin/env bash
# Installs what the gateway needs on Debian 12 and builds it into build/.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  netpbm libtiff-tools fonts-liberation2
  qpdf poppler-utils
  libgif-dev libgmime-3.0-dev
  libspandsp-dev libtiff-dev
  python3 python3-aiosmtpd curl
  ghostscript enscript libreoffice-writer-nogui
  libssl-dev openssl paps fonts-dejavu-core
  scdoc man-db
  libsystemd-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
