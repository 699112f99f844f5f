#pragma once

// The one reader of PARAMS, the host database's table of the exchange's settings.

#include "platform/Database.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvantis {

// The PARAMS keys the exchange reads, each named once here.
inline constexpr std::string_view kBaseUrlKey = "KORVANTIS_URL";
inline constexpr std::string_view kMcCodeKey = "KORVANTIS_MC";
inline constexpr std::string_view kAuthTokenKey = "KORVANTIS_AUTH_TOKEN";
inline constexpr std::string_view kPartPricesIntervalKey = "KV_PARTPRICES_INTERVAL";
inline constexpr std::string_view kPricesSqlKey = "KORVANTIS_PRICESSQL";
inline constexpr std::string_view kStoreIdKey = "KORVANTIS_STORE_UUID";
inline constexpr std::string_view kPartCountKey = "KORVANTIS_PARTCOUNT";
inline constexpr std::string_view kUploadMarkKey = "KORVANTIS_WB_UPDATEDT";
inline constexpr std::string_view kStatusRetryDaysKey = "KV_STATUS_RETRY_DAYS";
inline constexpr std::string_view kPartPricesLookBackKey = "KV_PARTPRICES_LOOKBACK";
inline constexpr std::string_view kJournalKeepDaysKey = "KV_JOURNAL_KEEP_DAYS";

// Every one of them, for those that look at the settings as a whole.
inline constexpr std::array<std::string_view, 11> kExchangeParamKeys = {
    kBaseUrlKey,    kMcCodeKey,          kAuthTokenKey,          kPartPricesIntervalKey,
    kPricesSqlKey,  kStoreIdKey,         kPartCountKey,          kUploadMarkKey,
    kStatusRetryDaysKey, kPartPricesLookBackKey, kJournalKeepDaysKey};

// A PARAMS key to read, and whether the select casts its value to the host's date-time
// domain (dm_datetime), so that a value that is no date-time fails the read.
struct TParamKey {
    std::string_view Key;
    bool AsDateTime = false;
};

// Opens on the query one row with a column per key, named by the key: its PARAMS value, or
// null when the key is not there. The caller reads the fields and closes the query.
void OpenParams(TIBQuery& query, const std::vector<TParamKey>& keys);

// A PARAMS value that holds a whole number of units (0 or more): the default when it is
// absent or blank; anything else fails with "<key> '<value>' is not a whole number of <units>
// (0 or more)".
std::int32_t WholeNumberSetting(std::string_view key, std::string_view value, std::int32_t defaultValue,
                                std::string_view units);

}  // namespace korvantis
