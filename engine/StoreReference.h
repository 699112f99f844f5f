#pragma once

#include "platform/Database.h"

#include <string>
#include <string_view>

namespace korvantis {

// The store identifier as the exchange takes it from KORVANTIS_STORE_UUID: trimmed, and fit to
// stand as it is in a request and in a file name. Raises "No KORVANTIS_STORE_UUID" when it is
// blank, and an error naming the value when it does not fit.
std::string StoreIdentifier(std::string_view value);

// The JSON object {"store_id": "..."} naming the configured store (KORVANTIS_STORE_UUID,
// trimmed); a copy goes to "_delete_" + identifier + ".json" next to the program.
// Raises "No KORVANTIS_STORE_UUID" when the identifier is blank.
std::string BuildStoreRef(TIBDatabase& database);

}  // namespace korvantis
