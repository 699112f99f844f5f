#pragma once

// The common ground of the engine's tests that talk to the marketplace: a fresh reference
// database that the engine works on, and one sandbox per test suite that its settings name.

#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvantis::testing {

// Sets the time zone (a TZ value) for one scope and puts the previous one back.
class TimeZone {
public:
    explicit TimeZone(const char* zone);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

class MarketplaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandboxProcess_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandboxProcess_.reset(); }

    // The sandbox starts empty and ExchangeSettings name it, as if the settings had been read.
    MarketplaceTest();
    ~MarketplaceTest() override;

    // Points the marketplace keys of PARAMS at the sandbox.
    void PointParamsAtSandbox() const;

    static inline std::unique_ptr<SandboxProcess> sandboxProcess_;
    SandboxProcess& sandbox_ = *sandboxProcess_;
    TestDatabase database_;
    std::unique_ptr<TIBDatabase> connection_;
    EngineDatabase engine_;
    LogCollector log_;
};

}  // namespace korvantis::testing
