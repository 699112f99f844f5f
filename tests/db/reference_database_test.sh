#!/usr/bin/env bash
# Builds small reference databases in a temporary folder and checks through isql what the
# exchange relies on: the contract objects, the order procedures, the price query, text.
# Dollar signs in single quotes are part of Firebird names (KV$PROT, RDB$DATABASE).
# shellcheck disable=SC2016
set -uo pipefail

source_folder="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
create_database="$source_folder/db/create-database.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/reference-database-test.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

database="$work/pharmacy.fdb"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

check_equal() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
}

check_contains() {  # what, expected part, actual
  if [[ "$3" != *"$2"* ]]; then
    fail "$1: expected a text containing [$2], got [$3]"
  fi
}

check_below_zero() {  # what, actual
  if ! [[ "$2" =~ ^-[0-9]+$ ]]; then
    fail "$1: expected a code below 0, got [$2]"
  fi
}

# Runs statements on a database (the main one unless DB is set) and prints the values
# without headings, padding or empty lines. Errors go into the output.
sql() {
  isql-fb -q -ch UTF8 -user SYSDBA "${DB:-$database}" 2>&1 <<EOF | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d'
set heading off;
set bail on;
$1
commit;
EOF
}

# Runs the configured price query as the exchange does, with its :updatedt parameter
# bound; prints the number of rows, then their part ids in order.
price_query_rows() {  # updatedt literal
  sql "set term ^ ;
execute block returns (part_id varchar(20)) as
declare query_text varchar(4000);
declare barcode varchar(20);
declare goods_name varchar(200);
declare price numeric(15,2);
declare quantity integer;
declare series varchar(30);
declare maker varchar(120);
declare changed timestamp;
begin
  select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_PRICESSQL' into :query_text;
  for execute statement (query_text) (updatedt := $1)
      into :part_id, :barcode, :goods_name, :price, :quantity, :series, :maker, :changed do
    suspend;
end^
set term ; ^" | { mapfile -t part_ids; echo "${#part_ids[@]}"; printf '%s\n' "${part_ids[@]}"; }
}

# --- creation ------------------------------------------------------------------------

mkdir -p "$work/elsewhere"
if ! (cd "$work/elsewhere" && bash "$create_database" ../pharmacy.fdb --goods 50 --no-forced-writes --status-tasks) \
    >"$work/create.log" 2>&1; then
  cat "$work/create.log" >&2
  echo "FAIL: create-database.sh failed; nothing else can be checked" >&2
  exit 1
fi
check_contains "summary line of create-database.sh" "pharmacy.fdb: 50 goods" "$(cat "$work/create.log")"
[ -f "$database" ] || { echo "FAIL: a relative PATH was not taken from the current folder" >&2; exit 1; }

output=$(bash "$create_database" "$database" --goods 1 2>&1)
check_equal "exit code for an existing file without --force" "1" "$?"
check_contains "message for an existing file" "already exists" "$output"

bash "$create_database" "$work/bad.fdb" --goods many >/dev/null 2>&1
check_equal "exit code for --goods many" "2" "$?"
[ -e "$work/bad.fdb" ] && fail "a refused --goods value still created a file"

if ! bash "$create_database" "$work/forced.fdb" --goods 5 >"$work/forced.log" 2>&1; then
  fail "create-database.sh with forced writes: $(cat "$work/forced.log")"
fi
check_equal "forced writes with --no-forced-writes" "0" "$(sql 'select MON$FORCED_WRITES from MON$DATABASE;')"
check_equal "forced writes by default" "1" "$(DB="$work/forced.fdb" sql 'select MON$FORCED_WRITES from MON$DATABASE;')"
check_equal "the same goods in databases of different sizes" \
  "$(DB="$work/forced.fdb" sql "select PART_ID||'|'||BARCODE||'|'||NAME||'|'||MAKER||'|'||SERIES||'|'||PRICE from GOODS order by PART_ID;")" \
  "$(sql "select first 5 PART_ID||'|'||BARCODE||'|'||NAME||'|'||MAKER||'|'||SERIES||'|'||PRICE from GOODS order by PART_ID;")"

# --- contract objects ----------------------------------------------------------------

columns=$(sql "select trim(rf.RDB\$RELATION_NAME) || '.' || trim(rf.RDB\$FIELD_NAME) || ':' ||
  case f.RDB\$FIELD_TYPE
    when 16 then iif(f.RDB\$FIELD_SCALE = 0, 'BIGINT', 'NUMERIC')
    when 8 then 'INTEGER' when 7 then 'SMALLINT' when 35 then 'TIMESTAMP'
    when 37 then 'VARCHAR' when 27 then 'DOUBLE' when 261 then 'BLOB' || f.RDB\$FIELD_SUB_TYPE
    else 'TYPE' || f.RDB\$FIELD_TYPE end
  from RDB\$RELATION_FIELDS rf join RDB\$FIELDS f on f.RDB\$FIELD_NAME = rf.RDB\$FIELD_SOURCE
  where rf.RDB\$RELATION_NAME in ('PARAMS', 'I_ORDER_TASKS', 'KV\$PROT', 'I_ORDERS');")
for expected in PARAMS.PARAM_ID:VARCHAR PARAMS.PARAM_VALUE:VARCHAR \
    I_ORDER_TASKS.ID:BIGINT I_ORDER_TASKS.TASK_TYPE:VARCHAR I_ORDER_TASKS.SENDDATA:BLOB1 \
    I_ORDER_TASKS.STATUS:INTEGER I_ORDER_TASKS.STARTDT:TIMESTAMP I_ORDER_TASKS.ENDFLAG:INTEGER \
    I_ORDER_TASKS.ENDTEXT:BLOB1 I_ORDER_TASKS.ENDDT:TIMESTAMP \
    'KV$PROT.ID:BIGINT' 'KV$PROT.METHOD:VARCHAR' 'KV$PROT.CMD:VARCHAR' 'KV$PROT.SENDDATA:BLOB1' \
    'KV$PROT.STATUS:INTEGER' 'KV$PROT.STARTDT:TIMESTAMP' 'KV$PROT.TASK_ID:BIGINT' 'KV$PROT.ENDFLAG:INTEGER' \
    'KV$PROT.ENDTEXT:BLOB1' 'KV$PROT.ENDDT:TIMESTAMP' \
    'I_ORDERS.D$UUID:VARCHAR' I_ORDERS.STATUS:INTEGER I_ORDERS.STATUS_INFO:VARCHAR I_ORDERS.I_SOURCE:BLOB1; do
  grep -qxF -- "$expected" <<<"$columns" || fail "contract column missing or of another type: $expected"
done

check_equal "length of PARAMS.PARAM_VALUE is enough for a price query" "1" \
  "$(sql "select iif(f.RDB\$CHARACTER_LENGTH >= 4000, 1, 0) from RDB\$RELATION_FIELDS rf
          join RDB\$FIELDS f on f.RDB\$FIELD_NAME = rf.RDB\$FIELD_SOURCE
          where rf.RDB\$RELATION_NAME = 'PARAMS' and rf.RDB\$FIELD_NAME = 'PARAM_VALUE';")"

check_equal "primary keys of the journal and settings tables" \
  "$(printf 'I_ORDER_TASKS.ID\nKV$PROT.ID\nPARAMS.PARAM_ID')" \
  "$(sql "select trim(c.RDB\$RELATION_NAME) || '.' || trim(s.RDB\$FIELD_NAME)
          from RDB\$RELATION_CONSTRAINTS c join RDB\$INDEX_SEGMENTS s on s.RDB\$INDEX_NAME = c.RDB\$INDEX_NAME
          where c.RDB\$CONSTRAINT_TYPE = 'PRIMARY KEY'
            and c.RDB\$RELATION_NAME in ('I_ORDER_TASKS', 'KV\$PROT', 'PARAMS') order by 1;")"

check_equal "foreign keys of KV\$PROT" "0" \
  "$(sql "select count(*) from RDB\$RELATION_CONSTRAINTS where RDB\$RELATION_NAME = 'KV\$PROT' and RDB\$CONSTRAINT_TYPE = 'FOREIGN KEY';")"

check_equal "domain DM_DATETIME is a timestamp" "35" \
  "$(sql "select RDB\$FIELD_TYPE from RDB\$FIELDS where RDB\$FIELD_NAME = 'DM_DATETIME';")"

for generator in gen_i_order_tasks_id 'gen_kv$prot_id'; do
  values=$(sql "select gen_id($generator, 1) from rdb\$database; select gen_id($generator, 1) from rdb\$database;")
  check_equal "generator $generator gives rising values" "1" "$(($(tail -n 1 <<<"$values") - $(head -n 1 <<<"$values")))"
done

expected_signatures='KV$PR_COMMIT_ORDER|1|in|ORDER_UUID|VARCHAR
KV$PR_COMMIT_ORDER|1|in|STATUS|INTEGER
KV$PR_COMMIT_ORDER|1|in|STATUS_INFO|VARCHAR
KV$PR_COMMIT_ORDER|1|in|SUMMA|DOUBLE
KV$PR_COMMIT_ORDER|1|out|ERROR_CODE|INTEGER
KV$PR_COMMIT_ORDER|1|out|ERROR_TEXT|VARCHAR
KV$PR_NEW_ORDER|1|in|VNUM|BIGINT
KV$PR_NEW_ORDER|1|in|ORDER_DATE|TIMESTAMP
KV$PR_NEW_ORDER|1|in|CLIENT_NAME|VARCHAR
KV$PR_NEW_ORDER|1|in|CLIENT_EMAIL|VARCHAR
KV$PR_NEW_ORDER|1|in|CLIENT_PHONE|VARCHAR
KV$PR_NEW_ORDER|1|in|CLIENT_UUID|VARCHAR
KV$PR_NEW_ORDER|1|in|I_STATUS|INTEGER
KV$PR_NEW_ORDER|1|out|ORDER_UUID|VARCHAR
KV$PR_ORDER_ADD|1|in|I_ID|BIGINT
KV$PR_ORDER_ADD|1|in|ORDER_UUID|VARCHAR
KV$PR_ORDER_ADD|1|in|PART_ID|VARCHAR
KV$PR_ORDER_ADD|1|in|QUANT|BIGINT
KV$PR_ORDER_ADD|1|in|PRICE|DOUBLE
KV$PR_ORDER_ADD|1|out|ERROR_CODE|INTEGER
KV$PR_ORDER_ADD|1|out|ERROR_TEXT|VARCHAR'
check_equal "signatures of the order procedures (selectable: 1)" "$expected_signatures" \
  "$(sql "select trim(p.RDB\$PROCEDURE_NAME) || '|' || r.RDB\$PROCEDURE_TYPE || '|' ||
                 trim(iif(p.RDB\$PARAMETER_TYPE = 0, 'in', 'out')) || '|' || trim(p.RDB\$PARAMETER_NAME) || '|' ||
                 case f.RDB\$FIELD_TYPE when 16 then 'BIGINT' when 8 then 'INTEGER' when 35 then 'TIMESTAMP'
                   when 37 then 'VARCHAR' when 27 then 'DOUBLE' else 'TYPE' || f.RDB\$FIELD_TYPE end
          from RDB\$PROCEDURE_PARAMETERS p
          join RDB\$PROCEDURES r on r.RDB\$PROCEDURE_NAME = p.RDB\$PROCEDURE_NAME
          join RDB\$FIELDS f on f.RDB\$FIELD_NAME = p.RDB\$FIELD_SOURCE
          where p.RDB\$PROCEDURE_NAME starting with 'KV\$PR_'
          order by p.RDB\$PROCEDURE_NAME, p.RDB\$PARAMETER_TYPE, p.RDB\$PARAMETER_NUMBER;")"

# --- settings --------------------------------------------------------------------------

params=$(sql "select trim(PARAM_ID) || '=' || coalesce(PARAM_VALUE, '<null>') from PARAMS order by PARAM_ID;")
for expected in KORVANTIS_MC=demo-mc KORVANTIS_AUTH_TOKEN=demo-token KORVANTIS_PARTCOUNT=500 \
    KV_PARTPRICES_INTERVAL=60 'KORVANTIS_WB_UPDATEDT=<null>'; do
  grep -qxF -- "$expected" <<<"$params" || fail "PARAMS row $expected missing; PARAMS holds: $params"
done
grep -qxE 'KORVANTIS_URL=(|http://(127\.0\.0\.1|localhost)(:[0-9]+)?)' <<<"$params" \
  || fail "KORVANTIS_URL must be empty or a loopback address: $(grep '^KORVANTIS_URL=' <<<"$params")"
grep -qxE 'KORVANTIS_STORE_UUID=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' <<<"$params" \
  || fail "KORVANTIS_STORE_UUID is not a uuid"
for key in KORVANTIS_NETWORK_UUID KORVANTIS_NETWORK_NAME KORVANTIS_REGION KORVANTIS_CITY KORVANTIS_ADDRESS \
    KORVANTIS_BRAND KORVANTIS_LATITUDE KORVANTIS_LONGITUDE KORVANTIS_PHONE KORVANTIS_EMAIL KORVANTIS_SCHEDULE \
    KORVANTIS_OGRN KORVANTIS_PRICESSQL; do
  grep -qE "^$key=[^[:space:]<]" <<<"$params" || fail "PARAMS value of $key is missing or blank"
done

check_equal "a mark text cast to DM_DATETIME" "2024-03-05 14:07:09.0000" \
  "$(sql "select cast('2024-03-05 14:07:09' as dm_datetime) from rdb\$database;")"
sql "update params set PARAM_VALUE = '2024-03-05 14:07:09' where param_id = 'KORVANTIS_WB_UPDATEDT';" >/dev/null
check_equal "the exchange's settings read with the stored mark" "http://127.0.0.1:8080|60|2024-03-05 14:07:09.0000" \
  "$(sql "select KORVANTIS_URL || '|' || KV_PARTPRICES_INTERVAL || '|' || KORVANTIS_WB_UPDATEDT from (
            select (select param_value from params where param_id='KORVANTIS_URL') as KORVANTIS_URL,
                   (select param_value from params where param_id='KORVANTIS_MC') as KORVANTIS_MC,
                   (select param_value from params where param_id='KORVANTIS_AUTH_TOKEN') as KORVANTIS_AUTH_TOKEN,
                   (select param_value from params where param_id='KV_PARTPRICES_INTERVAL') as KV_PARTPRICES_INTERVAL,
                   (select cast(PARAM_VALUE as dm_datetime) from params where param_id='KORVANTIS_WB_UPDATEDT') as KORVANTIS_WB_UPDATEDT
            from rdb\$database);")"
sql "update params set PARAM_VALUE = null where param_id = 'KORVANTIS_WB_UPDATEDT';" >/dev/null

# --- journal -------------------------------------------------------------------------

sql "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0);" >/dev/null
sql "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0);" >/dev/null
check_equal "the run guard row, written twice" "1" "$(sql "select count(*) from I_ORDER_TASKS where ID = -1;")"
check_equal "a task with empty send data and a request of no task" "POSTALLPRICES||0" \
  "$(sql "insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (1000, 'POSTALLPRICES', '', 1, 'now');
          update I_ORDER_TASKS set endflag=1, endtext='', ENDDT='now' where id=1000;
          insert into KV\$PROT (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, task_id) values (1000, 'GET', '/exch/v4/orders', '{}', 0, 'now', 0);
          update KV\$PROT set endflag=-2, endtext='', ENDDT='now' where id=1000;
          select first 1 t.TASK_TYPE || '|' || cast(t.SENDDATA as varchar(10)) || '|' || p.TASK_ID
          from I_ORDER_TASKS t, KV\$PROT p
          where t.TASK_TYPE='POSTALLPRICES' and t.enddt is not null and t.status=1 and t.endflag=1 and p.ID = 1000
          order by t.id desc;")"

status_tasks=$(sql "select id || ':' || replace(replace(replace(cast(SENDDATA as varchar(2000)),
                        ascii_char(13) || ascii_char(10), '/'), ascii_char(9), '<tab>'), ascii_char(10), '<lf>')
                    from I_ORDER_TASKS where TASK_TYPE='SET_ORDER_STATUS' and status=0 and endflag is null order by id;")
check_equal "number of waiting status tasks" "3" "$(grep -c . <<<"$status_tasks")"
grep -qE '^[0-9]+:id=1001/status_id=2/reservation_end_date=[0-9]+\.[0-9]+/items=100001=1<tab>100002=2$' <<<"$status_tasks" \
  || fail "status task with reservation and items, CR LF lines and tab-separated items: $status_tasks"
grep -qE '^[0-9]+:id=1002/status_id=3/cancel_reason=Покупатель отказался от заказа$' <<<"$status_tasks" \
  || fail "status task with a cancel reason: $status_tasks"

# --- demo goods ----------------------------------------------------------------------

check_equal "demo goods count and part ids" "50|100001|100050" \
  "$(sql "select count(*) || '|' || min(PART_ID) || '|' || max(PART_ID) from GOODS;")"
check_equal "goods without stock: exactly those with part ids ending in 0" "5|0" \
  "$(sql "select sum(iif(PART_ID like '%0' and STOCK = 0, 1, 0)) || '|' ||
                 sum(iif(PART_ID like '%0', 0, iif(STOCK = 0, 1, 0))) from GOODS;")"
check_equal "prices with kopecks, within 30 to 3 100 roubles" "1|1" \
  "$(sql "select iif(min(PRICE) >= 30 and max(PRICE) < 3100, 1, 0) || '|' ||
                 iif(sum(iif(mod(cast(PRICE * 100 as integer), 100) <> 0, 1, 0)) > 25, 1, 0) from GOODS;")"
while read -r barcode; do
  if ! [[ "$barcode" =~ ^[0-9]{13}$ ]]; then
    fail "barcode [$barcode] is not 13 digits"
    continue
  fi
  total=0
  for ((i = 0; i < 12; i++)); do
    total=$((total + ${barcode:i:1} * (i % 2 == 0 ? 1 : 3)))
  done
  check_equal "EAN-13 check digit of $barcode" "$(((10 - total % 10) % 10))" "${barcode:12:1}"
done <<<"$(sql "select BARCODE from GOODS;")"
check_contains "a demo goods name in Russian with form, dose and pack" " №" \
  "$(sql "select cast(list(NAME, ';') as varchar(8000)) from GOODS where NAME similar to '[А-Я][а-яё ]+ (таблетки|капсулы)%[0-9]+ (мг|мкг|ЕД) №[0-9]+';")"

reservations_match="select iif((select sum(RESERVED) from GOODS) =
    (select coalesce(sum(l.QUANT), 0) from ORDER_LINES l join ORDERS o on o.ORDER_ID = l.ORDER_ID where o.STATUS in (0, 1)), 1, 0)
  from rdb\$database;"
check_equal "demo orders: new, confirmed and issued" "0|1|2" \
  "$(sql "select cast(list(STATUS, '|') as varchar(100)) from (select STATUS from ORDERS order by STATUS);")"
check_equal "reserved stock equals the lines of open orders (demo data)" "1" "$(sql "$reservations_match")"

# --- order procedures ----------------------------------------------------------------

known=$(sql "select first 1 PART_ID from GOODS where STOCK - RESERVED >= 5 order by PART_ID desc;")
[[ "$known" =~ ^[0-9]+$ ]] || fail "no goods with a free stock of 5: [$known]"
stock_of() { sql "select STOCK || '|' || RESERVED from GOODS where PART_ID = '$1';"; }
free_of() { sql "select STOCK - RESERVED from GOODS where PART_ID = '$1';"; }
reserved_before=$(sql "select RESERVED from GOODS where PART_ID = '$known';")
mark=$(sql "select max(UPDATEDT) from GOODS;")

order_uuid=$(sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777001, timestamp '2024-03-05 14:07:09', 'Пётр Ёлкин', 'petr@example.com', '+7 900 000-00-00', null, 2);")
[[ "$order_uuid" =~ ^[0-9a-f-]{36}$ ]] || fail "KV\$PR_NEW_ORDER gave [$order_uuid], expected one uuid"
check_equal "KV\$PR_ORDER_ADD for goods in stock" "0|<null>" \
  "$(sql "select coalesce(ERROR_CODE, 0) || '|' || coalesce(ERROR_TEXT, '<null>') from KV\$PR_ORDER_ADD(1, '$order_uuid', '$known', 3, 123.45);")"
check_equal "stock reserved by the line" "$((reserved_before + 3))" "$(sql "select RESERVED from GOODS where PART_ID = '$known';")"
check_equal "KV\$PR_COMMIT_ORDER of a known order" "0|<null>" \
  "$(sql "select coalesce(ERROR_CODE, 0) || '|' || coalesce(ERROR_TEXT, '<null>') from KV\$PR_COMMIT_ORDER('$order_uuid', 1, '', 370.35);")"
check_equal "the I_ORDERS row after the import" "777001|1||370.35|2024-03-05 14:07:09.0000|Пётр Ёлкин|petr@example.com" \
  "$(sql "select VNUM || '|' || STATUS || '|' || STATUS_INFO || '|' || SUMMA || '|' || ORDER_DATE || '|' || CLIENT_NAME || '|' || CLIENT_EMAIL
          from I_ORDERS where d\$uuid = '$order_uuid';")"
check_equal "the host order and its line" "1|370.35|$known|3|123.45" \
  "$(sql "select o.STATUS || '|' || o.SUMMA || '|' || l.PART_ID || '|' || l.QUANT || '|' || l.PRICE
          from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID join ORDER_LINES l on l.ORDER_ID = o.ORDER_ID
          where i.D\$UUID = '$order_uuid';")"
check_equal "the engine's accepted-order update" "1" \
  "$(sql "update i_orders set I_SOURCE='---{\"list\": []}' where d\$uuid='$order_uuid';
          select count(*) from I_ORDERS where D\$UUID = '$order_uuid' and I_SOURCE = '---{\"list\": []}';")"

second_uuid=$(sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777001, timestamp '2024-03-06 10:00:00', 'Пётр Ёлкин', '', '', null, 2);")
check_equal "a repeated order number gives the same order" "$order_uuid" "$second_uuid"
check_equal "a repeated order keeps its lines, their reservation and what it was taken with" \
  "1|$((reserved_before + 3))|2024-03-05 14:07:09.0000|petr@example.com" \
  "$(sql "select (select count(*) from ORDER_LINES l join I_ORDERS i on i.ORDER_ID = l.ORDER_ID where i.D\$UUID = '$order_uuid')
                 || '|' || (select RESERVED from GOODS where PART_ID = '$known')
                 || '|' || (select ORDER_DATE || '|' || CLIENT_EMAIL from I_ORDERS where D\$UUID = '$order_uuid') from rdb\$database;")"
check_equal "its line and close given again are taken as done" "0|0" \
  "$(sql "select coalesce(ERROR_CODE, 0) from KV\$PR_ORDER_ADD(1, '$order_uuid', '$known', 3, 123.45);
          select coalesce(ERROR_CODE, 0) from KV\$PR_COMMIT_ORDER('$order_uuid', 1, '', 370.35);" | paste -sd '|')"
check_equal "a re-imported order is held once, with its lines once" "1|1|$((reserved_before + 3))" \
  "$(sql "select (select count(*) from I_ORDERS where VNUM = 777001) || '|' ||
                 (select count(*) from ORDER_LINES l join I_ORDERS i on i.ORDER_ID = l.ORDER_ID where i.VNUM = 777001) || '|' ||
                 (select RESERVED from GOODS where PART_ID = '$known') from rdb\$database;")"

failed_uuid=$(sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777002, timestamp '2024-03-05 15:00:00', 'Анна', '', '', null, 2);")
sql "select ERROR_CODE from KV\$PR_ORDER_ADD(10, '$failed_uuid', '$known', 1, 10);" >/dev/null
reserved_with_line=$(sql "select RESERVED from GOODS where PART_ID = '$known';")
free_now=$(free_of "$known")
while IFS='|' read -r what part_id quantity expected_text; do
  result=$(sql "select ERROR_CODE || '|' || ERROR_TEXT from KV\$PR_ORDER_ADD(11, '$failed_uuid', '$part_id', $quantity, 10);")
  check_below_zero "ERROR_CODE of KV\$PR_ORDER_ADD for $what" "${result%%|*}"
  check_contains "ERROR_TEXT of KV\$PR_ORDER_ADD for $what" "$expected_text" "$result"
done <<EOF
unknown goods|999999999|1|Товар с кодом «999999999» не найден
more than the free stock|$known|$((free_now + 1))|Недостаточно товара с кодом «$known»
goods without stock|100010|1|Недостаточно товара с кодом «100010»
a quantity of 0|$known|0|Неверное количество товара с кодом «$known»
EOF
check_equal "refused lines reserve nothing" "$reserved_with_line" "$(sql "select RESERVED from GOODS where PART_ID = '$known';")"
check_equal "lines of the order with refused lines" "1" \
  "$(sql "select count(*) from ORDER_LINES l join I_ORDERS i on i.ORDER_ID = l.ORDER_ID where i.D\$UUID = '$failed_uuid';")"
sql "select ERROR_CODE from KV\$PR_COMMIT_ORDER('$failed_uuid', 1, '', 10);
     update i_orders set STATUS=-3, STATUS_INFO='', I_SOURCE='refused' where d\$uuid='$failed_uuid';" >/dev/null
check_equal "an order marked as failed is cancelled and frees its stock" "3|$((reserved_with_line - 1))" \
  "$(sql "select o.STATUS || '|' || (select RESERVED from GOODS where PART_ID = '$known')
          from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID where i.D\$UUID = '$failed_uuid';")"
check_equal "a failed order offered again stays failed: its line done, the line refused before refused" \
  "$failed_uuid|0|-5|0|3|-3|1|$((reserved_with_line - 1))" \
  "$(sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777002, timestamp '2024-03-05 15:00:00', 'Анна', '', '', null, 2);
          select coalesce(ERROR_CODE, 0) from KV\$PR_ORDER_ADD(10, '$failed_uuid', '$known', 1, 10);
          select ERROR_CODE from KV\$PR_ORDER_ADD(11, '$failed_uuid', '$known', 1, 10);
          select coalesce(ERROR_CODE, 0) from KV\$PR_COMMIT_ORDER('$failed_uuid', 1, '', 10);
          select o.STATUS || '|' || i.STATUS || '|' || (select count(*) from ORDER_LINES l where l.ORDER_ID = o.ORDER_ID)
                 || '|' || (select RESERVED from GOODS where PART_ID = '$known')
          from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID where i.D\$UUID = '$failed_uuid';" | paste -sd '|')"

for procedure in "KV\$PR_ORDER_ADD(1, 'no-such-order', '$known', 1, 10)" "KV\$PR_COMMIT_ORDER('no-such-order', 1, '', 10)"; do
  result=$(sql "select ERROR_CODE || '|' || ERROR_TEXT from $procedure;")
  check_below_zero "ERROR_CODE of $procedure" "${result%%|*}"
  check_contains "ERROR_TEXT of $procedure" "«no-such-order» не найден" "$result"
done

cancelled_uuid=$(sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777003, timestamp '2024-03-05 16:00:00', 'Олег', '', '', null, 3);")
sql "select ERROR_CODE from KV\$PR_COMMIT_ORDER('$cancelled_uuid', 1, '', 0);" >/dev/null
check_equal "a cancelled marketplace order is cancelled in the pharmacy" "3|1" \
  "$(sql "select o.STATUS || '|' || i.STATUS from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID where i.D\$UUID = '$cancelled_uuid';")"
check_equal "reserved stock equals the lines of open orders (after the imports)" "1" "$(sql "$reservations_match")"

# --- the pharmacy's own orders move stock and reservations ---------------------------

IFS='|' read -r stock_before reserved_before <<<"$(stock_of "$known")"
while IFS='|' read -r what statement expected; do
  sql "$statement" >/dev/null
  check_equal "stock|reserved after $what" "$expected" "$(stock_of "$known")"
done <<EOF
a line of a new order|insert into ORDERS (ORDER_ID, DOC_DATE, SOURCE, STATUS) values (900, 'now', 'АПТЕКА', 0); insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (900, '$known', 2, 1);|$stock_before|$((reserved_before + 2))
issuing the order|update ORDERS set STATUS = 2 where ORDER_ID = 900;|$((stock_before - 2))|$reserved_before
a line of an order then cancelled|insert into ORDERS (ORDER_ID, DOC_DATE, SOURCE, STATUS) values (901, 'now', 'АПТЕКА', 1); insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (901, '$known', 1, 1); update ORDERS set STATUS = 3 where ORDER_ID = 901;|$((stock_before - 2))|$reserved_before
deleting an open order|insert into ORDERS (ORDER_ID, DOC_DATE, SOURCE, STATUS) values (902, 'now', 'АПТЕКА', 0); insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (902, '$known', 1, 1); delete from ORDERS where ORDER_ID = 902;|$((stock_before - 2))|$reserved_before
EOF
check_contains "reopening an issued order" "уже выдан покупателю" "$(sql "update ORDERS set STATUS = 1 where ORDER_ID = 900;")"
check_equal "reserved stock equals the lines of open orders (after the host orders)" "1" "$(sql "$reservations_match")"

# --- price query ---------------------------------------------------------------------

zero_time="timestamp '1899-12-30 00:00:00'"
query_text=$(sql "select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_PRICESSQL';")
check_contains "the price query filters on its parameter" "updatedt > :updatedt" "$query_text"
check_equal "columns of the price query" "PART_ID BCODE_IZG SNAME PRICE REALQUANT SERIA SIZG UPDATEDT" \
  "$(sql "set list on; set rowcount 1; ${query_text//:updatedt/$zero_time};" | awk '{ print $1 }' | paste -sd ' ')"

rows=$(price_query_rows "$zero_time")
check_equal "price query rows for the zero date-time" "50" "$(head -n 1 <<<"$rows")"
rows=$(price_query_rows "timestamp '$mark'")
check_equal "price query rows changed by the order imports" "1
$known" "$rows"

mark=$(sql "select max(UPDATEDT) from GOODS;")
changed=$(sql "select first 1 PART_ID from GOODS where PART_ID <> '$known' order by PART_ID;")
sql "update GOODS set PRICE = PRICE where PART_ID = '$known';
     update GOODS set PRICE = PRICE + 1 where PART_ID = '$changed';" >/dev/null
rows=$(price_query_rows "timestamp '$mark'")
check_equal "price query rows after a price change (an update that changes nothing is not a change)" "1
$changed" "$rows"
check_equal "free stock in the price list" "$(free_of "$known")" \
  "$(sql "select REALQUANT from V_KORVANTIS_PRICES where PART_ID = '$known';")"
check_equal "free stock of goods without stock" "0" "$(sql "select REALQUANT from V_KORVANTIS_PRICES where PART_ID = '100010';")"

# --- an order offered again after the pharmacy has issued it ---------------------------

first_part=$(sql "select first 1 PART_ID from GOODS where STOCK - RESERVED >= 5 order by PART_ID;")
second_part=$(sql "select first 1 PART_ID from GOODS where STOCK - RESERVED >= 5 and PART_ID > '$first_part' order by PART_ID;")
IFS='|' read -r first_stock first_reserved <<<"$(stock_of "$first_part")"
# The order, its lines and its goods, with the moments of the last change and the line keys:
# an order rewritten with the same values still shows.
issued_order_state() {
  sql "select o.STATUS || '|' || o.SUMMA || '|' || o.UPDATEDT || '|' || i.STATUS || '|' || coalesce(i.STATUS_INFO, '<null>')
              || '|' || i.SUMMA || '|' || i.I_STATUS || '|' || i.ORDER_DATE || '|' || i.CLIENT_NAME || '|' || i.UPDATEDT
       from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID where i.VNUM = 777010;
       select l.LINE_ID || '|' || l.EXT_LINE_ID || '|' || l.PART_ID || '|' || l.QUANT || '|' || l.PRICE
       from ORDER_LINES l join I_ORDERS i on i.ORDER_ID = l.ORDER_ID where i.VNUM = 777010 order by l.EXT_LINE_ID;
       select PART_ID || '|' || STOCK || '|' || RESERVED from GOODS where PART_ID in ('$first_part', '$second_part') order by PART_ID;"
}
# The order as the exchange offers it: a new order, lines 1 and 2, the close; prints the key, then a code and text each.
offer_issued_order() {
  sql "select ORDER_UUID from KV\$PR_NEW_ORDER(777010, $1, 'Мария Ёлкина', 'maria@example.com', '', null, 2);
       select coalesce(ERROR_CODE, 0) || '|' || coalesce(ERROR_TEXT, '<null>') from KV\$PR_ORDER_ADD(1,
         (select D\$UUID from I_ORDERS where VNUM = 777010), '$first_part', 2, 50.5);
       select coalesce(ERROR_CODE, 0) || '|' || coalesce(ERROR_TEXT, '<null>') from KV\$PR_ORDER_ADD(2,
         (select D\$UUID from I_ORDERS where VNUM = 777010), '$second_part', 1, 70);
       select coalesce(ERROR_CODE, 0) || '|' || coalesce(ERROR_TEXT, '<null>') from KV\$PR_COMMIT_ORDER(
         (select D\$UUID from I_ORDERS where VNUM = 777010), 1, '', 171);"
}

imported=$(offer_issued_order "timestamp '2024-03-07 09:00:00'")
issued_uuid=$(head -n 1 <<<"$imported")
check_equal "the order imported" "0|<null>
0|<null>
0|<null>" "$(tail -n +2 <<<"$imported")"
sql "update ORDERS set STATUS = 2 where ORDER_ID = (select ORDER_ID from I_ORDERS where VNUM = 777010);" >/dev/null
before=$(issued_order_state)
check_equal "the order issued takes its goods off the shelf" "2|171.00|1|$((first_stock - 2))|$first_reserved" \
  "$(sql "select o.STATUS || '|' || o.SUMMA || '|' || i.STATUS || '|' || g.STOCK || '|' || g.RESERVED
          from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID, GOODS g
          where i.VNUM = 777010 and g.PART_ID = '$first_part';")"

check_equal "the issued order offered again: its key, its lines and its close done" "$issued_uuid
0|<null>
0|<null>
0|<null>" "$(offer_issued_order "timestamp '2024-03-08 10:00:00'")"
check_equal "the issued order offered again: its state, lines, sum and stock unchanged" "$before" "$(issued_order_state)"

while IFS='|' read -r what line_id part_id quantity expected_text; do
  result=$(sql "select ERROR_CODE || '|' || ERROR_TEXT from KV\$PR_ORDER_ADD($line_id, '$issued_uuid', '$part_id', $quantity, 50.5);")
  check_below_zero "ERROR_CODE of a line offered again with $what" "${result%%|*}"
  check_contains "ERROR_TEXT of a line offered again with $what" "$expected_text" "$result"
done <<EOF
another quantity|1|$first_part|3|Позиция 1 заказа KV-777010 уже записана (товар с кодом «$first_part», количество 2) и не меняется: пришли товар с кодом «$first_part», количество 3
other goods|2|$first_part|1|Позиция 2 заказа KV-777010 уже записана (товар с кодом «$second_part», количество 1) и не меняется
a new line|3|$second_part|1|Заказ KV-777010 уже выдан покупателю, новая позиция 3 (товар с кодом «$second_part») в него не добавлена
EOF
check_equal "the issued order offered again with changed lines: nothing changed" "$before" "$(issued_order_state)"
check_equal "reserved stock equals the lines of open orders (after the order offered again)" "1" "$(sql "$reservations_match")"

# --- text ----------------------------------------------------------------------------

russian='Аптека «Ёлочка» №1: съешь же ещё этих мягких французских булок'
sql "update PARAMS set PARAM_VALUE = '$russian' where PARAM_ID = 'KORVANTIS_BRAND';" >/dev/null
check_equal "Cyrillic through a UTF8 connection" "$russian|62|62" \
  "$(sql "select PARAM_VALUE || '|' || char_length(PARAM_VALUE) || '|' || octet_length(PARAM_VALUE) from PARAMS where PARAM_ID = 'KORVANTIS_BRAND';")"
check_equal "Cyrillic through a WIN1251 connection" "$russian" \
  "$(isql-fb -q -ch WIN1251 -user SYSDBA "$database" <<<"set heading off; select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_BRAND';" 2>&1 \
     | iconv -f CP1251 -t UTF-8 | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d')"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "reference database: all checks passed"
