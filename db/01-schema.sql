/* The pharmacy's database: settings, goods, orders, the marketplace exchange tables.
   Run by create-database.sh on a new, empty database (default character set WIN1251, or the one it is given). */

set bail on;
set autoddl on;

/* A date-time as the pharmacy's system stores it; the exchange casts PARAMS texts to it. */
create domain DM_DATETIME as timestamp;
create domain DM_MONEY as numeric(15,2);
create domain DM_QUANTITY as integer;
create domain DM_PART_ID as varchar(20);
create domain DM_UUID as varchar(36);
create domain DM_LONG_TEXT as blob sub_type text segment size 4096;

/* Settings of the pharmacy's system and of the marketplace exchange, one row per key. */
create table PARAMS (
  PARAM_ID     varchar(64) not null,
  PARAM_VALUE  varchar(4000),
  DESCRIPTION  varchar(250),
  constraint PK_PARAMS primary key (PARAM_ID)
);

/* Goods on the shelf: one row per batch (series) of a product from one maker. */
create table GOODS (
  PART_ID   DM_PART_ID not null,
  BARCODE   varchar(14),
  NAME      varchar(200) not null,
  MAKER     varchar(120),
  SERIES    varchar(30),
  PRICE     DM_MONEY default 0 not null,
  STOCK     DM_QUANTITY default 0 not null,
  RESERVED  DM_QUANTITY default 0 not null,
  UPDATEDT  DM_DATETIME not null,
  constraint PK_GOODS primary key (PART_ID),
  constraint CHK_GOODS_PRICE check (PRICE >= 0),
  constraint CHK_GOODS_STOCK check (STOCK >= 0),
  constraint CHK_GOODS_RESERVED check (RESERVED >= 0)
);

/* The partial price upload asks for the rows changed after a moment. */
create index IDX_GOODS_UPDATEDT on GOODS (UPDATEDT);
create index IDX_GOODS_BARCODE on GOODS (BARCODE);

/* The pharmacy's own orders (walk-in, phone, marketplace). Status: 0 new, being put
   together; 1 confirmed; 2 issued to the customer; 3 cancelled. Lines of orders in
   status 0 and 1 hold their quantities in GOODS.RESERVED. */
create table ORDERS (
  ORDER_ID      bigint not null,
  ORDER_UUID    DM_UUID not null,
  DOC_NUM       varchar(30) not null,
  DOC_DATE      DM_DATETIME not null,
  SOURCE        varchar(20) not null,
  CLIENT_NAME   varchar(255),
  CLIENT_EMAIL  varchar(255),
  CLIENT_PHONE  varchar(100),
  CLIENT_UUID   varchar(64),
  STATUS        smallint default 0 not null,
  SUMMA         DM_MONEY default 0 not null,
  CREATEDT      DM_DATETIME default 'now' not null,
  UPDATEDT      DM_DATETIME default 'now' not null,
  constraint PK_ORDERS primary key (ORDER_ID),
  constraint UNQ_ORDERS_UUID unique (ORDER_UUID),
  constraint CHK_ORDERS_STATUS check (STATUS between 0 and 3)
);

create table ORDER_LINES (
  LINE_ID      bigint not null,
  ORDER_ID     bigint not null,
  EXT_LINE_ID  bigint,
  PART_ID      DM_PART_ID not null,
  QUANT        DM_QUANTITY not null,
  PRICE        DM_MONEY not null,
  constraint PK_ORDER_LINES primary key (LINE_ID),
  constraint FK_ORDER_LINES_ORDER foreign key (ORDER_ID) references ORDERS (ORDER_ID),
  constraint FK_ORDER_LINES_GOODS foreign key (PART_ID) references GOODS (PART_ID),
  constraint CHK_ORDER_LINES_QUANT check (QUANT > 0),
  constraint CHK_ORDER_LINES_PRICE check (PRICE >= 0)
);

/* Marketplace orders taken in: one row per marketplace order number (VNUM), found by
   D$UUID, the key the order procedures hand out. STATUS: 0 being imported, 1 taken,
   -3 import failed (STATUS_INFO says why). I_SOURCE keeps what the marketplace sent. */
create table I_ORDERS (
  ID            bigint not null,
  D$UUID        DM_UUID not null,
  VNUM          bigint not null,
  ORDER_ID      bigint not null,
  ORDER_DATE    DM_DATETIME,
  CLIENT_NAME   varchar(255),
  CLIENT_EMAIL  varchar(255),
  CLIENT_PHONE  varchar(100),
  CLIENT_UUID   varchar(64),
  I_STATUS      integer,
  STATUS        integer default 0 not null,
  STATUS_INFO   varchar(1000),
  SUMMA         DM_MONEY,
  I_SOURCE      DM_LONG_TEXT,
  CREATEDT      DM_DATETIME default 'now' not null,
  UPDATEDT      DM_DATETIME default 'now' not null,
  constraint PK_I_ORDERS primary key (ID),
  constraint UNQ_I_ORDERS_UUID unique (D$UUID),
  constraint UNQ_I_ORDERS_VNUM unique (VNUM),
  constraint FK_I_ORDERS_ORDER foreign key (ORDER_ID) references ORDERS (ORDER_ID)
);

/* Units of work of the exchange, and the order status changes the pharmacy queues for
   it (TASK_TYPE 'SET_ORDER_STATUS', STATUS 0). ID -1 is the exchange's run guard. */
create table I_ORDER_TASKS (
  ID         bigint not null,
  TASK_TYPE  varchar(40) not null,
  SENDDATA   DM_LONG_TEXT,
  STATUS     integer default 0 not null,
  STARTDT    DM_DATETIME,
  ENDFLAG    integer,
  ENDTEXT    DM_LONG_TEXT,
  ENDDT      DM_DATETIME,
  constraint PK_I_ORDER_TASKS primary key (ID)
);

create index IDX_I_ORDER_TASKS_TYPE on I_ORDER_TASKS (TASK_TYPE, STATUS, ENDFLAG);

/* One row per marketplace request. TASK_ID is a plain number: 0 when no task. */
create table KV$PROT (
  ID         bigint not null,
  METHOD     varchar(10),
  CMD        varchar(1000),
  SENDDATA   DM_LONG_TEXT,
  STATUS     integer default 0 not null,
  STARTDT    DM_DATETIME,
  TASK_ID    bigint,
  ENDFLAG    integer,
  ENDTEXT    DM_LONG_TEXT,
  ENDDT      DM_DATETIME,
  constraint PK_KV$PROT primary key (ID)
);

create index IDX_KV$PROT_TASK on KV$PROT (TASK_ID);

create generator GEN_I_ORDER_TASKS_ID;
create generator GEN_KV$PROT_ID;
create generator GEN_ORDERS_ID;
create generator GEN_ORDER_LINES_ID;
create generator GEN_I_ORDERS_ID;
create generator GEN_DOC_NUM;

create exception E_ORDER_STATUS 'Недопустимая смена статуса заказа';

/* The marketplace's view of the price list: free stock, never below zero. */
create view V_KORVANTIS_PRICES (PART_ID, BCODE_IZG, SNAME, PRICE, REALQUANT, SERIA, SIZG, UPDATEDT) as
select g.PART_ID,
       coalesce(g.BARCODE, ''),
       g.NAME,
       g.PRICE,
       iif(g.STOCK > g.RESERVED, g.STOCK - g.RESERVED, 0),
       coalesce(g.SERIES, ''),
       coalesce(g.MAKER, ''),
       g.UPDATEDT
from GOODS g;

set term ^ ;

/* Every change the price list shows moves UPDATEDT, unless the statement sets it itself. */
create trigger GOODS_BIU for GOODS active before insert or update position 0 as
begin
  if (inserting) then
  begin
    if (new.UPDATEDT is null) then
      new.UPDATEDT = cast('now' as timestamp);
  end
  else if (new.UPDATEDT is not distinct from old.UPDATEDT and
           (new.PART_ID is distinct from old.PART_ID or
            new.BARCODE is distinct from old.BARCODE or
            new.NAME is distinct from old.NAME or
            new.MAKER is distinct from old.MAKER or
            new.SERIES is distinct from old.SERIES or
            new.PRICE is distinct from old.PRICE or
            new.STOCK is distinct from old.STOCK or
            new.RESERVED is distinct from old.RESERVED)) then
    new.UPDATEDT = cast('now' as timestamp);
end^

create trigger ORDERS_BI for ORDERS active before insert position 0 as
begin
  if (new.ORDER_ID is null) then
    new.ORDER_ID = gen_id(GEN_ORDERS_ID, 1);
  if (new.ORDER_UUID is null) then
    new.ORDER_UUID = lower(uuid_to_char(gen_uuid()));
  if (new.DOC_NUM is null) then
    new.DOC_NUM = 'А-' || lpad(gen_id(GEN_DOC_NUM, 1), 6, '0');
end^

create trigger ORDERS_BU for ORDERS active before update position 0 as
begin
  if (old.STATUS = 2 and new.STATUS <> 2) then
    exception E_ORDER_STATUS 'Заказ ' || old.DOC_NUM || ' уже выдан покупателю, его статус не меняется';
  if (old.STATUS = 3 and new.STATUS = 2) then
    exception E_ORDER_STATUS 'Заказ ' || old.DOC_NUM || ' отменён и не может быть выдан';
  new.UPDATEDT = cast('now' as timestamp);
end^

/* Moves the reservations with the order's status: issuing takes the goods off the
   shelf, cancelling frees them, reopening a cancelled order reserves them again. */
create trigger ORDERS_AU for ORDERS active after update position 0 as
declare was_active boolean;
declare is_active boolean;
begin
  was_active = old.STATUS in (0, 1);
  is_active = new.STATUS in (0, 1);
  if (was_active and new.STATUS = 2) then
    merge into GOODS g
    using (select PART_ID, sum(QUANT) as QUANT from ORDER_LINES where ORDER_ID = old.ORDER_ID group by PART_ID) l
    on g.PART_ID = l.PART_ID
    when matched then update set g.STOCK = g.STOCK - l.QUANT, g.RESERVED = g.RESERVED - l.QUANT;
  else if (was_active and not is_active) then
    merge into GOODS g
    using (select PART_ID, sum(QUANT) as QUANT from ORDER_LINES where ORDER_ID = old.ORDER_ID group by PART_ID) l
    on g.PART_ID = l.PART_ID
    when matched then update set g.RESERVED = g.RESERVED - l.QUANT;
  else if (not was_active and is_active) then
    merge into GOODS g
    using (select PART_ID, sum(QUANT) as QUANT from ORDER_LINES where ORDER_ID = old.ORDER_ID group by PART_ID) l
    on g.PART_ID = l.PART_ID
    when matched then update set g.RESERVED = g.RESERVED + l.QUANT;
end^

/* An order leaves with its lines; those of an open order give back their reservations. */
create trigger ORDERS_BD for ORDERS active before delete position 0 as
begin
  delete from ORDER_LINES where ORDER_ID = old.ORDER_ID;
end^

create trigger ORDER_LINES_BI for ORDER_LINES active before insert position 0 as
begin
  if (new.LINE_ID is null) then
    new.LINE_ID = gen_id(GEN_ORDER_LINES_ID, 1);
end^

create trigger ORDER_LINES_AIUD for ORDER_LINES active after insert or update or delete position 0 as
declare order_status smallint;
begin
  if (not inserting) then
  begin
    select STATUS from ORDERS where ORDER_ID = old.ORDER_ID into order_status;
    if (order_status in (0, 1)) then
      update GOODS set RESERVED = RESERVED - old.QUANT where PART_ID = old.PART_ID;
  end
  if (not deleting) then
  begin
    select STATUS from ORDERS where ORDER_ID = new.ORDER_ID into order_status;
    if (order_status in (0, 1)) then
      update GOODS set RESERVED = RESERVED + new.QUANT where PART_ID = new.PART_ID;
  end
end^

create trigger I_ORDERS_BU for I_ORDERS active before update position 0 as
begin
  new.UPDATEDT = cast('now' as timestamp);
end^

/* A marketplace order whose import failed is not kept open: its reservations go back. */
create trigger I_ORDERS_AU for I_ORDERS active after update position 0 as
begin
  if (new.STATUS = -3 and old.STATUS is distinct from -3) then
    update ORDERS set STATUS = 3 where ORDER_ID = new.ORDER_ID and STATUS in (0, 1);
end^

set term ; ^

commit;
