// Whole exchange cycles over connections in other character sets than the reference
// database's own WIN1251: UTF8, where a Cyrillic letter takes two bytes, and KOI8R.

#include "common/Helpers.h"
#include "engine/PriceUpload.h"
#include "engine/UnKORVANTIS.h"
#include "platform/CodePage.h"
#include "platform/ProgramFolder.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::EngineDatabase;
using testing::ReadFile;

// Long enough that the journal's 1024 characters end inside a name.
std::string LongCyrillicName()
{
    std::string name = "N";
    while (name.size() < 300) {
        name += "Ацетилсалициловая кислота Ёж ";
    }
    return name;
}

class CharacterSetCycle : public testing::MarketplaceTest, public ::testing::WithParamInterface<const char*> {
protected:
    CharacterSetCycle() : setConnection_(database_.Connection(GetParam())), setEngine_(*setConnection_)
    {
        PointParamsAtSandbox();
        database_.Execute("delete from I_ORDER_TASKS");
        storeId_ = database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
        ExchangeSettings = {};
        std::filesystem::remove(WorkFilePath("part001.json"));
    }

    // A UTF-8 text in the connection's character set, as the engine logs it.
    std::string InSet(const std::string& utf8) const { return FromUtf8(utf8, GetParam()); }

    bool Logged(const std::string& line) const
    {
        return std::find(log_.Lines.begin(), log_.Lines.end(), line) != log_.Lines.end();
    }

    std::unique_ptr<TIBDatabase> setConnection_;
    EngineDatabase setEngine_;
    std::string storeId_;
};

TEST_P(CharacterSetCycle, PricesOrdersAndStatusesPassAsOverWin1251)
{
    const std::string name = LongCyrillicName();
    database_.Execute("update GOODS set NAME = '" + name + "' || PART_ID, MAKER = 'ОАО Фармстандарт-Лексредства'",
                      "UTF8");
    sandbox_.SeedOrders(storeId_, json::array({{{"id", 501}, {"fio", "Пётр Ёлкин"}, {"status_id", 1},
                                                {"creation_date", 1709629200}, {"total_amount", 10},
                                                {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                        {"quantity", 1}, {"price", 10}}})}}}));
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (1000, 'SET_ORDER_STATUS', "
                      "'id=501' || ascii_char(13) || ascii_char(10) || 'status_id=3' || ascii_char(13) || "
                      "ascii_char(10) || 'cancel_reason=Покупатель передумал', 0)",
                      "UTF8");

    RunExchangeCycle(log_.Proc());

    EXPECT_EQ(database_.Column("select TASK_TYPE || '|' || ENDFLAG from I_ORDER_TASKS where ID > 0 order by TASK_TYPE"),
              (std::vector<std::string>{"GETORDERS|1", "POSTALLPRICES|1", "SET_ORDER_STATUS|1"}));
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where ENDFLAG is distinct from 1"), "0");
    EXPECT_TRUE(Logged(InSet("id=501 from Пётр Ёлкин")));
    EXPECT_TRUE(Logged(InSet("выполнение заданий - ОК")));

    const json store = sandbox_.State()["stores"][storeId_];
    ASSERT_EQ(store["prices"].size(), 20u);
    for (const json& item : store["prices"]) {
        EXPECT_EQ(item["name"], name + item["id"].get<std::string>());
        EXPECT_EQ(item["brand_name"], "ОАО Фармстандарт-Лексредства");
    }

    // The journal keeps the part's first 1024 characters, here ending inside a name.
    const std::string part = ReadFile(WorkFilePath("part001.json"));
    const std::string_view journalled = Utf8Prefix(part, 1024);
    ASSERT_GT(journalled.size(), 1024u);
    // The fixture's point: a cut after 1024 bytes would fall inside a two-byte letter.
    ASSERT_EQ(static_cast<unsigned char>(part[1024]) & 0xC0, 0x80);
    EXPECT_EQ(database_.Scalar("select SENDDATA from KV$PROT where CMD = '/exch/v4/prices'", "UTF8"), journalled);

    EXPECT_EQ(database_.Scalar("select CLIENT_NAME from I_ORDERS where VNUM = 501", "UTF8"), "Пётр Ёлкин");
    ASSERT_EQ(sandbox_.State()["status_changes"].size(), 1u);
    EXPECT_EQ(sandbox_.State()["status_changes"][0]["cancel_reason"], "Покупатель передумал");
}

// A name holding letters the database's WIN1251 cannot store goes in with "?" for them, over
// every connection; the order beside it goes in too, and every journal row is ended.
TEST_P(CharacterSetCycle, ANameTheDatabaseCannotStoreGoesInWithReplacementsAndBlocksNoOrder)
{
    const auto order = [](int id, const std::string& name) {
        return json{{"id", id}, {"fio", name}, {"status_id", 1}, {"creation_date", 1709629200},
                    {"total_amount", 10}, {"email", name + "@example.org"},
                    {"items", json::array({{{"id", 1}, {"item_id", "100001"}, {"quantity", 1}, {"price", 10}}})}};
    };
    sandbox_.SeedOrders(storeId_, json::array({order(701, "Ω Иванов «Тест» 😀"), order(702, "Пётр Ёлкин")}));

    ExchangeSettings = {sandbox_.BaseUrl(), sandbox_.Settings().McCode, sandbox_.Settings().AuthToken, 0};
    ImportOrders(*setConnection_, log_.Proc());

    const std::string name = std::string(GetParam()) == "KOI8R" ? "? Иванов ?Тест? ?" : "? Иванов «Тест» ?";
    EXPECT_EQ(database_.Column("select VNUM || '|' || CLIENT_NAME || '|' || CLIENT_EMAIL from I_ORDERS "
                               "where VNUM in (701, 702) order by VNUM",
                               "UTF8"),
              (std::vector<std::string>{"701|" + name + "|" + name + "@example.org",
                                        "702|Пётр Ёлкин|Пётр Ёлкин@example.org"}));
    EXPECT_NE(database_.Scalar("select I_SOURCE from I_ORDERS where VNUM = 701", "UTF8").find(name),
              std::string::npos);
    EXPECT_EQ(database_.Column("select TASK_TYPE || '|' || ENDFLAG from I_ORDER_TASKS where ID > 0"),
              (std::vector<std::string>{"GETORDERS|1"}));
    EXPECT_EQ(database_.Column("select CMD || '|' || ENDFLAG from KV$PROT order by ID"),
              (std::vector<std::string>{"/exch/v4/orders|1", "/exch/v4/orders/exported|1"}));
    EXPECT_NE(database_.Scalar("select ENDTEXT from KV$PROT where CMD = '/exch/v4/orders'", "UTF8").find(name),
              std::string::npos);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["exported_orders"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(CharacterSets, CharacterSetCycle, ::testing::Values("WIN1251", "UTF8", "KOI8R"));

// A price list holding characters the connection's set lacks, where the database (or a column)
// keeps a wider set than lc_ctype.
struct WiderPriceList {
    const char* Case;
    const char* DatabaseSet;
    const char* ConnectionSet;
    // Given to one goods (UTF-8), its id after it.
    const char* Name;
    // The price query, when not the reference database's own.
    const char* PriceSql = nullptr;
};

void PrintTo(const WiderPriceList& list, std::ostream* out)
{
    *out << list.Case;
}

class PriceListWiderThanTheConnection : public testing::MarketplaceTest,
                                        public ::testing::WithParamInterface<WiderPriceList> {};

// Every item reaches the marketplace with its characters as the database keeps them, in the
// cycle's full upload and in a partial one after it; a column of NONE is taken in lc_ctype.
TEST_P(PriceListWiderThanTheConnection, IsTakenWholeWithEveryCharacterAsItStands)
{
    const WiderPriceList& list = GetParam();
    const testing::TestDatabase database(list.DatabaseSet);
    database.SetParam("KORVANTIS_URL", sandbox_.BaseUrl().c_str());
    database.SetParam("KORVANTIS_MC", sandbox_.Settings().McCode.c_str());
    database.SetParam("KORVANTIS_AUTH_TOKEN", sandbox_.Settings().AuthToken.c_str());
    if (list.PriceSql != nullptr) {
        database.SetParam("KORVANTIS_PRICESSQL", list.PriceSql);
    }
    database.Execute("delete from I_ORDER_TASKS");
    database.Execute("update GOODS set NAME = '" + std::string(list.Name) +
                         " ' || PART_ID where PART_ID = (select min(PART_ID) from GOODS)",
                     "UTF8");
    const std::string storeId =
        database.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    // The list as the database keeps it, read in UTF-8: "id|name|maker".
    const auto expected = [&] {
        return database.Column("select PART_ID || '|' || trim(SNAME) || '|' || trim(SIZG) from V_KORVANTIS_PRICES "
                               "order by PART_ID",
                               "UTF8");
    };
    const auto received = [&] {
        std::vector<std::string> items;
        // Not const: a store that got nothing reads as no items.
        json state = sandbox_.State();
        for (const json& item : state["stores"][storeId]["prices"]) {
            items.push_back(item["id"].get<std::string>() + "|" + item["name"].get<std::string>() + "|" +
                            item["brand_name"].get<std::string>());
        }
        std::sort(items.begin(), items.end());
        return items;
    };
    auto connection = database.Connection(list.ConnectionSet);
    EngineDatabase engine(*connection);

    RunExchangeCycle(log_.Proc());

    EXPECT_EQ(database.Column("select TASK_TYPE || '|' || ENDFLAG || '|' || coalesce(ENDTEXT, '') from I_ORDER_TASKS "
                              "where TASK_TYPE = 'POSTALLPRICES'"),
              (std::vector<std::string>{"POSTALLPRICES|1|"}));
    // The fixture's point: the list holds the character the connection cannot carry.
    const std::vector<std::string> inDatabase = expected();
    ASSERT_NE(std::find_if(inDatabase.begin(), inDatabase.end(),
                           [&](const std::string& item) { return item.find(list.Name) != std::string::npos; }),
              inDatabase.end());
    ASSERT_NE(FirstCharacterNotIn(list.Name, list.ConnectionSet), "");
    EXPECT_EQ(received(), inDatabase);

    database.Execute("update GOODS set NAME = '" + std::string(list.Name) +
                         " (2) ' || PART_ID, UPDATEDT = dateadd(1 minute to UPDATEDT) where PART_ID = (select "
                         "min(PART_ID) from GOODS)",
                     "UTF8");
    UploadPrices(*connection, false, log_.Proc());
    EXPECT_EQ(database.Column("select TASK_TYPE || '|' || ENDFLAG || '|' || coalesce(ENDTEXT, '') from I_ORDER_TASKS "
                              "where TASK_TYPE = 'POSTPRICES'"),
              (std::vector<std::string>{"POSTPRICES|1|"}));
    EXPECT_EQ(received(), expected());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PriceListWiderThanTheConnection,
    ::testing::Values(WiderPriceList{"the reference database's numero sign over KOI8R", "WIN1251", "KOI8R",
                                     "Аспирин таблетки №10"},
                      WiderPriceList{"Cyrillic goods over WIN1252", "WIN1251", "WIN1252", "Анальгин"},
                      WiderPriceList{"an emoji and a multiplication sign in a UTF8 database over WIN1251", "UTF8",
                                     "WIN1251", "Но-шпа 40мг×30 😀"},
                      WiderPriceList{"a maker of character set NONE beside a UTF8 name over WIN1251", "UTF8",
                                     "WIN1251", "Ксилометазолин 0,1% ½ флакона",
                                     "select part_id, bcode_izg, sname, price, realquant, seria, cast(cast(sizg as "
                                     "varchar(120) character set WIN1251) as varchar(120) character set NONE) as sizg, "
                                     "updatedt from V_KORVANTIS_PRICES where updatedt > :updatedt"}));

class UnrepresentableText : public testing::MarketplaceTest {};

// An order name in letters the connection's set does not have arrives with "?" for them.
TEST_F(UnrepresentableText, AnOrderNameOutsideTheCharacterSetArrivesWithQuestionMarks)
{
    PointParamsAtSandbox();
    const std::string storeId =
        database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    sandbox_.SeedOrders(storeId, json::array({{{"id", 601}, {"fio", "Zhang 张伟 Пётр"}, {"status_id", 1},
                                               {"creation_date", 1709629200}, {"total_amount", 10},
                                               {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                       {"quantity", 1}, {"price", 10}}})}}}));
    auto koi8r = database_.Connection("KOI8R");
    EngineDatabase engine(*koi8r);
    ImportOrders(*koi8r, log_.Proc());
    EXPECT_EQ(database_.Scalar("select CLIENT_NAME from I_ORDERS where VNUM = 601", "UTF8"), "Zhang ?? Пётр");
}

// A goods id the database cannot store names no goods: over UTF8 its order fails alone with
// the database's error and stays offered; the order beside it goes in and is marked.
TEST_F(UnrepresentableText, AGoodsIdTheDatabaseCannotStoreFailsItsOrderAlone)
{
    PointParamsAtSandbox();
    const std::string storeId =
        database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    const auto order = [](int id, const std::string& goodsId) {
        return json{{"id", id}, {"fio", "Пётр"}, {"status_id", 1}, {"creation_date", 1709629200},
                    {"total_amount", 10},
                    {"items", json::array({{{"id", 1}, {"item_id", goodsId}, {"quantity", 1}, {"price", 10}}})}};
    };
    sandbox_.SeedOrders(storeId, json::array({order(801, "10000Ω"), order(802, "100001")}));
    auto utf8 = database_.Connection("UTF8");
    EngineDatabase engine(*utf8);

    ImportOrders(*utf8, log_.Proc());

    EXPECT_EQ(database_.Column("select VNUM from I_ORDERS where VNUM in (801, 802)"),
              (std::vector<std::string>{"802"}));
    const std::string outcome = database_.Scalar("select ENDFLAG || '|' || ENDTEXT from I_ORDER_TASKS where ID > 0");
    EXPECT_TRUE(outcome.starts_with("-2|Orders not taken (offered again next time):\r\n801: ")) << outcome;
    EXPECT_NE(outcome.find("transliterate"), std::string::npos) << outcome;
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where ENDFLAG is distinct from 1"), "0");
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [802]}");
}

}  // namespace
}  // namespace korvantis
