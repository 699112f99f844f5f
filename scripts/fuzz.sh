#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (build/fuzz), then runs each for the given minutes (10 by default), one after another at low
# priority. Each target's working corpus grows in build/fuzz/corpus/<name>, seeded from
# fuzz/corpus/<name>; an input that finds a fault is kept in build/fuzz/findings/<name>/ and
# stops the run. Usage: scripts/fuzz.sh [minutes] [target ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes="${1:-10}"
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: $(basename "$0") [minutes] [target ...]  (minutes: a whole number from 1, got '$minutes')" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))

bash "$root/scripts/setup.sh" --fuzz
build="$root/build/fuzz"
CXX=clang++-14 cmake -S "$root" -B "$build" -DKORVANTIS_FUZZ=ON -DKORVANTIS_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
nice -n 10 cmake --build "$build" -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/targets/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  dictionary=()
  if [ -f "$root/fuzz/dictionaries/$target.dict" ]; then
    dictionary=(-dict="$root/fuzz/dictionaries/$target.dict")
  fi
  echo "== $target: $minutes min"
  nice -n 10 "$build/bin/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" "${dictionary[@]}" \
    -max_total_time=$((minutes * 60)) -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 2>&1 | tail -n 25
done
