// The service package on a minimal Debian 12 booted with systemd in a container: installed,
// its unit run for a real cycle against the sandbox on the host's loopback, looked at with
// STATUS and CHECK as its account, stopped, removed and purged.
//
// The root is made once by mmdebstrap and kept under the build folder; each run boots a copy
// of it with systemd-nspawn, which shares the host's network, so the container's Firebird
// server and the host's sandbox meet on 127.0.0.1. Where the root cannot be made or booted,
// the test is skipped with the reason.

#include "platform/ChildProcess.h"
#include "platform/Text.h"
#include "tests/support/Loopback.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::TestDatabase;

constexpr const char* kUnit = "KORVANTISVCService.service";
constexpr const char* kAccount = "korvantis";
constexpr const char* kFolder = "/opt/korvantis";
constexpr const char* kLogrotateFile = "/etc/logrotate.d/korvantis-service";
// What the root holds beyond minbase: systemd as its init and the database server; the
// package's own dependencies and recommendations are added from the package itself.
const std::vector<std::string> kRootPackages = {"systemd", "systemd-sysv", "dbus", "logrotate", "firebird3.0-server"};

struct Ran {
    int ExitCode = -1;
    std::string Output;
};

// Runs a program to its end (bounded), its standard output and error together.
Ran RunProgram(std::vector<std::string> command, const fs::path& outputFile,
               std::chrono::seconds limit = std::chrono::seconds(900))
{
    ChildProcessSettings settings;
    settings.Command = std::move(command);
    settings.Input = ChildInput::Nothing;
    settings.Output = ChildOutput::File;
    settings.OutputFile = outputFile;
    settings.ErrorFile = outputFile.string() + ".errors";
    ChildProcess child(std::move(settings));
    int status = -1;
    try {
        status = child.Wait(limit);
    } catch (const std::exception& error) {
        return {-1, ReadFile(outputFile) + ReadFile(outputFile.string() + ".errors") + "\n" + error.what()};
    }
    return {ExitCode(status), ReadFile(outputFile) + ReadFile(outputFile.string() + ".errors")};
}

// The last lines of a long output, for a message.
std::string Tail(const std::string& text, std::size_t characters = 3000)
{
    return text.size() <= characters ? text : "..." + text.substr(text.size() - characters);
}

// The names a Depends or Recommends field asks for: the first of each set of alternatives,
// without its version.
std::vector<std::string> PackageNames(const std::string& field)
{
    std::vector<std::string> names;
    std::istringstream items(field);
    for (std::string item; std::getline(items, item, ',');) {
        const std::string first = item.substr(0, item.find('|'));
        std::string name(Trim(first.substr(0, first.find('('))));
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

// A Debian root made once for a set of packages and kept: a folder named by the set.
class CachedRoot {
public:
    CachedRoot(const fs::path& cache, const std::vector<std::string>& packages) : cache_(cache)
    {
        for (const std::string& package : packages) {
            include_ += (include_.empty() ? "" : ",") + package;
        }
        path_ = cache / ("bookworm-" + std::to_string(std::hash<std::string>{}(include_)));
    }

    const fs::path& Path() const { return path_; }

    // Makes the root unless the cache has it; why it could not, or nothing.
    std::optional<std::string> Make(const fs::path& scratch)
    {
        const auto started = std::chrono::steady_clock::now();
        if (fs::exists(path_ / "usr/lib/systemd/systemd")) {
            std::cout << "[ root     ] taken from the cache: " << path_ << std::endl;
            return std::nullopt;
        }
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(cache_, ignored)) {
            if (entry.path() != path_) {
                fs::remove_all(entry.path(), ignored);  // roots of other package sets
            }
        }
        const fs::path building = path_.string() + ".building";
        fs::remove_all(building, ignored);
        fs::create_directories(cache_);
        // localhost must resolve: the Firebird server binds its listener by that name.
        const Ran made = RunProgram({"mmdebstrap", "--variant=minbase", "--mode=root", "--include=" + include_,
                                     "--customize-hook=printf '127.0.0.1\\tlocalhost\\n::1\\tlocalhost\\n' > \"$1/etc/hosts\"",
                                     "bookworm", building.string(), "http://deb.debian.org/debian"},
                                    scratch / "mmdebstrap.txt", std::chrono::seconds(1200));
        if (made.ExitCode != 0) {
            fs::remove_all(building, ignored);
            return "mmdebstrap could not make a Debian root (exit " + std::to_string(made.ExitCode) + "): " +
                   Tail(made.Output, 1500);
        }
        fs::rename(building, path_);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[ root     ] made by mmdebstrap in " << seconds.count() << " s: " << path_ << std::endl;
        return std::nullopt;
    }

private:
    std::string include_;
    fs::path cache_;
    fs::path path_;
};

// A copy of the root booted by systemd-nspawn, commands run in it through nsenter; powered off
// when it goes.
class BootedContainer {
public:
    BootedContainer(const fs::path& root, fs::path scratch) : root_(std::move(root)), scratch_(std::move(scratch)) {}

    ~BootedContainer()
    {
        if (!nspawn_) {
            return;
        }
        try {
            if (leader_ > 0) {
                Run({"systemctl", "--no-block", "poweroff"});
            }
        } catch (const std::exception& error) {
            std::cerr << "Cannot power the container off: " << error.what() << std::endl;
        }
        // systemd-nspawn halts the container on SIGTERM; past the bound it is killed.
        nspawn_->Stop(SIGTERM, std::chrono::seconds(60));
    }

    BootedContainer(const BootedContainer&) = delete;
    BootedContainer& operator=(const BootedContainer&) = delete;

    const fs::path& Root() const { return root_; }

    // Boots the root; why it could not, or nothing. systemd-nspawn needs a tmpfs on
    // /run/systemd/nspawn here, mounted in a mount namespace of its own so that the host keeps none.
    std::optional<std::string> Boot()
    {
        ChildProcessSettings settings;
        settings.Command = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn && "
                            "exec systemd-nspawn \"$@\"",
                            "sh", "--quiet", "--boot", "--directory=" + root_.string(), "--machine=korvantis-system",
                            "--register=no", "--keep-unit", "--console=pipe"};
        settings.Input = ChildInput::Nothing;
        settings.Output = ChildOutput::File;
        settings.OutputFile = scratch_ / "boot.txt";
        settings.ErrorFile = scratch_ / "boot-errors.txt";
        settings.EndsWithThisProcess = true;
        nspawn_.emplace(std::move(settings));
        // A safeguard against a boot that hangs, not a measure of speed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < deadline && !nspawn_->Ended()) {
            if (leader_ <= 0) {
                leader_ = Leader();
            }
            if (leader_ > 0) {
                const Ran state = Run({"systemctl", "is-system-running", "--wait"}, std::chrono::seconds(150));
                const std::string answer(Trim(state.Output));
                if (answer == "running" || answer == "degraded") {
                    return std::nullopt;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "systemd-nspawn did not boot the root: " + Tail(ReadFile(scratch_ / "boot-errors.txt") +
                                                               ReadFile(scratch_ / "boot.txt"), 1500);
    }

    // Runs a command in the container as root, with a plain environment.
    Ran Run(std::vector<std::string> command, std::chrono::seconds limit = std::chrono::seconds(300)) const
    {
        std::vector<std::string> full = {"nsenter", "--target", std::to_string(leader_), "--mount", "--uts", "--ipc",
                                         "--pid", "--cgroup", "--", "env", "-i",
                                         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"};
        full.insert(full.end(), command.begin(), command.end());
        return RunProgram(std::move(full), scratch_ / "command.txt", limit);
    }

    // A shell command line in the container.
    Ran Shell(const std::string& line) const { return Run({"sh", "-c", line}); }

private:
    // The container's init: the one child of systemd-nspawn.
    pid_t Leader() const
    {
        const std::string children = ReadFile("/proc/" + std::to_string(nspawn_->Pid()) + "/task/" +
                                              std::to_string(nspawn_->Pid()) + "/children");
        std::istringstream words(children);
        pid_t child = 0;
        if (words >> child) {
            const std::string name(Trim(ReadFile("/proc/" + std::to_string(child) + "/comm")));
            if (name == "systemd") {
                return child;
            }
        }
        return 0;
    }

    fs::path root_;
    fs::path scratch_;
    std::optional<ChildProcess> nspawn_;
    pid_t leader_ = 0;
};

// Replaces the one line `from` of a settings text with `to`.
void ReplaceLine(std::string& text, const std::string& from, const std::string& to)
{
    const std::string line = "\n" + from + "\n";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << from << " in\n" << text;
    text.replace(at, line.size(), "\n" + to + "\n");
}

// Waits (bounded) until a file holds one of the texts; the one it holds, or empty.
std::string WaitForText(const fs::path& file, const std::vector<std::string>& texts, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const std::string content = ReadFile(file);
        for (const std::string& text : texts) {
            if (content.find(text) != std::string::npos) {
                return text;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// A booted copy of the root with the service package installed, its database behind the
// container's Firebird server and its PARAMS pointing at the sandbox on the host.
class BootedSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a container can be made and booted only as root";
        }
        for (const char* tool : {"mmdebstrap", "systemd-nspawn", "unshare", "nsenter"}) {
            if (RunProgram({"sh", "-c", std::string("command -v ") + tool}, "/dev/null").ExitCode != 0) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
            }
        }
        scratch_ = testing::MakeTemporaryFolder("korvantis-system");
        ASSERT_NO_FATAL_FAILURE(BuildPackage());
        CachedRoot cached(fs::path(KORVANTIS_BUILD_DIR) / "system-root", RootPackages());
        if (const auto why = cached.Make(scratch_)) {
            GTEST_SKIP() << *why;
        }
        root_ = fs::path(KORVANTIS_BUILD_DIR) / "system-run";
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        const Ran copied = RunProgram({"cp", "-a", "--reflink=auto", cached.Path().string(), root_.string()},
                                      scratch_ / "copy.txt");
        ASSERT_EQ(copied.ExitCode, 0) << copied.Output;
        ASSERT_NO_FATAL_FAILURE(SetUpFirebird());
        ASSERT_NO_FATAL_FAILURE(SetUpDatabase());

        container_.emplace(root_, scratch_);
        if (const auto why = container_->Boot()) {
            GTEST_SKIP() << *why;
        }
        const Ran firebird = container_->Run({"systemctl", "is-active", "firebird3.0.service"});
        ASSERT_EQ(Trim(firebird.Output), "active")
            << container_->Run({"journalctl", "--no-pager", "-u", "firebird3.0.service"}).Output;
        ASSERT_EQ(container_->Shell("install -o firebird -g firebird -m 0660 /root/pharmacy.fdb "
                                    "/var/lib/firebird/3.0/data/pharmacy.fdb").ExitCode, 0);

        // Installed as the README says.
        installed_ = container_->Run({"apt-get", "install", "-y", "/root/" + package_.filename().string()});
        ASSERT_EQ(installed_.ExitCode, 0) << installed_.Output;
    }

    void TearDown() override
    {
        container_.reset();
        database_.reset();
        sandbox_.reset();
        std::error_code ignored;
        if (!root_.empty()) {
            fs::remove_all(root_, ignored);
        }
        if (!scratch_.empty()) {
            fs::remove_all(scratch_, ignored);
        }
    }

    void BuildPackage()
    {
        const Ran built = RunProgram({"bash", KORVANTIS_SOURCE_DIR "/scripts/package.sh"}, scratch_ / "package.txt");
        ASSERT_EQ(built.ExitCode, 0) << built.Output;
        std::istringstream lines(ReadFile(scratch_ / "package.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (fs::path(line).filename().string().starts_with("korvantis-service_")) {
                package_ = line;
            }
        }
        ASSERT_FALSE(package_.empty()) << built.Output;
    }

    // What the root holds beyond minbase: ours and what the package depends on and recommends.
    std::vector<std::string> RootPackages() const
    {
        std::vector<std::string> packages = kRootPackages;
        for (const char* field : {"Depends", "Recommends"}) {
            const Ran ran = RunProgram({"dpkg-deb", "-f", package_.string(), field}, scratch_ / "field.txt");
            for (const std::string& name : PackageNames(ran.Output)) {
                packages.push_back(name);
            }
        }
        std::sort(packages.begin(), packages.end());
        packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
        return packages;
    }

    // The container's server on a free loopback port. The server takes the first setting of a
    // name, so Debian's own RemoteBindAddress goes.
    void SetUpFirebird()
    {
        firebirdPort_ = testing::FreeLoopbackPort();
        const fs::path settings = root_ / "etc/firebird/3.0/firebird.conf";
        std::istringstream lines(ReadFile(settings));
        std::string text;
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("RemoteServicePort") && !line.starts_with("RemoteBindAddress")) {
                text += line + "\n";
            }
        }
        text += "RemoteServicePort = " + std::to_string(firebirdPort_) + "\nRemoteBindAddress = 127.0.0.1\n";
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
        // The administrator's password, made when the root's Firebird was installed.
        const std::string passwordFile = ReadFile(root_ / "etc/firebird/3.0/SYSDBA.password");
        std::smatch password;
        ASSERT_TRUE(std::regex_search(passwordFile, password, std::regex("ISC_PASSWORD=\"?([^\"\\n]+)\"?")))
            << "no SYSDBA password in the root's /etc/firebird/3.0/SYSDBA.password: " << passwordFile;
        sysdbaPassword_ = password[1];
    }

    // The host database made on the host, its PARAMS pointing at the sandbox, with work for a
    // whole cycle: the prices go out, an order comes in, a status change goes out.
    void SetUpDatabase()
    {
        sandbox_.emplace();
        database_.emplace();
        database_->SetParam("KORVANTIS_URL", sandbox_->BaseUrl().c_str());
        database_->SetParam("KORVANTIS_MC", sandbox_->Settings().McCode.c_str());
        database_->SetParam("KORVANTIS_AUTH_TOKEN", sandbox_->Settings().AuthToken.c_str());
        storeId_ = database_->Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
        sandbox_->SeedOrders(storeId_, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                                     {"creation_date", 1709629200}, {"total_amount", 10},
                                                     {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                             {"quantity", 1}, {"price", 10}}})}}}));
        database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (1000, "
                           "'SET_ORDER_STATUS', 'id=501' || ascii_char(13) || ascii_char(10) || 'status_id=2', 0)");
        fs::copy_file(database_->Path(), root_ / "root/pharmacy.fdb");
        fs::copy_file(package_, root_ / "root" / package_.filename());
    }

    // The administrator's settings from the sample, put in place as the sample says: the
    // database behind the container's server, a short interval.
    void FillInSettings()
    {
        std::string settings = ReadFile(root_ / "opt/korvantis/KORVANTISVC.ini.sample");
        ASSERT_NO_FATAL_FAILURE(ReplaceLine(settings, "DatabaseName=",
                                            "DatabaseName=127.0.0.1/" + std::to_string(firebirdPort_) +
                                                ":/var/lib/firebird/3.0/data/pharmacy.fdb"));
        ASSERT_NO_FATAL_FAILURE(ReplaceLine(settings, "password=", "password=" + sysdbaPassword_));
        ASSERT_NO_FATAL_FAILURE(ReplaceLine(settings, "Interval=300", "Interval=30"));
        std::ofstream(root_ / "root/KORVANTISVC.ini", std::ios::binary) << settings;
        const Ran installed = container_->Shell("cd /opt/korvantis && install -m 640 -o root -g korvantis "
                                                "/root/KORVANTISVC.ini KORVANTISVC.ini");
        ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
    }

    // Fills in the settings unless they are, enables and starts the unit as the README says
    // and waits for its first cycle, which must end OK.
    void StartAndAwaitACycle()
    {
        if (!fs::exists(InRoot("/opt/korvantis/KORVANTISVC.ini"))) {
            ASSERT_NO_FATAL_FAILURE(FillInSettings());
        }
        const Ran started = container_->Run({"systemctl", "enable", "--now", kUnit});
        ASSERT_EQ(started.ExitCode, 0) << started.Output;
        // A safeguard against a service that hangs, not a measure of speed.
        const std::string ended = WaitForText(Log(), {"-------KORVANTIS_MAIN - OK", "-------KORVANTIS_MAIN - ОШИБКА",
                                                      "EXCEPTION in MAIN"},
                                              std::chrono::seconds(180));
        ASSERT_EQ(ended, "-------KORVANTIS_MAIN - OK")
            << ReadFile(Log()) << container_->Run({"journalctl", "--no-pager", "-u", kUnit}).Output;
    }

    Ran AsTheAccount(const std::string& command) const
    {
        return container_->Run({"runuser", "-u", kAccount, "--", "/opt/korvantis/KORVANTISVC", command});
    }

    std::string Output(std::vector<std::string> command) const
    {
        return std::string(Trim(container_->Run(std::move(command)).Output));
    }

    fs::path Log() const { return root_ / "opt/korvantis/KORVANTISVC.log"; }
    fs::path InRoot(const std::string& path) const { return root_ / fs::path(path).relative_path(); }

    fs::path scratch_;
    fs::path package_;
    fs::path root_;
    int firebirdPort_ = 0;
    std::string sysdbaPassword_;
    std::optional<SandboxProcess> sandbox_;
    std::optional<TestDatabase> database_;
    std::string storeId_;
    std::optional<BootedContainer> container_;
    Ran installed_;
};

TEST_F(BootedSystem, TheInstalledServiceWaitsDisabledForItsSettingsAndTellsHowToCheckThem)
{
    EXPECT_NE(installed_.Output.find("runuser -u korvantis -- /opt/korvantis/KORVANTISVC CHECK"), std::string::npos)
        << installed_.Output;
    EXPECT_EQ(Output({"systemctl", "is-enabled", kUnit}), "disabled");
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
    EXPECT_EQ(Output({"stat", "-c", "%U:%G %a", kFolder}), "korvantis:korvantis 750");
    const Ran logrotate = container_->Run({"logrotate", "--debug", kLogrotateFile});
    EXPECT_EQ(logrotate.ExitCode, 0) << logrotate.Output;
}

TEST_F(BootedSystem, TheUnitsSandboxRatesAtMostTwo)
{
    // The package's additions are part of the unit.
    EXPECT_NE(Output({"systemctl", "show", "-P", "DropInPaths", kUnit})
                  .find("/lib/systemd/system/KORVANTISVCService.service.d/hardening.conf"),
              std::string::npos);
    const Ran security = container_->Run({"systemd-analyze", "security", "--no-pager", kUnit});
    std::smatch score;
    ASSERT_TRUE(std::regex_search(security.Output, score, std::regex("Overall exposure level for \\S+: ([0-9.]+)")))
        << security.Output;
    std::cout << "[ security ] systemd-analyze security " << kUnit << ": " << score[1] << std::endl;
    EXPECT_LE(std::stod(score[1]), 2.0) << security.Output;
}

TEST_F(BootedSystem, AWholeCycleRunsUnderTheUnitAndStatusAndCheckAsTheAccountAgreeAndAStopEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(FillInSettings());
    const Ran checkBefore = AsTheAccount("CHECK");
    EXPECT_EQ(checkBefore.ExitCode, 0) << checkBefore.Output;
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    const json state = sandbox_->State();
    EXPECT_EQ(state["stores"][storeId_]["prices"].size(), 20u);
    EXPECT_EQ(state["stores"][storeId_]["exported_orders"].size(), 1u);
    EXPECT_EQ(state["status_changes"].size(), 1u);
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
    // The log holds customers' data: the account's and its group's only.
    EXPECT_EQ(Output({"stat", "-c", "%U:%G %a", "/opt/korvantis/KORVANTISVC.log"}), "korvantis:korvantis 640");

    // STATUS and CHECK as the service's account, as an operator runs them.
    const Ran status = AsTheAccount("STATUS");
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    const Ran check = AsTheAccount("CHECK");
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    EXPECT_NE(check.Output.find("checks passed"), std::string::npos) << check.Output;

    // A stop ends the service cleanly within 10 s (the bound is a safeguard, not a measure).
    const Ran stopped = container_->Run({"timeout", "10", "systemctl", "stop", kUnit});
    EXPECT_EQ(stopped.ExitCode, 0) << "systemctl stop did not end within 10 s: " << stopped.Output;
    EXPECT_EQ(Output({"systemctl", "show", "-P", "Result", kUnit}), "success");
    EXPECT_EQ(Output({"systemctl", "show", "-P", "ExecMainStatus", kUnit}), "0");
}

TEST_F(BootedSystem, TheLogIsRotatedInPlaceWhileTheServiceKeepsItOpen)
{
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    const std::string file = Output({"stat", "-c", "%i", "/opt/korvantis/KORVANTISVC.log"});
    const Ran rotated = container_->Run({"logrotate", "--force", kLogrotateFile});
    EXPECT_EQ(rotated.ExitCode, 0) << rotated.Output;
    // Copied, compressed, the account's; the same file emptied, still the service's.
    EXPECT_EQ(Output({"stat", "-c", "%U:%G", "/opt/korvantis/KORVANTISVC.log.1.gz"}), "korvantis:korvantis");
    EXPECT_EQ(container_->Shell("gzip -dc /opt/korvantis/KORVANTISVC.log.1.gz | grep -q -- '-------KORVANTIS_MAIN - OK'")
                  .ExitCode,
              0);
    EXPECT_EQ(ReadFile(Log()).find("-------KORVANTIS_MAIN - OK"), std::string::npos) << "the log was not emptied";
    EXPECT_EQ(Output({"stat", "-c", "%i %U:%G", "/opt/korvantis/KORVANTISVC.log"}), file + " korvantis:korvantis");
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
}

TEST_F(BootedSystem, RemoveDisablesTheUnitTheAdministratorEnabledAndPurgeLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    ASSERT_EQ(Output({"systemctl", "is-enabled", kUnit}), "enabled");

    // Removed: stopped and disabled; the settings, the log, the conffile and the account kept.
    const Ran removed = container_->Run({"apt-get", "remove", "-y", "korvantis-service"});
    ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_EQ(Output({"find", "/etc/systemd/system", "-name", "KORVANTISVCService*"}), "") << "links left by remove";
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
    EXPECT_FALSE(fs::exists(InRoot("/opt/korvantis/KORVANTISVC")));
    EXPECT_FALSE(fs::exists(InRoot(std::string("/lib/systemd/system/") + kUnit)));
    for (const char* kept : {"/opt/korvantis/KORVANTISVC.ini", "/opt/korvantis/KORVANTISVC.log", kLogrotateFile}) {
        EXPECT_TRUE(fs::exists(InRoot(kept))) << kept;
    }
    EXPECT_EQ(container_->Run({"getent", "passwd", kAccount}).ExitCode, 0);

    // Purged: no file, no account or group, no unit link, nothing of the helper's records.
    const Ran purged = container_->Run({"apt-get", "purge", "-y", "korvantis-service"});
    ASSERT_EQ(purged.ExitCode, 0) << purged.Output;
    for (const char* gone : {kFolder, kLogrotateFile, "/lib/systemd/system/KORVANTISVCService.service.d",
                             "/usr/share/doc/korvantis-service"}) {
        EXPECT_FALSE(fs::exists(InRoot(gone))) << gone;
    }
    EXPECT_NE(container_->Run({"getent", "passwd", kAccount}).ExitCode, 0);
    EXPECT_NE(container_->Run({"getent", "group", kAccount}).ExitCode, 0);
    EXPECT_EQ(Output({"find", "/etc/systemd", "/var/lib/systemd", "-name", "KORVANTISVCService*"}), "")
        << "left by purge";
    EXPECT_EQ(Output({"systemctl", "list-unit-files", "--no-legend", "KORVANTISVCService*"}), "");
    const Ran known = container_->Run({"dpkg-query", "-W", "korvantis-service"});
    EXPECT_NE(known.ExitCode, 0) << "dpkg still knows the package: " << known.Output;
}

}  // namespace
}  // namespace korvantis
