// The console as the operator starts it: SIGTERM and Ctrl+C close it, and run by root it works
// as the account that owns its folder, so that the files it writes there stay that account's.

#include "platform/ChildProcess.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// A line of /proc/<pid>/status ("Uid:", "SigBlk:") without its name; none once the process is gone.
std::optional<std::string> ProcessStatusLine(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) {
            return line.substr(name.size());
        }
    }
    return std::nullopt;
}

bool BlocksSigterm(pid_t pid)
{
    const std::optional<std::string> mask = ProcessStatusLine(pid, "SigBlk:");
    return mask && (std::stoull(*mask, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
}

// The real user id the process runs as.
std::optional<uid_t> RealUser(pid_t pid)
{
    const std::optional<std::string> ids = ProcessStatusLine(pid, "Uid:");
    if (!ids) {
        return std::nullopt;
    }
    uid_t real = 0;
    std::istringstream(*ids) >> real;
    return real;
}

TEST(ConsoleProgram, SigtermAndCtrlCCloseItAndRunByRootItWorksAsTheFoldersOwner)
{
    const bool root = geteuid() == 0;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path folder = testing::MakeTemporaryFolder("korvantis-console-program");
        const fs::path program = folder / "Korvantis_testapp";
        fs::copy_file(KORVANTIS_BIN_DIR "/Korvantis_testapp", program);
        if (root) {
            ASSERT_EQ(chown(folder.c_str(), kNobody, kNoGroup), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        }
        ChildProcess console({.Command = {program.string()},
                              .Environment = {"QT_QPA_PLATFORM=offscreen"},
                              .ErrorFile = folder.parent_path() / (folder.filename().string() + ".errors"),
                              .EndsWithThisProcess = true});
        // Up once it has taken the signals and, run by root, left root.
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (!console.Ended() && std::chrono::steady_clock::now() < giveUp &&
               !(BlocksSigterm(console.Pid()) && (!root || RealUser(console.Pid()) == kNobody))) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(console.Ended()) << "the console ended by itself, status " << console.Wait();
        if (root) {
            EXPECT_EQ(RealUser(console.Pid()), kNobody);
        }
        ASSERT_TRUE(BlocksSigterm(console.Pid()));

        console.Signal(signal);
        EXPECT_EQ(ExitCode(console.Wait(60s)), 0);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::remove(folder.parent_path() / (folder.filename().string() + ".errors"), ignored);
    }
}

}  // namespace
}  // namespace korvantis
