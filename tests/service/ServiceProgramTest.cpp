// The service program whole: the built KORVANTISVC copied into a folder of its own with its
// settings file, started, and stopped with SIGTERM as systemd stops it.

#include "service/Version.h"
#include "tests/service/ServiceProgram.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Finished;
using testing::LogEntry;
using testing::NotifySocket;
using testing::ParseLog;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::SandboxSettings;
using testing::ServiceProgram;
using testing::TestDatabase;
using testing::Texts;
using testing::WaitLimit;
using testing::Win1251;


// One good cycle checked from four sides: the log, the sandbox's state, the database and the
// notifications. RunFirstCycle returns after the program has ended, so whatever is read after it
// is final and needs no further waiting.
TEST_F(ServiceProgram, ACycleRunsBetweenItsBeginAndOkLinesAndAStopEndsTheServiceCleanly)
{
    // Credentials with a text of their own, so that finding either of them in the log below can
    // mean nothing but a leak.
    SandboxSettings sandboxSettings;
    sandboxSettings.McCode = "mc-not-for-logs";
    sandboxSettings.AuthToken = "token-not-for-logs";
    SandboxProcess sandbox(sandboxSettings);
    TestDatabase database;
    // Must come before the start: it writes the sandbox's address and credentials into the
    // database's parameters, and the id it returns is the store under which the order is seeded
    // and the sandbox's state is read back.
    const std::string storeId = PointAtSandbox(database, sandbox);
    sandbox.SeedOrders(storeId, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                              {"creation_date", 1709629200}, {"total_amount", 10},
                                              {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                      {"quantity", 1}, {"price", 10}}})}}}));
    WriteSettingsFor(database.Path().string());
    NotifySocket notifications(folder_ / "notify.sock");

    // The socket is bound before this start, since a datagram sent to a path nobody has bound is
    // lost. The datagrams then queue in the socket and can be read after the program has ended.
    const Finished finished = RunFirstCycle({{"NOTIFY_SOCKET", notifications.Path().string()}});
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    // Six is the least a good cycle can leave: three start lines, the begin line, the OK line and
    // the stop line. The iterators below rest on it: with six texts, begin + 4 and end - 2 meet in
    // an empty range; with fewer they would cross.
    ASSERT_GE(texts.size(), 6u) << ReadFile(log_);
    const std::vector<std::string> start = StartLines(database.Path().string(), 30);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3), start);
    EXPECT_EQ(texts[3], "-------KORVANTIS_MAIN...");
    // The next cycle is an interval of 30 s away.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "-------KORVANTIS_MAIN..."), 1);
    // The engine's own lines stand between the begin line and the OK line.
    const std::vector<std::string> engineLines(texts.begin() + 4, texts.end() - 2);
    // The literals are UTF-8 while this log is written in WIN1251, so each is converted before it
    // is compared; the unconverted line is what a failure prints.
    for (const char* line : {"Чтение параметров...", "полная выгрузка прайсов - ОК", "получение заказов - ОК"}) {
        EXPECT_NE(std::find(engineLines.begin(), engineLines.end(), Win1251(line)), engineLines.end()) << line;
    }
    EXPECT_EQ(texts[texts.size() - 2], "-------KORVANTIS_MAIN - OK");
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));

    const std::string log = ReadFile(log_);
    // The raw file is searched rather than the parsed entries, so a secret would be found wherever
    // it stood, the lines that continue an entry included.
    for (const std::string& secret : {Password, sandboxSettings.McCode, sandboxSettings.AuthToken}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret;
    }

    const json store = sandbox.State()["stores"][storeId];
    EXPECT_EQ(store["prices"].size(), 20u);
    // The order is checked at both ends: the sandbox counts it as exported and the database holds
    // it as one row, so an order confirmed without being stored would show here.
    EXPECT_EQ(store["exported_orders"].size(), 1u);
    EXPECT_EQ(database.Scalar("select count(*) from I_ORDERS"), "1");

    // The socket does not block, so this drains what is queued and returns. The program has ended,
    // so nothing more can arrive afterwards.
    const std::vector<std::string> received = notifications.Received();
    auto notified = [&](const std::string& prefix) {
        return std::any_of(received.begin(), received.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    };
    EXPECT_TRUE(notified("READY=1"));
    EXPECT_TRUE(notified("STOPPING=1"));
    EXPECT_TRUE(notified("STATUS=Last exchange cycle ended ")) << ::testing::PrintToString(received);
    // Searched from the end, because a later STATUS line replaces an earlier one in what systemd
    // shows; the last one has to tell the result of the cycle.
    const auto status = std::find_if(received.rbegin(), received.rend(),
                                     [](const std::string& line) { return line.starts_with("STATUS="); });
    // Stops the test here when no STATUS line came, as the next line dereferences the iterator.
    ASSERT_NE(status, received.rend());
    EXPECT_NE(status->find(": OK;"), std::string::npos) << *status;
}

// With lc_ctype=UTF8 every text of the log, the engine's and the database's, is UTF-8.
TEST_F(ServiceProgram, TheLogIsWrittenInTheConnectionsCharacterSet)
{
    SandboxProcess sandbox;
    TestDatabase database;
    // The client's name holds letters outside ASCII, so it goes through both the log and the
    // database in the connection's character set and would come back changed if either converted
    // it wrongly.
    const std::string storeId = PointAtSandbox(database, sandbox);
    sandbox.SeedOrders(storeId, json::array({{{"id", 501}, {"fio", "Пётр Ёлкин"}, {"status_id", 1},
                                              {"creation_date", 1709629200}, {"total_amount", 10},
                                              {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                      {"quantity", 1}, {"price", 10}}})}}}));
    WriteSettingsFor(database.Path().string(), "UTF8");

    const Finished finished = RunFirstCycle();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    ASSERT_GE(texts.size(), 6u) << ReadFile(log_);
    EXPECT_EQ(texts.front(), "Старт службы");
    // Compared without Win1251, unlike in the other tests: the source literals are UTF-8 already,
    // and so must the log be. The line with the client's name covers text that came in with the
    // order, the other two cover the engine's own.
    for (const char* line : {"полная выгрузка прайсов - ОК", "id=501 from Пётр Ёлкин", "получение заказов - ОК"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
    EXPECT_EQ(texts[texts.size() - 2], "-------KORVANTIS_MAIN - OK");
    EXPECT_EQ(texts.back(), "Штатная остановка службы");
    // The query names the character set it reads in, so the comparison is made in UTF-8 and shows
    // that the name was stored whole.
    EXPECT_EQ(database.Scalar("select CLIENT_NAME from I_ORDERS", "UTF8"), "Пётр Ёлкин");
}

// Start and Stop are called apart here, because RunFirstCycle would wait for the end of the cycle
// before it sent the signal, and the signal has to arrive in the middle of one.
TEST_F(ServiceProgram, AStopDuringACycleEndsItsRunAtOnceAndTheServiceExitsCleanly)
{
    SandboxProcess sandbox;
    TestDatabase database;
    const std::string storeId = PointAtSandbox(database, sandbox);
    sandbox.SeedOrders(storeId, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                              {"creation_date", 1709629200}, {"total_amount", 10},
                                              {"items", json::array()}}}));
    // The order request would answer only after the longest wait a test allows.
    sandbox.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"delay_ms", 120000}});
    WriteSettingsFor(database.Path().string());

    Start();
    // This line opens the order task, so once it is in the log the cycle has reached the request
    // that the fault holds back. Stopping earlier could end the cycle in another task and miss the
    // case.
    ASSERT_TRUE(WaitForLogLine(Win1251("получение заказов..."))) << ReadFile(log_);
    const auto stopped = std::chrono::steady_clock::now();
    const Finished finished = Stop();
    // The answer is held back for 120 s, so a service that waited for it could not end within 20
    // s. The bound is passed only when the stop breaks off the running request.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20)) << "the stop came within the bound";
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    ASSERT_GE(texts.size(), 4u) << ReadFile(log_);
    // The task's id stands between the brackets and is not known here, so the line is matched by
    // its start and its end. The ending tells a task broken off by the stop from one that failed
    // by itself.
    const auto failure = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with(Win1251("ОШИБКА: GETORDERS (")) && text.ends_with("): stopped");
    });
    EXPECT_NE(failure, texts.end()) << ReadFile(log_);
    // The task still writes its closing line directly after the error, so a stopped run leaves no
    // task open in the log.
    EXPECT_EQ(*(failure + 1), Win1251("получение заказов - ОШИБКА")) << ReadFile(log_);
    // A stopped cycle has a closing line of its own, neither OK nor an error, and the stop line
    // follows it as the last one.
    EXPECT_EQ(texts[texts.size() - 2], Win1251("-------KORVANTIS_MAIN - остановлен")) << ReadFile(log_);
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));
    EXPECT_EQ(database.Scalar("select count(*) from I_ORDERS"), "0");
    // The row with ID -1 is the guard, and status 0 is its released state. Were it left taken, the
    // stop would have ended the process with the guard still held in the database.
    EXPECT_EQ(database.Scalar("select count(*) from I_ORDER_TASKS where ID = -1 and STATUS = 0"), "1")
        << "the guard was released";
}

// Here the stop falls into the pause between two attempts, when no request is running, so it has
// to wake a wait instead of breaking off a transfer.
TEST_F(ServiceProgram, AStopDuringTheWaitBeforeARetryEndsItAndTheServiceExitsCleanly)
{
    SandboxProcess sandbox;
    TestDatabase database;
    PointAtSandbox(database, sandbox);
    // With "once" false the fault stays for every matching request, so a retry could not succeed
    // and end the wait by itself. Retry-After sets the pause to 30 s, which the log line below
    // repeats.
    sandbox.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"once", false}, {"status", 503},
                         {"headers", {{"Retry-After", "30"}}}});
    WriteSettingsFor(database.Path().string());

    Start();
    // The line announces the pause before it begins, so the signal sent after it falls near the
    // start of the 30 s.
    ASSERT_TRUE(WaitForLogLine(Win1251("Повтор через 30 с (попытка 2 из 6): GET /exch/v4/orders - ResultCode=503 "
                                       "(Service Unavailable)")))
        << ReadFile(log_);
    const auto stopped = std::chrono::steady_clock::now();
    const Finished finished = Stop();
    // Five seconds is far below the 30 s pause, so sleeping it out before looking at the stop
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5)) << "the wait ended with the stop";
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    const auto failure = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with(Win1251("ОШИБКА: GETORDERS (")) && text.ends_with("): stopped");
    });
    EXPECT_NE(failure, texts.end()) << ReadFile(log_);
    // Each request to the path leaves a row, so one row means the first attempt was made and the
    // second, announced in the log, was not.
    EXPECT_EQ(database.Scalar("select count(*) from KV$PROT where CMD = '/exch/v4/orders'"), "1")
        << "nothing sent after the stop";
}

// A task that fails does not fail the service: the exit code stays 0, and the failure has to show
// in the task's closing line, in the cycle's closing line and in the status sent to systemd.
TEST_F(ServiceProgram, AFailedTaskShowsInTheLogAndInTheStatusLine)
{
    SandboxProcess sandbox;
    TestDatabase database;
    PointAtSandbox(database, sandbox);
    // Retry-After 0 lets the attempts follow one another without a pause, so they are used up and
    // the task fails well within the time RunFirstCycle waits.
    sandbox.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503},
                          {"headers", {{"Retry-After", "0"}}}});
    WriteSettingsFor(database.Path().string());
    NotifySocket notifications(folder_ / "notify.sock");

    const Finished finished = RunFirstCycle({{"NOTIFY_SOCKET", notifications.Path().string()}});
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    const std::vector<std::string> texts = Texts(Log());
    // The closing line is looked up first and the cause is read from the entry just before it,
    // which fixes their order: the reason, then the outcome of the task.
    const auto closing = std::find(texts.begin(), texts.end(), Win1251("полная выгрузка прайсов - ОШИБКА"));
    ASSERT_NE(closing, texts.end()) << ReadFile(log_);
    EXPECT_TRUE((closing - 1)->starts_with(Win1251("ОШИБКА: POSTALLPRICES ("))) << *(closing - 1);
    // Absence is checked too: a failed task must not also be reported as done, and a cycle that
    // holds one must not close with OK.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), Win1251("полная выгрузка прайсов - ОК")), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "-------KORVANTIS_MAIN - OK"), texts.end()) << ReadFile(log_);
    // The closing line names the failed full upload; no partial upload runs while it is unfinished.
    const std::string fullId = database.Scalar("select max(ID) from I_ORDER_TASKS where TASK_TYPE = 'POSTALLPRICES'");
    // The id is read from the database because it is assigned there; the cycle's line has to name
    // exactly the task row an operator would look up.
    EXPECT_EQ(texts[texts.size() - 2], Win1251("-------KORVANTIS_MAIN - ОШИБКА: POSTALLPRICES (") + fullId + ")")
        << ReadFile(log_);

    const std::vector<std::string> received = notifications.Received();
    // The search runs from the end and matches the longer prefix, so status lines about other
    // things are passed over and the last one about a finished cycle is taken.
    const auto status = std::find_if(received.rbegin(), received.rend(), [](const std::string& line) {
        return line.starts_with("STATUS=Last exchange cycle ended ");
    });
    ASSERT_NE(status, received.rend()) << ::testing::PrintToString(received);
    // The status gives the number of failed tasks and the first of them, then the reason with the
    // marketplace's code, so the cause can be read without opening the log.
    EXPECT_NE(status->find(": 1 failed task(s), the first POSTALLPRICES ("), std::string::npos) << *status;
    EXPECT_NE(status->find("): The marketplace did not take part 1 of the prices: ResultCode=503"), std::string::npos)
        << *status;
}

// A database that cannot be reached ends the cycle with an exception line in place of a closing
// line. WaitForFirstCycleEnd accepts either, so RunFirstCycle serves here as well.
TEST_F(ServiceProgram, AFailedConnectionGivesTheBeginAndTheExceptionLineAndTheServiceRunsOn)
{
    const struct {
        const char* Case;
        std::optional<std::string> DatabaseName;  // none: no settings file at all
        int Interval;
    } cases[] = {
        {"a server on loopback that does not answer", "127.0.0.1/1:/data/pharmacy.fdb", 30},
        {"a database file that does not exist", "/nonexistent-folder/pharmacy.fdb", 30},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        // The cases share one folder, so the log and the settings of the case before are removed
        // first. The count of six entries below holds for a log that starts empty.
        fs::remove(log_);
        fs::remove(folder_ / "KORVANTISVC.ini");
        if (testCase.DatabaseName) {
            WriteSettingsFor(*testCase.DatabaseName);
        }
        NotifySocket notifications(folder_ / "notify.sock");

        const Finished finished = RunFirstCycle({{"NOTIFY_SOCKET", notifications.Path().string()}});
        // The service has outlived the failed connection and ended on the signal, so the exit code
        // is that of a normal stop.
        EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

        const std::vector<std::string> texts = Texts(Log());
        // Exactly six: three start lines, the begin line, the exception and the stop line. A
        // second cycle or an extra report would change the count.
        ASSERT_EQ(texts.size(), 6u) << ReadFile(log_);
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
                  StartLines(testCase.DatabaseName.value_or(""), testCase.Interval));
        EXPECT_EQ(texts[3], "-------KORVANTIS_MAIN...");
        EXPECT_TRUE(texts[4].starts_with("EXCEPTION in MAIN: ")) << texts[4];
        // The prefix alone would satisfy the check above it; this one asks for a reason after it.
        EXPECT_GT(texts[4].size(), std::string("EXCEPTION in MAIN: ").size());
        EXPECT_EQ(texts[5], Win1251("Штатная остановка службы"));
        // The settings hold the password, and an error text about a connection is a place where
        // connection parameters could slip through.
        EXPECT_EQ(ReadFile(log_).find(Password), std::string::npos);

        const std::vector<std::string> received = notifications.Received();
        EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const std::string& line) {
            return line.starts_with("STATUS=Last exchange cycle ended ") &&
                   line.find(": EXCEPTION in MAIN: ") != std::string::npos;
        })) << ::testing::PrintToString(received);
        // Closing a Unix socket leaves its file behind, and bind fails on a path that exists.
        // Without this removal the next case would throw when it makes its own socket.
        fs::remove(notifications.Path());
    }
}

// The database cannot be reached on purpose: such a cycle ends quickly and leaves a known set of
// six entries, which is enough when the test is about the log file and not about the exchange.
TEST_F(ServiceProgram, TheLogIsCreatedWhenMissingAndOnlyEverAppendedTo)
{
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
    ASSERT_FALSE(fs::exists(log_));
    EXPECT_EQ(RunFirstCycle().ExitCode, 0);
    const std::string firstRun = ReadFile(log_);
    EXPECT_EQ(ParseLog(firstRun).size(), 6u) << firstRun;

    // A line from someone else, without a line end, is kept as it is.
    const std::string foreign = "an operator's note";
    std::ofstream(log_, std::ios::binary | std::ios::app) << foreign;
    EXPECT_EQ(RunFirstCycle().ExitCode, 0);

    const std::string bothRuns = ReadFile(log_);
    // Both the entries of the first run and the note must still be there byte for byte, so the
    // service has neither truncated nor tidied what it found.
    ASSERT_TRUE(bothRuns.starts_with(firstRun + foreign)) << bothRuns;
    // Start took the log's size with the note included, so NewLog begins at the second run's first
    // date. Parsed whole, the log would have the note and that date on one line, which does not
    // start with a date, and ParseLog would join it to the last entry of the first run.
    const std::vector<LogEntry> secondRun = NewLog();
    ASSERT_EQ(secondRun.size(), 6u) << bothRuns;
    EXPECT_EQ(secondRun[0].Text, Win1251("Старт службы"));
    EXPECT_EQ(secondRun.back().Text, Win1251("Штатная остановка службы"));
}

// The two signals must give the same clean end, exit code 0 and the closing line; by its default
// action SIGINT would kill the process with neither.
TEST_F(ServiceProgram, SigintStopsTheServiceAsSigtermDoes)
{
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
    const Finished finished = RunFirstCycle({}, SIGINT);
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    const std::vector<std::string> texts = Texts(Log());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));
}

// RunFirstCycle cannot be used here, because it follows the cycle through the log file. Standard
// error is watched instead, where the lines go while the log cannot be opened.
TEST_F(ServiceProgram, ALogThatCannotBeWrittenGoesToStandardErrorAndTheServiceRunsOn)
{
    // Tests run as root, who may write anywhere: a folder in the log's place cannot be opened.
    fs::create_directory(log_);
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");

    Start();
    // The exception line means that the begin line and the failed cycle have gone to standard
    // error, so the log is repaired at a known point: after the cycle and before the stop line.
    WaitForStandardError("EXCEPTION in MAIN: ");
    // The log can be written again by the time the service stops.
    fs::remove(log_);
    // The stop line is the first write after the folder is gone, so it is the one that finds the
    // log writable again.
    const Finished finished = Stop();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    EXPECT_NE(finished.Errors.find("KORVANTISVCService: Cannot open the log file " + log_.string() +
                                   ": Is a directory; the log lines go here until it can be written"),
              std::string::npos)
        << finished.Errors;
    // The lines diverted to standard error keep the log's form, date and tab first, but are UTF-8
    // and end in LF, so the literal is compared unconverted.
    EXPECT_NE(finished.Errors.find("\tСтарт службы\n"), std::string::npos) << finished.Errors;
    EXPECT_NE(finished.Errors.find("\tEXCEPTION in MAIN: "), std::string::npos) << finished.Errors;
    EXPECT_NE(finished.Errors.find("KORVANTISVCService: the log file can be written again"), std::string::npos)
        << finished.Errors;
    // Only the stop line is in the file: the lines diverted earlier are not written again once the
    // log is back.
    const std::vector<std::string> texts = Texts(Log());
    EXPECT_EQ(texts, std::vector<std::string>{Win1251("Штатная остановка службы")});
}

// A link in the log's place could lead the service's writes into some other file. The link is
// refused rather than replaced: the lines go to standard error, the target keeps its text and the
// link stays.
TEST_F(ServiceProgram, ALogThatIsASymbolicLinkIsNotFollowedAndItsTargetStaysUntouched)
{
    const fs::path target = output_ / "elsewhere.txt";
    { std::ofstream(target) << "kept"; }
    fs::create_symlink(target, log_);
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");

    Start();
    // The log cannot tell when the cycle has ended, since reading it would follow the link to the
    // target; standard error can.
    WaitForStandardError("EXCEPTION in MAIN: ");
    const Finished finished = Stop();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    EXPECT_NE(finished.Errors.find("KORVANTISVCService: Cannot open the log file " + log_.string() +
                                   ": It is a symbolic link"),
              std::string::npos)
        << finished.Errors;
    EXPECT_NE(finished.Errors.find("\tEXCEPTION in MAIN: "), std::string::npos) << finished.Errors;
    // The comparison is with the whole content, so an appended line would show as well as a
    // truncated file.
    EXPECT_EQ(ReadFile(target), "kept");
    EXPECT_TRUE(fs::is_symlink(log_));
}

// Without usable settings no cycle begins, so the test waits for the line that names the problem;
// waiting for a cycle to end would use up the whole limit.
TEST_F(ServiceProgram, ASettingsFileThatCannotServeIsNamedInTheLog)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    const struct {
        const char* Case;
        std::function<void()> Prepare;
        std::string Line;
    } cases[] = {
        {"missing", [] {}, "The settings file " + settings.string() + " is missing"},
        {"not a file", [&] { fs::create_directory(settings); },
         "The settings file " + settings.string() + " is not a file"},
        {"no database", [&] { WriteSettings("[main]\r\nInterval=30\r\n"); },
         "The settings file " + settings.string() + " names no database: expected DatabaseName in [dbParams]"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        // One case puts a folder in the file's place, and remove_all clears a file, a folder or
        // nothing alike. Prepare then builds its case on an empty place.
        fs::remove_all(settings);
        fs::remove(log_);
        testCase.Prepare();
        Start();
        // The reason differs by case but the ending is shared, so whoever reads the log learns
        // both what is wrong and that the service goes on waiting for the file.
        EXPECT_TRUE(WaitForLogLine(testCase.Line + "; the exchange waits until it is mended")) << ReadFile(log_);
        EXPECT_EQ(Stop().ExitCode, 0);
        const std::vector<std::string> texts = Texts(Log());
        // Counted after the stop, when the log is complete: no cycle was tried on settings that
        // cannot serve.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "-------KORVANTIS_MAIN..."), 0) << ReadFile(log_);
    }
}

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text)
{
    // getline cuts at LF alone, so a CR would stay at the end of a line. A last line without a
    // line end still counts, and an empty text gives an empty list.
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(ServiceProgram, SighupReopensTheLogAndReadsTheSettingsAgainAndTheServiceRunsOnByTheIntervalRead)
{
    // With 600 s between cycles a second one cannot come within the 90 s of WaitLimit, so the
    // second cycle seen below must be due to the interval read on SIGHUP.
    WriteSettings("[dbParams]\r\nDatabaseName=/nonexistent-folder/first.fdb\r\n[main]\r\nInterval=600\r\n");
    Start();
    ASSERT_TRUE(WaitForFirstCycleEnd()) << ReadFile(log_);

    // The log renamed away, as a rotation that renames does, and the settings changed: a
    // second database and an interval that brings the next cycle 30 s after the first.
    const fs::path rotated = log_.string() + ".1";
    // The first cycle's exception line leaves with the old file, so the wait below cannot mistake
    // it for the second cycle's. No log existed at the start, so logSizeAtStart_ is 0 and the new
    // file is read from its first byte.
    fs::rename(log_, rotated);
    WriteSettings("[dbParams]\r\nDatabaseName=/nonexistent-folder/second.fdb\r\n[main]\r\nInterval=30\r\n");
    // Sent after both the rename and the new settings are in place, since one signal does both
    // jobs: it reopens the log and reads the settings.
    service_->Signal(SIGHUP);
    ASSERT_TRUE(WaitForLogLine("EXCEPTION in MAIN: ")) << "no second cycle; the log: " << ReadFile(log_)
                                                        << "\nthe program's errors: "
                                                        << ReadFile(output_ / "stderr.txt");
    // The default action of SIGHUP ends a process, so the service has to handle the signal in
    // order to be still running here.
    EXPECT_FALSE(Ended()) << "SIGHUP ended the service";
    const Finished finished = Stop();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    // The new file holds both SIGHUP reports, one cycle and the stop. The start lines are absent
    // because the process was not started again.
    ASSERT_EQ(texts.size(), 5u) << ReadFile(log_);
    EXPECT_EQ(texts[0], "The log file " + log_.string() + " reopened on SIGHUP");
    EXPECT_EQ(texts[1], "Settings read again on SIGHUP: DatabaseName: /nonexistent-folder/second.fdb, MainInterval: "
                        "30; the next cycle connects with the changed connection settings");
    EXPECT_EQ(texts[2], "-------KORVANTIS_MAIN...");
    // The exception names the database the cycle tried to reach, which shows that the new settings
    // were used and not merely reported.
    EXPECT_NE(texts[3].find("second.fdb"), std::string::npos) << "the cycle used the database read: " << texts[3];
    EXPECT_EQ(texts[4], Win1251("Штатная остановка службы"));
    // The renamed file holds what came before, and nothing after.
    const std::vector<std::string> before = Texts(ParseLog(ReadFile(rotated)));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[1], "DatabaseName: /nonexistent-folder/first.fdb");
    // The old file ends with the first cycle's exception, so not even the report of the reopening
    // went into it.
    EXPECT_TRUE(before.back().starts_with("EXCEPTION in MAIN: ")) << before.back();
    for (const std::string& line : {"<6>The log file " + log_.string() + " reopened on SIGHUP",
                                    "<6>" + texts[1]}) {
        // Whole lines are compared here, not prefixes, so each SIGHUP report must reach standard
        // error complete and with its priority.
        const std::vector<std::string> errors = Lines(finished.Errors);
        EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << line << " in\n" << finished.Errors;
    }
}

// Nobody tells the service about the change here, unlike with SIGHUP, so it has to notice by
// itself at a write that its log is no longer at its place.
TEST_F(ServiceProgram, ALogMovedOrDeletedByHandIsMadeAgainAtItsPlaceAtTheNextWrite)
{
    const fs::path moved = output_ / "moved.log";
    const struct {
        const char* Case;
        std::function<void()> Act;
    } cases[] = {
        {"moved", [&] { fs::rename(log_, moved); }},
        {"deleted", [&] { fs::remove(log_); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        // Removing a file that does not exist is no error, so the first case passes through here
        // too. Without it, the moved file of the first case would still be there in the second and
        // be taken for its own.
        fs::remove(log_);
        fs::remove(moved);
        WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
        Start();
        ASSERT_TRUE(WaitForFirstCycleEnd()) << ReadFile(log_);
        testCase.Act();
        // The stop line is the next write.
        EXPECT_EQ(Stop().ExitCode, 0);

        ASSERT_TRUE(fs::exists(log_)) << "the log was not made again";
        // The new file opens with the reason it was made, followed by the line that caused the
        // write. The whole list is compared, so nothing from before the move may appear in it.
        EXPECT_EQ(Texts(Log()), (std::vector<std::string>{"The log file " + log_.string() +
                                                              " was moved or deleted: made again",
                                                          Win1251("Штатная остановка службы")}));
        struct stat status {};
        // lstat looks at the path itself and does not follow a link. Mode 0640 means that the file
        // made again is closed to other users.
        ASSERT_EQ(lstat(log_.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u);
        // Only the case that moves the log leaves this file. Its last entry is the cycle's
        // exception, so the stop line did not follow the old file.
        if (fs::exists(moved)) {
            const std::vector<std::string> before = Texts(ParseLog(ReadFile(moved)));
            ASSERT_FALSE(before.empty());
            EXPECT_TRUE(before.back().starts_with("EXCEPTION in MAIN: ")) << "nothing written after the move";
        }
    }
}

// What fails, the start and the stop go to standard error for the journal: one line each, in
// UTF-8 whatever the log's set, with the priority journald files it under. Progress and the
// answers echoed into the log stay in the log.
TEST_F(ServiceProgram, WhatFailsGoesToStandardErrorWithItsPriorityForTheJournal)
{
    SandboxProcess sandbox;
    TestDatabase database;
    PointAtSandbox(database, sandbox);
    // The answer's body is a text that appears nowhere else, so it can be traced: it belongs in
    // the log and must not reach the journal.
    sandbox.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503},
                         {"body", "{\"answer\": \"echoed into the log only\"}"}, {"headers", {{"Retry-After", "0"}}}});
    WriteSettingsFor(database.Path().string());
    const Finished finished = RunFirstCycle();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    // Makes sure the body was echoed at all; otherwise its absence from standard error below would
    // prove nothing.
    ASSERT_NE(ReadFile(log_).find("echoed into the log only"), std::string::npos) << ReadFile(log_);

    const std::vector<std::string> errors = Lines(finished.Errors);
    const auto has = [&](const std::string& prefix) {
        return std::any_of(errors.begin(), errors.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    };
    // The elements are spelled as std::string because a braced list in a range-for needs one type
    // for all of them. The digit in front is the syslog priority journald reads: 3 an error, 4 a
    // warning, 6 information.
    for (const std::string& line :
         {std::string("<6>Старт службы"), "<6>DatabaseName: " + database.Path().string(), std::string("<6>MainInterval: 30"),
          std::string("<3>ОШИБКА: POSTALLPRICES ("), std::string("<3>полная выгрузка прайсов - ОШИБКА"),
          std::string("<3>-------KORVANTIS_MAIN - ОШИБКА: POSTALLPRICES ("), std::string("<6>Штатная остановка службы")}) {
        EXPECT_TRUE(has(line)) << line << " in\n" << finished.Errors;
    }
    // Each line must carry its own priority, since journald reads it line by line; a message
    // broken over two lines would leave the second without one.
    for (const std::string& line : errors) {
        EXPECT_TRUE(line.starts_with("<3>") || line.starts_with("<4>") || line.starts_with("<6>")) << line;
        EXPECT_EQ(line.find("echoed into the log only"), std::string::npos) << line;
        EXPECT_EQ(line.find("Чтение параметров"), std::string::npos) << line;
    }

    // A warning, an exception on one line, and a line cut at its bound, whole in the log.
    const std::string longName = "/nonexistent-folder/" + std::string(1500, 'n') + ".fdb";
    // One run covers two things: the interval that is not a number gives a warning, and the name
    // of 1524 bytes makes a start line longer than the journal's bound of 1000.
    WriteSettings("[dbParams]\r\nDatabaseName=" + longName + "\r\n[main]\r\nInterval=abc\r\n");
    const Finished second = RunFirstCycle();
    const std::vector<std::string> secondErrors = Lines(second.Errors);
    const auto line = [&](const std::string& prefix) {
        const auto found = std::find_if(secondErrors.begin(), secondErrors.end(),
                                        [&](const std::string& candidate) { return candidate.starts_with(prefix); });
        // An empty string stands for "not found", so the checks below fail on it without
        // dereferencing an end iterator.
        return found == secondErrors.end() ? std::string() : *found;
    };
    EXPECT_TRUE(line("<4>Interval=abc in [main] of ").ends_with(" is not a whole number: MainInterval 300 is used instead"))
        << second.Errors;
    EXPECT_NE(line("<3>EXCEPTION in MAIN: "), "") << second.Errors;
    const std::string cut = line("<6>DatabaseName: /nonexistent-folder/nnn");
    EXPECT_TRUE(cut.ends_with("... (cut at 1000 bytes; the log file has the whole line)")) << cut;
    // The limit leaves room beyond the 1000 bytes for the priority in front and the notice at the
    // end, and is still far below the full line of more than 1500.
    EXPECT_LT(cut.size(), 1100u);
    // The first run's entries are still in the same log; NewLog leaves them out, so the uncut line
    // has to come from the second run.
    const std::vector<std::string> texts = Texts(NewLog());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "DatabaseName: " + longName), texts.end());
}

// The table shows the rule: text that is not a number and a value above 600 both give 300, a value
// below 30 gives 30, and one within the range, such as 45, is used as written without a remark.
TEST_F(ServiceProgram, ABadIntervalIsNamedInTheLogWithTheValueUsedInstead)
{
    const std::string settings = (folder_ / "KORVANTISVC.ini").string();
    const struct {
        const char* Written;
        int Used;
        std::string Line;  // empty: none
    } cases[] = {
        {"abc", 300, "Interval=abc in [main] of " + settings + " is not a whole number: MainInterval 300 is used instead"},
        {"601", 300, "Interval=601 in [main] of " + settings + " is outside 30 to 600: MainInterval 300 is used instead"},
        {"10", 30, "Interval=10 in [main] of " + settings + " is outside 30 to 600: MainInterval 30 is used instead"},
        {"45", 45, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Written);
        // Each case needs a log of its own, because the checks below go by the position of the
        // entries.
        fs::remove(log_);
        WriteSettings(std::string("[dbParams]\r\nDatabaseName=/nonexistent-folder/pharmacy.fdb\r\n[main]\r\nInterval=") +
                      testCase.Written + "\r\n");
        EXPECT_EQ(RunFirstCycle().ExitCode, 0);
        const std::vector<std::string> texts = Texts(Log());
        ASSERT_GE(texts.size(), 4u) << ReadFile(log_);
        // The third start line shows the interval in use and not the one written, so 10 appears
        // here as 30.
        EXPECT_EQ(texts[2], "MainInterval: " + std::to_string(testCase.Used));
        // The remark, when there is one, comes after the start lines and before the first cycle.
        // For a good value the cycle's begin line stands in that very place, which shows that
        // nothing was said.
        if (testCase.Line.empty()) {
            EXPECT_EQ(texts[3], "-------KORVANTIS_MAIN...");
        } else {
            EXPECT_EQ(texts[3], testCase.Line);
        }
    }
}

// The service has to look at a missing settings file far more often than its cycles are apart, or
// a file put in place after the start would be noticed only an interval later.
TEST_F(ServiceProgram, AServiceStartedBeforeItsSettingsFileRunsItsFirstCycleSoonAfterItAppears)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    const std::string missing = "The settings file " + settings.string() + " is missing; the exchange waits until it is mended";
    Start();
    ASSERT_TRUE(WaitForLogLine(missing)) << ReadFile(log_);
    // Several looks at the missing file pass; the problem is said once.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    {
        std::ofstream(output_ / "KORVANTISVC.ini", std::ios::binary)
            << "[dbParams]\r\nDatabaseName=/nonexistent-folder/pharmacy.fdb\r\n[main]\r\nInterval=600\r\n";
    }
    // Written elsewhere and renamed into place, the file appears complete in one step, so the
    // service cannot read it half written and report a second problem.
    fs::rename(output_ / "KORVANTISVC.ini", settings);
    // With an interval of 300 s before the file came, and 600 s in it, only a prompt look at
    // the file brings the cycle within the wait.
    const bool cycled = WaitForLogLine("EXCEPTION in MAIN: ");
    // Stopped before the result of the wait is asserted, so the exit code and the final log are
    // available even when no cycle came.
    const Finished finished = Stop();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    ASSERT_TRUE(cycled) << ReadFile(log_);

    std::vector<std::string> texts = Texts(Log());
    // Three start lines, the missing file, the file usable, the begin line, the exception and the
    // stop make eight. A report repeated during the eight seconds of waiting would raise the
    // count.
    ASSERT_EQ(texts.size(), 8u) << ReadFile(log_);
    // Without a file the service starts with an empty database name and an interval of 300 s; the
    // values read later are given in a line of their own.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3), StartLines("", 300));
    EXPECT_EQ(texts[3], missing);
    EXPECT_EQ(texts[4], "The settings file " + settings.string() +
                            " can be used now: DatabaseName: /nonexistent-folder/pharmacy.fdb, MainInterval: 600");
    EXPECT_EQ(texts[5], "-------KORVANTIS_MAIN...");
    EXPECT_TRUE(texts[6].starts_with("EXCEPTION in MAIN: ")) << texts[6];
    EXPECT_EQ(texts[7], Win1251("Штатная остановка службы"));
}

// The link lies in wait at the name with ".new" before the first start, so a record written
// through that name without care would end up in the file it points to.
TEST_F(ServiceProgram, EveryCycleIsRecordedBesideTheProgramWholeAndNeverThroughALink)
{
    const fs::path record = folder_ / "KORVANTISVC.cycles";
    const fs::path outside = output_ / "outside.txt";
    std::ofstream(outside) << "not the service's";
    fs::create_symlink(outside, folder_ / "KORVANTISVC.cycles.new");

    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
    RunFirstCycle();
    // The settings are broken next: the service waits, and records why.
    WriteSettings("[main]\r\nInterval=30\r\n");
    Start();
    // The second run never begins a cycle, so the line about the settings is what shows that it
    // has looked at them and can be stopped.
    ASSERT_TRUE(WaitForLogLine("The settings file ")) << ReadFile(log_);
    EXPECT_EQ(Stop().ExitCode, 0);

    // The target is unchanged and the name with ".new" is gone, so the link was removed rather
    // than followed and nothing temporary was left beside the record.
    EXPECT_EQ(ReadFile(outside), "not the service's");
    EXPECT_FALSE(fs::exists(folder_ / "KORVANTISVC.cycles.new"));
    struct stat status {};
    // lstat describes the record itself, so S_ISREG would fail if a link had taken its place.
    ASSERT_EQ(lstat(record.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    std::istringstream lines(ReadFile(record));
    std::vector<std::vector<std::string>> fields;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> parts;
        std::istringstream split(line);
        // An empty field in the middle is kept as an empty part, but getline yields none for an
        // empty field at the very end. The "-" in the last place therefore counts, and a full
        // cycle line gives seven parts.
        for (std::string part; std::getline(split, part, '\t');) {
            parts.push_back(part);
        }
        fields.push_back(parts);
    }
    // A title, the process line and one line for each of the two runs: the second start added to
    // the record of the first instead of beginning a new one.
    ASSERT_EQ(fields.size(), 4u) << ReadFile(record);
    EXPECT_EQ(fields[0], std::vector<std::string>{"KORVANTISVC cycles 1"});
    // A service that stopped keeps no process in the record.
    EXPECT_EQ(fields[1], (std::vector<std::string>{"process", "0", "30"}));
    // Neither cycle made a task row.
    ASSERT_EQ(fields[2].size(), 7u);
    EXPECT_EQ(fields[2][3], "exception");
    // Times are plain seconds, so the two fields differ by the interval: a cycle recorded at 1000
    // would have its next one due at 1030.
    EXPECT_EQ(std::stoll(fields[2][4]), std::stoll(fields[2][2]) + 30) << "the next is due an interval later";
    EXPECT_FALSE(fields[2][5].empty());
    EXPECT_EQ(fields[2][6], "-");
    ASSERT_EQ(fields[3].size(), 7u);
    // The run that only waited is recorded as well, under a word of its own and with the reason,
    // so it can be told from a cycle that ran and failed.
    EXPECT_EQ(fields[3][3], "settings");
    EXPECT_NE(fields[3][5].find("names no database"), std::string::npos) << fields[3][5];
    EXPECT_EQ(fields[3][6], "-");
}

// This setting is not waited for, unlike a missing file or database name: the program ends by
// itself with exit code 1, so Run is used and no signal is sent.
TEST_F(ServiceProgram, AnUnknownCharacterSetIsLoggedBeforeTheServiceStops)
{
    WriteSettings("[dbParams]\r\nDatabaseName=/nonexistent-folder/pharmacy.fdb\r\nlc_ctype=NO_SUCH_SET\r\n");
    const Finished finished = Run({});
    EXPECT_EQ(finished.ExitCode, 1);
    const std::vector<std::string> texts = Texts(Log());
    // The only entry: not even the start lines come before it, so the character set is checked
    // ahead of them.
    ASSERT_EQ(texts.size(), 1u) << ReadFile(log_);
    EXPECT_TRUE(texts[0].starts_with("Unknown character set 'NO_SUCH_SET' (lc_ctype in ")) << texts[0];
    EXPECT_TRUE(texts[0].ends_with("): the service stops")) << texts[0];
}

TEST_F(ServiceProgram, InstallAndUninstallWriteAndRemoveTheUnit)
{
    // The variable directs the unit file into the test's own folder, so the system's units are
    // left alone.
    const fs::path units = folder_ / "units";
    fs::create_directory(units);
    const fs::path unit = units / "KORVANTISVCService.service";
    const std::map<std::string, std::string> unitFolder = {{"KORVANTIS_UNIT_DIR", units.string()}};

    const struct {
        const char* Install;
        const char* Uninstall;
    } spellings[] = {{"INSTALL", "UNINSTALL"}, {"/install", "/Uninstall"}, {"-Install", "-uninstall"},
                     {"--install", "--UNINSTALL"}};
    // Every spelling goes through install and uninstall in turn. Since the unit is gone at the end
    // of each round, the next round's file must have been written by its own spelling.
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.Install);
        const Finished installed = Run({spelling.Install}, unitFolder);
        EXPECT_EQ(installed.ExitCode, 0) << installed.Errors;
        EXPECT_NE(installed.Output.find(unit.string()), std::string::npos) << installed.Output;
        EXPECT_NE(installed.Output.find("KORVANTIS_UNIT_DIR"), std::string::npos) << installed.Output;
        const std::string text = ReadFile(unit);
        for (const std::string& line :
             {"ExecStart=\"" + program_.string() + "\"", "WorkingDirectory=" + folder_.string(),
              std::string("Restart=on-failure"), std::string("WantedBy=multi-user.target"),
              std::string("Type=notify")}) {
            // The line is searched with a line end on both sides, so it has to match whole:
            // "Type=notify" would not be found inside a longer value or behind another word.
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
        }

        const Finished uninstalled = Run({spelling.Uninstall}, unitFolder);
        EXPECT_EQ(uninstalled.ExitCode, 0) << uninstalled.Errors;
        EXPECT_NE(uninstalled.Output.find(unit.string()), std::string::npos) << uninstalled.Output;
        EXPECT_FALSE(fs::exists(unit));
    }

    // SILENT leaves out the report, not the work.
    Finished silent = Run({"INSTALL", "SILENT"}, unitFolder);
    EXPECT_EQ(silent.ExitCode, 0);
    EXPECT_EQ(silent.Output, "");
    EXPECT_TRUE(fs::exists(unit));
    // The words are also accepted the other way round and with a slash, so SILENT is not tied to
    // the second place.
    silent = Run({"/silent", "/uninstall"}, unitFolder);
    EXPECT_EQ(silent.ExitCode, 0);
    EXPECT_EQ(silent.Output, "");
    EXPECT_FALSE(fs::exists(unit));

    // What cannot be done is said, also under SILENT, with a failing exit code.
    const Finished notInstalled = Run({"UNINSTALL", "SILENT"}, unitFolder);
    // The call before has removed the unit, so there is nothing left to uninstall. SILENT holds
    // back the report on standard output but not the error.
    EXPECT_NE(notInstalled.ExitCode, 0);
    EXPECT_NE(notInstalled.Errors.find("is not installed: there is no unit file " + unit.string()), std::string::npos)
        << notInstalled.Errors;
    // The folder is not made on the way: a missing one is reported with the full path of the unit
    // that could not be written.
    const Finished noFolder = Run({"INSTALL"}, {{"KORVANTIS_UNIT_DIR", (folder_ / "missing").string()}});
    EXPECT_NE(noFolder.ExitCode, 0);
    EXPECT_NE(noFolder.Errors.find("cannot write the unit file " + (folder_ / "missing" / unit.filename()).string() +
                                   ": No such file or directory"),
              std::string::npos)
        << noFolder.Errors;
    const Finished unknown = Run({"/start"}, unitFolder);
    // A command line that is not understood gives 2, and the message lists what is accepted, so a
    // new argument has to be added to this text too.
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_NE(unknown.Errors.find("Unknown argument '/start': expected INSTALL, UNINSTALL, CHECK, STATUS, --version, "
                                  "SILENT, --json, --prometheus or --textfile"),
              std::string::npos)
        << unknown.Errors;
}

TEST_F(ServiceProgram, VersionTellsTheReleaseAndDoesNothingElse)
{
    // The argument is accepted with two dashes, one or none and in either case, as the install
    // words are.
    for (const char* argument : {"--version", "-version", "VERSION"}) {
        SCOPED_TRACE(argument);
        const Finished version = Run({argument});
        EXPECT_EQ(version.ExitCode, 0) << version.Errors;
        // Compared whole, so a script can rely on a single line with the name, a space and the
        // version.
        EXPECT_EQ(version.Output, std::string("KORVANTISVC ") + kVersion + "\n");
        EXPECT_EQ(version.Errors, "");
        // A started service would have written its start lines, so the missing log shows that the
        // program only answered and ended.
        EXPECT_FALSE(fs::exists(folder_ / "KORVANTISVC.log")) << "--version started the service";
    }
    // The release is the project's: a version of three numbers.
    EXPECT_TRUE(std::regex_match(std::string(kVersion), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << kVersion;
    // Two commands at once are refused as a wrong command line, with code 2, instead of one of
    // them being picked silently.
    const Finished twice = Run({"--version", "STATUS"});
    EXPECT_EQ(twice.ExitCode, 2);
    EXPECT_NE(twice.Errors.find("Only one of INSTALL, UNINSTALL, CHECK, STATUS and --version can be given"),
              std::string::npos)
        << twice.Errors;
}

TEST_F(ServiceProgram, InstallRunsTheServiceSandboxedAsTheOwnerOfItsFolder)
{
    // The units lie outside the program's folder here, because that folder is given to another
    // owner further down.
    const fs::path units = output_ / "units";
    fs::create_directory(units);
    const std::map<std::string, std::string> unitFolder = {{"KORVANTIS_UNIT_DIR", units.string()}};
    // Checked for both owners below: the restrictions do not depend on the account. The folder is
    // writable while the program inside it is read-only, so the service can write its log but not
    // replace its own executable.
    const std::string sandboxing[] = {"NoNewPrivileges=yes", "CapabilityBoundingSet=", "ProtectSystem=strict",
                                      "ReadWritePaths=\"" + folder_.string() + "\"",
                                      "ReadOnlyPaths=\"" + program_.string() + "\"", "ProtectHome=yes",
                                      "PrivateTmp=yes", "UMask=0027"};

    // Tests run as root, who owns the folder: the service runs as root, and INSTALL says how not to.
    Finished installed = Run({"INSTALL"}, unitFolder);
    EXPECT_EQ(installed.ExitCode, 0) << installed.Errors;
    EXPECT_NE(installed.Output.find("It runs as root, the owner of the program's folder; to run it unprivileged"),
              std::string::npos)
        << installed.Output;
    std::string unit = ReadFile(units / "KORVANTISVCService.service");
    // A system unit without a User line runs as root, so for root the line is left out.
    EXPECT_EQ(unit.find("\nUser="), std::string::npos) << unit;
    for (const std::string& line : sandboxing) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }

    // A folder given to an unprivileged account.
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    // The unit of the first INSTALL is still there, so this one also shows that installing again
    // replaces it; the file is read anew below.
    installed = Run({"INSTALL"}, unitFolder);
    EXPECT_EQ(installed.ExitCode, 0) << installed.Errors;
    EXPECT_NE(installed.Output.find("It runs as nobody, the owner of the program's folder."), std::string::npos)
        << installed.Output;
    unit = ReadFile(units / "KORVANTISVCService.service");
    EXPECT_NE(unit.find("\nUser=nobody\n"), std::string::npos) << unit;
    for (const std::string& line : sandboxing) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }
}

}  // namespace
}  // namespace korvantis
