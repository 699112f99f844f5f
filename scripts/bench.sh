#!/usr/bin/env bash
# Builds the release benchmark and the sandbox in build/release and runs the price upload
# benchmark. Arguments go to korvantis-bench-prices: sizes (default 100000 1000000) and its
# options (--forced-writes off|on|both, --repeat K, --page-buffers P, --keep).
# "idle" as the first argument runs korvantis-bench-idle instead, with the arguments after it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_SANITIZE=OFF \
  -DKORVANTIS_TESTS=OFF >/dev/null
case "${1:-}" in
  idle)
    shift
    cmake --build "$root/build/release" --target korvantis-bench-idle KORVANTISVC korvantis-sandbox -j"$(nproc)"
    exec "$root/build/release/bin/korvantis-bench-idle" "$@"
    ;;
esac
cmake --build "$root/build/release" --target korvantis-bench-prices korvantis-sandbox -j"$(nproc)"
exec "$root/build/release/bin/korvantis-bench-prices" "$@"
