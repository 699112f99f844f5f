#pragma once

#include "engine/Journal.h"
#include "engine/LogProc.h"
#include "platform/Database.h"
#include "platform/Json.h"

#include <vector>

namespace korvantis {

// Takes the marketplace's new orders of the configured store into the host database through
// its order procedures, in one transaction, then tells the marketplace which orders it took.
// Each order goes in under a savepoint: one that fails in the database or cannot be read is
// rolled back alone, logged, not marked, and named in the task's end text (-2), while the
// others go in. One "GETORDERS" task row per run; failures end it with -2 and are not raised.
// Only a failure to create or finish the task row reaches the caller.
TTaskEnd ImportOrders(TIBDatabase& database, const TLogProc& log);

// The statements of the order import (the savepoints aside).
std::vector<TStatementText> OrderImportStatements();

// The answer's orders, checked whole before anything is written: an object with a "list"
// array of objects. Raises naming what is missing.
JsonNode OrderList(const JsonDocument& answer);

}  // namespace korvantis
