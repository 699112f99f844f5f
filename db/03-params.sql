/* Settings of the marketplace exchange, with demo values. A pharmacy puts its own
   marketplace address, access values and store data here. */

set bail on;

insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_URL', 'http://127.0.0.1:8080', 'Адрес сервиса маркетплейса, без "/" в конце');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_MC', 'demo-mc', 'Код доступа (mc) к маркетплейсу');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_AUTH_TOKEN', 'demo-token', 'Токен доступа (auth_token) к маркетплейсу');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_PRICESSQL',
   'select part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt from V_KORVANTIS_PRICES where updatedt > :updatedt',
   'Запрос прайс-листа: строки, изменённые после :updatedt');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_PARTCOUNT', '500', 'Позиций прайс-листа в одной отправке (1..500)');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KV_PARTPRICES_INTERVAL', '60', 'Интервал частичной выгрузки прайс-листа, минут');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_WB_UPDATEDT', null, 'Время последнего изменения, выгруженного на маркетплейс (пусто: нужна полная выгрузка)');

insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_NETWORK_UUID', '3f6b2c1e-8d4a-4e7b-9c2f-5a1d0e7b6c43', 'Идентификатор аптечной сети');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_NETWORK_NAME', 'Аптеки «Здоровье»', 'Название аптечной сети');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_STORE_UUID', '9b2e4f71-3c5a-4d8e-a6b0-1e7f2c9d4a58', 'Идентификатор аптеки на маркетплейсе');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_REGION', 'Свердловская область', 'Регион аптеки');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_CITY', 'Екатеринбург', 'Город аптеки');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_ADDRESS', 'ул. Малышева, д. 36', 'Адрес аптеки в городе');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_BRAND', 'Здоровье', 'Название на вывеске аптеки');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_LATITUDE', '56,835843', 'Широта');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_LONGITUDE', '60,603492', 'Долгота');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_PHONE', '+7 (343) 000-00-00', 'Телефон аптеки');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_EMAIL', 'apteka@example.com', 'Почта аптеки для уведомлений');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_SCHEDULE', 'пн-пт 08:00-21:00, сб-вс 09:00-20:00', 'График работы');
insert into PARAMS (PARAM_ID, PARAM_VALUE, DESCRIPTION) values
  ('KORVANTIS_OGRN', '1026600000009', 'ОГРН аптеки');

commit;
