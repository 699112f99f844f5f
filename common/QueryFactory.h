#pragma once

// The ways the engine and its operator commands make a query: with a transaction of its own,
// joining one, or reading only.

#include "platform/Database.h"

#include <memory>

namespace korvantis {

// The parameters of every transaction the engine makes.
inline constexpr const char* kEngineTransactionParams = "read_committed\r\nrec_version\r\nnowait";

// A query on the database with a new transaction of its own (read committed, record
// versions, no waiting on locks), freed with the query; an active one is then committed.
std::unique_ptr<TIBQuery> CreateQuery(TIBDatabase& database);
// The same, owned by another query and freed with it.
TIBQuery& CreateQuery(TIBDatabase& database, TIBQuery& owner);

// A query that works in the given transaction, on its default database. The transaction
// is not taken over and must outlive the query.
std::unique_ptr<TIBQuery> CreateQueryInTransaction(TIBTransaction& transaction);
// The same, owned by another query and freed with it.
TIBQuery& CreateQueryInTransaction(TIBTransaction& transaction, TIBQuery& owner);

// A query in a read-only transaction of its own, otherwise made as CreateQuery makes one:
// what the operator commands run on it cannot write.
std::unique_ptr<TIBQuery> CreateReadOnlyQuery(TIBDatabase& database);

}  // namespace korvantis
