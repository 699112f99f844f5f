#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// A statement with its named parameters ":name" turned into "?" for the server.
struct PositionalStatement {
    std::string Sql;
    // Upper-cased parameter name for each "?" in order; a "?" written in the text gets "".
    std::vector<std::string> NameAtPosition;
};

// Replaces every ":name" outside string literals, quoted identifiers and comments with "?".
// A name may stand several times; each place becomes its own position.
PositionalStatement ToPositionalParameters(std::string_view sql);

}  // namespace korvantis
