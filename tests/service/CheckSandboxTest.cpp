// How CHECK reads the sandbox of the service's unit from its unit file and drop-ins: the
// settings it passes on to systemd-run, read as systemd reads unit files.

#include "service/CheckSandbox.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;

// Files holds the texts of the unit file and then its drop-ins, in the order they are read.
// Settings is the exact list expected, order included, and an empty Program stands for units
// without ExecStart. Name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct UnitFilesCase {
    const char* Name;
    std::vector<std::string> Files;
    std::vector<std::string> Settings;
    std::string Program;
};

class UnitSandbox : public ::testing::TestWithParam<UnitFilesCase> {
protected:
    UnitSandbox() : folder_(testing::MakeTemporaryFolder("korvantis-units")) {}
    ~UnitSandbox() override
    {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not end the test program from within a destructor.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::vector<fs::path> Write(const std::vector<std::string>& texts) const
    {
        std::vector<fs::path> files;
        for (const std::string& text : texts) {
            // Named by the number of files before it, so the first text becomes 0.conf and the
            // second 1.conf.
            files.push_back(folder_ / (std::to_string(files.size()) + ".conf"));
            // The stream is a temporary that closes at the end of this statement, so the text is
            // completely written before anything reads the file.
            std::ofstream(files.back(), std::ios::binary) << text;
        }
        return files;
    }

    fs::path folder_;
};

TEST_P(UnitSandbox, TheAccountEnvironmentAndSandboxSettingsAreTakenInSystemdsOrder)
{
    const UnitFilesCase& given = GetParam();
    const std::vector<fs::path> files = Write(given.Files);
    // The unit name feeds the specifiers: %n gives it whole, %N without ".service".
    EXPECT_EQ(UnitSandboxSettings(files, "KORVANTISVCService.service"), given.Settings);
    EXPECT_EQ(UnitProgram(files).string(), given.Program);
}

// User=nobody in the first case stands outside [Service] and is not taken, and the carriage return
// after "strict" is dropped. In the third case the empty RestrictAddressFamilies= stays in the
// list as an entry of its own, and the earlier value is not removed. The program, in contrast, is
// resolved to the last one given, without its "-" prefix. The last case has no ExecStart and so
// expects an empty program.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitSandbox,
    ::testing::Values(
        UnitFilesCase{"TheServiceSectionAloneWithoutHowTheServiceStartsAndStops",
                      {"[Unit]\nDescription=x\nUser=nobody\n\n[Service]\nType=notify\n"
                       "ExecStart=\"/opt/my folder/KORVANTISVC\" --x\nUser=korvantis\n# PrivateTmp=no\n"
                       "; ProtectHome=no\nProtectSystem=strict\r\nRestart=on-failure\nLimitNOFILE=4096\n"
                       "[Install]\nWantedBy=multi-user.target\n"},
                      {"User=korvantis", "ProtectSystem=strict", "LimitNOFILE=4096"},
                      "/opt/my folder/KORVANTISVC"},
        UnitFilesCase{"ALineEndingInABackslashGoesOnOnTheNextAndCommentsInBetweenAreSkipped",
                      {"[Service]\nReadWritePaths=/opt/a \\\n# a comment\n  /opt/b\nExecStart=/opt/k/KORVANTISVC\n"},
                      {"ReadWritePaths=/opt/a  /opt/b"},
                      "/opt/k/KORVANTISVC"},
        UnitFilesCase{"ADropInComesAfterTheUnitFileAndMayResetAListOrTheProgram",
                      {"[Service]\nExecStart=/opt/k/KORVANTISVC\nRestrictAddressFamilies=AF_UNIX AF_INET\n",
                       "[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_INET6\nExecStart=\n"
                       "ExecStart=-/usr/local/bin/other\n"},
                      {"RestrictAddressFamilies=AF_UNIX AF_INET", "RestrictAddressFamilies=",
                       "RestrictAddressFamilies=AF_INET6"},
                      "/usr/local/bin/other"},
        UnitFilesCase{"SpecifiersAreResolvedAsSystemdResolvesThemForASystemUnit",
                      {"[Service]\nReadWritePaths=\"/opt/100%%\" %S/%N %t/%n\nEnvironment=TMPDIR=%T\n"},
                      {"ReadWritePaths=\"/opt/100%\" /var/lib/KORVANTISVCService /run/KORVANTISVCService.service",
                       "Environment=TMPDIR=/tmp"},
                      ""}),
    [](const ::testing::TestParamInfo<UnitFilesCase>& info) { return std::string(info.param.Name); });

TEST(UnitSandboxSettings, ASpecifierThatCannotBeResolvedIsNamedWithItsFileAndSetting)
{
    // This test has no fixture, so it makes its folder here and removes it in its last statement.
    const fs::path folder = testing::MakeTemporaryFolder("korvantis-units");
    std::ofstream(folder / "home.conf", std::ios::binary) << "[Service]\nReadWritePaths=%h/data\n";
    try {
        UnitSandboxSettings({folder / "home.conf"}, "KORVANTISVCService.service");
        // Reached only when no exception came; without it, a specifier that was silently accepted
        // would let the test pass.
        ADD_FAILURE() << "%h was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), (folder / "home.conf").string() +
                                                 ": ReadWritePaths=%h/data: it holds the specifier %h, which CHECK "
                                                 "cannot resolve as systemd does");
    }
    // A file that cannot be read is an error, not an empty list of settings.
    EXPECT_THROW(UnitSandboxSettings({folder / "missing.conf"}, "KORVANTISVCService.service"), std::runtime_error);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace korvantis
