// The service program whole: the built KORVANTISVC copied into a folder of its own with its
// settings file, started, and stopped with SIGTERM as systemd stops it.

#include "tests/support/ProcessArguments.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::SandboxSettings;
using testing::TestDatabase;
using testing::Win1251;

constexpr const char* ServiceExecutable = KORVANTIS_BIN_DIR "/KORVANTISVC";
// Safeguards against a program that hangs, not measures of speed.
constexpr auto WaitLimit = std::chrono::seconds(90);

// One entry of the log: a line with its date and time, and the lines of the same text after it.
struct LogEntry {
    std::string Stamp;
    std::string Text;
};

// Splits the log into entries; the text of an entry may hold CR LF (a database error does).
std::vector<LogEntry> ParseLog(const std::string& log)
{
    static const std::regex stamped(R"(^(\d\d\.\d\d\.\d{4}(?: \d\d:\d\d:\d\d)?)\t([\s\S]*)$)");
    std::vector<LogEntry> entries;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            throw std::runtime_error("The log ends without CR LF: " + log.substr(start));
        }
        const std::string line = log.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(line, match, stamped)) {
            entries.push_back({match[1], match[2]});
        } else if (!entries.empty()) {
            entries.back().Text += "\r\n" + line;
        } else {
            throw std::runtime_error("The log starts with a line without date and time: " + line);
        }
        start = end + 2;
    }
    return entries;
}

std::vector<std::string> Texts(const std::vector<LogEntry>& entries)
{
    std::vector<std::string> texts;
    for (const LogEntry& entry : entries) {
        texts.push_back(entry.Text);
    }
    return texts;
}

struct Finished {
    int ExitCode = -1;
    std::string Output;
    std::string Errors;
};

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path)
    {
        descriptor_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (descriptor_ < 0 || bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("Cannot make the notification socket " + path.string());
        }
    }
    ~NotifySocket() { close(descriptor_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const fs::path& Path() const { return path_; }

    // Every notification received so far, one "NAME=value" line each.
    std::vector<std::string> Received()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t size = recv(descriptor_, buffer, sizeof buffer, 0);
            if (size <= 0) {
                break;
            }
            std::istringstream lines(std::string(buffer, static_cast<std::size_t>(size)));
            for (std::string line; std::getline(lines, line);) {
                received_.push_back(line);
            }
        }
        return received_;
    }

private:
    fs::path path_;
    int descriptor_ = -1;
    std::vector<std::string> received_;
};

class ServiceProgram : public ::testing::Test {
protected:
    ServiceProgram()
        : folder_(testing::MakeTemporaryFolder("korvantis-service")),
          program_(folder_ / "KORVANTISVC"),
          log_(folder_ / "KORVANTISVC.log")
    {
        fs::copy_file(ServiceExecutable, program_);
    }

    ~ServiceProgram() override
    {
        if (pid_ > 0 && !Ended()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void WriteSettings(const std::string& text) { std::ofstream(folder_ / "KORVANTISVC.ini", std::ios::binary) << text; }

    // Settings for a database by name, with a password and the shortest interval.
    void WriteSettingsFor(const std::string& databaseName, const std::string& characterSet = "WIN1251")
    {
        WriteSettings("[dbParams]\r\nDatabaseName=" + databaseName + "\r\nuser_name=SYSDBA\r\npassword=" + Password +
                      "\r\nlc_ctype=" + characterSet + "\r\n[main]\r\nInterval=30\r\n");
    }

    // Points the marketplace keys of the database's PARAMS at the sandbox.
    static void PointParamsAt(const TestDatabase& database, const SandboxProcess& sandbox)
    {
        database.SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
        database.SetParam("KORVANTIS_MC", sandbox.Settings().McCode.c_str());
        database.SetParam("KORVANTIS_AUTH_TOKEN", sandbox.Settings().AuthToken.c_str());
    }

    void Start(const std::vector<std::string>& arguments = {}, const std::map<std::string, std::string>& variables = {})
    {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::size_t equals = text.find('=');
            if (equals != std::string::npos) {
                environment[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        // The C locale gives the log its fixed date format; no notification socket unless asked.
        environment.erase("LC_ALL");
        environment.erase("NOTIFY_SOCKET");
        environment.erase("KORVANTIS_UNIT_DIR");
        environment["LC_TIME"] = "C";
        // As scripts/test.sh runs the tests: LeakSanitizer fails at exit on the embedded engine's threads.
        environment.try_emplace("ASAN_OPTIONS", "detect_leaks=0");
        for (const auto& [name, value] : variables) {
            environment[name] = value;
        }
        std::error_code missing;
        const std::uintmax_t size = fs::file_size(log_, missing);
        logSizeAtStart_ = missing ? 0 : size;
        std::vector<std::string> words = {program_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> pairs;
        for (const auto& [name, value] : environment) {
            pairs.push_back(name + "=" + value);
        }
        std::vector<char*> argv = testing::NullTerminated(words);
        std::vector<char*> envp = testing::NullTerminated(pairs);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("Cannot start " + program_.string() + ": " + std::strerror(spawned));
        }
    }

    // True once the started program has ended; its status is kept for WaitForExit.
    bool Ended()
    {
        int status = 0;
        if (pid_ > 0 && !endStatus_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            endStatus_ = status;
        }
        return endStatus_.has_value();
    }

    // Waits for the program to end by itself.
    Finished WaitForExit()
    {
        Finished finished;
        if (pid_ <= 0) {
            ADD_FAILURE() << "No started program to wait for";
            return finished;
        }
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                ADD_FAILURE() << "The service did not end within " << WaitLimit.count() << " s";
                return finished;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int status = *endStatus_;
        pid_ = -1;
        endStatus_.reset();
        finished.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        finished.Output = ReadFile(folder_ / "stdout.txt");
        finished.Errors = ReadFile(folder_ / "stderr.txt");
        return finished;
    }

    Finished Run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables = {})
    {
        Start(arguments, variables);
        return WaitForExit();
    }

    // The stop request of systemd (SIGTERM), or of Ctrl+C in a terminal (SIGINT).
    Finished Stop(int stopSignal = SIGTERM)
    {
        if (pid_ > 0 && !Ended()) {
            kill(pid_, stopSignal);
        }
        return WaitForExit();
    }

    std::vector<LogEntry> Log() const { return ParseLog(ReadFile(log_)); }
    // The entries written since the last start.
    std::vector<LogEntry> NewLog() const { return ParseLog(ReadFile(log_).substr(logSizeAtStart_)); }

    // Waits until the log holds a line that starts with `prefix`; false when the program ended
    // or the time ran out first.
    bool WaitForLogLine(const std::string& prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(log_)) {
                const std::string text = ReadFile(log_);
                if (text.ends_with("\r\n")) {
                    for (const LogEntry& entry : ParseLog(text.substr(logSizeAtStart_))) {
                        if (entry.Text.starts_with(prefix)) {
                            return true;
                        }
                    }
                }
            }
            if (Ended()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Runs the service until its first cycle has ended one way or the other, then stops it.
    Finished RunFirstCycle(const std::map<std::string, std::string>& variables = {}, int stopSignal = SIGTERM)
    {
        Start({}, variables);
        const bool ended = WaitForFirstCycleEnd();
        Finished finished = Stop(stopSignal);
        EXPECT_TRUE(ended) << "no cycle ended; the program's errors: " << finished.Errors;
        return finished;
    }

    bool WaitForFirstCycleEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (WaitForLogLine("-------KORVANTIS_MAIN...")) {
                for (const LogEntry& entry : NewLog()) {
                    if (entry.Text == "-------KORVANTIS_MAIN - OK" || entry.Text.starts_with("EXCEPTION in MAIN: ")) {
                        return true;
                    }
                }
            } else {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::vector<std::string> StartLines(const std::string& databaseName, int interval)
    {
        return {Win1251("Старт службы"), "DatabaseName: " + databaseName, "MainInterval: " + std::to_string(interval)};
    }

    static inline const std::string Password = "Pa55-word-not-for-logs";

    fs::path folder_;
    fs::path program_;
    fs::path log_;
    pid_t pid_ = -1;
    std::optional<int> endStatus_;
    std::uintmax_t logSizeAtStart_ = 0;
};

TEST_F(ServiceProgram, ACycleRunsBetweenItsBeginAndOkLinesAndAStopEndsTheServiceCleanly)
{
    SandboxSettings sandboxSettings;
    sandboxSettings.McCode = "mc-not-for-logs";
    sandboxSettings.AuthToken = "token-not-for-logs";
    SandboxProcess sandbox(sandboxSettings);
    TestDatabase database;
    database.SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
    database.SetParam("KORVANTIS_MC", sandboxSettings.McCode.c_str());
    database.SetParam("KORVANTIS_AUTH_TOKEN", sandboxSettings.AuthToken.c_str());
    const std::string storeId = database.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    sandbox.SeedOrders(storeId, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                              {"creation_date", 1709629200}, {"total_amount", 10},
                                              {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                      {"quantity", 1}, {"price", 10}}})}}}));
    WriteSettingsFor(database.Path().string());
    NotifySocket notifications(folder_ / "notify.sock");

    const Finished finished = RunFirstCycle({{"NOTIFY_SOCKET", notifications.Path().string()}});
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    ASSERT_GE(texts.size(), 6u) << ReadFile(log_);
    const std::vector<std::string> start = StartLines(database.Path().string(), 30);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3), start);
    EXPECT_EQ(texts[3], "-------KORVANTIS_MAIN...");
    // The next cycle is an interval of 30 s away.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "-------KORVANTIS_MAIN..."), 1);
    // The engine's own lines stand between the begin line and the OK line.
    const std::vector<std::string> engineLines(texts.begin() + 4, texts.end() - 2);
    for (const char* line : {"Чтение параметров...", "полная выгрузка прайсов - ОК", "получение заказов - ОК"}) {
        EXPECT_NE(std::find(engineLines.begin(), engineLines.end(), Win1251(line)), engineLines.end()) << line;
    }
    EXPECT_EQ(texts[texts.size() - 2], "-------KORVANTIS_MAIN - OK");
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));

    const std::string log = ReadFile(log_);
    for (const std::string& secret : {Password, sandboxSettings.McCode, sandboxSettings.AuthToken}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret;
    }

    const json store = sandbox.State()["stores"][storeId];
    EXPECT_EQ(store["prices"].size(), 20u);
    EXPECT_EQ(store["exported_orders"].size(), 1u);
    EXPECT_EQ(database.Scalar("select count(*) from I_ORDERS"), "1");

    const std::vector<std::string> received = notifications.Received();
    auto notified = [&](const std::string& prefix) {
        return std::any_of(received.begin(), received.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    };
    EXPECT_TRUE(notified("READY=1"));
    EXPECT_TRUE(notified("STOPPING=1"));
    EXPECT_TRUE(notified("STATUS=Last exchange cycle ended ")) << ::testing::PrintToString(received);
    const auto status = std::find_if(received.rbegin(), received.rend(),
                                     [](const std::string& line) { return line.starts_with("STATUS="); });
    ASSERT_NE(status, received.rend());
    EXPECT_NE(status->find(": OK;"), std::string::npos) << *status;
}

// With lc_ctype=UTF8 every text of the log, the engine's and the database's, is UTF-8.
TEST_F(ServiceProgram, TheLogIsWrittenInTheConnectionsCharacterSet)
{
    SandboxProcess sandbox;
    TestDatabase database;
    PointParamsAt(database, sandbox);
    const std::string storeId = database.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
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
    for (const char* line : {"полная выгрузка прайсов - ОК", "id=501 from Пётр Ёлкин", "получение заказов - ОК"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
    EXPECT_EQ(texts[texts.size() - 2], "-------KORVANTIS_MAIN - OK");
    EXPECT_EQ(texts.back(), "Штатная остановка службы");
    EXPECT_EQ(database.Scalar("select CLIENT_NAME from I_ORDERS", "UTF8"), "Пётр Ёлкин");
}

TEST_F(ServiceProgram, AStopDuringACycleIsHonouredOnlyAfterTheCycle)
{
    SandboxProcess sandbox;
    TestDatabase database;
    PointParamsAt(database, sandbox);
    // The order request answers late, so that the stop arrives while the cycle waits for it.
    sandbox.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"delay_ms", 3000}});
    WriteSettingsFor(database.Path().string());

    Start();
    ASSERT_TRUE(WaitForLogLine(Win1251("получение заказов..."))) << ReadFile(log_);
    const Finished finished = Stop();
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

    const std::vector<std::string> texts = Texts(Log());
    ASSERT_GE(texts.size(), 4u) << ReadFile(log_);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "-------KORVANTIS_MAIN..."), 1);
    const auto ordersTaken = std::find(texts.begin(), texts.end(), Win1251("получение заказов - ОК"));
    const auto cycleEnded = std::find(texts.begin(), texts.end(), "-------KORVANTIS_MAIN - OK");
    EXPECT_NE(ordersTaken, texts.end()) << ReadFile(log_);
    EXPECT_EQ(cycleEnded, texts.end() - 2) << ReadFile(log_);
    EXPECT_LT(ordersTaken, cycleEnded);
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));
}

TEST_F(ServiceProgram, AFailedConnectionGivesTheBeginAndTheExceptionLineAndTheServiceRunsOn)
{
    const struct {
        const char* Case;
        std::optional<std::string> DatabaseName;  // none: no settings file at all
        int Interval;
    } cases[] = {
        {"a server on loopback that does not answer", "127.0.0.1/1:/data/pharmacy.fdb", 30},
        {"a database file that does not exist", "/nonexistent-folder/pharmacy.fdb", 30},
        {"no settings file: an empty database name", std::nullopt, 300},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        fs::remove(log_);
        fs::remove(folder_ / "KORVANTISVC.ini");
        if (testCase.DatabaseName) {
            WriteSettingsFor(*testCase.DatabaseName);
        }
        NotifySocket notifications(folder_ / "notify.sock");

        const Finished finished = RunFirstCycle({{"NOTIFY_SOCKET", notifications.Path().string()}});
        EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;

        const std::vector<std::string> texts = Texts(Log());
        ASSERT_EQ(texts.size(), 6u) << ReadFile(log_);
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
                  StartLines(testCase.DatabaseName.value_or(""), testCase.Interval));
        EXPECT_EQ(texts[3], "-------KORVANTIS_MAIN...");
        EXPECT_TRUE(texts[4].starts_with("EXCEPTION in MAIN: ")) << texts[4];
        EXPECT_GT(texts[4].size(), std::string("EXCEPTION in MAIN: ").size());
        EXPECT_EQ(texts[5], Win1251("Штатная остановка службы"));
        EXPECT_EQ(ReadFile(log_).find(Password), std::string::npos);

        const std::vector<std::string> received = notifications.Received();
        EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const std::string& line) {
            return line.starts_with("STATUS=Last exchange cycle ended ") &&
                   line.find(": EXCEPTION in MAIN: ") != std::string::npos;
        })) << ::testing::PrintToString(received);
        fs::remove(notifications.Path());
    }
}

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
    ASSERT_TRUE(bothRuns.starts_with(firstRun + foreign)) << bothRuns;
    const std::vector<LogEntry> secondRun = NewLog();
    ASSERT_EQ(secondRun.size(), 6u) << bothRuns;
    EXPECT_EQ(secondRun[0].Text, Win1251("Старт службы"));
    EXPECT_EQ(secondRun.back().Text, Win1251("Штатная остановка службы"));
}

TEST_F(ServiceProgram, SigintStopsTheServiceAsSigtermDoes)
{
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
    const Finished finished = RunFirstCycle({}, SIGINT);
    EXPECT_EQ(finished.ExitCode, 0) << finished.Errors;
    const std::vector<std::string> texts = Texts(Log());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), Win1251("Штатная остановка службы"));
}

TEST_F(ServiceProgram, ALogThatCannotBeOpenedStopsTheStartWithAClearMessage)
{
    // Tests run as root, who may write anywhere: a folder in the log's place cannot be opened.
    fs::create_directory(log_);
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");

    const Finished finished = Run({});
    EXPECT_NE(finished.ExitCode, 0);
    EXPECT_NE(finished.Errors.find("KORVANTISVCService cannot start: Cannot open the log file " + log_.string() +
                                   ": Is a directory"),
              std::string::npos)
        << finished.Errors;
    EXPECT_TRUE(fs::is_directory(log_));
    EXPECT_TRUE(fs::is_empty(log_));
}

TEST_F(ServiceProgram, InstallAndUninstallWriteAndRemoveTheUnit)
{
    const fs::path units = folder_ / "units";
    fs::create_directory(units);
    const fs::path unit = units / "KORVANTISVCService.service";
    const std::map<std::string, std::string> unitFolder = {{"KORVANTIS_UNIT_DIR", units.string()}};

    const struct {
        const char* Install;
        const char* Uninstall;
    } spellings[] = {{"INSTALL", "UNINSTALL"}, {"/install", "/Uninstall"}, {"-Install", "-uninstall"},
                     {"--install", "--UNINSTALL"}};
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
    silent = Run({"/silent", "/uninstall"}, unitFolder);
    EXPECT_EQ(silent.ExitCode, 0);
    EXPECT_EQ(silent.Output, "");
    EXPECT_FALSE(fs::exists(unit));

    // What cannot be done is said, also under SILENT, with a failing exit code.
    const Finished notInstalled = Run({"UNINSTALL", "SILENT"}, unitFolder);
    EXPECT_NE(notInstalled.ExitCode, 0);
    EXPECT_NE(notInstalled.Errors.find("is not installed: there is no unit file " + unit.string()), std::string::npos)
        << notInstalled.Errors;
    const Finished noFolder = Run({"INSTALL"}, {{"KORVANTIS_UNIT_DIR", (folder_ / "missing").string()}});
    EXPECT_NE(noFolder.ExitCode, 0);
    EXPECT_NE(noFolder.Errors.find("cannot write the unit file " + (folder_ / "missing" / unit.filename()).string() +
                                   ": No such file or directory"),
              std::string::npos)
        << noFolder.Errors;
    const Finished unknown = Run({"/start"}, unitFolder);
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_NE(unknown.Errors.find("Unknown argument '/start': expected INSTALL, UNINSTALL or SILENT"),
              std::string::npos)
        << unknown.Errors;
}

}  // namespace
}  // namespace korvantis
