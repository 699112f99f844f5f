#!/usr/bin/env bash
# Installs the Debian packages the project builds and runs with; only those missing.
# --fuzz adds clang and libFuzzer, which only scripts/fuzz.sh needs.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils firebird3.0-server
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libcpp-httplib-dev zlib1g-dev libbrotli-dev
  libsystemd-dev
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  dpkg-dev lintian adduser
  mmdebstrap systemd-container piuparts
  faketime
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-14 libclang-rt-14-dev libfuzzer-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_prefix=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_prefix=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_prefix[@]}" apt-get update -qq
"${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
