// The settings file: the connection's parameters and the service's interval.

#include "service/SettingsFile.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvantis {
namespace {

// Each test gets its own temporary folder, deleted with its contents afterwards. file_ is built
// from folder_, so folder_ must stay declared first; the file itself does not exist until Write is
// called.
class SettingsFile : public ::testing::Test {
protected:
    SettingsFile() : folder_(testing::MakeTemporaryFolder("korvantis-ini")), file_(folder_ / "KORVANTISVC.ini") {}
    ~SettingsFile() override { std::filesystem::remove_all(folder_); }

    void Write(const std::string& text)
    {
        // Binary mode keeps the \r\n pairs as given, and the temporary stream closes at the end of
        // the statement, so the text is on disk before a test reads it.
        std::ofstream(file_, std::ios::binary) << text;
    }

    std::filesystem::path folder_;
    std::filesystem::path file_;
};

TEST_F(SettingsFile, TheIntervalIsBoundedAsTheServiceNeedsIt)
{
    const struct {
        const char* Value;
        int Interval;
        const char* Problem;
    } cases[] = {{"29", 30, "is outside 30 to 600"},
                 {"30", 30, ""},
                 {"600", 600, ""},
                 {"601", 300, "is outside 30 to 600"},
                 {"0", 30, "is outside 30 to 600"},
                 {"-5", 30, "is outside 30 to 600"},
                 {"", 300, ""},
                 {"junk", 300, "is not a whole number"},
                 {"1.5", 300, "is not a whole number"},
                 {"0x3C", 60, ""},
                 {"$3C", 60, ""},
                 {" 45 ", 45, ""},
                 {"\"90\"", 90, ""},
                 {"99999999999", 300, "is not a whole number"}};
    for (const auto& testCase : cases) {
        Write(std::string("[main]\r\nInterval=") + testCase.Value + "\r\n");
        EXPECT_EQ(ReadMainInterval(file_), testCase.Interval) << testCase.Value;
        const MainIntervalSetting setting = ReadMainIntervalSetting(file_);
        EXPECT_EQ(setting.Seconds, testCase.Interval) << testCase.Value;
        EXPECT_EQ(setting.Problem, testCase.Problem) << testCase.Value;
    }
    Write("[dbParams]\r\nDatabaseName=x\r\n");
    EXPECT_EQ(ReadMainInterval(file_), 300);
    EXPECT_EQ(ReadMainIntervalSetting(file_).Problem, "");
    std::filesystem::remove(file_);
    EXPECT_EQ(ReadMainInterval(file_), 300);
}

TEST_F(SettingsFile, WithoutDbParamsTheDefaultsApply)
{
    Write("[main]\r\nInterval=60\r\n");
    TIBDatabase database;
    ApplyDbParams(database, file_);
    EXPECT_EQ(database.DatabaseName, "");
    EXPECT_EQ(database.Params,
              (std::vector<std::string>{"user_name=sysdba", "password=", "sql_role_name=", "lc_ctype=WIN1251"}));
    EXPECT_FALSE(database.LoginPrompt);
}

TEST_F(SettingsFile, KeysAreFoundInAnyCaseAndTheFirstOfTwoWins)
{
    // The user_name under [main] must not leak into the parameters, and only the first equals sign
    // splits a line, so the quoted password keeps its own.
    Write("; pharmacy\r\n[DBPARAMS]\r\nDATABASENAME = 127.0.0.1/3050:/data/pharmacy.fdb \r\nUser_Name=PHARM\r\n"
          "user_name=other\r\npassword=\"p=ss word\"\r\nLC_CTYPE=UTF8\r\n[main]\r\nuser_name=nobody\r\n");
    TIBDatabase database;
    ApplyDbParams(database, file_);
    EXPECT_EQ(database.DatabaseName, "127.0.0.1/3050:/data/pharmacy.fdb");
    EXPECT_EQ(database.Params,
              (std::vector<std::string>{"user_name=PHARM", "password=p=ss word", "sql_role_name=", "lc_ctype=UTF8"}));

    // Applying again replaces the list; it never grows.
    ApplyDbParams(database, file_);
    EXPECT_EQ(database.Params.size(), 4u);
}

TEST_F(SettingsFile, LongValuesAreCutAt2047Characters)
{
    Write("[dbParams]\r\nDatabaseName=" + std::string(3000, 'd') + "\r\n");
    TIBDatabase database;
    ApplyDbParams(database, file_);
    EXPECT_EQ(database.DatabaseName, std::string(2047, 'd'));
}

TEST_F(SettingsFile, AnAbsentProxyLeavesItToTheEnvironmentAndAnEmptyOneMeansNone)
{
    const struct {
        const char* Text;
        std::optional<std::string> Proxy;
    } cases[] = {
        {"[main]\r\nInterval=30\r\n", std::nullopt},
        {"[main]\r\nProxy=\r\n", std::string()},
        {"[main]\r\nproxy = http://user:secret@proxy.office:3128 \r\n", std::string("http://user:secret@proxy.office:3128")},
        {"[dbParams]\r\nProxy=http://elsewhere:1\r\n", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Text);
        Write(testCase.Text);
        EXPECT_EQ(ReadProxySetting(file_), testCase.Proxy);
    }
}

}  // namespace
}  // namespace korvantis
