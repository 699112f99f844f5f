#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvantis {

// A failure reported by the database server or client library. The message is the
// server's own text (its status lines joined by CR LF); the code is the first error code.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, std::intptr_t code = 0, std::string sqlState = {})
        : std::runtime_error(message), code_(code), sqlState_(std::move(sqlState)) {}

    std::intptr_t Code() const { return code_; }
    const std::string& SqlState() const { return sqlState_; }

private:
    std::intptr_t code_;
    std::string sqlState_;
};

// A write met a row that another active transaction holds (no-wait transactions fail at once).
class LockConflictError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// A write would give a second row the key of another (primary or unique key), also of a row
// that another active transaction has inserted and not yet committed.
class KeyViolationError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The connection to the database is gone (the server stopped, the network failed): the
// attachment is of no more use and must be made anew.
class ConnectionLostError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

}  // namespace korvantis
