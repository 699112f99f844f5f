#!/usr/bin/env bash
# Builds the release benchmarks and the sandbox in build/release and runs one benchmark.
#   bash scripts/bench.sh [ARGS]         the price upload: korvantis-bench-prices, sizes (default
#                                        100000 1000000) and its options (--forced-writes off|on|both,
#                                        --repeat K, --sandbox-runs S, --page-buffers P, --keep);
#                                        with --rate-limit R [--burst B] the upload behind that limit
#   bash scripts/bench.sh orders [ARGS]  the order side: korvantis-bench-orders, numbers of orders
#                                        (default 10 100 1000) and its options (--forced-writes
#                                        off|on|both, --repeat K, --lines L, --only import|status, --keep)
#   bash scripts/bench.sh peers [ARGS]   exchange cycles behind a real nginx or HAProxy until the
#                                        store is whole: korvantis-bench-prices --proxy with ARGS,
#                                        or without ARGS its two cases (100000 goods behind nginx at
#                                        1 r/s, burst 5, Retry-After: 60; behind HAProxy's sliding
#                                        window of 5 r/s); installs nginx-light and haproxy first
#   bash scripts/bench.sh idle [ARGS]    the idle service: korvantis-bench-idle and its options
#   bash scripts/bench.sh large-answer [SIZE_MB [CYCLES]]
#                                        the service's memory, log and database growth against an
#                                        orders answer of SIZE_MB (default 60) megabytes
#   bash scripts/bench.sh slow-link [GOODS [DELAY]]
#                                        a full upload of GOODS (default 20000) over HTTPS across a
#                                        link delayed DELAY (default 300+30) ms each way, against its floor
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
benchmark=korvantis-bench-prices
targets=(korvantis-bench-prices korvantis-sandbox)
case "${1:-}" in
  orders)
    benchmark=korvantis-bench-orders
    targets=(korvantis-bench-orders korvantis-sandbox)
    shift
    ;;
  large-answer)
    benchmark=large-answer
    targets=(KORVANTISVC korvantis-sandbox)
    shift
    ;;
  slow-link)
    benchmark=slow-link
    targets=(korvantis-bench-slow-link-upload korvantis-sandbox)
    shift
    ;;
  peers)
    benchmark=peers
    shift
    ;;
  idle)
    benchmark=korvantis-bench-idle
    targets=(korvantis-bench-idle KORVANTISVC korvantis-sandbox)
    shift
    ;;
esac
bash "$root/scripts/setup.sh"
if [ "$benchmark" = peers ]; then
  bash "$root/bench/install-peers.sh"
fi
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_SANITIZE=OFF \
  -DKORVANTIS_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target "${targets[@]}" -j"$(nproc)"
if [ "$benchmark" = peers ]; then
  prices="$root/build/release/bin/korvantis-bench-prices"
  if [ $# -gt 0 ]; then
    exec "$prices" --proxy "$@"
  fi
  "$prices" --proxy nginx --rate-limit 1 --burst 5 --retry-after 60 100000
  exec "$prices" --proxy haproxy --rate-limit 5 100000
fi
if [ "$benchmark" = large-answer ]; then
  exec bash "$root/bench/large-orders-answer.sh" "$@"
fi
if [ "$benchmark" = slow-link ]; then
  exec bash "$root/bench/slow-link.sh" "$@"
fi
exec "$root/build/release/bin/$benchmark" "$@"
