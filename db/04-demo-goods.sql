/* Demo goods, made inside the database: product names combined from word lists (drug,
   form, dose, pack), makers, EAN-13 barcodes, series, prices and stock. Goods number n
   gets PART_ID 100000 + n and always the same data, whatever the number of goods, so a
   small and a large demo database share their first goods. Every tenth goods (PART_ID
   ending in 0) has no stock.
   Usage: execute procedure DEMO$FILL_GOODS(1, 1000); */

set bail on;

create table DEMO$DRUGS (
  NAME   varchar(60) not null,
  KIND   char(1) not null,
  DOSES  varchar(100) not null
);

/* Forms and packs by kind of drug: T tablets and capsules, S oral liquids,
   I injections, O ointments, D drops and sprays, R suppositories, P powders. */
create table DEMO$FORMS (
  KIND  char(1) not null,
  NAME  varchar(100) not null
);

create table DEMO$PACKS (
  KIND  char(1) not null,
  NAME  varchar(40) not null
);

create table DEMO$MAKERS (
  ITEM_NO     integer not null primary key,
  NAME        varchar(120) not null,
  EAN_PREFIX  smallint not null
);

create table DEMO$NAMES (
  ITEM_NO  integer not null primary key,
  NAME  varchar(200) not null
);

insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Парацетамол', 'T', '200 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ибупрофен', 'T', '200 мг;400 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метамизол натрия', 'T', '500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ацетилсалициловая кислота', 'T', '100 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Аторвастатин', 'T', '10 мг;20 мг;40 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Розувастатин', 'T', '5 мг;10 мг;20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Амлодипин', 'T', '5 мг;10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лизиноприл', 'T', '5 мг;10 мг;20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Эналаприл', 'T', '5 мг;10 мг;20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Бисопролол', 'T', '2,5 мг;5 мг;10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метопролол', 'T', '25 мг;50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лозартан', 'T', '25 мг;50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Индапамид', 'T', '1,5 мг;2,5 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метформин', 'T', '500 мг;850 мг;1000 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Омепразол', 'T', '20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Пантопразол', 'T', '20 мг;40 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Домперидон', 'T', '10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лоперамид', 'T', '2 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Дротаверин', 'T', '40 мг;80 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Амоксициллин', 'T', '250 мг;500 мг;1000 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Азитромицин', 'T', '125 мг;250 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Кларитромицин', 'T', '250 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ципрофлоксацин', 'T', '250 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Цетиризин', 'T', '10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лоратадин', 'T', '10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Дезлоратадин', 'T', '5 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Кеторолак', 'T', '10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Диклофенак', 'T', '25 мг;50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Нимесулид', 'T', '100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Мелоксикам', 'T', '7,5 мг;15 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Глицин', 'T', '100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Левотироксин натрия', 'T', '50 мкг;75 мкг;100 мкг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Варфарин', 'T', '2,5 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Клопидогрел', 'T', '75 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Флуконазол', 'T', '50 мг;150 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ацикловир', 'T', '200 мг;400 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Умифеновир', 'T', '50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Фолиевая кислота', 'T', '1 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Карбамазепин', 'T', '200 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Циннаризин', 'T', '25 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Бетагистин', 'T', '8 мг;16 мг;24 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Панкреатин', 'T', '10000 ЕД;25000 ЕД');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Кальция глюконат', 'T', '500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Тамсулозин', 'T', '0,4 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Мебеверин', 'T', '200 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Валсартан', 'T', '80 мг;160 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Периндоприл', 'T', '4 мг;8 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Гидрохлоротиазид', 'T', '25 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Спиронолактон', 'T', '25 мг;50 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Торасемид', 'T', '5 мг;10 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Цефуроксим', 'T', '250 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Левофлоксацин', 'T', '250 мг;500 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Фамотидин', 'T', '20 мг;40 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Эзомепразол', 'T', '20 мг;40 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Сертралин', 'T', '50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Эсциталопрам', 'T', '10 мг;20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Габапентин', 'T', '300 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Преднизолон', 'T', '5 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метилпреднизолон', 'T', '4 мг;16 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Аллопуринол', 'T', '100 мг;300 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ибупрофен', 'S', '100 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Парацетамол', 'S', '120 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Амброксол', 'S', '15 мг/5 мл;30 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лактулоза', 'S', '667 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Бромгексин', 'S', '4 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Карбоцистеин', 'S', '20 мг/мл;50 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Цетиризин', 'S', '1 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Азитромицин', 'S', '100 мг/5 мл;200 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Амоксициллин', 'S', '125 мг/5 мл;250 мг/5 мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Кеторолак', 'I', '30 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Диклофенак', 'I', '25 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Дексаметазон', 'I', '4 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Цианокобаламин', 'I', '0,5 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Лидокаин', 'I', '20 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метоклопрамид', 'I', '5 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Пиридоксин', 'I', '50 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Тиамин', 'I', '50 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Дротаверин', 'I', '20 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Мельдоний', 'I', '100 мг/мл');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Диклофенак', 'O', '1%;5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Кетопрофен', 'O', '2,5%;5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ацикловир', 'O', '5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Клотримазол', 'O', '1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Бетаметазон', 'O', '0,05%;0,1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Декспантенол', 'O', '5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Гидрокортизон', 'O', '1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ибупрофен', 'O', '5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Тербинафин', 'O', '1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Мометазон', 'O', '0,1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ксилометазолин', 'D', '0,05%;0,1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Оксиметазолин', 'D', '0,025%;0,05%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Нафазолин', 'D', '0,05%;0,1%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Тимолол', 'D', '0,25%;0,5%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Таурин', 'D', '4%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Хлорамфеникол', 'D', '0,25%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Сульфацетамид', 'D', '20%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Тобрамицин', 'D', '0,3%');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Мометазон', 'D', '50 мкг/доза');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Парацетамол', 'R', '100 мг;250 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ибупрофен', 'R', '60 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Папаверин', 'R', '20 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Интерферон альфа-2b', 'R', '150000 МЕ;500000 МЕ;1000000 МЕ');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Диклофенак', 'R', '50 мг;100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Глицерин', 'R', '1,24 г;2,11 г');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Ацетилцистеин', 'P', '100 мг;200 мг;600 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Смектит диоктаэдрический', 'P', '3 г');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Нимесулид', 'P', '100 мг');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Фосфомицин', 'P', '3 г');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Метамизол натрия', 'P', '1 г');
insert into DEMO$DRUGS (NAME, KIND, DOSES) values ('Парацетамол', 'P', '500 мг');
insert into DEMO$FORMS (KIND, NAME) values ('T', 'таблетки');
insert into DEMO$FORMS (KIND, NAME) values ('T', 'таблетки покрытые плёночной оболочкой');
insert into DEMO$FORMS (KIND, NAME) values ('T', 'капсулы');
insert into DEMO$FORMS (KIND, NAME) values ('S', 'сироп');
insert into DEMO$FORMS (KIND, NAME) values ('S', 'суспензия для приёма внутрь');
insert into DEMO$FORMS (KIND, NAME) values ('S', 'раствор для приёма внутрь');
insert into DEMO$FORMS (KIND, NAME) values ('I', 'раствор для внутривенного и внутримышечного введения');
insert into DEMO$FORMS (KIND, NAME) values ('I', 'раствор для инъекций');
insert into DEMO$FORMS (KIND, NAME) values ('O', 'мазь для наружного применения');
insert into DEMO$FORMS (KIND, NAME) values ('O', 'гель для наружного применения');
insert into DEMO$FORMS (KIND, NAME) values ('O', 'крем для наружного применения');
insert into DEMO$FORMS (KIND, NAME) values ('D', 'капли глазные');
insert into DEMO$FORMS (KIND, NAME) values ('D', 'капли назальные');
insert into DEMO$FORMS (KIND, NAME) values ('D', 'спрей назальный дозированный');
insert into DEMO$FORMS (KIND, NAME) values ('R', 'суппозитории ректальные');
insert into DEMO$FORMS (KIND, NAME) values ('P', 'порошок для приготовления раствора для приёма внутрь');
insert into DEMO$FORMS (KIND, NAME) values ('P', 'гранулы для приготовления раствора для приёма внутрь');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№10');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№20');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№28');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№30');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№50');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№60');
insert into DEMO$PACKS (KIND, NAME) values ('T', '№100');
insert into DEMO$PACKS (KIND, NAME) values ('S', 'флакон 100 мл');
insert into DEMO$PACKS (KIND, NAME) values ('S', 'флакон 150 мл');
insert into DEMO$PACKS (KIND, NAME) values ('S', 'флакон 200 мл');
insert into DEMO$PACKS (KIND, NAME) values ('I', 'ампулы 1 мл №10');
insert into DEMO$PACKS (KIND, NAME) values ('I', 'ампулы 2 мл №5');
insert into DEMO$PACKS (KIND, NAME) values ('I', 'ампулы 2 мл №10');
insert into DEMO$PACKS (KIND, NAME) values ('I', 'ампулы 5 мл №5');
insert into DEMO$PACKS (KIND, NAME) values ('O', 'туба 15 г');
insert into DEMO$PACKS (KIND, NAME) values ('O', 'туба 30 г');
insert into DEMO$PACKS (KIND, NAME) values ('O', 'туба 50 г');
insert into DEMO$PACKS (KIND, NAME) values ('O', 'туба 100 г');
insert into DEMO$PACKS (KIND, NAME) values ('D', 'флакон-капельница 10 мл');
insert into DEMO$PACKS (KIND, NAME) values ('D', 'флакон 15 мл');
insert into DEMO$PACKS (KIND, NAME) values ('D', 'флакон 20 мл');
insert into DEMO$PACKS (KIND, NAME) values ('R', '№5');
insert into DEMO$PACKS (KIND, NAME) values ('R', '№10');
insert into DEMO$PACKS (KIND, NAME) values ('P', 'пакетики №1');
insert into DEMO$PACKS (KIND, NAME) values ('P', 'пакетики №10');
insert into DEMO$PACKS (KIND, NAME) values ('P', 'пакетики №20');
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (0, 'Фармстандарт-Лексредства АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (1, 'Озон ООО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (2, 'Вертекс АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (3, 'Верофарм АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (4, 'Биохимик АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (5, 'Татхимфармпрепараты АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (6, 'Обновление ПФК АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (7, 'Северная звезда АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (8, 'Канонфарма продакшн ЗАО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (9, 'Алиум АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (10, 'Изварино Фарма ООО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (11, 'Тева Фармацевтические Предприятия Лтд (Израиль)', 729);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (12, 'КРКА д.д. Ново место (Словения)', 383);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (13, 'Гедеон Рихтер ОАО (Венгрия)', 599);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (14, 'Сандоз д.д. (Словения)', 383);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (15, 'Берлин-Хеми АГ (Германия)', 400);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (16, 'Санофи Россия АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (17, 'Польфарма АО (Польша)', 590);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (18, 'Др. Редди''с Лабораторис Лтд (Индия)', 890);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (19, 'Сан Фармасьютикал Индастриз Лтд (Индия)', 890);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (20, 'Зентива к.с. (Чехия)', 859);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (21, 'Штада Арцнаймиттель АГ (Германия)', 400);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (22, 'Белмедпрепараты РУП (Беларусь)', 481);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (23, 'Борисовский завод медицинских препаратов ОАО (Беларусь)', 481);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (24, 'Хемофарм А.Д. (Сербия)', 860);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (25, 'Эгис ЗАО Фармацевтический завод (Венгрия)', 599);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (26, 'Фармак АО (Россия)', 460);
insert into DEMO$MAKERS (ITEM_NO, NAME, EAN_PREFIX) values (27, 'Медисорб АО (Россия)', 460);

commit;

set term ^ ;

/* Every combination of drug, form of its kind, one of its doses and a pack of its kind. */
execute block as
declare drug varchar(60);
declare kind char(1);
declare doses varchar(100);
declare dose varchar(100);
declare separator_at integer;
declare form_name varchar(100);
declare pack_name varchar(40);
declare item_no integer = 0;
begin
  for select NAME, KIND, DOSES from DEMO$DRUGS into :drug, :kind, :doses do
  begin
    doses = doses || ';';
    while (doses <> '') do
    begin
      separator_at = position(';' in doses);
      dose = substring(doses from 1 for separator_at - 1);
      doses = substring(doses from separator_at + 1);
      for select NAME from DEMO$FORMS where KIND = :kind into :form_name do
        for select NAME from DEMO$PACKS where KIND = :kind into :pack_name do
        begin
          insert into DEMO$NAMES (ITEM_NO, NAME)
            values (:item_no, :drug || ' ' || :form_name || ' ' || :dose || ' ' || :pack_name);
          item_no = item_no + 1;
        end
    end
  end
end^

/* Goods FIRST_NO to FIRST_NO + GOODS_COUNT - 1. The data of goods n come from a
   32-bit integer hash of n, so they do not depend on how the goods are filled. The hash
   seeds a linear congruential sequence that gives the row's further draws (23 bits each). */
create procedure DEMO$FILL_GOODS (FIRST_NO integer, GOODS_COUNT integer)
as
  declare function Hash32(x bigint) returns bigint as
  begin
    x = mod(x, 4294967296);
    x = bin_xor(x, bin_shr(x, 16));
    x = mod(x * 73244475, 4294967296);
    x = bin_xor(x, bin_shr(x, 16));
    x = mod(x * 73244475, 4294967296);
    return bin_xor(x, bin_shr(x, 16));
  end

  /* EAN-13: twelve digits and the check digit (weights 3 and 1 from the right). */
  declare function Ean13(twelve_digits bigint) returns varchar(13) as
    declare rest bigint;
    declare total integer = 0;
    declare weight integer = 3;
  begin
    rest = twelve_digits;
    while (rest > 0) do
    begin
      total = total + mod(rest, 10) * weight;
      weight = 4 - weight;
      rest = rest / 10;
    end
    return lpad(twelve_digits, 12, '0') || mod(10 - mod(total, 10), 10);
  end

declare n integer;
declare last_no integer;
declare name_count integer;
declare maker_count integer;
declare base_time timestamp;
declare state bigint;
declare draw integer;
declare goods_name varchar(200);
declare maker varchar(120);
declare ean_prefix smallint;
declare series varchar(30);
declare series_letters char(18) = 'ABCDEFHKLMNPRSTUXZ';
declare p bigint;
declare price numeric(15,2);
declare stock integer;
declare changed_seconds_ago integer;
begin
  select count(*) from DEMO$NAMES into :name_count;
  select count(*) from DEMO$MAKERS into :maker_count;
  base_time = cast('now' as timestamp);
  n = FIRST_NO;
  last_no = FIRST_NO + GOODS_COUNT - 1;
  while (n <= last_no) do
  begin
    state = Hash32(n);
    select NAME from DEMO$NAMES where ITEM_NO = mod(:state, :name_count) into :goods_name;

    state = mod(state * 1103515245 + 12345, 2147483648);
    draw = state / 256;
    select NAME, EAN_PREFIX from DEMO$MAKERS where ITEM_NO = mod(:draw, :maker_count)
      into :maker, :ean_prefix;

    state = mod(state * 1103515245 + 12345, 2147483648);
    draw = state / 256;
    if (mod(draw, 3) = 0) then
      series = lpad(mod(draw / 3, 1000000), 6, '0');
    else if (mod(draw, 3) = 1) then
      series = substring(series_letters from 1 + mod(draw / 3, 18) for 1) ||
               substring(series_letters from 1 + mod(draw / 54, 18) for 1) ||
               lpad(mod(draw / 972, 10000), 4, '0');
    else
      series = lpad(mod(draw / 3, 100000), 5, '0') || '-' || mod(draw / 300000, 10);

    /* Cheap goods are common, dear ones rare: 30 to about 3 000 roubles, half below 550. */
    state = mod(state * 1103515245 + 12345, 2147483648);
    draw = state / 256;
    p = mod(draw, 1000);
    price = (3000 + p * p * p / 5000 + p * p / 10 + mod(draw / 1000, 100)) / 100.00;

    state = mod(state * 1103515245 + 12345, 2147483648);
    draw = state / 256;
    stock = iif(mod(n, 10) = 0, 0, 1 + mod(draw, 150));

    /* Changed some time in the last 30 days. */
    state = mod(state * 1103515245 + 12345, 2147483648);
    changed_seconds_ago = mod(state / 256, 2592000);

    insert into GOODS (PART_ID, BARCODE, NAME, MAKER, SERIES, PRICE, STOCK, RESERVED, UPDATEDT)
    values (
      100000 + :n,
      Ean13(:ean_prefix * 1000000000 + mod(:n * 387420489, 1000000000)),
      :goods_name, :maker, :series, :price, :stock, 0,
      dateadd(-:changed_seconds_ago second to :base_time));
    n = n + 1;
  end
end^

set term ; ^

commit;
