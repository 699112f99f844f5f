#!/usr/bin/env bash
# The service against an orders answer of one order with a customer's name of SIZE_MB megabytes
# (default 60, under the 64 MB an answer may take), offered again every cycle as it is never
# taken: for each of CYCLES cycles (default 4, 30 s apart) the service's peak memory (VmHWM) and
# how much its log and the database grew.
#   bash scripts/bench.sh large-answer [SIZE_MB [CYCLES]]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BENCH_BIN:-$root/build/release/bin}"
size_mb="${1:-60}"
cycles="${2:-4}"
work="$(mktemp -d /tmp/korvantis-large-answer.XXXXXX)"
database="$work/pharmacy.fdb"
sandbox_pid=""
service_pid=""
cleanup() {
  for pid in "$service_pid" "$sandbox_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

sql() { isql-fb -q -bail -ch UTF8 -user SYSDBA "$database"; }
bash "$root/db/create-database.sh" "$database" --goods 20 --force >/dev/null
store_id=$(printf "set heading off;\nselect PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID';\n" |
  sql | tr -d '[:space:]')
python3 - "$store_id" "$size_mb" >"$work/orders.json" <<'PY'
import json, sys
store, size = sys.argv[1], int(sys.argv[2])
name = "И" * (size * 1024 * 1024 // 2)  # two bytes a letter in UTF-8
order = {"id": 1, "fio": name, "status_id": 1, "creation_date": 1709629200, "total_amount": 10,
         "items": [{"id": 1, "item_id": "100001", "quantity": 1, "price": 10}]}
print(json.dumps({store: [order]}, ensure_ascii=False))
PY
echo "orders answer: $(stat -c %s "$work/orders.json") bytes"

"$bin/korvantis-sandbox" --port 0 --mc bench-mc --token bench-token --orders "$work/orders.json" \
  >"$work/sandbox.port" 2>"$work/sandbox.log" &
sandbox_pid=$!
port=""
for _ in $(seq 600); do
  port=$(head -n 1 "$work/sandbox.port" 2>/dev/null || true)
  [ -z "$port" ] || break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "The sandbox did not report its port" >&2; exit 1; }
sql <<SQL
update PARAMS set PARAM_VALUE = 'http://127.0.0.1:$port' where PARAM_ID = 'KORVANTIS_URL';
update PARAMS set PARAM_VALUE = 'bench-mc' where PARAM_ID = 'KORVANTIS_MC';
update PARAMS set PARAM_VALUE = 'bench-token' where PARAM_ID = 'KORVANTIS_AUTH_TOKEN';
commit;
SQL

mkdir -p "$work/service"
cp "$bin/KORVANTISVC" "$work/service/"
printf '[dbParams]\r\nDatabaseName=%s\r\nuser_name=SYSDBA\r\npassword=\r\nlc_ctype=WIN1251\r\n[main]\r\nInterval=30\r\n' \
  "$database" >"$work/service/KORVANTISVC.ini"
log="$work/service/KORVANTISVC.log"
"$work/service/KORVANTISVC" >"$work/service.out" 2>&1 &
service_pid=$!

printf '%-6s %14s %14s %16s\n' cycle "peak memory" "log growth" "database growth"
seen=0
log_size=0
database_size=$(stat -c %s "$database")
deadline=$(($(date +%s) + 60 * cycles + 120))
while [ "$seen" -lt "$cycles" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "The cycles did not end in time" >&2; exit 1; }
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out" >&2; exit 1; }
  ended=$(grep -ac -e '-------KORVANTIS_MAIN - ' -e 'EXCEPTION in MAIN' "$log" 2>/dev/null || true)
  if [ "${ended:-0}" -gt "$seen" ]; then
    seen=$ended
    peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$service_pid/status")
    new_log=$(stat -c %s "$log")
    new_database=$(stat -c %s "$database")
    printf '%-6s %11s kB %12s B %14s B\n' "$seen" "$peak" $((new_log - log_size)) $((new_database - database_size))
    log_size=$new_log
    database_size=$new_database
  fi
  sleep 0.5
done
