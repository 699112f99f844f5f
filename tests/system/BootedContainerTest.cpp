// The service package on a minimal Debian 12 booted with systemd in a container: installed,
// its unit run for a real cycle against the sandbox on the host's loopback, looked at with
// STATUS and CHECK as its account, stopped, removed, installed again and purged.
//
// Each test boots a copy of the system tests' cached root (tests/system/BootedContainer.h) on
// the host's network, so the container's Firebird server and the host's sandbox meet on
// 127.0.0.1. Where the root cannot be made or booted, the test is skipped with the reason.

#include "platform/Text.h"
#include "tests/support/Loopback.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"
#include "tests/system/BootedContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using testing::BootedContainer;
using testing::CachedRoot;
using testing::ContainerNetwork;
using testing::ProgramRun;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::TestDatabase;

constexpr const char* kUnit = "KORVANTISVCService.service";
constexpr const char* kAccount = "korvantis";
constexpr const char* kFolder = "/opt/korvantis";
constexpr const char* kLogrotateFile = "/etc/logrotate.d/korvantis-service";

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
        scratch_ = testing::MakeTemporaryFolder("korvantis-system");
        if (const auto why = testing::WhyNoContainer(scratch_)) {
            GTEST_SKIP() << *why;
        }
        ASSERT_NO_FATAL_FAILURE(testing::BuildServicePackage(scratch_, package_));
        CachedRoot cached = CachedRoot::ForServicePackage(package_, scratch_);
        if (const auto why = cached.Make(scratch_)) {
            GTEST_SKIP() << *why;
        }
        root_ = testing::SystemRootCopy;
        ASSERT_NO_FATAL_FAILURE(cached.CopyTo(root_, scratch_));
        ASSERT_NO_FATAL_FAILURE(SetUpFirebird());
        ASSERT_NO_FATAL_FAILURE(SetUpDatabase());

        container_.emplace(root_, scratch_, ContainerNetwork::Host);
        if (const auto why = container_->Boot()) {
            GTEST_SKIP() << *why;
        }
        const ProgramRun firebird = container_->Run({"systemctl", "is-active", "firebird3.0.service"});
        ASSERT_EQ(Trim(firebird.Output), "active")
            << container_->Run({"journalctl", "--no-pager", "-u", "firebird3.0.service"}).Output;
        // The unit is active once its guardian has forked; the server listens a moment later.
        const auto listenLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!testing::AcceptsConnections(firebirdPort_) && std::chrono::steady_clock::now() < listenLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(testing::AcceptsConnections(firebirdPort_))
            << "the container's Firebird server does not listen on port " << firebirdPort_ << ":\n"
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
    // database behind the container's server, a short interval; the server's password unless
    // another is given.
    void FillInSettings(const std::string& password = {})
    {
        std::string settings = ReadFile(root_ / "opt/korvantis/KORVANTISVC.ini.sample");
        ASSERT_NO_FATAL_FAILURE(ReplaceLine(settings, "DatabaseName=",
                                            "DatabaseName=127.0.0.1/" + std::to_string(firebirdPort_) +
                                                ":/var/lib/firebird/3.0/data/pharmacy.fdb"));
        ASSERT_NO_FATAL_FAILURE(
            ReplaceLine(settings, "password=", "password=" + (password.empty() ? sysdbaPassword_ : password)));
        ASSERT_NO_FATAL_FAILURE(ReplaceLine(settings, "Interval=300", "Interval=30"));
        std::ofstream(root_ / "root/KORVANTISVC.ini", std::ios::binary) << settings;
        const ProgramRun installed = container_->Shell("cd /opt/korvantis && install -m 640 -o root -g korvantis "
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
        const ProgramRun started = container_->Run({"systemctl", "enable", "--now", kUnit});
        ASSERT_EQ(started.ExitCode, 0) << started.Output;
        ASSERT_NO_FATAL_FAILURE(AwaitACycle());
    }

    // Waits for a cycle of the running service to end in the log, which must end OK.
    void AwaitACycle()
    {
        // A safeguard against a service that hangs, not a measure of speed.
        const std::string ended = WaitForText(Log(), {"-------KORVANTIS_MAIN - OK", "-------KORVANTIS_MAIN - ОШИБКА",
                                                      "EXCEPTION in MAIN"},
                                              std::chrono::seconds(180));
        ASSERT_EQ(ended, "-------KORVANTIS_MAIN - OK")
            << ReadFile(Log()) << container_->Run({"journalctl", "--no-pager", "-u", kUnit}).Output;
    }

    ProgramRun AsTheAccount(const std::string& command) const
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
    ProgramRun installed_;
};

TEST_F(BootedSystem, TheInstalledServiceWaitsDisabledForItsSettingsAndTellsHowToCheckThem)
{
    EXPECT_NE(installed_.Output.find("\n  /opt/korvantis/KORVANTISVC CHECK"), std::string::npos)
        << installed_.Output;
    EXPECT_EQ(Output({"systemctl", "is-enabled", kUnit}), "disabled");
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
    EXPECT_EQ(Output({"stat", "-c", "%U:%G %a", kFolder}), "korvantis:korvantis 750");
    const ProgramRun logrotate = container_->Run({"logrotate", "--debug", kLogrotateFile});
    EXPECT_EQ(logrotate.ExitCode, 0) << logrotate.Output;

    // Removed and installed again, a service never enabled stays so.
    const ProgramRun removed = container_->Run({"apt-get", "remove", "-y", "korvantis-service"});
    ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
    const ProgramRun reinstalled = container_->Run({"apt-get", "install", "-y", "/root/" + package_.filename().string()});
    ASSERT_EQ(reinstalled.ExitCode, 0) << reinstalled.Output;
    EXPECT_EQ(Output({"systemctl", "is-enabled", kUnit}), "disabled");
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
}

TEST_F(BootedSystem, TheUnitsSandboxRatesAtMostTwo)
{
    // The package's additions are part of the unit.
    EXPECT_NE(Output({"systemctl", "show", "-P", "DropInPaths", kUnit})
                  .find("/lib/systemd/system/KORVANTISVCService.service.d/hardening.conf"),
              std::string::npos);
    const ProgramRun security = container_->Run({"systemd-analyze", "security", "--no-pager", kUnit});
    std::smatch score;
    ASSERT_TRUE(std::regex_search(security.Output, score, std::regex("Overall exposure level for \\S+: ([0-9.]+)")))
        << security.Output;
    std::cout << "[ security ] systemd-analyze security " << kUnit << ": " << score[1] << std::endl;
    EXPECT_LE(std::stod(score[1]), 2.0) << security.Output;
}

TEST_F(BootedSystem, AWholeCycleRunsUnderTheUnitAndStatusAndCheckAsTheAccountAgreeAndAStopEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(FillInSettings());
    const ProgramRun checkBefore = AsTheAccount("CHECK");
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
    const ProgramRun status = AsTheAccount("STATUS");
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    const ProgramRun check = AsTheAccount("CHECK");
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    EXPECT_NE(check.Output.find("checks passed"), std::string::npos) << check.Output;

    // A stop ends the service cleanly within 10 s (the bound is a safeguard, not a measure).
    const ProgramRun stopped = container_->Run({"timeout", "10", "systemctl", "stop", kUnit});
    EXPECT_EQ(stopped.ExitCode, 0) << "systemctl stop did not end within 10 s: " << stopped.Output;
    EXPECT_EQ(Output({"systemctl", "show", "-P", "Result", kUnit}), "success");
    EXPECT_EQ(Output({"systemctl", "show", "-P", "ExecMainStatus", kUnit}), "0");
}

TEST_F(BootedSystem, AUnitStartedBeforeItsSettingsRunsSoonAfterTheyComeTheJournalShowsAWrongPasswordAndAReloadMendsIt)
{
    // Started before the administrator has written the settings: it waits for them.
    const ProgramRun started = container_->Run({"systemctl", "enable", "--now", kUnit});
    ASSERT_EQ(started.ExitCode, 0) << started.Output;
    ASSERT_NE(WaitForText(Log(), {"is missing; the exchange waits until it is mended"}, std::chrono::seconds(60)), "")
        << ReadFile(Log());

    // The settings come, with a wrong password: the first cycle follows within seconds, not
    // after the 300 s the service had when it started (the bound is a safeguard).
    const std::string wrongPassword = "not-the-password-7";
    ASSERT_NO_FATAL_FAILURE(FillInSettings(wrongPassword));
    ASSERT_NE(WaitForText(Log(), {"EXCEPTION in MAIN"}, std::chrono::seconds(60)), "") << ReadFile(Log());

    // The journal's warnings and errors show the failure; its progress is in the log only.
    std::string warnings;
    const auto journalLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        warnings = container_->Run({"journalctl", "--no-pager", "-o", "cat", "-u", kUnit, "-p", "warning"}).Output;
    } while (warnings.find("EXCEPTION in MAIN: ") == std::string::npos &&
             std::chrono::steady_clock::now() < journalLimit);
    EXPECT_NE(warnings.find("EXCEPTION in MAIN: "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("password are not defined"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("is missing; the exchange waits until it is mended"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("Старт службы"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(wrongPassword), std::string::npos) << warnings;
    const std::string everything = container_->Run({"journalctl", "--no-pager", "-o", "cat", "-u", kUnit}).Output;
    EXPECT_NE(everything.find("Старт службы"), std::string::npos) << everything;

    // Mended and reloaded: the same process reads them and its next cycle ends well.
    const std::string process = Output({"systemctl", "show", "-P", "MainPID", kUnit});
    ASSERT_NO_FATAL_FAILURE(FillInSettings());
    const ProgramRun reloaded = container_->Run({"systemctl", "reload", kUnit});
    EXPECT_EQ(reloaded.ExitCode, 0) << reloaded.Output;
    EXPECT_NE(WaitForText(Log(), {"Settings read again on SIGHUP"}, std::chrono::seconds(30)), "") << ReadFile(Log());
    EXPECT_EQ(WaitForText(Log(), {"-------KORVANTIS_MAIN - OK"}, std::chrono::seconds(120)), "-------KORVANTIS_MAIN - OK")
        << ReadFile(Log());
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
    EXPECT_EQ(Output({"systemctl", "show", "-P", "MainPID", kUnit}), process);
    EXPECT_EQ(Output({"systemctl", "show", "-P", "NRestarts", kUnit}), "0");
}

TEST_F(BootedSystem, TheLogIsRotatedInPlaceWhileTheServiceKeepsItOpen)
{
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    const std::string file = Output({"stat", "-c", "%i", "/opt/korvantis/KORVANTISVC.log"});
    const ProgramRun rotated = container_->Run({"logrotate", "--force", kLogrotateFile});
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

TEST_F(BootedSystem, RemoveStopsTheServiceInstallingAgainBringsItBackEnabledAndPurgeLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    ASSERT_EQ(Output({"systemctl", "is-enabled", kUnit}), "enabled");

    // Removed: stopped, its unit gone; the settings, the log, the conffile and the account kept,
    // and the administrator's enabling recorded (its link stays, as Debian's scripts leave it).
    const ProgramRun removed = container_->Run({"apt-get", "remove", "-y", "korvantis-service"});
    ASSERT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
    EXPECT_EQ(Output({"systemctl", "show", "-P", "LoadState", kUnit}), "not-found");
    EXPECT_FALSE(fs::exists(InRoot("/opt/korvantis/KORVANTISVC")));
    EXPECT_FALSE(fs::exists(InRoot(std::string("/lib/systemd/system/") + kUnit)));
    for (const char* kept : {"/opt/korvantis/KORVANTISVC.ini", "/opt/korvantis/KORVANTISVC.log", kLogrotateFile}) {
        EXPECT_TRUE(fs::exists(InRoot(kept))) << kept;
    }
    EXPECT_EQ(container_->Run({"getent", "passwd", kAccount}).ExitCode, 0);

    // Installed again: enabled and running as before the remove, its first cycle in the log.
    ASSERT_EQ(container_->Run({"truncate", "-s", "0", "/opt/korvantis/KORVANTISVC.log"}).ExitCode, 0);
    const ProgramRun reinstalled = container_->Run({"apt-get", "install", "-y", "/root/" + package_.filename().string()});
    ASSERT_EQ(reinstalled.ExitCode, 0) << reinstalled.Output;
    EXPECT_EQ(Output({"systemctl", "is-enabled", kUnit}), "enabled");
    EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active")
        << container_->Run({"journalctl", "--no-pager", "-u", kUnit}).Output;
    ASSERT_NO_FATAL_FAILURE(AwaitACycle());
    const ProgramRun removedAgain = container_->Run({"apt-get", "remove", "-y", "korvantis-service"});
    ASSERT_EQ(removedAgain.ExitCode, 0) << removedAgain.Output;

    // Purged: no file, no account or group, no unit link, nothing of the helper's records.
    const ProgramRun purged = container_->Run({"apt-get", "purge", "-y", "korvantis-service"});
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
    const ProgramRun known = container_->Run({"dpkg-query", "-W", "korvantis-service"});
    EXPECT_NE(known.ExitCode, 0) << "dpkg still knows the package: " << known.Output;
    // /opt is the system's: it stays.
    EXPECT_EQ(Output({"stat", "-c", "%U:%G %a", "/opt"}), "root:root 755");
}

// CHECK as root where the package's unit is installed runs in the unit's sandbox: a plain
// database path that the service's cycle works on passes it, and a path that the sandbox hides
// (ProtectHome) fails it as it fails the service, though CHECK as the account outside passes.
TEST_F(BootedSystem, CheckAsRootSeesWhatTheServiceSeesInItsSandbox)
{
    ASSERT_NO_FATAL_FAILURE(FillInSettings());
    auto pointAt = [&](const std::string& databaseName) {
        std::string settings = ReadFile(root_ / "root/KORVANTISVC.ini");
        const std::size_t line = settings.find("\nDatabaseName=");
        ASSERT_NE(line, std::string::npos) << settings;
        settings.replace(line + 1, settings.find('\n', line + 1) - line - 1, "DatabaseName=" + databaseName);
        std::ofstream(root_ / "root/KORVANTISVC.ini", std::ios::binary | std::ios::trunc) << settings;
        const ProgramRun installed = container_->Shell("install -m 640 -o root -g korvantis /root/KORVANTISVC.ini "
                                                       "/opt/korvantis/KORVANTISVC.ini");
        ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
    };
    auto checkAsRoot = [&] { return container_->Run({"/opt/korvantis/KORVANTISVC", "CHECK"}); };
    // The unit file and the package's drop-in, where systemd finds them (/usr/lib on a merged /usr).
    const std::regex inSandbox("CHECK runs as KORVANTISVCService\\.service runs the service, in its sandbox "
                               "\\(\\S*/lib/systemd/system/KORVANTISVCService\\.service, "
                               "\\S*/lib/systemd/system/KORVANTISVCService\\.service\\.d/hardening\\.conf\\)\n");

    // A plain path of the server's database: the service works on it, and so CHECK passes.
    ASSERT_NO_FATAL_FAILURE(pointAt("/var/lib/firebird/3.0/data/pharmacy.fdb"));
    const ProgramRun plain = checkAsRoot();
    EXPECT_EQ(plain.ExitCode, 0) << plain.Output;
    EXPECT_TRUE(std::regex_search(plain.Output, inSandbox)) << plain.Output;
    EXPECT_NE(plain.Output.find("checks passed"), std::string::npos) << plain.Output;
    // In the sandbox CHECK runs as the unit's account, not as root.
    EXPECT_EQ(plain.Output.find("CHECK runs as root"), std::string::npos) << plain.Output;
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitACycle());
    ASSERT_EQ(container_->Run({"systemctl", "stop", kUnit}).ExitCode, 0);

    // A database in a home folder, which the unit's ProtectHome hides from the service. Outside
    // the sandbox the embedded engine shares the server's lock folder in /tmp, which the
    // account may use as a member of its group.
    ASSERT_EQ(container_->Shell("adduser --quiet korvantis firebird && mkdir -p /home/pharmacy && cp /var/lib/firebird/3.0/data/pharmacy.fdb "
                                "/home/pharmacy/pharmacy.fdb && chown -R korvantis:korvantis /home/pharmacy && "
                                "chmod 0700 /home/pharmacy && chmod 0600 /home/pharmacy/pharmacy.fdb")
                  .ExitCode,
              0);
    ASSERT_NO_FATAL_FAILURE(pointAt("/home/pharmacy/pharmacy.fdb"));
    const ProgramRun outside = AsTheAccount("CHECK");
    EXPECT_EQ(outside.ExitCode, 0) << "outside the sandbox the account reaches its home folder:\n" << outside.Output;
    const ProgramRun hidden = checkAsRoot();
    EXPECT_EQ(hidden.ExitCode, 1) << hidden.Output;
    EXPECT_TRUE(std::regex_search(hidden.Output, inSandbox)) << hidden.Output;
    EXPECT_NE(hidden.Output.find("FAIL  database connection: "), std::string::npos) << hidden.Output;
    EXPECT_NE(hidden.Output.find("/home/pharmacy/pharmacy.fdb\"; -Error while trying to open file"), std::string::npos)
        << hidden.Output;
    // The service fails on it the same way.
    ASSERT_EQ(container_->Run({"systemctl", "start", kUnit}).ExitCode, 0);
    EXPECT_EQ(WaitForText(Log(), {"EXCEPTION in MAIN"}, std::chrono::seconds(120)), "EXCEPTION in MAIN")
        << ReadFile(Log());
}

}  // namespace
}  // namespace korvantis
