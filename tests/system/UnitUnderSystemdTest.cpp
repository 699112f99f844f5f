// INSTALL, STATUS and UNINSTALL under a real systemd: the built KORVANTISVC (not the package)
// in a booted copy of the system tests' cached root, on a network of its own, run there as
// root beside systemctl.

#include "tests/service/ServiceProgram.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"
#include "tests/system/BootedContainer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInstalledProgram = "/opt/korvantis/KORVANTISVC";

class UnitUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_ = MakeTemporaryFolder("korvantis-systemd");
        if (const auto why = WhyNoContainer(scratch_)) {
            GTEST_SKIP() << *why;
        }
        // The package names the root's packages; it is not installed, so INSTALL writes the unit.
        fs::path package;
        ASSERT_NO_FATAL_FAILURE(BuildServicePackage(scratch_, package));
        CachedRoot cached = CachedRoot::ForServicePackage(package, scratch_);
        if (const auto why = cached.Make(scratch_)) {
            GTEST_SKIP() << *why;
        }
        root_ = SystemRootCopy;
        ASSERT_NO_FATAL_FAILURE(cached.CopyTo(root_, scratch_));
        ASSERT_NO_FATAL_FAILURE(CopyInTheProgram());

        container_.emplace(root_, scratch_, ContainerNetwork::Private);
        if (const auto why = container_->Boot()) {
            GTEST_SKIP() << *why;
        }
    }

    void TearDown() override
    {
        container_.reset();
        std::error_code ignored;
        if (!root_.empty()) {
            fs::remove_all(root_, ignored);
        }
        fs::remove_all(scratch_, ignored);
    }

    // The program, and the libraries it needs that the root lacks (the sanitizers').
    void CopyInTheProgram() const
    {
        fs::create_directories(root_ / "opt/korvantis");
        fs::copy_file(ServiceExecutable, root_ / fs::path(kInstalledProgram).relative_path());
        const ProgramRun copied = RunWithin(
            {"sh", "-c",
             "ldd \"$1\" | awk '$3 ~ /^\\// {print $3}' | while read -r library; do "
             "[ -e \"$2/usr/lib/x86_64-linux-gnu/$(basename \"$library\")\" ] || [ -e \"$2$library\" ] || "
             "cp -L \"$library\" \"$2/usr/lib/x86_64-linux-gnu/\" || exit 1; done",
             "copy", ServiceExecutable, root_.string()},
            scratch_ / "libraries.txt", std::chrono::seconds(60));
        ASSERT_EQ(copied.ExitCode, 0) << copied.Output;
    }

    // The program with these arguments in the container, as root.
    ProgramRun Program(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {"env", "ASAN_OPTIONS=detect_leaks=0", kInstalledProgram};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return container_->Run(std::move(command));
    }

    // What systemctl says with these arguments, and its exit code.
    ProgramRun Systemctl(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {"systemctl"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return container_->Run(std::move(command));
    }

    fs::path scratch_;
    fs::path root_;
    std::optional<BootedContainer> container_;
};

TEST_F(UnitUnderSystemd, InstallEnablesTheUnitStatusSeesItRunAndUninstallStopsDisablesAndRemovesIt)
{
    const std::string unitPath = "/etc/systemd/system/KORVANTISVCService.service";
    const ProgramRun install = Program({"INSTALL"});
    EXPECT_EQ(install.ExitCode, 0) << install.Output;
    EXPECT_NE(install.Output.find("Installed the service KORVANTISVCService: Wrote the unit file " + unitPath +
                                  " and enabled it"),
              std::string::npos)
        << install.Output;
    EXPECT_EQ(Systemctl({"is-enabled", "KORVANTISVCService"}).Output, "enabled\n");
    const ProgramRun start = Systemctl({"start", "KORVANTISVCService"});
    EXPECT_EQ(start.ExitCode, 0) << start.Output;
    EXPECT_EQ(Systemctl({"is-active", "KORVANTISVCService"}).Output, "active\n");

    // STATUS has systemd's own word on the unit.
    const json status = json::parse(Program({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["unit"]["installed"], true) << status.dump();
    EXPECT_EQ(status["unit"]["path"], unitPath) << status.dump();
    EXPECT_EQ(status["unit"]["active"], "active") << status.dump();
    EXPECT_EQ(status["unit"]["enabled"], "enabled") << status.dump();
    EXPECT_TRUE(status["unit"]["not_asked"].is_null()) << status.dump();

    const ProgramRun uninstall = Program({"UNINSTALL"});
    EXPECT_EQ(uninstall.ExitCode, 0) << uninstall.Output;
    EXPECT_NE(uninstall.Output.find("Uninstalled the service KORVANTISVCService: stopped and disabled it. Removed "
                                    "the unit file " + unitPath + "."),
              std::string::npos)
        << uninstall.Output;
    EXPECT_EQ(Systemctl({"is-active", "KORVANTISVCService"}).Output, "inactive\n");
    // systemd no longer finds the unit.
    EXPECT_EQ(Systemctl({"show", "--property=LoadState", "--value", "KORVANTISVCService"}).Output, "not-found\n");
    EXPECT_FALSE(fs::exists(root_ / unitPath.substr(1)));
}

}  // namespace
}  // namespace korvantis::testing
