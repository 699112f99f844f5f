// INSTALL, STATUS and UNINSTALL under a real systemd: a minimal Debian root booted by
// systemd-nspawn, in which a one-shot unit runs the built KORVANTISVC and systemctl and leaves
// what each said in a folder that the test reads after the container has powered off.

#include "tests/service/ServiceProgram.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvantis::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Safeguards against a step that hangs, not measures of speed.
constexpr auto kRootLimit = std::chrono::minutes(3);
// Covers the boot, all the steps and the power-off together, since systemd-nspawn returns only
// once the container has ended.
constexpr auto kBootLimit = std::chrono::seconds(90);

// What the container runs once it has booted: each step's output and exit code into /opt/results.
constexpr const char* kSteps = R"(#!/bin/sh
results=/opt/results
step() { name=$1; shift; "$@" >"$results/$name.txt" 2>&1; echo $? >"$results/$name.rc"; }
touch "$results/booted"
export ASAN_OPTIONS=detect_leaks=0
step install /opt/korvantis/KORVANTISVC INSTALL
step enabled systemctl is-enabled KORVANTISVCService
step start systemctl start KORVANTISVCService
step active systemctl is-active KORVANTISVCService
step status /opt/korvantis/KORVANTISVC STATUS --json
step uninstall /opt/korvantis/KORVANTISVC UNINSTALL
step activeAfter systemctl is-active KORVANTISVCService
step loadAfter systemctl show --property=LoadState --value KORVANTISVCService
touch "$results/done"
systemctl poweroff
)";

// The unit waits for multi-user.target, the target that also pulls it in, so the steps begin when
// the rest of the boot is done. A oneshot has no start timeout by default, which leaves kBootLimit
// as the bound on a hanging step.
constexpr const char* kStepsUnit = R"([Unit]
Description=The steps of the test
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/opt/steps.sh
)";

// `command -v` is built into the shell, hence the sh. The name is pasted into the command
// unquoted, so only a plain program name will do.
bool OnPath(const std::string& program, const fs::path& folder)
{
    return RunProgram({"sh", "-c", "command -v " + program}, folder / "which.txt", {}, std::chrono::seconds(10))
               .ExitCode == 0;
}

// The container is built and booted once for the suite, and the tests only read what it left
// behind. A machine that cannot run it sets skipReason_ and skips; a container that booted but did
// not finish its steps is a failure.
class UnitUnderSystemd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            skipReason_ = "building and booting a container needs root";
            return;
        }
        // Made before the checks because OnPath writes its output here; TearDownTestSuite removes
        // it even when the suite is skipped.
        folder_ = MakeTemporaryFolder("korvantis-systemd");
        for (const char* program : {"mmdebstrap", "systemd-nspawn"}) {
            if (!OnPath(program, folder_)) {
                skipReason_ = std::string(program) + " is not installed";
                return;
            }
        }
        const fs::path root = folder_ / "root";
        // systemd-sysv supplies the /sbin/init that `--boot` starts; minbase alone has none.
        const ProgramRun made = RunProgram({"mmdebstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                                     "bookworm", root.string()},
                                    folder_ / "mmdebstrap.txt", {}, kRootLimit);
        if (made.ExitCode != 0) {
            // Keeps the last 2000 characters, where the error usually stands: 5000 characters are
            // cut from position 3000, while 300 are kept whole from position 0.
            skipReason_ = "no Debian root could be made: " + made.Output.substr(made.Output.size() > 2000 ? made.Output.size() - 2000 : 0);
            return;
        }
        // The program, and the libraries it needs that the minimal root lacks (the sanitizers').
        fs::create_directories(root / "opt/korvantis");
        fs::copy_file(ServiceExecutable, root / "opt/korvantis/KORVANTISVC");
        // In "libx.so => /lib/libx.so (0x...)" the path is the third field; the lines for the vdso
        // and the loader have no path there and drop out. A library the root already has is left
        // alone, so that its own libc is not replaced. `cp -L` copies the file behind a link under
        // the name the loader looks for. The loop is the last part of the pipeline, so its `exit
        // 1` becomes the exit code checked below.
        const ProgramRun copied = RunProgram(
            {"sh", "-c",
             "ldd \"$1\" | awk '$3 ~ /^\\// {print $3}' | while read -r library; do "
             "[ -e \"$2/usr/lib/x86_64-linux-gnu/$(basename \"$library\")\" ] || [ -e \"$2$library\" ] || "
             "cp -L \"$library\" \"$2/usr/lib/x86_64-linux-gnu/\" || exit 1; done",
             "copy", ServiceExecutable, root.string()},
            folder_ / "libraries.txt", {}, std::chrono::seconds(60));
        ASSERT_EQ(copied.ExitCode, 0) << copied.Output;
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before the boot.
        std::ofstream(root / "opt/steps.sh") << kSteps;
        // systemd executes the script directly, and a file made by ofstream has no execute
        // permission.
        fs::permissions(root / "opt/steps.sh", fs::perms::owner_all);
        std::ofstream(root / "etc/systemd/system/korvantis-steps.service") << kStepsUnit;
        // The link that `systemctl enable` would make. Its target is a path as seen inside the
        // container, so it is not prefixed with the root.
        fs::create_directory_symlink("/etc/systemd/system/korvantis-steps.service",
                                     root / "etc/systemd/system/multi-user.target.wants/korvantis-steps.service");
        results_ = root / "opt/results";
        // Must exist before the boot: neither the redirections in `step` nor `touch` create
        // folders.
        fs::create_directories(results_);

        // `--register=no` and `--keep-unit` avoid asking the host for a machine registration and a
        // scope unit. The exit code is not looked at; the marker files "booted" and "done" tell
        // how far the container came.
        const ProgramRun booted = RunProgram({"systemd-nspawn", "--quiet", "--directory=" + root.string(), "--boot",
                                       "--register=no", "--keep-unit", "--private-network"},
                                      folder_ / "boot.txt", {}, kBootLimit);
        bootLog_ = booted.Output;
        if (!fs::exists(results_ / "booted")) {
            skipReason_ = "the container did not boot: " + bootLog_.substr(bootLog_.size() > 2000 ? bootLog_.size() - 2000 : 0);
        }
    }

    static void TearDownTestSuite()
    {
        // Empty when the suite stopped before making a folder. The error code keeps a failed
        // removal from throwing.
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    void SetUp() override
    {
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
        ASSERT_TRUE(fs::exists(results_ / "done")) << "the steps did not all run:\n" << bootLog_;
    }

    // What a step said, and its exit code.
    static std::string Said(const std::string& step) { return ReadFile(results_ / (step + ".txt")); }
    // `echo $?` ends the number with a newline, at which stoi stops: "0\n" gives 0.
    static int ExitCodeOf(const std::string& step) { return std::stoi(ReadFile(results_ / (step + ".rc"))); }

    // Static because SetUpTestSuite has no fixture object, and GoogleTest makes a new one for each
    // test.
    static inline fs::path folder_;
    static inline fs::path results_;
    static inline std::string skipReason_;
    static inline std::string bootLog_;
};

TEST_F(UnitUnderSystemd, InstallEnablesTheUnitStatusSeesItRunAndUninstallStopsDisablesAndRemovesIt)
{
    const std::string unitPath = "/etc/systemd/system/KORVANTISVCService.service";
    EXPECT_EQ(ExitCodeOf("install"), 0) << Said("install");
    EXPECT_NE(Said("install").find("Installed the service KORVANTISVCService: Wrote the unit file " + unitPath +
                                   " and enabled it"),
              std::string::npos)
        << Said("install");
    EXPECT_EQ(Said("enabled"), "enabled\n");
    EXPECT_EQ(ExitCodeOf("start"), 0) << Said("start");
    EXPECT_EQ(Said("active"), "active\n");

    // STATUS has systemd's own word on the unit.
    const json status = json::parse(Said("status"));
    EXPECT_EQ(status["unit"]["installed"], true) << status.dump();
    EXPECT_EQ(status["unit"]["path"], unitPath) << status.dump();
    EXPECT_EQ(status["unit"]["active"], "active") << status.dump();
    EXPECT_EQ(status["unit"]["enabled"], "enabled") << status.dump();
    EXPECT_TRUE(status["unit"]["not_asked"].is_null()) << status.dump();

    EXPECT_EQ(ExitCodeOf("uninstall"), 0) << Said("uninstall");
    EXPECT_NE(Said("uninstall").find("Uninstalled the service KORVANTISVCService: stopped and disabled it. Removed "
                                     "the unit file " + unitPath + "."),
              std::string::npos)
        << Said("uninstall");
    // The text is compared and not the exit code, as `is-active` exits with a nonzero code for a
    // stopped unit. It also says "inactive" of a unit it does not know, so the removal is proved
    // by the load state below.
    EXPECT_EQ(Said("activeAfter"), "inactive\n");
    // systemd no longer finds the unit.
    EXPECT_EQ(Said("loadAfter"), "not-found\n");
    // Two parents up from opt/results is the container's root. The leading slash is cut off
    // because joining an absolute path would discard the root and look at the host's own /etc.
    EXPECT_FALSE(fs::exists(results_.parent_path().parent_path() / unitPath.substr(1)));
}

}  // namespace
}  // namespace korvantis::testing
