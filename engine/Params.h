#pragma once

// The one reader of PARAMS, the host database's table of the exchange's settings.

#include "platform/Database.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvantis {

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
