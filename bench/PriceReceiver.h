#pragma once

// A receiver of price parts that costs next to nothing: it takes the place of the
// marketplace when only the upload's own work is to be measured.

#include <cstdint>
#include <string_view>

namespace korvantis::bench {

// The items of a price part: the objects inside its "list" array, counted in one pass over
// the text without building anything. Strings are skipped with their escapes, so braces in
// names are not counted.
std::int64_t CountPriceItems(std::string_view part);

// Listens on a free loopback port, prints the port as its first line and answers until
// SIGTERM or SIGINT: POST /exch/v4/prices reads the body whole, counts its items and answers
// {"result":"ok"} at once; DELETE /exch/v1/prices answers the same; GET /receiver/count
// answers "items=<n> parts=<n>". Connections are kept as long as the client keeps them.
// Returns the process's exit code.
int RunPriceReceiver();

}  // namespace korvantis::bench
