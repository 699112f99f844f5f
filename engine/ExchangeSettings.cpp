#include "engine/ExchangeSettings.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/Params.h"

namespace korvantis {

TExchangeSettings ExchangeSettings;

std::optional<DateTime> ReadExchangeSettings(TIBQuery& query, const TLogProc& log, bool withUploadMark)
{
    log(EngineText("Чтение параметров..."));
    std::vector<TParamKey> keys = {
        {"KORVANTIS_URL"}, {"KORVANTIS_MC"}, {"KORVANTIS_AUTH_TOKEN"}, {"KV_PARTPRICES_INTERVAL"}};
    if (withUploadMark) {
        keys.push_back({"KORVANTIS_WB_UPDATEDT", true});
    }
    OpenParams(query, keys);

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
    log("  URL: " + ShownUrl(ExchangeSettings.BaseUrl));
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
