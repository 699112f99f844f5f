/*
 * Gives each marketplace test a known start. The constructor empties the suite's shared sandbox
 * and fills the engine's global settings, and the destructor puts default values back into those
 * globals. By then `engine_` already points the engine at the test's own database, as members are
 * built before the constructor body runs.
 */
#include "tests/support/MarketplaceFixture.h"

#include "engine/Delivery.h"
#include "engine/MarketplaceRequest.h"
#include "engine/PriceUploadState.h"

#include <cstdlib>
#include <ctime>

namespace korvantis::testing {

TimeZone::TimeZone(const char* zone)
{
    const char* current = std::getenv("TZ");
    had_ = current != nullptr;
    // Copied into a string, because the setenv below may invalidate the pointer that getenv gave.
    previous_ = had_ ? current : "";
    setenv("TZ", zone, 1);
    tzset();
}

TimeZone::~TimeZone()
{
    // An unset TZ and an empty one mean different zones, so unset is restored as unset.
    if (had_) {
        setenv("TZ", previous_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

MarketplaceTest::MarketplaceTest() : connection_(database_.Connection()), engine_(*connection_)
{
    sandbox_.Reset();
    // A full upload or a wait left by another test belongs to another database.
    RemoveFullUploadJob();
    RemovePriceWait();
    ExchangeSettings = {sandbox_.BaseUrl(), sandbox_.Settings().McCode, sandbox_.Settings().AuthToken, 0};
    MarketplaceTransport = {};
    LearnedPace = {};
    // Retries wait as they would, only shorter: 10, 20, 40, 80 and 160 ms.
    MarketplaceTransport.FirstBackoff = std::chrono::milliseconds(10);
}

MarketplaceTest::~MarketplaceTest()
{
    ExchangeSettings = {};
    MarketplaceTransport = {};
    LearnedPace = {};
}

void MarketplaceTest::PointParamsAtSandbox() const
{
    database_.SetParam("KORVANTIS_URL", sandbox_.BaseUrl().c_str());
    database_.SetParam("KORVANTIS_MC", sandbox_.Settings().McCode.c_str());
    database_.SetParam("KORVANTIS_AUTH_TOKEN", sandbox_.Settings().AuthToken.c_str());
}

}  // namespace korvantis::testing
