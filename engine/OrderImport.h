#pragma once

#include "engine/LogProc.h"
#include "platform/Database.h"
#include "platform/Json.h"

namespace korvantis {

// Takes the marketplace's new orders of the configured store into the host database through
// its order procedures, in one transaction, then tells the marketplace which orders it took.
// One "GETORDERS" task row per run; failures end it with -2 and are not raised. Only a
// failure to create or finish the task row reaches the caller.
void ImportOrders(TIBDatabase& database, const TLogProc& log);

// The answer's orders, checked whole before anything is written: an object with a "list"
// array of objects. Raises naming what is missing.
JsonNode OrderList(const JsonDocument& answer);

}  // namespace korvantis
