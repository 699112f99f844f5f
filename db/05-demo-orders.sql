/* A few of the pharmacy's own orders on the first goods in stock: one reserved phone
   order, one issued to the customer, one still being put together. */

set bail on;
set term ^ ;

execute block as
declare part_id varchar(20);
declare price numeric(15,2);
declare goods_no integer = 0;
declare reserved_order bigint;
declare issued_order bigint;
declare new_order bigint;
begin
  for select first 4 g.PART_ID, g.PRICE from GOODS g
      where g.STOCK - g.RESERVED >= 3
      order by g.PART_ID
      into :part_id, :price do
  begin
    goods_no = goods_no + 1;
    if (goods_no = 1) then
    begin
      insert into ORDERS (DOC_DATE, SOURCE, CLIENT_NAME, CLIENT_PHONE, STATUS)
        values (dateadd(-2 hour to cast('now' as timestamp)), 'ТЕЛЕФОН', 'Иванова Мария Петровна', '+7 (912) 000-00-01', 0)
        returning ORDER_ID into :reserved_order;
      insert into ORDERS (DOC_DATE, SOURCE, CLIENT_NAME, STATUS)
        values (dateadd(-1 day to cast('now' as timestamp)), 'АПТЕКА', 'Смирнов Алексей', 0)
        returning ORDER_ID into :issued_order;
      insert into ORDERS (DOC_DATE, SOURCE, CLIENT_NAME, CLIENT_EMAIL, STATUS)
        values (cast('now' as timestamp), 'САЙТ', 'Кузнецова Ольга', 'olga@example.com', 0)
        returning ORDER_ID into :new_order;
    end
    if (goods_no in (1, 2)) then
      insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (:reserved_order, :part_id, :goods_no, :price);
    if (goods_no in (1, 3)) then
      insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (:issued_order, :part_id, 1, :price);
    if (goods_no = 4) then
      insert into ORDER_LINES (ORDER_ID, PART_ID, QUANT, PRICE) values (:new_order, :part_id, 2, :price);
  end
  update ORDERS o
    set o.SUMMA = coalesce((select sum(l.QUANT * l.PRICE) from ORDER_LINES l where l.ORDER_ID = o.ORDER_ID), 0);
  update ORDERS set STATUS = 1 where ORDER_ID = :reserved_order;
  update ORDERS set STATUS = 2 where ORDER_ID = :issued_order;
end^

set term ; ^

commit;
