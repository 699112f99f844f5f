#!/usr/bin/env bash
# The main job on the embedded default: builds the service KORVANTISVC and the sandbox
# marketplace, creates the demo pharmacy database, offers a few new orders at the sandbox,
# runs the service until its first exchange cycle has ended, stops it, and shows what
# happened: the service log, the sandbox's state, the orders taken and the journal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
goods="${DEMO_GOODS:-5000}"
build="${DEMO_BUILD_DIR:-$root/build/release}"
demo="$root/build/demo"
# A safeguard against a cycle that never ends, not a measure of speed.
cycle_limit=600

bash "$root/scripts/setup.sh"

echo "== Building KORVANTISVC and the sandbox marketplace (release, in ${build#"$root"/})"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_SANITIZE=OFF -DKORVANTIS_TESTS=OFF >/dev/null
build_log="$build/demo-build.log"
cmake --build "$build" -j"$(nproc)" --target KORVANTISVC korvantis-sandbox >"$build_log" 2>&1 ||
  { cat "$build_log" >&2; exit 1; }
bin="$build/bin"

rm -rf -- "$demo"
mkdir -p "$demo"
database="$demo/pharmacy.fdb"

# Nothing is left running, whatever way the script ends.
sandbox_pid=""
service_pid=""
stop_process() {
  local pid="$1"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  stop_process "$service_pid"
  stop_process "$sandbox_pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sql() {
  isql-fb -q -bail -ch UTF8 -user SYSDBA "$database"
}
show() {
  echo
  echo "== $1"
  echo "$2" | sql
}
# A date-time column to the second, and a long text column on one short line.
seconds() {
  echo "cast(substring(cast($1 as varchar(30)) from 1 for 19) as varchar(19)) as $1"
}
short_text() {
  echo "cast(substring(replace(replace($1, ascii_char(13), ' '), ascii_char(10), ' ') from 1 for $2) as varchar($2)) as $1"
}
# One value from the database, without headings.
scalar() {
  printf 'set heading off;\n%s\n' "$1" | sql | tr -d '[:space:]'
}

echo
echo "== Creating the demo pharmacy database"
bash "$root/db/create-database.sh" "$database" --goods "$goods" --status-tasks --force

# ---------------------------------------------------------------------------------------------
# The sandbox marketplace, with three new orders for the pharmacy's store. Their numbers are
# those of the status changes the pharmacy has queued (1001 to 1003); their lines use the
# first goods of the demo data.

store_id=$(scalar "select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID';")
declare -A price
while read -r part value; do
  [ -z "$part" ] || price[$part]=$value
done < <(printf 'set heading off;\n%s\n' \
  "select PART_ID, PRICE from V_KORVANTIS_PRICES where PART_ID between 100001 and 100005;" | sql)
for part in 100001 100002 100003 100004 100005; do
  [ -n "${price[$part]:-}" ] || { echo "The demo database has no goods $part" >&2; exit 1; }
done

now=$(date +%s)
order_line() {  # line id, goods id, quantity
  printf '{"id": %s, "item_id": "%s", "quantity": %s, "price": %s}' "$1" "$2" "$3" "${price[$2]}"
}
order_total() {  # goods id and quantity pairs
  local total=0
  while [ $# -gt 0 ]; do
    total=$(awk -v t="$total" -v p="${price[$1]}" -v q="$2" 'BEGIN { printf "%.2f", t + p * q }')
    shift 2
  done
  echo "$total"
}
orders_file="$demo/orders.json"
cat >"$orders_file" <<EOF
{"$store_id": [
  {"id": 1001, "fio": "Петрова Анна Сергеевна", "phone": "+7 (912) 000-10-01", "email": "", "status_id": 1,
   "creation_date": $((now - 1800)), "total_amount": $(order_total 100001 1 100002 2),
   "items": [$(order_line 1 100001 1), $(order_line 2 100002 2)]},
  {"id": 1002, "fio": "Соколов Игорь", "phone": "", "email": "sokolov@example.com", "status_id": 1,
   "creation_date": $((now - 900)), "total_amount": $(order_total 100003 1),
   "items": [$(order_line 3 100003 1)]},
  {"id": 1003, "fio": "Новикова Елена", "phone": "+7 (912) 000-10-03", "email": "", "status_id": 1,
   "creation_date": $((now - 300)), "total_amount": $(order_total 100004 1 100005 1),
   "items": [$(order_line 4 100004 1), $(order_line 5 100005 1)]}
]}
EOF

# Access values of this run only; the service must never show them.
mc="mc-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
token="token-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

echo
echo "== Starting the sandbox marketplace on a free loopback port"
"$bin/korvantis-sandbox" --port 0 --mc "$mc" --token "$token" --orders "$orders_file" \
  >"$demo/sandbox.port" 2>"$demo/sandbox.log" &
sandbox_pid=$!
port=""
for _ in $(seq 300); do
  port=$(head -n 1 "$demo/sandbox.port" 2>/dev/null || true)
  [ -z "$port" ] || break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$demo/sandbox.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "The sandbox did not report its port; its log: $demo/sandbox.log" >&2; exit 1; }
url="http://127.0.0.1:$port"
echo "$url offers 3 new orders (1001, 1002, 1003) for store $store_id"

sql <<EOF
update PARAMS set PARAM_VALUE = '$url' where PARAM_ID = 'KORVANTIS_URL';
update PARAMS set PARAM_VALUE = '$mc' where PARAM_ID = 'KORVANTIS_MC';
update PARAMS set PARAM_VALUE = '$token' where PARAM_ID = 'KORVANTIS_AUTH_TOKEN';
commit;
EOF

show "Exchange settings (PARAMS; access values hidden)" \
  "select cast(PARAM_ID as varchar(24)) as PARAM_ID, cast(iif(PARAM_ID in ('KORVANTIS_MC', 'KORVANTIS_AUTH_TOKEN'), '********', iif(char_length(PARAM_VALUE) > 60, substring(PARAM_VALUE from 1 for 57) || '...', PARAM_VALUE)) as varchar(60)) as PARAM_VALUE from PARAMS where PARAM_ID starting with 'KORVANTIS_' or PARAM_ID starting with 'KV_' order by PARAM_ID;"
show "What the pharmacy has before the exchange" \
  "select (select count(*) from V_KORVANTIS_PRICES) as PRICE_ROWS, (select count(*) from I_ORDERS) as MARKETPLACE_ORDERS, (select count(*) from I_ORDER_TASKS where TASK_TYPE = 'SET_ORDER_STATUS' and STATUS = 0) as WAITING_STATUS_CHANGES from rdb\$database;"

# ---------------------------------------------------------------------------------------------
# The service in a folder of its own, as it is installed: the program and its settings file.

service_folder="$demo/service"
mkdir -p "$service_folder"
cp "$bin/KORVANTISVC" "$service_folder/"
printf '[dbParams]\r\nDatabaseName=%s\r\nuser_name=SYSDBA\r\npassword=\r\nsql_role_name=\r\nlc_ctype=WIN1251\r\n[main]\r\nInterval=300\r\n' \
  "$database" >"$service_folder/KORVANTISVC.ini"
log="$service_folder/KORVANTISVC.log"

echo
echo "== The service's folder: $service_folder"
ls -1 "$service_folder"
echo "-- KORVANTISVC.ini (password hidden):"
tr -d '\r' <"$service_folder/KORVANTISVC.ini" | sed 's/^\(password=\).\+/\1********/'

echo
echo "== Running KORVANTISVC until its first exchange cycle has ended"
# The embedded engine keeps the database file to one process: nothing else opens it meanwhile.
started=$(date +%s)
"$service_folder/KORVANTISVC" >"$demo/service.out" 2>&1 &
service_pid=$!
ended=""
while [ $(($(date +%s) - started)) -lt "$cycle_limit" ]; do
  if [ -f "$log" ] && grep -aqE $'\t(-------KORVANTIS_MAIN - OK|EXCEPTION in MAIN: )' "$log"; then
    ended=yes
    break
  fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$ended" ]; then
  echo "The first cycle did not end; the service said:" >&2
  cat "$demo/service.out" >&2
  exit 1
fi
echo "The cycle ended after about $(($(date +%s) - started)) s; stopping the service with SIGTERM"
kill -TERM "$service_pid"
service_status=0
wait "$service_pid" || service_status=$?
service_pid=""
echo "The service stopped with exit code $service_status"
if [ -s "$demo/service.out" ]; then
  echo "-- its standard output and error:"
  cat "$demo/service.out"
fi

echo
echo "== The service log (KORVANTISVC.log, written in WIN1251, shown in UTF-8; long lines cut)"
# Cut in WIN1251, where a character is a byte, then converted.
tr -d '\r' <"$log" | cut -c 1-160 | iconv -f WINDOWS-1251 -t UTF-8

# ---------------------------------------------------------------------------------------------
# What the marketplace holds now. The state is one line of JSON with its keys in alphabetical
# order; it is counted with awk so that the demo needs no JSON tool.

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /sandbox/state HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
state=$(tail -n 1 <&3)
exec 3<&-
stop_process "$sandbox_pid"
sandbox_pid=""
echo
echo "== What the sandbox marketplace holds now"
awk -v store="\"stores\":{\"$store_id\":" '
  # The text after the first "from" up to the next "to", or to the end.
  function between(text, from, to,    start, end) {
    start = index(text, from)
    if (start == 0) return ""
    text = substr(text, start + length(from))
    end = index(text, to)
    return end == 0 ? text : substr(text, 1, end - 1)
  }
  function count(text, marker) { return gsub(marker, "", text) }
  {
    shop = between($0, store, "\n")
    printf "price items of the store:      %d (in %d parts, after %d deletion(s) of the price list)\n",
           count(between(shop, "\"prices\":", "\n"), "\"available_count\""),
           between(shop, "\"price_parts\":", ","), between(shop, "\"price_deletions\":", ",")
    printf "orders taken (exported):       %d\n", count(between(shop, "\"exported_orders\":", ",\"new_orders\":"), "\"fio\"")
    printf "new orders still offered:      %d\n", count(between(shop, "\"new_orders\":", ",\"price_deletions\":"), "\"fio\"")
    printf "order status changes received: %d\n", count(between($0, "\"status_changes\":", ",\"stores\":"), "\"external_id\"")
  }' <<<"$state"

show "The marketplace's orders in the pharmacy's database (I_ORDERS)" \
  "select i.ID, i.VNUM, i.ORDER_ID, cast(i.CLIENT_NAME as varchar(24)) as CLIENT_NAME, i.I_STATUS, i.STATUS, i.SUMMA, (select count(*) from ORDER_LINES l where l.ORDER_ID = i.ORDER_ID) as ORDER_LINES, cast(substring(i.STATUS_INFO from 1 for 30) as varchar(30)) as STATUS_INFO from I_ORDERS i order by i.ID;"
show "The journal: units of work (I_ORDER_TASKS)" \
  "select ID, cast(TASK_TYPE as varchar(16)) as TASK_TYPE, STATUS, ENDFLAG, $(seconds STARTDT), $(seconds ENDDT), $(short_text ENDTEXT 40) from I_ORDER_TASKS order by ID;"
show "The journal: marketplace requests (KV\$PROT)" \
  "select ID, TASK_ID, METHOD, cast(CMD as varchar(24)) as CMD, STATUS, ENDFLAG, char_length(SENDDATA) as SENT, $(short_text ENDTEXT 44) from KV\$PROT order by ID;"

cat <<EOF

== Done; nothing is left running.
The demo's files are in $demo (the database, the service's folder, the sandbox's log).

To run the service for real, put KORVANTISVC and its KORVANTISVC.ini (the pharmacy's
database and Interval) in a folder of their own and, as root:
    <folder>/KORVANTISVC INSTALL      writes and enables the systemd unit KORVANTISVCService
    systemctl start KORVANTISVCService
    systemctl status KORVANTISVCService   its status line tells when the last cycle ended and how
    <folder>/KORVANTISVC UNINSTALL    stops, disables and removes the unit
Its log is <folder>/KORVANTISVC.log. Run without arguments it works in the foreground
until Ctrl+C, as above.

The operator's console Korvantis_testapp runs one exchange cycle, the full price upload and
the network and point records by hand; it reads the KORVANTISVC.ini of its own folder:
    bash scripts/test.sh builds it as build/bin/Korvantis_testapp
    (or: cmake --build ${build#"$root"/} --target Korvantis_testapp)
EOF
