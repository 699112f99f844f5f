// A database server that restarts between two cycles: the lost connection is said as such,
// never as another cycle holding the guard, and the next cycle connects afresh.

#include "engine/UnKORVANTIS.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using testing::EngineDatabase;
using testing::FirebirdServer;
using testing::LogCollector;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

TEST(ConnectionLoss, ACycleAfterTheServerRestartedFailsAsSuchAndTheNextConnectsAfresh)
{
    SandboxProcess sandbox;
    FirebirdServer server;
    TestDatabase database;
    database.SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
    database.SetParam("KORVANTIS_MC", sandbox.Settings().McCode.c_str());
    database.SetParam("KORVANTIS_AUTH_TOKEN", sandbox.Settings().AuthToken.c_str());
    auto connection = server.Connection(database.Path());
    EngineDatabase engine(*connection);
    LogCollector log;
    EXPECT_NO_THROW(RunExchangeCycle(log.Proc()));
    ASSERT_TRUE(connection->Connected());

    server.Restart();
    log.Lines.clear();
    EXPECT_THROW(RunExchangeCycle(log.Proc()), ConnectionLostError);
    for (const std::string& line : log.Lines) {
        EXPECT_FALSE(line.starts_with(Win1251("Не завершен предыдущий процесс"))) << line;
    }

    // As the service does after a failed cycle: the dead attachment goes, the next cycle connects.
    try {
        connection->Close();
    } catch (const DatabaseError&) {
    }
    EXPECT_FALSE(connection->Connected());
    log.Lines.clear();
    TCycleOutcome outcome = RunExchangeCycle(log.Proc());
    EXPECT_TRUE(outcome.GuardTaken);
    ASSERT_FALSE(log.Lines.empty());
    EXPECT_EQ(log.Lines.front(), Win1251("Чтение параметров..."));
}

}  // namespace
}  // namespace korvantis
