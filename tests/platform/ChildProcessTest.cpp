/*
 * Runs real programs, mainly sh and sleep, through the whole life of a child process: starting it,
 * reading its output, waiting for it and releasing it. Two tests let a child outlive its bound or
 * its object and then ask the kernel whether it is gone, which needs both the kill and the wait.
 * The last one covers programs that never start, where the constructor itself has to throw.
 */
#include "platform/ChildProcess.h"

#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True while the process exists, also as a zombie nobody has waited for.
bool ProcessExists(pid_t pid)
{
    // Signal 0 delivers nothing and only checks the target. An error other than ESRCH, such as
    // EPERM, still means that the process exists. As a zombie counts too, false proves that the
    // child was waited for and not merely killed.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(ChildProcessTest, OutputComesLineByLineWithTheEnvironmentChangedAndTheExitStatusIsTheProgramsOwn)
{
    const struct {
        const char* Script;
        std::vector<std::string> Lines;
        int ExitCode;
    } cases[] = {
        {"echo first; echo second", {"first", "second"}, 0},
        {"echo line; printf 'no line feed'; exit 3", {"line", "no line feed"}, 3},
        {"echo \"$KORVANTIS_SET.$KORVANTIS_REMOVED\"", {"set."}, 0},
        {"echo before; kill -TERM $$", {"before"}, 128 + SIGTERM},
    };
    // Set in the test's own process so that the child would inherit it. The bare name in
    // Environment has to remove it, which leaves "set." with nothing after the dot.
    setenv("KORVANTIS_REMOVED", "inherited", 1);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Script);
        ChildProcess child({.Command = {"sh", "-c", testCase.Script},
                            .Environment = {"KORVANTIS_SET=set", "KORVANTIS_REMOVED"},
                            .Output = ChildOutput::Pipe});

        std::vector<std::string> lines;
        // ReadLine returns nothing at the end of the output, so text after the last line feed must
        // already have come as a line of its own.
        while (std::optional<std::string> line = child.ReadLine(60s)) {
            lines.push_back(*line);
        }
        EXPECT_EQ(lines, testCase.Lines);
        EXPECT_EQ(ExitCode(child.Wait()), testCase.ExitCode);
        EXPECT_TRUE(child.Ended());
    }
    unsetenv("KORVANTIS_REMOVED");
}

TEST(ChildProcessTest, ABoundedWaitKillsAChildThatOutlivesItAndSaysSo)
{
    // The child would sleep for ten minutes, so only the kill can end it soon after 100 ms.
    ChildProcess child({.Command = {"sleep", "600"}});

    try {
        child.Wait(100ms);
        ADD_FAILURE() << "the wait did not end at its bound";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sleep did not end within 100 ms");
    }
    EXPECT_TRUE(child.Ended());
    EXPECT_FALSE(ProcessExists(child.Pid()));
}

TEST(ChildProcessTest, AChildStillRunningWhenReleasedIsKilledAndWaitedFor)
{
    // The PID is kept outside the block because the object is gone by the time it is checked.
    pid_t pid = -1;
    {
        ChildProcess child({.Command = {"sleep", "600"}, .Input = ChildInput::Pipe, .Output = ChildOutput::Pipe});
        pid = child.Pid();
        ASSERT_TRUE(ProcessExists(pid));
    }
    EXPECT_FALSE(ProcessExists(pid));
}

TEST(ChildProcessTest, AProgramThatCannotBeStartedIsAnErrorNamingIt)
{
    const fs::path folder = testing::MakeTemporaryFolder("korvantis-child");
    const std::string notExecutable = (folder / "script").string();
    // The file is created without execute permission, so it is found but cannot be run, unlike the
    // two names before it.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const struct {
        std::string Program;
        std::string Reason;
    } cases[] = {
        {"korvantis-no-such-program", "No such file or directory"},
        {"/nonexistent-folder/program", "No such file or directory"},
        {notExecutable, "Permission denied"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Program);
        try {
            ChildProcess child({.Command = {testCase.Program}});
            ADD_FAILURE() << "started, pid " << child.Pid();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "Cannot start " + testCase.Program + ": " + testCase.Reason);
        }
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace korvantis
