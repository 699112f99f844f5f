#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DKORVANTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build" -j"$(nproc)"
# Leak checking stays off: LeakSanitizer's stop-the-world tracer crashes at exit on the
# embedded Firebird engine's threads. Every other AddressSanitizer check runs.
export ASAN_OPTIONS="detect_leaks=0"
ctest --test-dir "$root/build" --output-on-failure -j2 "$@"
