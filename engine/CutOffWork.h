#pragma once

// Work that a stop or a crash cut off before it ended: task rows taken (STATUS 1) that never got
// their end flag. The cycle ends them at its start, under the run guard, so that no other cycle
// is working on them.

#include "engine/LogProc.h"
#include "engine/StatementText.h"
#include "platform/Database.h"

#include <vector>

namespace korvantis {

// The end text of an engine task that was cut off.
inline constexpr const char* kInterruptedTaskText = "interrupted: the service stopped or crashed during the run";
// The end text of a status change that was cut off while it was sent: it waits to be sent again.
inline constexpr const char* kInterruptedStatusChangeText =
    "interrupted: the service stopped or crashed while it was sent; it is sent again";

// Finds the cut-off tasks on the cycle's query (left closed) and ends each once, logged: an
// engine task ends -2 with kInterruptedTaskText; a status change goes back to waiting with
// kInterruptedStatusChangeText, keeping the time it was first taken, and is sent again by the
// status upload (the same change twice is harmless). Journal errors are raised.
void EndCutOffWork(TIBQuery& cycle, const TLogProc& log);

// The statement that finds them.
std::vector<TStatementText> CutOffWorkStatements();

}  // namespace korvantis
