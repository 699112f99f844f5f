/* The order procedures the marketplace exchange calls, one order at a time:
   KV$PR_NEW_ORDER, then KV$PR_ORDER_ADD per line, then KV$PR_COMMIT_ORDER.
   All three are selectable and give exactly one row. Refusals come back in
   ERROR_CODE (below 0) and ERROR_TEXT; only database failures raise. */

set bail on;
set term ^ ;

/* Makes the order and its I_ORDERS row and gives the order's key. A marketplace order
   number seen before gives the same order back, emptied of its lines (their
   reservations released) and open again, so that a repeated import does not double it.
   An order already issued to the customer is left as it is; adding to it is refused. */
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
declare order_status smallint;
begin
  if (:VNUM is null) then
    exception E_ORDER_STATUS 'Не задан номер заказа маркетплейса';
  if (:ORDER_DATE is null) then
    ORDER_DATE = cast('now' as timestamp);

  select i.D$UUID, i.ORDER_ID from I_ORDERS i where i.VNUM = :VNUM
    into :ORDER_UUID, :order_id;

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
  else
  begin
    select o.STATUS from ORDERS o where o.ORDER_ID = :order_id into :order_status;
    if (order_status <> 2) then
    begin
      delete from ORDER_LINES l where l.ORDER_ID = :order_id;
      update ORDERS o
        set o.STATUS = 0, o.SUMMA = 0, o.DOC_DATE = :ORDER_DATE,
            o.CLIENT_NAME = :CLIENT_NAME, o.CLIENT_EMAIL = :CLIENT_EMAIL,
            o.CLIENT_PHONE = :CLIENT_PHONE, o.CLIENT_UUID = :CLIENT_UUID
        where o.ORDER_ID = :order_id;
      update I_ORDERS i
        set i.STATUS = 0, i.STATUS_INFO = null, i.SUMMA = 0, i.ORDER_DATE = :ORDER_DATE,
            i.CLIENT_NAME = :CLIENT_NAME, i.CLIENT_EMAIL = :CLIENT_EMAIL,
            i.CLIENT_PHONE = :CLIENT_PHONE, i.CLIENT_UUID = :CLIENT_UUID, i.I_STATUS = :I_STATUS
        where i.D$UUID = :ORDER_UUID;
    end
  end
  suspend;
end^

/* Adds one line to an open order and reserves its quantity. Refuses an unknown order,
   an order no longer open, unknown goods, a quantity or price out of range, and more
   than the free stock. A line id given twice replaces the earlier line. */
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
declare doc_num varchar(30);
declare stock integer;
declare reserved integer;
declare free_quant bigint;
declare goods_name varchar(200);
declare goods_price numeric(15,2);
declare line_price numeric(15,2);
begin
  ERROR_CODE = 0;
  ERROR_TEXT = null;

  select o.ORDER_ID, o.STATUS, o.DOC_NUM
    from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID
    where i.D$UUID = :ORDER_UUID
    into :order_id, :order_status, :doc_num;
  if (row_count = 0) then
  begin
    ERROR_CODE = -1;
    ERROR_TEXT = 'Заказ с ключом «' || coalesce(:ORDER_UUID, '') || '» не найден';
    suspend;
    exit;
  end
  if (order_status <> 0) then
  begin
    ERROR_CODE = -5;
    ERROR_TEXT = 'Заказ ' || doc_num || ' уже ' ||
      decode(order_status, 1, 'подтверждён', 2, 'выдан покупателю', 'отменён') ||
      ', товар с кодом «' || coalesce(:PART_ID, '') || '» в него не добавлен';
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

  /* A line sent again takes the place of the earlier one and of its reservation. */
  if (:I_ID is not null) then
  begin
    select sum(l.QUANT) from ORDER_LINES l
      where l.ORDER_ID = :order_id and l.EXT_LINE_ID = :I_ID and l.PART_ID = :PART_ID
      into :free_quant;
    reserved = reserved - coalesce(free_quant, 0);
  end

  free_quant = iif(stock > reserved, stock - reserved, 0);
  if (:QUANT > free_quant) then
  begin
    ERROR_CODE = -3;
    ERROR_TEXT = 'Недостаточно товара с кодом «' || :PART_ID || '» (' || goods_name ||
      '): свободный остаток ' || free_quant || ', заказано ' || :QUANT;
    suspend;
    exit;
  end

  if (:I_ID is not null) then
    delete from ORDER_LINES l where l.ORDER_ID = :order_id and l.EXT_LINE_ID = :I_ID;
  insert into ORDER_LINES (ORDER_ID, EXT_LINE_ID, PART_ID, QUANT, PRICE)
    values (:order_id, :I_ID, :PART_ID, :QUANT, :line_price);
  suspend;
end^

/* Closes the import of an order: the host order is confirmed (or cancelled when the
   marketplace sent it cancelled) with the sum of its lines; the I_ORDERS row takes the
   status, status text and sum the exchange gives. */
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
begin
  ERROR_CODE = 0;
  ERROR_TEXT = null;

  select o.ORDER_ID, o.STATUS, o.DOC_NUM, i.I_STATUS
    from I_ORDERS i join ORDERS o on o.ORDER_ID = i.ORDER_ID
    where i.D$UUID = :ORDER_UUID
    into :order_id, :order_status, :doc_num, :marketplace_status;
  if (row_count = 0) then
  begin
    ERROR_CODE = -1;
    ERROR_TEXT = 'Заказ с ключом «' || coalesce(:ORDER_UUID, '') || '» не найден';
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
