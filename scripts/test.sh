#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and in
# Release, runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DKORVANTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build" -j"$(nproc)"
# Every target also builds and links in Release (build/release, which the demo and the
# benchmarks use too), where a library missing from a link shows.
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_SANITIZE=OFF -DKORVANTIS_TESTS=ON >/dev/null
cmake --build "$root/build/release" -j"$(nproc)"
# Leak checking stays off: LeakSanitizer's stop-the-world tracer crashes at exit on the
# embedded Firebird engine's threads. Every other AddressSanitizer check runs.
export ASAN_OPTIONS="detect_leaks=0"
ctest --test-dir "$root/build" --output-on-failure -j2 "$@"
