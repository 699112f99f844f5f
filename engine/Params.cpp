/*
 * Builds one select that fetches several PARAMS values together, and turns a fetched text into a
 * checked whole number. Keys are checked before they enter the statement. The number check touches
 * no database, so callers pass it the field's text themselves.
 */
#include "engine/Params.h"

#include "common/Helpers.h"

#include <stdexcept>
#include <string>

namespace korvantis {

namespace {

// Keys are the engine's own names; they are written into the statement, so only names pass.
void CheckKeyName(std::string_view key)
{
    const bool plainName = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$") ==
                                               std::string_view::npos;
    if (!plainName) {
        throw std::logic_error("Not a PARAMS key: '" + std::string(key) + "'");
    }
}

}  // namespace

void OpenParams(TIBQuery& query, const std::vector<TParamKey>& keys)
{
    std::string sql = "select ";
    for (const TParamKey& key : keys) {
        CheckKeyName(key.Key);
        const std::string name(key.Key);
        const std::string value = key.AsDateTime ? "cast(PARAM_VALUE as dm_datetime)" : "PARAM_VALUE";
        // Compares addresses, not key texts, so the loop variable must stay a reference; a copy
        // would put a comma before the first column.
        sql += (&key == &keys.front() ? "" : ", ");
        sql += "(select " + value + " from params where param_id='" + name + "') as " + name;
    }
    // This system table holds one row, so a missing key yields null instead of an empty result.
    sql += " from rdb$database";
    query.SetSQL(sql);
    query.Open();
}

std::int32_t WholeNumberSetting(std::string_view key, std::string_view value, std::int32_t defaultValue,
                                std::string_view units)
{
    const std::string_view trimmed = Trim(value);
    if (trimmed.empty()) {
        return defaultValue;
    }
    std::int32_t number = 0;
    // "-1" parses but is still refused; " 7 " gives 7.
    if (!TryParseInt(trimmed, number) || number < 0) {
        throw std::runtime_error(std::string(key) + " '" + std::string(trimmed) + "' is not a whole number of " +
                                 std::string(units) + " (0 or more)");
    }
    return number;
}

}  // namespace korvantis
