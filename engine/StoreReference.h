#pragma once

#include "platform/Database.h"

#include <string>

namespace korvantis {

// The JSON object {"store_id": "..."} naming the configured store (KORVANTIS_STORE_UUID,
// trimmed); a copy goes to "_delete_" + identifier + ".json" next to the program.
// Raises "No KORVANTIS_STORE_UUID" when the identifier is blank.
std::string BuildStoreRef(TIBDatabase& database);

}  // namespace korvantis
