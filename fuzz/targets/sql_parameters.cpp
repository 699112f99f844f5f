// The ":name" scanner over any statement text: names become "?", each place its own position,
// nothing is added to the text, and every name is a name.

#include "fuzz/FuzzSupport.h"
#include "platform/SqlParameters.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    const PositionalStatement statement = ToPositionalParameters(sql);
    fuzz::Check(statement.Sql.size() <= sql.size(), "the statement does not grow", statement.Sql);
    const auto marks = static_cast<std::size_t>(std::count(statement.Sql.begin(), statement.Sql.end(), '?'));
    fuzz::Check(statement.NameAtPosition.size() <= marks, "every position is a '?' of the text", statement.Sql);
    for (const std::string& name : statement.NameAtPosition) {
        fuzz::Check(std::all_of(name.begin(), name.end(),
                                [](char c) {
                                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
                                }),
                    "a name is upper-case letters, digits, '_' and '$'", name);
    }
    // Without ':' or '?' the text passes unchanged.
    if (sql.find_first_of(":?") == std::string_view::npos) {
        fuzz::Check(statement.Sql == sql && statement.NameAtPosition.empty(), "a text without names is unchanged",
                    statement.Sql);
    }
    return 0;
}
