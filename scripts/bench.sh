#!/usr/bin/env bash
# Builds the release benchmarks and the sandbox in build/release and runs one benchmark.
#   bash scripts/bench.sh [ARGS]         the price upload: korvantis-bench-prices, sizes (default
#                                        100000 1000000) and its options (--forced-writes off|on|both,
#                                        --repeat K, --sandbox-runs S, --page-buffers P, --keep);
#                                        with --rate-limit R [--burst B] the upload behind that limit
#   bash scripts/bench.sh orders [ARGS]  the order side: korvantis-bench-orders, numbers of orders
#                                        (default 10 100 1000) and its options (--forced-writes
#                                        off|on|both, --repeat K, --lines L, --only import|status, --keep)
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
  idle)
    benchmark=korvantis-bench-idle
    targets=(korvantis-bench-idle KORVANTISVC korvantis-sandbox)
    shift
    ;;
esac
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_SANITIZE=OFF \
  -DKORVANTIS_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target "${targets[@]}" -j"$(nproc)"
if [ "$benchmark" = large-answer ]; then
  exec bash "$root/bench/large-orders-answer.sh" "$@"
fi
if [ "$benchmark" = slow-link ]; then
  exec bash "$root/bench/slow-link.sh" "$@"
fi
exec "$root/build/release/bin/$benchmark" "$@"
