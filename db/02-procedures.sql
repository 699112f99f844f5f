/* The order procedures the marketplace exchange calls, one order at a time:
   KV$PR_NEW_ORDER, then KV$PR_ORDER_ADD per line, then KV$PR_COMMIT_ORDER.
   All three are selectable and give exactly one row. Refusals come back in
   ERROR_CODE (below 0) and ERROR_TEXT; only database failures raise. */

set bail on;
set term ^ ;

/* Makes the order and its I_ORDERS row and gives the order's key. A marketplace order
   number seen before gives its order back untouched, whatever has become of it since
   (confirmed, issued, cancelled, failed): an order offered again changes nothing. */
create procedure KV$PR_NEW_ORDER (
  VNUM          bigint,
  ORDER_DATE    timestamp,
  CLIENT_NAME   varchar(255),
  CLIENT_EMAIL  varchar(255),
  CLIENT_PHONE  varchar(100),
  CLIENT_UUID   varchar(64),
  I_STATUS      integer)
returns (
  ORDER_UUID    varchar(36))
as
declare order_id bigint;
begin
  if (:VNUM is null) then
    exception E_ORDER_STATUS 'Не задан номер заказа маркетплейса';
  if (:ORDER_DATE is null) then
    ORDER_DATE = cast('now' as timestamp);

  select i.D$UUID from I_ORDERS i where i.VNUM = :VNUM
    into :ORDER_UUID;

  if (row_count = 0) then
  begin
    ORDER_UUID = lower(uuid_to_char(gen_uuid()));
    order_id = gen_id(GEN_ORDERS_ID, 1);
    insert into ORDERS (ORDER_ID, ORDER_UUID, DOC_NUM, DOC_DATE, SOURCE,
                        CLIENT_NAME, CLIENT_EMAIL, CLIENT_PHONE, CLIENT_UUID, STATUS, SUMMA)
    values (:order_id, :ORDER_UUID, 'KV-' || :VNUM, :ORDER_DATE, 'KORVANTIS',
            :CLIENT_NAME, :CLIENT_EMAIL, :CLIENT_PHONE, :CLIENT_UUID, 0, 0);
    insert into I_ORDERS (ID, D$UUID, VNUM, ORDER_ID, ORDER_DATE,
                          CLIENT_NAME, CLIENT_EMAIL, CLIENT_PHONE, CLIENT_UUID, I_STATUS, STATUS, SUMMA)
    values (gen_id(GEN_I_ORDERS_ID, 1), :ORDER_UUID, :VNUM, :order_id, :ORDER_DATE,
            :CLIENT_NAME, :CLIENT_EMAIL, :CLIENT_PHONE, :CLIENT_UUID, :I_STATUS, 0, 0);
  end
  suspend;
end^

/* Adds one line to an open order and reserves its quantity. Refuses an unknown order,
   unknown goods, a quantity or price out of range, and more than the free stock. A line
   already recorded (its order offered again) is done: with the same goods and quantity it
   is taken as it is, reserving nothing again; with others it is refused. So is a new line
   for an order no longer open (its import closed, or the pharmacy has moved it on). */
create procedure KV$PR_ORDER_ADD (
  I_ID        bigint,
  ORDER_UUID  varchar(64),
  PART_ID     varchar(255),
  QUANT       bigint,
  PRICE       double precision)
returns (
  ERROR_CODE  integer,
  ERROR_TEXT  varchar(1000))
as
declare order_id bigint;
declare order_status smallint;
declare import_status integer;
declare doc_num varchar(30);
declare recorded_lines integer;
declare recorded_part varchar(20);
declare recorded_other_part varchar(20);
declare recorded_quant bigint;
declare stock integer;
declare reserved integer;
declare free_quant bigint;
declare goods_name varchar(200);
declare goods_price numeric(15,2);
declare line_price numeric(15,2);
begin
  ERROR_CODE = 0;
  ERROR_TEXT = null;

  select o.ORDER_ID, o.STATUS, o.DOC_NUM, i.STATUS
    from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID
    where i.D$UUID = :ORDER_UUID
    into :order_id, :order_status, :doc_num, :import_status;
  if (row_count = 0) then
  begin
    ERROR_CODE = -1;
    ERROR_TEXT = 'Заказ с ключом «' || coalesce(:ORDER_UUID, '') || '» не найден';
    suspend;
    exit;
  end

  if (:I_ID is not null) then
  begin
    select count(*), min(l.PART_ID), max(l.PART_ID), sum(l.QUANT) from ORDER_LINES l
      where l.ORDER_ID = :order_id and l.EXT_LINE_ID = :I_ID
      into :recorded_lines, :recorded_part, :recorded_other_part, :recorded_quant;
    if (recorded_lines > 0) then
    begin
      if (recorded_part = recorded_other_part and recorded_part = :PART_ID and recorded_quant = :QUANT) then
      begin
        suspend;
        exit;
      end
      ERROR_CODE = -6;
      ERROR_TEXT = 'Позиция ' || :I_ID || ' заказа ' || doc_num || ' уже записана (товар с кодом «' ||
        recorded_part || '», количество ' || recorded_quant || ') и не меняется: пришли товар с кодом «' ||
        coalesce(:PART_ID, '') || '», количество ' || coalesce(cast(:QUANT as varchar(20)), 'не задано');
      suspend;
      exit;
    end
  end
  /* A line without an id is known in a closed order by its goods and quantity. */
  else if ((import_status <> 0 or order_status <> 0) and
           exists(select 1 from ORDER_LINES l
                    where l.ORDER_ID = :order_id and l.EXT_LINE_ID is null
                      and l.PART_ID = :PART_ID and l.QUANT = :QUANT)) then
  begin
    suspend;
    exit;
  end

  if (import_status <> 0 or order_status <> 0) then
  begin
    ERROR_CODE = -5;
    ERROR_TEXT = 'Заказ ' || doc_num || ' уже ' ||
      decode(order_status, 1, 'подтверждён', 2, 'выдан покупателю', 3, 'отменён', 'принят') ||
      ', новая позиция ' || coalesce(cast(:I_ID as varchar(20)), 'без номера') ||
      ' (товар с кодом «' || coalesce(:PART_ID, '') || '») в него не добавлена';
    suspend;
    exit;
  end

  /* The row lock keeps a parallel order from taking the same free stock. */
  select g.STOCK, g.RESERVED, g.NAME, g.PRICE from GOODS g where g.PART_ID = :PART_ID
    with lock
    into :stock, :reserved, :goods_name, :goods_price;
  if (row_count = 0) then
  begin
    ERROR_CODE = -2;
    ERROR_TEXT = 'Товар с кодом «' || coalesce(:PART_ID, '') || '» не найден';
    suspend;
    exit;
  end
  if (:QUANT is null or :QUANT <= 0) then
  begin
    ERROR_CODE = -4;
    ERROR_TEXT = 'Неверное количество товара с кодом «' || :PART_ID || '»: ' || coalesce(cast(:QUANT as varchar(20)), 'не задано');
    suspend;
    exit;
  end
  if (:PRICE is not null and (:PRICE < 0 or :PRICE >= 1e13)) then
  begin
    ERROR_CODE = -4;
    ERROR_TEXT = 'Неверная цена товара с кодом «' || :PART_ID || '»: ' || :PRICE;
    suspend;
    exit;
  end
  line_price = coalesce(cast(:PRICE as numeric(15,2)), goods_price);

  free_quant = iif(stock > reserved, stock - reserved, 0);
  if (:QUANT > free_quant) then
  begin
    ERROR_CODE = -3;
    ERROR_TEXT = 'Недостаточно товара с кодом «' || :PART_ID || '» (' || goods_name ||
      '): свободный остаток ' || free_quant || ', заказано ' || :QUANT;
    suspend;
    exit;
  end

  insert into ORDER_LINES (ORDER_ID, EXT_LINE_ID, PART_ID, QUANT, PRICE)
    values (:order_id, :I_ID, :PART_ID, :QUANT, :line_price);
  suspend;
end^

/* Closes the import of an order: the host order is confirmed (or cancelled when the
   marketplace sent it cancelled) with the sum of its lines; the I_ORDERS row takes the
   status, status text and sum the exchange gives. An order closed before (offered again)
   is done: nothing of it changes, whatever the pharmacy has done with it since. */
create procedure KV$PR_COMMIT_ORDER (
  ORDER_UUID   varchar(64),
  STATUS       integer,
  STATUS_INFO  varchar(1000),
  SUMMA        double precision)
returns (
  ERROR_CODE   integer,
  ERROR_TEXT   varchar(1000))
as
declare order_id bigint;
declare order_status smallint;
declare doc_num varchar(30);
declare marketplace_status integer;
declare import_status integer;
begin
  ERROR_CODE = 0;
  ERROR_TEXT = null;

  select o.ORDER_ID, o.STATUS, o.DOC_NUM, i.I_STATUS, i.STATUS
    from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID
    where i.D$UUID = :ORDER_UUID
    into :order_id, :order_status, :doc_num, :marketplace_status, :import_status;
  if (row_count = 0) then
  begin
    ERROR_CODE = -1;
    ERROR_TEXT = 'Заказ с ключом «' || coalesce(:ORDER_UUID, '') || '» не найден';
    suspend;
    exit;
  end
  if (import_status <> 0) then
  begin
    suspend;
    exit;
  end
  if (order_status = 2) then
  begin
    ERROR_CODE = -5;
    ERROR_TEXT = 'Заказ ' || doc_num || ' уже выдан покупателю и не изменяется';
    suspend;
    exit;
  end
  if (:SUMMA is not null and (:SUMMA < 0 or :SUMMA >= 1e13)) then
  begin
    ERROR_CODE = -4;
    ERROR_TEXT = 'Неверная сумма заказа ' || doc_num || ': ' || :SUMMA;
    suspend;
    exit;
  end

  update ORDERS o
    set o.STATUS = iif(:marketplace_status = 3, 3, 1),
        o.SUMMA = coalesce((select sum(l.QUANT * l.PRICE) from ORDER_LINES l where l.ORDER_ID = :order_id), 0)
    where o.ORDER_ID = :order_id;
  update I_ORDERS i
    set i.STATUS = coalesce(:STATUS, 1), i.STATUS_INFO = :STATUS_INFO, i.SUMMA = :SUMMA
    where i.D$UUID = :ORDER_UUID;
  suspend;
end^

set term ; ^

commit;
