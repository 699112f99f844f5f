// The run guard between programs: while a cycle of one process holds it, a cycle of another
// process on the same host database logs one line and ends; a process that dies holding it
// does not block the next cycle. Through a Firebird server on loopback, as pharmacies run it,
// and through the embedded engine in Classic mode.

#include "common/QueryFactory.h"
#include "engine/UnKORVANTIS.h"
#include "tests/multiprocess/tool/CycleToolOutput.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EngineDatabase;
using testing::FirebirdRoot;
using testing::FirebirdServer;
using testing::LogCollector;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

constexpr const char* kGuardSql =
    "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)";
constexpr const char* kToolProgram = KORVANTIS_BIN_DIR "/korvantis-cycle-tool";
// Safeguards against a tool that hangs, not measures of speed.
constexpr auto kToolLimit = 120s;
// How long a dead holder's guard may take to go; the server notices the closed socket at once.
constexpr auto kReleaseLimit = 30s;

// How the host database is reached: through a Firebird server, or by the embedded engine in
// Classic mode from every process.
enum class HostEngine { Server, ClassicEmbedded };

// Where the tool processes connect, and the Firebird folder they run from.
struct ToolTarget {
    std::string DatabaseName;
    std::string Password;
    std::vector<std::string> Environment;
};

// What a cycle of the tool logged and how it ended.
struct ToolCycle {
    std::vector<std::string> Log;
    bool Done = false;
    std::string Error;
    int ExitStatus = -1;
};

// The tool program, run from a copy in a folder of its own so that the work files of its
// cycles stay out of the build's program folder (other tests write theirs there).
class CycleTool {
public:
    CycleTool() : folder_(testing::MakeTemporaryFolder("korvantis-cycle-tool"))
    {
        fs::copy_file(kToolProgram, folder_ / "korvantis-cycle-tool");
    }
    ~CycleTool()
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    CycleTool(const CycleTool&) = delete;
    CycleTool& operator=(const CycleTool&) = delete;

    std::unique_ptr<ChildProcess> Start(const char* mode, const ToolTarget& target) const
    {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{(folder_ / "korvantis-cycle-tool").string(), mode, "--database",
                                     target.DatabaseName, "--user", "SYSDBA", "--password", target.Password},
            target.Environment, folder_ / "tool-errors.log");
    }

    // One cycle in a new process, to its end.
    ToolCycle RunCycle(const ToolTarget& target) const
    {
        auto process = Start("cycle", target);
        process->CloseInput();
        ToolCycle cycle;
        while (auto line = process->ReadLine(kToolLimit)) {
            if (line->starts_with("log ")) {
                cycle.Log.push_back(testing::UnescapeLine(line->substr(4)));
            } else if (*line == "done") {
                cycle.Done = true;
            } else if (line->starts_with("error ")) {
                cycle.Error = testing::UnescapeLine(line->substr(6));
            } else {
                ADD_FAILURE() << "unexpected tool output: " << *line;
            }
        }
        cycle.ExitStatus = process->Wait(kToolLimit);
        return cycle;
    }

    // A process that has taken the run guard and keeps it until its input ends or it is killed.
    std::unique_ptr<ChildProcess> Hold(const ToolTarget& target) const
    {
        auto process = Start("hold", target);
        std::optional<std::string> line = process->ReadLine(kToolLimit);
        if (line != "holding") {
            throw std::runtime_error("The holder did not take the guard: " + line.value_or("<no output>"));
        }
        return process;
    }

    // The error a second holder meets while the guard is held: the database's own text.
    std::string HoldError(const ToolTarget& target) const
    {
        auto process = Start("hold", target);
        process->CloseInput();
        std::optional<std::string> line = process->ReadLine(kToolLimit);
        process->Wait(kToolLimit);
        if (!line || !line->starts_with("error ")) {
            throw std::runtime_error("A second holder did not fail: " + line.value_or("<no output>"));
        }
        return testing::UnescapeLine(line->substr(6));
    }

private:
    fs::path folder_;
};

std::string GuardLine(const std::string& databaseMessage)
{
    return Win1251("Не завершен предыдущий процесс (") + databaseMessage + ")";
}

bool IsGuardLine(const std::vector<std::string>& log)
{
    return log.size() == 1 && log.front().starts_with(Win1251("Не завершен предыдущий процесс ("));
}

// The text a write of the guard row meets while another process holds it.
std::string GuardConflictText(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    query->SetSQL(kGuardSql);
    try {
        query->ExecSQL();
    } catch (const LockConflictError& error) {
        return error.what();
    }
    throw std::runtime_error("The guard row was not held by another process");
}

// The shared parts: the sandbox and the tool for the suite, a fresh reference database per
// test pointed at the sandbox, and the Firebird that the processes share, made when first used.
class RunGuardFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sandbox_ = std::make_unique<SandboxProcess>();
        tool_ = std::make_unique<CycleTool>();
    }
    static void TearDownTestSuite()
    {
        server_.reset();
        classicRoot_.reset();
        tool_.reset();
        sandbox_.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(sandbox_ && tool_) << "the suite's sandbox or tool did not start";
        // Set up through this process's embedded engine, before any other process opens the file.
        sandbox_->Reset();
        database_.SetParam("KORVANTIS_URL", sandbox_->BaseUrl().c_str());
        database_.SetParam("KORVANTIS_MC", sandbox_->Settings().McCode.c_str());
        database_.SetParam("KORVANTIS_AUTH_TOKEN", sandbox_->Settings().AuthToken.c_str());
        database_.Execute("delete from I_ORDER_TASKS");
        // The guard row as every cycle after the first leaves it.
        database_.Execute(kGuardSql);
        storeId_ = database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
        ExchangeSettings = {};
    }
    void TearDown() override { ExchangeSettings = {}; }

    static FirebirdServer& Server()
    {
        if (!server_) {
            server_ = std::make_unique<FirebirdServer>();
        }
        return *server_;
    }

    ToolTarget Target(HostEngine engine) const
    {
        if (engine == HostEngine::Server) {
            return {Server().DatabaseName(database_.Path()), Server().Password(), {}};
        }
        if (!classicRoot_) {
            classicRoot_ = std::make_unique<FirebirdRoot>("korvantis-fbclassic",
                                                          std::vector<std::string>{"ServerMode = Classic"});
        }
        // The embedded engine asks for no password.
        return {database_.Path().string(), "", classicRoot_->Environment()};
    }

    int SandboxRequests() const { return sandbox_->State()["request_count"].get<int>(); }

    // A next cycle once a dead holder's guard has gone: cycles are run until one is not
    // stopped by the guard, or the limit has passed.
    ToolCycle FirstUnblockedCycle(const ToolTarget& target) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
        ToolCycle cycle = tool_->RunCycle(target);
        while (IsGuardLine(cycle.Log) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            cycle = tool_->RunCycle(target);
        }
        return cycle;
    }

    // A cycle that ran to its end: settings, the first full upload, the orders, the statuses.
    void ExpectCompleteCycle(const ToolCycle& cycle) const
    {
        EXPECT_TRUE(cycle.Done) << cycle.Error;
        EXPECT_EQ(cycle.Error, "");
        EXPECT_TRUE(WIFEXITED(cycle.ExitStatus) && WEXITSTATUS(cycle.ExitStatus) == 0) << cycle.ExitStatus;
        ASSERT_FALSE(cycle.Log.empty());
        ASSERT_EQ(cycle.Log.front(), Win1251("Чтение параметров..."));
        for (const char* line : {"полная выгрузка прайсов - ОК", "получение заказов - ОК", "выполнение заданий - ОК"}) {
            EXPECT_NE(std::find(cycle.Log.begin(), cycle.Log.end(), Win1251(line)), cycle.Log.end()) << line;
        }
        nlohmann::json store = sandbox_->State()["stores"][storeId_];
        EXPECT_EQ(store["price_deletions"], 1);
        EXPECT_EQ(store["prices"].size(), 20u);
    }

    static inline std::unique_ptr<SandboxProcess> sandbox_;
    static inline std::unique_ptr<CycleTool> tool_;
    static inline std::unique_ptr<FirebirdServer> server_;
    static inline std::unique_ptr<FirebirdRoot> classicRoot_;
    TestDatabase database_;
    std::string storeId_;
};

using RunGuardThroughServer = RunGuardFixture;

TEST_F(RunGuardThroughServer, ACycleMeetingAGuardHeldByAnotherProcessLogsOneLineAndEnds)
{
    auto holder = tool_->Hold(Target(HostEngine::Server));

    auto connection = Server().Connection(database_.Path());
    EngineDatabase engine(*connection);
    LogCollector log;
    EXPECT_NO_THROW(RunExchangeCycle(log.Proc()));

    const std::string conflict = GuardConflictText(*Server().Connection(database_.Path()));
    EXPECT_NE(conflict.find("update conflicts with concurrent update"), std::string::npos) << conflict;
    EXPECT_EQ(log.Lines, std::vector<std::string>{GuardLine(conflict)});
    EXPECT_EQ(SandboxRequests(), 0);

    // The holder's cycle ends normally; the next cycle, in a third process, runs in full.
    holder->CloseInput();
    EXPECT_EQ(holder->ReadLine(kToolLimit), "released");
    EXPECT_EQ(holder->Wait(kToolLimit), 0);
    ExpectCompleteCycle(tool_->RunCycle(Target(HostEngine::Server)));
}

// Before the first cycle there is no guard row: the holder's insert is uncommitted, and
// Firebird refuses the second insert with a key violation instead of a lock conflict.
TEST_F(RunGuardThroughServer, TheFirstCycleOnAnEmptyJournalHoldsTheGuardToo)
{
    database_.Execute("delete from I_ORDER_TASKS");
    const ToolTarget target = Target(HostEngine::Server);
    auto holder = tool_->Hold(target);

    const std::string refusal = tool_->HoldError(target);
    EXPECT_NE(refusal.find("PK_I_ORDER_TASKS"), std::string::npos) << refusal;
    ToolCycle blocked = tool_->RunCycle(target);
    EXPECT_TRUE(blocked.Done) << blocked.Error;
    EXPECT_EQ(blocked.Log, std::vector<std::string>{GuardLine(refusal)});
    EXPECT_EQ(SandboxRequests(), 0);
}

class RunGuardAcrossProcesses : public RunGuardFixture, public ::testing::WithParamInterface<HostEngine> {};

// The holder stands for a cycle between its guard and its commit; it is killed there.
TEST_P(RunGuardAcrossProcesses, AProcessKilledMidCycleDoesNotBlockTheNextCycle)
{
    const ToolTarget target = Target(GetParam());
    auto holder = tool_->Hold(target);

    const std::string conflict = tool_->HoldError(target);
    EXPECT_NE(conflict.find("update conflicts with concurrent update"), std::string::npos) << conflict;
    ToolCycle blocked = tool_->RunCycle(target);
    EXPECT_TRUE(blocked.Done) << blocked.Error;
    EXPECT_EQ(blocked.Log, std::vector<std::string>{GuardLine(conflict)});
    EXPECT_EQ(SandboxRequests(), 0);

    int status = holder->Stop(SIGKILL, kToolLimit);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ExpectCompleteCycle(FirstUnblockedCycle(target));
}

// A host whose clock is days off the database server's: the cycle's decisions take the
// journal's times by the server's clock. The tool runs under libfaketime; the server does not.
struct ClockShift {
    const char* Offset;
    // When the last good full upload ended, by the server's clock.
    const char* FullUploadEnded;
    bool FullUploadDue;
};

void PrintTo(const ClockShift& shift, std::ostream* out)
{
    *out << "host clock " << shift.Offset;
}

class HostClockOff : public RunGuardFixture, public ::testing::WithParamInterface<ClockShift> {};

TEST_P(HostClockOff, LeavesTheUploadDecisionsToTheServersClock)
{
    const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!fs::exists(faketime)) {
        GTEST_SKIP() << faketime << " is missing (Debian package faketime): the host's clock cannot be shifted";
    }
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");
    database_.SetParam("KV_PARTPRICES_INTERVAL", "60");
    database_.Execute(std::string("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDDT) values "
                                  "(1, 'POSTALLPRICES', 1, current_timestamp, 1, ") +
                      GetParam().FullUploadEnded + ")");
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDDT) values "
                      "(2, 'POSTPRICES', 1, current_timestamp, 1, dateadd(-10 minute to current_timestamp))");
    database_.Execute("set generator gen_i_order_tasks_id to 10");
    ToolTarget target = Target(HostEngine::Server);
    target.Environment.insert(target.Environment.end(),
                              {"LD_PRELOAD=" + faketime.string(), std::string("FAKETIME=") + GetParam().Offset,
                               "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});

    const ToolCycle cycle = tool_->RunCycle(target);
    EXPECT_TRUE(cycle.Done) << cycle.Error;
    const auto logged = [&cycle](const char* start) {
        return std::any_of(cycle.Log.begin(), cycle.Log.end(),
                           [&](const std::string& line) { return line.starts_with(Win1251(start)); });
    };
    if (GetParam().FullUploadDue) {
        EXPECT_TRUE(logged("полная выгрузка прайсов...")) << ::testing::PrintToString(cycle.Log);
        EXPECT_EQ(sandbox_->State()["stores"][storeId_]["price_deletions"], 1);
    } else {
        EXPECT_TRUE(logged("полная выгрузка прайсов - пропущено")) << ::testing::PrintToString(cycle.Log);
        EXPECT_EQ(SandboxRequests(), 1) << "the orders request alone";
    }
    // Either way the last price upload is minutes old by the server's clock.
    EXPECT_TRUE(logged("частичная выгрузка прайсов - пропущено")) << ::testing::PrintToString(cycle.Log);
}

INSTANTIATE_TEST_SUITE_P(TwoDaysOff, HostClockOff,
                         ::testing::Values(ClockShift{"+2d", "dateadd(-2 hour to current_timestamp)", false},
                                           ClockShift{"-2d", "dateadd(-25 hour to current_timestamp)", true}),
                         [](const ::testing::TestParamInfo<ClockShift>& info) {
                             return std::string(info.param.FullUploadDue ? "Behind" : "Ahead");
                         });

INSTANTIATE_TEST_SUITE_P(HostEngines, RunGuardAcrossProcesses,
                         ::testing::Values(HostEngine::Server, HostEngine::ClassicEmbedded),
                         [](const ::testing::TestParamInfo<HostEngine>& info) {
                             return info.param == HostEngine::Server ? "ThroughServer" : "ClassicEmbedded";
                         });

}  // namespace
}  // namespace korvantis
