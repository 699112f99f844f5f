#pragma once

#include "platform/Database.h"

namespace korvantis {

// The host's connection, on which every engine statement runs; set by the host program.
extern TIBDatabase* ExchangeDb;

// ExchangeDb, or an error when the host has not set it.
TIBDatabase& ExchangeDatabase();

}  // namespace korvantis
