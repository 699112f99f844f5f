/*
 * Makes queries that read forward only and work in a transaction that they own or that the caller
 * lends. The variants build on CreateQuery and CreateQueryInTransaction; the overloads with an
 * owner hand the new query over and return a reference, which is valid only as long as the owner
 * keeps the query.
 */
#include "common/QueryFactory.h"

namespace korvantis {

namespace {

// Rows are read once, front to back, in steps of 100.
void ConfigureReading(TIBQuery& query)
{
    query.BufferChunks = 100;
    query.UniDirectional = true;
}

}  // namespace

std::unique_ptr<TIBQuery> CreateQuery(TIBDatabase& database)
{
    auto query = std::make_unique<TIBQuery>();
    auto transaction = std::make_unique<TIBTransaction>();
    transaction->SetParamsText(kEngineTransactionParams);
    query->SetDatabase(&database);
    transaction->SetDefaultDatabase(query->Database());
    query->OwnTransaction(std::move(transaction));
    ConfigureReading(*query);
    return query;
}

TIBQuery& CreateQuery(TIBDatabase& database, TIBQuery& owner)
{
    return owner.Own(CreateQuery(database));
}

std::unique_ptr<TIBQuery> CreateQueryInTransaction(TIBTransaction& transaction)
{
    auto query = std::make_unique<TIBQuery>();
    query->SetDatabase(transaction.DefaultDatabase());
    ConfigureReading(*query);
    query->SetTransaction(&transaction);
    return query;
}

TIBQuery& CreateQueryInTransaction(TIBTransaction& transaction, TIBQuery& owner)
{
    return owner.Own(CreateQueryInTransaction(transaction));
}

std::unique_ptr<TIBQuery> CreateReadOnlyQuery(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    // Sets the whole parameter text again, so the common parameters are repeated before "read".
    query->Transaction()->SetParamsText(std::string(kEngineTransactionParams) + "\r\nread");
    return query;
}

}  // namespace korvantis
