#pragma once

// The service program whole, as its tests run it: the built KORVANTISVC copied into a folder
// of its own with its settings file, started, and stopped with SIGTERM as systemd stops it.

#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvantis::testing {

namespace fs = std::filesystem;

inline constexpr const char* ServiceExecutable = KORVANTIS_BIN_DIR "/KORVANTISVC";
// Safeguards against a program that hangs, not measures of speed.
inline constexpr auto WaitLimit = std::chrono::seconds(90);

// One entry of the log: a line with its date and time, and the lines of the same text after it.
struct LogEntry {
    std::string Stamp;
    std::string Text;
};

// Splits the log into entries; the text of an entry may hold CR LF (a database error does).
inline std::vector<LogEntry> ParseLog(const std::string& log)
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

inline std::vector<std::string> Texts(const std::vector<LogEntry>& entries)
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
    explicit NotifySocket(const fs::path& path)
        : path_(path), socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!socket_.IsOpen() || bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("Cannot make the notification socket " + path.string());
        }
    }

    const fs::path& Path() const { return path_; }

    // Every notification received so far, one "NAME=value" line each.
    std::vector<std::string> Received()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t size = recv(socket_.Get(), buffer, sizeof buffer, 0);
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
    FileDescriptor socket_;
    std::vector<std::string> received_;
};

class ServiceProgram : public ::testing::Test {
protected:
    ServiceProgram()
        : folder_(testing::MakeTemporaryFolder("korvantis-service")),
          output_(testing::MakeTemporaryFolder("korvantis-output")),
          program_(folder_ / "KORVANTISVC"),
          log_(folder_ / "KORVANTISVC.log")
    {
        fs::copy_file(ServiceExecutable, program_);
    }

    ~ServiceProgram() override
    {
        service_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::remove_all(output_, ignored);
    }

    void WriteSettings(const std::string& text) { std::ofstream(folder_ / "KORVANTISVC.ini", std::ios::binary) << text; }

    // Settings for a database by name, with a password and the shortest interval.
    void WriteSettingsFor(const std::string& databaseName, const std::string& characterSet = "WIN1251")
    {
        WriteSettings("[dbParams]\r\nDatabaseName=" + databaseName + "\r\nuser_name=SYSDBA\r\npassword=" + Password +
                      "\r\nlc_ctype=" + characterSet + "\r\n[main]\r\nInterval=30\r\n");
    }

    void Start(const std::vector<std::string>& arguments = {}, const std::map<std::string, std::string>& variables = {})
    {
        ChildProcessSettings settings;
        settings.Command = commandPrefix_;
        settings.Command.push_back(program_.string());
        settings.Command.insert(settings.Command.end(), arguments.begin(), arguments.end());
        // The C locale gives the log its fixed date format; no notification socket unless asked.
        settings.Environment = {"LC_ALL", "NOTIFY_SOCKET", "KORVANTIS_UNIT_DIR", "LC_TIME=C"};
        // As scripts/test.sh runs the tests: LeakSanitizer fails at exit on the embedded engine's threads.
        if (std::getenv("ASAN_OPTIONS") == nullptr) {
            settings.Environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        for (const auto& [name, value] : variables) {
            settings.Environment.push_back(name + "=" + value);
        }
        settings.Output = ChildOutput::File;
        settings.OutputFile = output_ / "stdout.txt";
        settings.ErrorFile = output_ / "stderr.txt";
        std::error_code missing;
        const std::uintmax_t size = fs::file_size(log_, missing);
        logSizeAtStart_ = missing ? 0 : size;
        service_.emplace(std::move(settings));
    }

    // True once the started program has ended; its status is kept for WaitForExit.
    bool Ended() { return service_ && service_->Ended(); }

    // Waits, within WaitLimit, until the program's standard error holds the text or it has ended.
    void WaitForStandardError(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (ReadFile(output_ / "stderr.txt").find(text) == std::string::npos && !Ended() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Waits for the program to end by itself.
    Finished WaitForExit()
    {
        Finished finished;
        if (!service_) {
            ADD_FAILURE() << "No started program to wait for";
            return finished;
        }
        std::optional<int> status;
        try {
            status = service_->Wait(WaitLimit);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        service_.reset();
        if (!status) {
            return finished;
        }
        finished.ExitCode = ExitCode(*status);
        finished.Output = ReadFile(output_ / "stdout.txt");
        finished.Errors = ReadFile(output_ / "stderr.txt");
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
        if (service_) {
            service_->Signal(stopSignal);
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
                    // "- OK", "- ОШИБКА: ..." or "- остановлен".
                    if (entry.Text.starts_with("-------KORVANTIS_MAIN - ") || entry.Text.starts_with("EXCEPTION in MAIN: ")) {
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

    // Points the database's marketplace keys at the sandbox and gives the configured store.
    static std::string PointAtSandbox(const TestDatabase& database, const SandboxProcess& sandbox)
    {
        database.SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
        database.SetParam("KORVANTIS_MC", sandbox.Settings().McCode.c_str());
        database.SetParam("KORVANTIS_AUTH_TOKEN", sandbox.Settings().AuthToken.c_str());
        return database.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    }

    static std::vector<std::string> StartLines(const std::string& databaseName, int interval)
    {
        return {Win1251("Старт службы"), "DatabaseName: " + databaseName, "MainInterval: " + std::to_string(interval)};
    }

    static inline const std::string Password = "Pa55-word-not-for-logs";

    fs::path folder_;
    // The program's standard output and error, outside its folder.
    fs::path output_;
    fs::path program_;
    fs::path log_;
    std::optional<ChildProcess> service_;
    // What the program is started through (e.g. runuser to run it as another account), empty for itself.
    std::vector<std::string> commandPrefix_;
    std::uintmax_t logSizeAtStart_ = 0;
};

}  // namespace korvantis::testing
