#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent: does nothing
# when everything is already installed.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libwxgtk3.2-dev libgtk-3-dev libexpat1-dev libarchive-dev libdeflate-dev libx11-dev
    libcurl4-openssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libarchive-tools sharutils xvfb xauth xfonts-base nginx-light curl hyperfine tinyproxy openssl
    clang-format clang libclang-rt-dev llvm
    libsodium-dev libssl-dev minisign strace
    nlohmann-json3-dev python3-jsonschema libzstd-dev zstd
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
