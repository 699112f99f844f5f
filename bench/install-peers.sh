#!/usr/bin/env bash
# Installs the real peers the proxy benchmark puts in front of the sandbox (nginx-light,
# haproxy), only those missing, without letting their packages start the system's own daemons:
# a policy-rc.d that refuses every start stands while they install, removed after unless it
# was there before.
set -euo pipefail
packages=(nginx-light haproxy)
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
policy=/usr/sbin/policy-rc.d
wrote_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_prefix[@]}" tee "$policy" >/dev/null
  "${sudo_prefix[@]}" chmod 755 "$policy"
  wrote_policy=true
fi
remove_policy() {
  if [ "$wrote_policy" = true ]; then
    "${sudo_prefix[@]}" rm -f "$policy"
  fi
}
trap remove_policy EXIT
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_prefix[@]}" apt-get update -qq
"${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
