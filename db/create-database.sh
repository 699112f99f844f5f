#!/usr/bin/env bash
# Creates the reference pharmacy database: schema, order procedures, exchange settings,
# demo goods and orders. Works with the embedded engine: PATH is a plain file path.
set -euo pipefail

usage() {
  echo "usage: $(basename "$0") PATH [--goods N] [--character-set SET] [--no-forced-writes] [--status-tasks] [--force]" >&2
  exit 2
}

script_folder="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
isql="${ISQL:-isql-fb}"
gfix="${GFIX:-gfix}"

database=""
goods=1000
character_set=WIN1251
forced_writes=1
status_tasks=0
force=0
while [ $# -gt 0 ]; do
  case "$1" in
    --goods)
      [ $# -ge 2 ] || usage
      goods="$2"
      shift 2
      ;;
    --goods=*) goods="${1#--goods=}"; shift ;;
    --character-set)
      [ $# -ge 2 ] || usage
      character_set="$2"
      shift 2
      ;;
    --character-set=*) character_set="${1#--character-set=}"; shift ;;
    --no-forced-writes) forced_writes=0; shift ;;
    --status-tasks) status_tasks=1; shift ;;
    --force) force=1; shift ;;
    -h|--help) usage ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *)
      [ -z "$database" ] || usage
      database="$1"
      shift
      ;;
  esac
done
[ -n "$database" ] || usage
if ! [[ "$goods" =~ ^[0-9]+$ ]] || [ "${#goods}" -gt 8 ]; then
  echo "--goods expects a whole number from 0 to 99999999, got '$goods'" >&2
  exit 2
fi
goods=$((10#$goods))
if ! [[ "$character_set" =~ ^[A-Za-z0-9_]+$ ]]; then
  echo "--character-set expects a Firebird character set name such as WIN1251 or UTF8, got '$character_set'" >&2
  exit 2
fi

for tool in "$isql" "$gfix"; do
  command -v "$tool" >/dev/null || { echo "$tool not found (Debian package firebird3.0-utils)" >&2; exit 1; }
done

# The engine takes the name as given; make it absolute so the current folder does not matter.
case "$database" in
  /*) ;;
  *) database="$(pwd)/$database" ;;
esac
if [ -e "$database" ]; then
  if [ "$force" -eq 1 ]; then
    rm -f -- "$database"
  else
    echo "$database already exists (use --force to replace it)" >&2
    exit 1
  fi
fi
mkdir -p -- "$(dirname "$database")"

started=$(date +%s.%N)
quoted_database="${database//\'/\'\'}"

# A database left half built by a failed step is removed, so that a rerun needs no --force.
completed=0
trap '[ "$completed" -eq 1 ] || rm -f -- "$database"' EXIT

run_sql() {
  "$isql" -q -bail -ch UTF8 -user SYSDBA "$database" "$@"
}

"$isql" -q -bail -ch UTF8 <<EOF
create database '$quoted_database' user 'SYSDBA' page_size 16384 default character set $character_set;
commit;
EOF

# Built without forced writes; the setting asked for is applied at the end.
"$gfix" -user SYSDBA -write async "$database"

for script in 01-schema.sql 02-procedures.sql 03-params.sql 04-demo-goods.sql; do
  run_sql -i "$script_folder/$script"
done

goods_started=$(date +%s.%N)
if [ "$goods" -gt 0 ]; then
  # The secondary indexes are built once after the load, which is faster than row by row.
  run_sql <<EOF
set bail on;
alter index IDX_GOODS_UPDATEDT inactive;
alter index IDX_GOODS_BARCODE inactive;
commit;
execute procedure DEMO\$FILL_GOODS(1, $goods);
commit;
alter index IDX_GOODS_UPDATEDT active;
alter index IDX_GOODS_BARCODE active;
commit;
EOF
fi
goods_finished=$(date +%s.%N)

run_sql -i "$script_folder/05-demo-orders.sql"
if [ "$status_tasks" -eq 1 ]; then
  run_sql -i "$script_folder/06-demo-status-tasks.sql"
fi

counts=$(run_sql <<'EOF' | tr -s '[:space:]' ' '
set heading off;
select (select count(*) from ORDERS) || ' ' ||
       (select count(*) from I_ORDER_TASKS where TASK_TYPE = 'SET_ORDER_STATUS')
from rdb$database;
EOF
)
read -r orders tasks <<<"$counts"

if [ "$forced_writes" -eq 1 ]; then
  "$gfix" -user SYSDBA -write sync "$database"
  writes="on"
else
  writes="off"
fi

completed=1
finished=$(date +%s.%N)
awk -v database="$database" -v goods="$goods" -v orders="$orders" -v tasks="$tasks" -v writes="$writes" \
    -v started="$started" -v goods_started="$goods_started" -v goods_finished="$goods_finished" -v finished="$finished" \
    'BEGIN { printf "%s: %d goods (%.1f s), %d orders, %d status tasks, forced writes %s, %.1f s in all\n",
             database, goods, goods_finished - goods_started, orders, tasks, writes, finished - started }'
