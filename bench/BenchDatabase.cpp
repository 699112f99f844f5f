/*
 * Prepares and measures the benchmarks' Firebird database. The connection properties go in first,
 * as both query functions build their query on that same database object, and each of them commits
 * its transaction before it returns.
 */
#include "bench/BenchDatabase.h"

#include "common/QueryFactory.h"

#include <utility>

namespace korvantis::bench {

void ConnectEmbedded(TIBDatabase& database, const std::string& path, const std::string& characterSet)
{
    database.DatabaseName = path;
    database.Params = {"user_name=SYSDBA", "lc_ctype=" + characterSet};
}

void PointAtSandbox(TIBDatabase& database, const std::string& baseUrl, const std::string& mcCode,
                    const std::string& authToken)
{
    auto query = CreateQuery(database);
    for (const auto& [key, value] : {std::pair{"KORVANTIS_URL", baseUrl}, std::pair{"KORVANTIS_MC", mcCode},
                                     std::pair{"KORVANTIS_AUTH_TOKEN", authToken}}) {
        // Only an existing row is changed: a key that has no row in PARAMS updates nothing.
        query->SetSQL("update PARAMS set PARAM_VALUE = :value where PARAM_ID = :id");
        query->ParamByName("value").SetString(value);
        query->ParamByName("id").SetString(key);
        query->ExecSQL();
    }
    query->Transaction()->Commit();
}

PageWrites ReadPageWrites(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    query->SetSQL("select s.MON$PAGE_WRITES as PAGES, d.MON$PAGE_SIZE as PAGE_SIZE from MON$DATABASE d "
                  "join MON$IO_STATS s on s.MON$STAT_ID = d.MON$STAT_ID");
    query->Open();
    PageWrites writes{query->FieldByName("PAGES").AsInt64(), query->FieldByName("PAGE_SIZE").AsInt64()};
    query->Close();
    // Firebird keeps one monitoring snapshot per transaction, so a later reading shows newer
    // writes only because this transaction ends here.
    query->Transaction()->Commit();
    return writes;
}

}  // namespace korvantis::bench
