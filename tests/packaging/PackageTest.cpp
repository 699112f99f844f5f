// The Debian packages as scripts/package.sh builds them: their control data and contents,
// lintian's verdict, piuparts' install, upgrade, remove and purge of the service package on a
// minimal Debian root, and the service package unpacked into a scratch root and run from there.

#include "platform/ChildProcess.h"
#include "platform/Text.h"
#include "service/Version.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

using Ran = testing::ProgramRun;
using testing::RunProgram;

// The packages are built once for the whole suite, and the tests share them through packages_ and
// folder_. A name missing from packages_ makes at() throw, so a test that asks for a package the
// build did not report ends with an exception.
class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = testing::MakeTemporaryFolder("korvantis-packages");
        const Ran built = RunProgram({"bash", KORVANTIS_SOURCE_DIR "/scripts/package.sh"}, folder_ / "package.txt");
        ASSERT_EQ(built.ExitCode, 0) << built.Output;
        // This reads the standard output file alone rather than built.Output, so a line on
        // standard error is never taken for the path of a package.
        std::istringstream lines(ReadFile(folder_ / "package.txt"));
        for (std::string line; std::getline(lines, line);) {
            const std::string name = fs::path(line).filename().string();
            if (name.ends_with(".deb")) {
                // The key is the file name up to its first underscore and the value is the line as
                // printed: a path ending in "/korvantis-service_1.0.0_amd64.deb" is kept under
                // "korvantis-service".
                packages_[name.substr(0, name.find('_'))] = line;
            }
        }
    }

    static void TearDownTestSuite()
    {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the suite.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string Control(const std::string& package, const std::string& field) const
    {
        // With one field named, dpkg-deb prints its bare value and a line feed, which Trim takes
        // off. Standard error is part of Output, so a warning from dpkg-deb would end up in the
        // value and fail the comparison.
        const Ran ran = RunProgram({"dpkg-deb", "-f", packages_.at(package), field}, folder_ / "field.txt");
        EXPECT_EQ(ran.ExitCode, 0) << ran.Output;
        return std::string(Trim(ran.Output));
    }

    // "mode owner/group path" for each entry of a package.
    std::vector<std::string> Contents(const std::string& package) const
    {
        const Ran ran = RunProgram({"dpkg-deb", "-c", packages_.at(package)}, folder_ / "contents.txt");
        EXPECT_EQ(ran.ExitCode, 0) << ran.Output;
        std::vector<std::string> entries;
        std::istringstream lines(ran.Output);
        for (std::string line; std::getline(lines, line);) {
            // dpkg-deb lists entries as tar does: mode, owner/group, size, date, time, path. Size
            // and time vary from build to build and are dropped, so "-rw-r--r-- root/root 812
            // 2024-01-01 10:00 ./opt/a" becomes "-rw-r--r-- root/root ./opt/a". Reading by words
            // also cuts a path at its first space and drops the target of a link.
            std::istringstream words(line);
            std::string mode, owner, size, date, time, path;
            words >> mode >> owner >> size >> date >> time >> path;
            entries.push_back(mode + " " + owner + " " + path);
        }
        return entries;
    }

    // Static because SetUpTestSuite fills them before the first test object exists, and each test
    // gets an object of its own.
    static inline fs::path folder_;
    static inline std::map<std::string, std::string> packages_;
};

TEST_F(Packages, BothAreBuiltWithTheirControlDataAndContents)
{
    const std::string version = kVersion;
    ASSERT_EQ(packages_.size(), 2u);
    EXPECT_EQ(fs::path(packages_.at("korvantis-service")).filename(), "korvantis-service_" + version + "_amd64.deb");
    EXPECT_EQ(fs::path(packages_.at("korvantis-console")).filename(), "korvantis-console_" + version + "_amd64.deb");

    EXPECT_EQ(Control("korvantis-service", "Package"), "korvantis-service");
    EXPECT_EQ(Control("korvantis-service", "Version"), version);
    EXPECT_EQ(Control("korvantis-service", "Architecture"), "amd64");
    const std::string serviceDepends = Control("korvantis-service", "Depends");
    for (const char* library : {"adduser", "libfbclient2", "libcurl4", "libsystemd0"}) {
        EXPECT_NE(serviceDepends.find(library), std::string::npos) << library << " in " << serviceDepends;
    }
    EXPECT_EQ(serviceDepends.find("qt6"), std::string::npos) << "only the console needs Qt: " << serviceDepends;
    // The sandboxed unit reaches its database through a server; the log is rotated by logrotate.
    EXPECT_EQ(Control("korvantis-service", "Recommends"), "firebird3.0-server, logrotate");
    const std::string consoleDepends = Control("korvantis-console", "Depends");
    EXPECT_NE(consoleDepends.find("libqt6widgets6"), std::string::npos) << consoleDepends;
    EXPECT_NE(consoleDepends.find("korvantis-service (= " + version + ")"), std::string::npos) << consoleDepends;

    const std::vector<std::string> service = Contents("korvantis-service");
    for (const char* entry : {"-rwxr-xr-x root/root ./opt/korvantis/KORVANTISVC",
                              "-rw-r--r-- root/root ./opt/korvantis/KORVANTISVC.ini.sample",
                              "-rw-r--r-- root/root ./lib/systemd/system/KORVANTISVCService.service",
                              "-rw-r--r-- root/root ./lib/systemd/system/KORVANTISVCService.service.d/hardening.conf",
                              "-rw-r--r-- root/root ./etc/logrotate.d/korvantis-service",
                              "-rw-r--r-- root/root ./usr/share/doc/korvantis-service/README.md",
                              "-rw-r--r-- root/root ./usr/share/doc/korvantis-service/copyright",
                              "-rw-r--r-- root/root ./usr/share/doc/korvantis-service/changelog.gz"}) {
        EXPECT_NE(std::find(service.begin(), service.end(), entry), service.end())
            << entry << " in\n" << ::testing::PrintToString(service);
    }
    for (const std::string& entry : service) {
        EXPECT_EQ(entry.find("Korvantis_testapp"), std::string::npos) << entry;
        // No settings file: the package never overwrites the one an administrator filled in.
        EXPECT_FALSE(entry.ends_with("/KORVANTISVC.ini")) << entry;
    }
    const std::vector<std::string> console = Contents("korvantis-console");
    EXPECT_NE(std::find(console.begin(), console.end(), "-rwxr-xr-x root/root ./opt/korvantis/Korvantis_testapp"),
              console.end())
        << ::testing::PrintToString(console);
    // /opt is the system's: listed by a package, dpkg would remove it with the package's folder.
    for (const std::vector<std::string>* entries : {&service, &console}) {
        EXPECT_EQ(std::find(entries->begin(), entries->end(), "drwxr-xr-x root/root ./opt/"), entries->end());
        EXPECT_NE(std::find(entries->begin(), entries->end(), "drwxr-xr-x root/root ./opt/korvantis/"), entries->end());
    }

    // The maintainer scripts make the account, and neither enable nor start the service.
    const fs::path control = folder_ / "control";
    ASSERT_EQ(RunProgram({"dpkg-deb", "-e", packages_.at("korvantis-service"), control.string()},
                         folder_ / "control.txt").ExitCode, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        ASSERT_TRUE(fs::exists(control / script));
        EXPECT_NE(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::none);
        const Ran syntax = RunProgram({"sh", "-n", (control / script).string()}, folder_ / "syntax.txt");
        EXPECT_EQ(syntax.ExitCode, 0) << syntax.Output;
    }
    const std::string postinst = ReadFile(control / "postinst");
    EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
    EXPECT_NE(postinst.find("chown \"$account:$account\" \"$folder\""), std::string::npos);
    std::istringstream postinstLines(postinst);
    for (std::string line; std::getline(postinstLines, line);) {
        const std::string command(Trim(line));
        if (command.starts_with("#") || command.starts_with("echo ")) {
            continue;
        }
        // The service waits for its settings: systemd is never told to enable or start it.
        EXPECT_EQ(command.find("systemctl enable"), std::string::npos) << command;
        EXPECT_EQ(command.find(" start "), std::string::npos) << command;
    }
    // The helper enables again only what the administrator had enabled before a remove.
    EXPECT_NE(postinst.find("if deb-systemd-helper --quiet was-enabled \"$unit\"; then\n"
                            "            deb-systemd-helper enable \"$unit\""),
              std::string::npos)
        << postinst;
    EXPECT_NE(ReadFile(control / "postrm").find("rm -rf \"$folder\""), std::string::npos);
    // CHECK is run as the account the service runs as, with a command every Debian has.
    EXPECT_NE(postinst.find("echo \"  $folder/KORVANTISVC CHECK\""), std::string::npos) << postinst;
    // The logrotate file is a conffile: the administrator's changes survive an upgrade.
    EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/logrotate.d/korvantis-service\n");
}

TEST_F(Packages, LintianFindsNothingThatIsNotExplained)
{
    for (const auto& [package, path] : packages_) {
        SCOPED_TRACE(package);
        // Overridden tags stay quiet; each override says why it is there.
        const Ran lintian = RunProgram({"lintian", "--fail-on", "error,warning,info", "--display-info", path},
                                       folder_ / "lintian.txt");
        EXPECT_EQ(lintian.ExitCode, 0) << lintian.Output;
        // This scan is stricter than the exit code: a printed tag of a severity outside the
        // --fail-on list fails here as well. The size test keeps the two index accesses inside
        // short and empty lines.
        std::istringstream lines(lintian.Output);
        for (std::string line; std::getline(lines, line);) {
            // Tags come as "E: ", "W: ", "I: " and so on; lintian's own remarks (that it runs as root) are none.
            EXPECT_FALSE(line.size() > 2 && line[1] == ':' && line[2] == ' ') << line;
        }
    }
}

// piuparts installs the service package on a minimal Debian 12 root and purges it; then it
// installs the previous version with apt, upgrades it to this one and purges that; each time
// it compares the root with how it was, so that nothing is left behind or taken away (/opt).
// The previous version is this package relabelled with a lower version, served by a local
// repository: of the old package's scripts an upgrade runs only prerm and postrm "upgrade",
// which do nothing in this one as in the release before.
TEST_F(Packages, PiupartsInstallsUpgradesAndPurgesTheServiceAndLeavesTheSystemAsItWas)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "piuparts needs root";
    }
    for (const char* tool : {"piuparts", "mmdebstrap", "dpkg-scanpackages"}) {
        if (RunProgram({"sh", "-c", std::string("command -v ") + tool}, folder_ / "which.txt").ExitCode != 0) {
            GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
        }
    }
    // The minimal root is made once and kept in the build folder.
    const fs::path base = KORVANTIS_BUILD_DIR "/piuparts/bookworm-minbase.tar.gz";
    if (!fs::exists(base)) {
        fs::create_directories(base.parent_path());
        const fs::path making = base.string() + ".making.tar.gz";
        const Ran made = RunProgram({"mmdebstrap", "--variant=minbase", "--mode=root", "bookworm", making.string(),
                                     "http://deb.debian.org/debian"},
                                    folder_ / "mmdebstrap.txt", {}, std::chrono::minutes(20));
        if (made.ExitCode != 0) {
            fs::remove(making);
            GTEST_SKIP() << "mmdebstrap could not make a Debian root: " << made.Output;
        }
        fs::rename(making, base);
    }

    const std::string previousVersion = std::string(kVersion) + "~previous";
    const fs::path repository = folder_ / "previous";
    const fs::path tree = folder_ / "previous-tree";
    ASSERT_EQ(RunProgram({"dpkg-deb", "-R", packages_.at("korvantis-service"), tree.string()}, folder_ / "r.txt").ExitCode, 0);
    const Ran relabelled = RunProgram({"sed", "-i", "s/^Version: .*/Version: " + previousVersion + "/",
                                       (tree / "DEBIAN/control").string()},
                                      folder_ / "sed.txt");
    ASSERT_EQ(relabelled.ExitCode, 0) << relabelled.Output;
    fs::create_directories(repository);
    const Ran rebuilt = RunProgram({"dpkg-deb", "--root-owner-group", "-b", tree.string(),
                                    (repository / ("korvantis-service_" + previousVersion + "_amd64.deb")).string()},
                                   folder_ / "b.txt");
    ASSERT_EQ(rebuilt.ExitCode, 0) << rebuilt.Output;
    const Ran indexed = RunProgram({"sh", "-c", "cd \"$1\" && dpkg-scanpackages . > Packages", "index", repository.string()},
                                   folder_ / "index.txt");
    ASSERT_EQ(indexed.ExitCode, 0) << indexed.Output;

    // A safeguard against a run that hangs, not a measure of speed.
    const fs::path log = folder_ / "piuparts.log";
    const Ran piuparts = RunProgram({"piuparts", "--distribution=bookworm", "--basetgz=" + base.string(),
                                     "--bindmount=" + repository.string(),
                                     "--extra-repo=deb [trusted=yes] file://" + repository.string() + " ./",
                                     "--log-file=" + log.string(), packages_.at("korvantis-service")},
                                    folder_ / "piuparts.txt", {}, std::chrono::minutes(30));
    const std::string told = ReadFile(log);
    EXPECT_EQ(piuparts.ExitCode, 0) << told.substr(told.size() > 20000 ? told.size() - 20000 : 0);
    EXPECT_NE(told.find("PASS: Installation and purging test."), std::string::npos) << told;
    // The upgrade ran from the previous version, not skipped for want of one.
    EXPECT_NE(told.find("PASS: Installation, upgrade and purging tests."), std::string::npos) << told;
    EXPECT_NE(told.find("korvantis-service (" + previousVersion + ")"), std::string::npos) << told;
}

TEST_F(Packages, TheServiceRunsFromTheUnpackedPackageAgainstTheSandbox)
{
    const fs::path root = folder_ / "root";
    ASSERT_EQ(RunProgram({"dpkg", "-x", packages_.at("korvantis-service"), root.string()}, folder_ / "x.txt").ExitCode,
              0);
    const fs::path program = root / "opt/korvantis/KORVANTISVC";
    ASSERT_TRUE(fs::exists(program));

    const std::string unit = ReadFile(root / "lib/systemd/system/KORVANTISVCService.service");
    for (const char* line : {"Documentation=file:/usr/share/doc/korvantis-service/README.md",
                             "ExecStart=\"/opt/korvantis/KORVANTISVC\"", "WorkingDirectory=/opt/korvantis",
                             "User=korvantis", "NoNewPrivileges=yes", "ProtectSystem=strict",
                             "ReadWritePaths=\"/opt/korvantis\"", "ReadOnlyPaths=\"/opt/korvantis/KORVANTISVC\"",
                             "ProtectHome=yes", "PrivateTmp=yes", "UMask=0027", "WantedBy=multi-user.target"}) {
        EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }

    // The log is rotated weekly, twelve kept, compressed; copied and emptied, since the service
    // keeps it open; by the account that owns the folder.
    const std::string logrotate = ReadFile(root / "etc/logrotate.d/korvantis-service");
    EXPECT_TRUE(logrotate.starts_with("#")) << logrotate;
    EXPECT_NE(logrotate.find("\n/opt/korvantis/KORVANTISVC.log {\n"), std::string::npos) << logrotate;
    for (const char* line : {"su korvantis korvantis", "weekly", "rotate 12", "compress", "copytruncate"}) {
        EXPECT_NE(logrotate.find(std::string("\n    ") + line + "\n"), std::string::npos) << line << " in\n" << logrotate;
    }

    SandboxProcess sandbox;
    TestDatabase database;
    database.SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
    database.SetParam("KORVANTIS_MC", sandbox.Settings().McCode.c_str());
    database.SetParam("KORVANTIS_AUTH_TOKEN", sandbox.Settings().AuthToken.c_str());
    // The administrator's settings from the sample: the database named, the rest as it comes.
    std::string settings = ReadFile(root / "opt/korvantis/KORVANTISVC.ini.sample");
    const std::string emptyName = "\nDatabaseName=\n";
    ASSERT_NE(settings.find(emptyName), std::string::npos) << settings;
    settings.replace(settings.find(emptyName), emptyName.size(), "\nDatabaseName=" + database.Path().string() + "\n");
    const std::string interval = "\nInterval=300\n";
    ASSERT_NE(settings.find(interval), std::string::npos) << settings;
    settings.replace(settings.find(interval), interval.size(), "\nInterval=30\n");
    const fs::path settingsFile = root / "opt/korvantis/KORVANTISVC.ini";
    std::ofstream(settingsFile, std::ios::binary) << settings;
    fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const Ran check = RunProgram({program.string(), "CHECK"}, folder_ / "check.txt");
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    EXPECT_NE(check.Output.find("All 24 checks passed"), std::string::npos) << check.Output;

    // One cycle of the service as systemd would run it, stopped with SIGTERM.
    const fs::path log = root / "opt/korvantis/KORVANTISVC.log";
    {
        ChildProcessSettings run;
        run.Command = {program.string()};
        run.Environment = {"NOTIFY_SOCKET", "LC_TIME=C"};
        run.Input = ChildInput::Nothing;
        run.Output = ChildOutput::File;
        run.OutputFile = folder_ / "service.txt";
        run.ErrorFile = folder_ / "service-errors.txt";
        ChildProcess service(std::move(run));
        // A safeguard against a program that hangs, not a measure of speed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ReadFile(log).find("-------KORVANTIS_MAIN - OK") == std::string::npos &&
               ReadFile(log).find("EXCEPTION in MAIN") == std::string::npos && !service.Ended() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(ExitCode(service.Stop(SIGTERM, std::chrono::seconds(60))), 0) << ReadFile(folder_ / "service-errors.txt");
    }
    EXPECT_NE(ReadFile(log).find("-------KORVANTIS_MAIN - OK"), std::string::npos) << ReadFile(log);
    const std::string storeId = database.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    EXPECT_EQ(sandbox.State()["stores"][storeId]["prices"].size(), 20u);
    // The log and the work files hold customers' data: owner and group only.
    for (const fs::path& file : {log, root / "opt/korvantis/_answer"}) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
    }

    const Ran status = RunProgram({program.string(), "STATUS", "--json"}, folder_ / "status.txt");
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    const json parsed = json::parse(status.Output);
    EXPECT_EQ(parsed["last_cycle"]["state"], "ok") << status.Output;
}

}  // namespace
}  // namespace korvantis
