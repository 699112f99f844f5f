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
# promtool and zabbix_agentd, for the tests of the monitoring items alone: their daemons are
# kept from starting on install.
monitoring=(prometheus zabbix-agent)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-14 libclang-rt-14-dev libfuzzer-14-dev)
fi

# The packages of the list given that are not installed.
missing_of() {
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_monitoring < <(missing_of "${monitoring[@]}")

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_monitoring[@]} -eq 0 ]; then
  exit 0
fi

sudo_prefix=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_prefix=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_prefix[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ${#missing_monitoring[@]} -gt 0 ]; then
  echo "Installing, their daemons not started: ${missing_monitoring[*]}"
  policy=/usr/sbin/policy-rc.d
  wrote_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_prefix[@]}" tee "$policy" >/dev/null
    "${sudo_prefix[@]}" chmod 755 "$policy"
    wrote_policy=yes
  fi
  "${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing_monitoring[@]}" >/dev/null
  if [ -n "$wrote_policy" ]; then
    "${sudo_prefix[@]}" rm -f "$policy"
  fi
fi
