/* Order status changes waiting to be sent to the marketplace, as the pharmacy's system
   queues them: SENDDATA holds name=value lines (CR LF). reservation_end_date is a local
   date-time as days since 1899-12-30; items are goods id=quantity entries split by tabs.
   The order numbers 1001 to 1003 stand for marketplace orders of the demo. */

set bail on;
set term ^ ;

execute block as
declare crlf varchar(2);
declare tab varchar(1);
declare items varchar(200) = '';
declare part_id varchar(20);
declare quant integer = 0;
declare reservation_end varchar(30);
begin
  crlf = ascii_char(13) || ascii_char(10);
  tab = ascii_char(9);
  for select first 2 g.PART_ID from GOODS g order by g.PART_ID into :part_id do
  begin
    quant = quant + 1;
    items = items || iif(items = '', '', tab) || part_id || '=' || quant;
  end
  reservation_end = cast(cast(datediff(second from timestamp '1899-12-30 00:00:00'
                                       to dateadd(2 day to cast('now' as timestamp))) / 86400.000000
                              as numeric(18,6)) as varchar(30));

  insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT)
    values (gen_id(GEN_I_ORDER_TASKS_ID, 1), 'SET_ORDER_STATUS',
            'id=1001' || :crlf || 'status_id=2' || :crlf ||
            'reservation_end_date=' || :reservation_end || :crlf ||
            'items=' || :items,
            0, cast('now' as timestamp));
  insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT)
    values (gen_id(GEN_I_ORDER_TASKS_ID, 1), 'SET_ORDER_STATUS',
            'id=1002' || :crlf || 'status_id=3' || :crlf ||
            'cancel_reason=Покупатель отказался от заказа',
            0, cast('now' as timestamp));
  insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT)
    values (gen_id(GEN_I_ORDER_TASKS_ID, 1), 'SET_ORDER_STATUS',
            'id=1003' || :crlf || 'status_id=2',
            0, cast('now' as timestamp));
end^

set term ; ^

commit;
