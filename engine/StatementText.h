#pragma once

#include <string>

namespace korvantis {

// A statement the exchange runs, named by what it is for: prepared on its own, it shows that
// the host database holds the tables, generators and procedures the exchange needs.
struct TStatementText {
    std::string Purpose;
    std::string Sql;
};

}  // namespace korvantis
