#pragma once

#include "engine/Journal.h"
#include "engine/LogProc.h"
#include "platform/Database.h"
#include "platform/Json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// Takes the marketplace's new orders of the configured store into the host database through
// its order procedures, in one transaction, then tells the marketplace which orders it took.
// Each order goes in under a savepoint: one that fails in the database or cannot be read is
// rolled back alone, logged, not marked, and named in the task's end text (-2), while the
// others go in. The marketplace's refusal of the mark ends the task -2 too; a mark that did not
// get through (IsMarketplaceVerdict) ends it 1 with a warning naming the orders, which the
// marketplace offers again. One "GETORDERS" task row per run; failures end it with -2 and are
// not raised. Only a failure to create or finish the task row reaches the caller.
TTaskEnd ImportOrders(TIBDatabase& database, const TLogProc& log);

// The statements of the order import (the savepoints aside).
std::vector<TStatementText> OrderImportStatements();

// One element of the answer's "list": its document when it reads as JSON, else why it does
// not, with the id the element shows, if any.
struct TOfferedOrder {
    std::optional<JsonDocument> Document;
    std::string Unreadable;
    std::string IdText;
};

// The answer: the rest of it, with an empty "list" (what each order keeps of it), and its orders.
struct TOrdersAnswer {
    JsonDocument Rest;
    std::vector<TOfferedOrder> Orders;
};

// The most JSON one order may take: far above a real order of many lines, far below what
// its parsed form, its names and its source in the database would cost the memory.
inline constexpr std::size_t kLargestOrderText = 1024 * 1024;

// The answer's orders, checked before anything is written: an object with a "list" array whose
// readable elements are objects; raises naming what is missing. Each element is parsed on its
// own, within the bounds of JsonDocument, so that an element that cannot be read (larger than
// kLargestOrderText, nested too deep, malformed) is kept as unreadable, alone.
TOrdersAnswer ReadOrdersAnswer(std::string_view utf8Answer);

}  // namespace korvantis
