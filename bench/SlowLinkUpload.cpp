// korvantis-bench-slow-link-upload: one full price upload (the list read whole, then the DELETE
// and the parts) of the database to the marketplace at a base URL, as the slow-link benchmark
// (bench/slow-link.sh) runs it from its client namespace. Prints what the run did and how long
// its requests took, from the journal's own stamps.
//
//   korvantis-bench-slow-link-upload DATABASE BASE_URL CA_FILE

#include "bench/BenchDatabase.h"

#include "common/QueryFactory.h"
#include "engine/ExchangeSettings.h"
#include "engine/MarketplaceRequest.h"
#include "engine/PriceUpload.h"
#include "engine/StoreReference.h"
#include "platform/Database.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    using namespace korvantis;
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvantis-bench-slow-link-upload DATABASE BASE_URL CA_FILE\n");
        return 2;
    }
    try {
        TIBDatabase database;
        bench::ConnectEmbedded(database, argv[1], "WIN1251");
        ExchangeDb = &database;
        bench::PointAtSandbox(database, argv[2], "bench-mc", "bench-token");
        LoadExchangeSettings([](const std::string&) {});
        MarketplaceTransport.CaFile = argv[3];
        MarketplaceTransport.Proxy = "";
        const std::string storeRef = BuildStoreRef(database);

        const auto start = std::chrono::steady_clock::now();
        const TTaskEnd end = UploadAllPricesAfterDelete(database, storeRef, [](const std::string&) {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        auto query = CreateQuery(database);
        query->SetSQL("select count(*) as REQUESTS, sum(iif(ENDFLAG = 1, 1, 0)) as TAKEN, "
                      "datediff(millisecond from min(STARTDT) to max(ENDDT)) as SENDING_MS from KV$PROT where TASK_ID = " +
                      std::to_string(end.TaskId));
        query->Open();
        std::printf("endflag %d\nseconds %.3f\nrequests %lld\ntaken %lld\nsending_seconds %.3f\n", end.EndFlag, seconds,
                    static_cast<long long>(query->FieldByName("REQUESTS").AsInt64()),
                    static_cast<long long>(query->FieldByName("TAKEN").AsInt64()),
                    static_cast<double>(query->FieldByName("SENDING_MS").AsInt64()) / 1000);
        query->Close();
        if (end.EndFlag != 1) {
            std::fprintf(stderr, "The upload failed: %s\n", end.EndText.c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
