/*
 * Holds the connection pointer that the engine's code shares, and turns a null one into a
 * std::logic_error.
 */
#include "engine/ExchangeDb.h"

#include <stdexcept>

namespace korvantis {

TIBDatabase* ExchangeDb = nullptr;

TIBDatabase& ExchangeDatabase()
{
    if (ExchangeDb == nullptr) {
        throw std::logic_error("The host has not set the engine's database connection");
    }
    return *ExchangeDb;
}

}  // namespace korvantis
