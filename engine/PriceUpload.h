#pragma once

#include "engine/LogProc.h"
#include "platform/Database.h"

namespace korvantis {

// Publishes the price list: runs the configured price query (KORVANTIS_PRICESSQL) with its
// :updatedt, posts the rows as JSON parts to "/exch/v4/prices", and moves the upload mark.
// Full runs ("POSTALLPRICES") read from the zero date-time, partial runs ("POSTPRICES") from
// the stored mark. One task row per run; failures end it with -2 and are not raised. Only a
// failure to create or finish the task row reaches the caller.
void UploadPrices(TIBDatabase& database, bool full, const TLogProc& log);

}  // namespace korvantis
