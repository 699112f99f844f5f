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
        {kBaseUrlKey}, {kMcCodeKey}, {kAuthTokenKey}, {kPartPricesIntervalKey}};
    if (withUploadMark) {
        keys.push_back({kUploadMarkKey, true});
    }
    OpenParams(query, keys);

    // Each value is stored as soon as it is read: a bad interval leaves the new texts in place.
    ExchangeSettings.BaseUrl = query.FieldByName(kBaseUrlKey).AsString();
    ExchangeSettings.McCode = query.FieldByName(kMcCodeKey).AsString();
    ExchangeSettings.AuthToken = query.FieldByName(kAuthTokenKey).AsString();
    ExchangeSettings.PartPricesInterval = ParseInt(query.FieldByName(kPartPricesIntervalKey).AsString());
    std::optional<DateTime> uploadMark;
    if (withUploadMark && !query.FieldByName(kUploadMarkKey).IsNull()) {
        uploadMark = query.FieldByName(kUploadMarkKey).AsDateTime();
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
