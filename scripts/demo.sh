#!/usr/bin/env bash
# The main job on the embedded default: creates the demo pharmacy database and shows what
# the connector works with (its settings, its price list, its orders and journal).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
goods="${DEMO_GOODS:-5000}"

bash "$root/scripts/setup.sh"
demo="$root/build/demo"
mkdir -p "$demo"
database="$demo/pharmacy.fdb"

echo "== Creating the demo pharmacy database"
bash "$root/db/create-database.sh" "$database" --goods "$goods" --status-tasks --force

show() {
  echo
  echo "== $1"
  echo "$2" | isql-fb -q -ch UTF8 -user SYSDBA "$database"
}

show "Exchange settings (PARAMS; access values hidden)" \
  "select PARAM_ID, iif(PARAM_ID in ('KORVANTIS_MC', 'KORVANTIS_AUTH_TOKEN'), '********', iif(char_length(PARAM_VALUE) > 70, substring(PARAM_VALUE from 1 for 67) || '...', PARAM_VALUE)) as PARAM_VALUE from PARAMS order by PARAM_ID;"
show "The first rows of the price query" \
  "select first 5 part_id, bcode_izg, substring(sname from 1 for 50) as sname, price, realquant, substring(sizg from 1 for 30) as sizg from V_KORVANTIS_PRICES;"
show "Goods, orders and the journal" \
  "select (select count(*) from V_KORVANTIS_PRICES) as PRICE_ROWS, (select count(*) from ORDERS) as ORDERS, (select count(*) from I_ORDERS) as MARKETPLACE_ORDERS, (select count(*) from I_ORDER_TASKS) as TASKS, (select count(*) from KV\$PROT) as REQUESTS from rdb\$database;"
show "Waiting order status changes" \
  "select ID, TASK_TYPE, STATUS, substring(SENDDATA from 1 for 200) as SENDDATA from I_ORDER_TASKS where STATUS = 0;"

echo
echo "The database is $database (embedded: open it by this path, user SYSDBA)."
