#include "engine/ExchangeSettings.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "platform/CodePage.h"

namespace korvantis {

TExchangeSettings ExchangeSettings;
TIBDatabase* ExchangeDb = nullptr;

TIBDatabase& ExchangeDatabase()
{
    if (ExchangeDb == nullptr) {
        throw std::logic_error("The host has not set the engine's database connection");
    }
    return *ExchangeDb;
}

namespace {

// The engine's 8-bit texts are in the connection's character set; WIN1251 until a host sets one.
std::string EngineCharacterSet()
{
    return ExchangeDb != nullptr ? ExchangeDb->CharacterSet() : "WIN1251";
}

}  // namespace

std::string EngineText(std::string_view utf8)
{
    return FromUtf8(utf8, EngineCharacterSet());
}

std::string ToMarketplaceText(std::string_view text)
{
    return ToUtf8(text, EngineCharacterSet());
}

std::string FromMarketplaceText(std::string_view utf8)
{
    return FromUtf8(utf8, EngineCharacterSet());
}

namespace {

std::string ParamSubquery(std::string_view key)
{
    return "(select param_value from params where param_id='" + std::string(key) + "') as " + std::string(key);
}

}  // namespace

std::optional<DateTime> ReadExchangeSettings(TIBQuery& query, const TLogProc& log, bool withUploadMark)
{
    log(EngineText("Чтение параметров..."));
    std::string sql = "select " + ParamSubquery("KORVANTIS_URL") + ", " + ParamSubquery("KORVANTIS_MC") + ", " +
                      ParamSubquery("KORVANTIS_AUTH_TOKEN") + ", " + ParamSubquery("KV_PARTPRICES_INTERVAL");
    if (withUploadMark) {
        sql += ", (select cast(PARAM_VALUE as dm_datetime) from params where param_id='KORVANTIS_WB_UPDATEDT') "
               "as KORVANTIS_WB_UPDATEDT";
    }
    sql += " from rdb$database";
    query.SetSQL(sql);
    query.Open();

    // Each value is stored as soon as it is read: a bad interval leaves the new texts in place.
    ExchangeSettings.BaseUrl = query.FieldByName("KORVANTIS_URL").AsString();
    ExchangeSettings.McCode = query.FieldByName("KORVANTIS_MC").AsString();
    ExchangeSettings.AuthToken = query.FieldByName("KORVANTIS_AUTH_TOKEN").AsString();
    ExchangeSettings.PartPricesInterval = ParseInt(query.FieldByName("KV_PARTPRICES_INTERVAL").AsString());
    std::optional<DateTime> uploadMark;
    if (withUploadMark && !query.FieldByName("KORVANTIS_WB_UPDATEDT").IsNull()) {
        uploadMark = query.FieldByName("KORVANTIS_WB_UPDATEDT").AsDateTime();
    }
    query.Close();

    log(EngineText("Чтение параметров - ОК"));
    log("  URL: " + ExchangeSettings.BaseUrl);
    log("  PARTPRICES_INTERVAL: " + std::to_string(ExchangeSettings.PartPricesInterval));
    return uploadMark;
}

void LoadExchangeSettings(const TLogProc& log)
{
    // Making the query touches no database, so the read's first log line still comes first.
    auto query = CreateQuery(ExchangeDatabase());
    ReadExchangeSettings(*query, log, false);
}

}  // namespace korvantis
