#!/usr/bin/env bash
# Installs every Debian package the console needs to build, run and test; quick when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbrotli-dev uuid-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver at-spi2-core bubblewrap xdg-dbus-proxy
  python3 openssl imagemagick webp nodejs jq fonts-dejavu-core librsvg2-bin x11-utils strace
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16
)
# One question to the package database for all of them; a package it does not know is missing too.
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
