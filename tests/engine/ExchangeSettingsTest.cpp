// The marketplace settings read from PARAMS, with its log lines.

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/ExchangeSettings.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using testing::EngineDatabase;
using testing::LogCollector;
using testing::TestDatabase;
using testing::Win1251;

// The settings live in the global ExchangeSettings, so it is emptied both before and after each
// test; otherwise a value stored by one test could satisfy the next. Tests change single PARAMS
// rows on top of the four valid ones set here.
class SettingsRead : public ::testing::Test {
protected:
    SettingsRead() : connection_(database_.Connection()), engine_(*connection_)
    {
        ExchangeSettings = {};
        database_.SetParam("KORVANTIS_URL", "http://127.0.0.1:8080");
        database_.SetParam("KORVANTIS_MC", "mc-secret-code");
        database_.SetParam("KORVANTIS_AUTH_TOKEN", "token-secret-value");
        database_.SetParam("KV_PARTPRICES_INTERVAL", "60");
    }
    ~SettingsRead() override { ExchangeSettings = {}; }

    // Searches the collected lines for both confidential values, so a line that merely contains
    // one fails too, and prints the offending line.
    void ExpectNoSecretLogged()
    {
        for (const std::string& line : log_.Lines) {
            EXPECT_EQ(line.find("mc-secret-code"), std::string::npos) << line;
            EXPECT_EQ(line.find("token-secret-value"), std::string::npos) << line;
        }
    }

    // The declaration order matters: connection_ is opened from database_ and engine_ is built on
    // *connection_, so they are initialised in this order and destroyed in reverse.
    TestDatabase database_;
    std::unique_ptr<TIBDatabase> connection_;
    EngineDatabase engine_;
    LogCollector log_;
};

TEST_F(SettingsRead, StoresTheFourSettingsAndLogsTheExactLines)
{
    LoadExchangeSettings(log_.Proc());
    EXPECT_EQ(ExchangeSettings.BaseUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(ExchangeSettings.McCode, "mc-secret-code");
    EXPECT_EQ(ExchangeSettings.AuthToken, "token-secret-value");
    EXPECT_EQ(ExchangeSettings.PartPricesInterval, 60);
    // Comparing the whole vector also proves that the MC code and the token get no line of their
    // own. The Russian lines are expected in Windows-1251, the form they take over the fixture's
    // default connection.
    EXPECT_EQ(log_.Lines, (std::vector<std::string>{Win1251("Чтение параметров..."), Win1251("Чтение параметров - ОК"),
                                                     "  URL: http://127.0.0.1:8080", "  PARTPRICES_INTERVAL: 60"}));
    ExpectNoSecretLogged();
}

TEST_F(SettingsRead, KeepsTextsAsStoredAndTakesANegativeInterval)
{
    database_.SetParam("KORVANTIS_URL", "  http://127.0.0.1:1 ");
    database_.SetParam("KV_PARTPRICES_INTERVAL", "-5");
    LoadExchangeSettings(log_.Proc());
    EXPECT_EQ(ExchangeSettings.BaseUrl, "  http://127.0.0.1:1 ");
    EXPECT_EQ(ExchangeSettings.PartPricesInterval, -5);
    // The two leading blanks of the stored address follow the blank of the label, hence three
    // blanks after the colon, and the trailing one stays as well.
    EXPECT_EQ(log_.Lines.at(2), "  URL:   http://127.0.0.1:1 ");
    EXPECT_EQ(log_.Lines.at(3), "  PARTPRICES_INTERVAL: -5");
}

TEST_F(SettingsRead, AUrlsPasswordIsUsedButNeverLogged)
{
    database_.SetParam("KORVANTIS_URL", "http://shop:pass-secret@127.0.0.1:8080");
    LoadExchangeSettings(log_.Proc());
    EXPECT_EQ(ExchangeSettings.BaseUrl, "http://shop:pass-secret@127.0.0.1:8080");
    EXPECT_EQ(log_.Lines.at(2), "  URL: http://shop:***@127.0.0.1:8080");
    for (const std::string& line : log_.Lines) {
        EXPECT_EQ(line.find("pass-secret"), std::string::npos) << line;
    }
}

TEST_F(SettingsRead, ABadIntervalRaisesAfterTheTextsAreReplaced)
{
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile here.
    for (const char* interval : {static_cast<const char*>(nullptr), "", "1.5", "sixty"}) {
        // Old values that differ from the stored ones show how far the call got: the three texts
        // change, 17 stays and the closing log line is missing, so the interval is converted after
        // the texts are assigned and before success is logged.
        ExchangeSettings = {"old url", "old mc", "old token", 17};
        log_.Lines.clear();
        database_.SetParam("KV_PARTPRICES_INTERVAL", interval);
        // A null pointer must not be streamed as a C string, so the failure message spells it out.
        EXPECT_THROW(LoadExchangeSettings(log_.Proc()), ConversionError) << (interval ? interval : "<null>");
        EXPECT_EQ(ExchangeSettings.BaseUrl, "http://127.0.0.1:8080");
        EXPECT_EQ(ExchangeSettings.McCode, "mc-secret-code");
        EXPECT_EQ(ExchangeSettings.AuthToken, "token-secret-value");
        EXPECT_EQ(ExchangeSettings.PartPricesInterval, 17);
        EXPECT_EQ(log_.Lines, std::vector<std::string>{Win1251("Чтение параметров...")});
    }
}

TEST_F(SettingsRead, MissingKeysReadAsEmptyTexts)
{
    database_.Execute("delete from PARAMS where PARAM_ID in ('KORVANTIS_URL', 'KORVANTIS_MC', "
                      "'KORVANTIS_AUTH_TOKEN', 'KV_PARTPRICES_INTERVAL')");
    ExchangeSettings = {"old url", "old mc", "old token", 17};
    // The interval's missing row raises the same conversion error as an empty one, after the old
    // texts have been overwritten with empty ones.
    EXPECT_THROW(LoadExchangeSettings(log_.Proc()), ConversionError);
    EXPECT_EQ(ExchangeSettings.BaseUrl, "");
    EXPECT_EQ(ExchangeSettings.McCode, "");
    EXPECT_EQ(ExchangeSettings.AuthToken, "");
}

TEST_F(SettingsRead, ADatabaseErrorStoresNothingAndLogsOnlyTheFirstLine)
{
    database_.Execute("drop table PARAMS");
    ExchangeSettings = {"old url", "old mc", "old token", 17};
    EXPECT_THROW(LoadExchangeSettings(log_.Proc()), DatabaseError);
    // Here the read itself fails, before anything is assigned, unlike a bad interval, which leaves
    // the texts replaced.
    EXPECT_EQ(ExchangeSettings.BaseUrl, "old url");
    EXPECT_EQ(log_.Lines, std::vector<std::string>{Win1251("Чтение параметров...")});
}

TEST_F(SettingsRead, TheCyclesFormAlsoReadsTheUploadMark)
{
    auto query = CreateQuery(*connection_);
    database_.SetParam("KORVANTIS_WB_UPDATEDT", nullptr);
    // A NULL mark is a normal result, reported as an empty optional rather than an error.
    EXPECT_FALSE(ReadExchangeSettings(*query, log_.Proc(), true).has_value());

    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 14:07:09");
    std::optional<DateTime> mark = ReadExchangeSettings(*query, log_.Proc(), true);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *mark), "2024-03-05 14:07:09");
    // Two successful reads at four lines each; the mark adds no line.
    EXPECT_EQ(log_.Lines.size(), 8u);

    database_.SetParam("KORVANTIS_WB_UPDATEDT", "not a date");
    // The earlier reads have filled the settings, so they are emptied first; that BaseUrl stays
    // empty then proves that a bad mark raises before any setting is stored.
    ExchangeSettings = {};
    EXPECT_THROW(ReadExchangeSettings(*query, log_.Proc(), true), DatabaseError);
    EXPECT_EQ(ExchangeSettings.BaseUrl, "");
}

TEST_F(SettingsRead, LogLinesFollowTheConnectionsCharacterSet)
{
    auto utf8 = database_.Connection("UTF8");
    // This engine is built on the UTF8 connection and takes over from the fixture's, so the lines
    // come out as the UTF-8 literals of this source, without Win1251().
    EngineDatabase engine(*utf8);
    LoadExchangeSettings(log_.Proc());
    EXPECT_EQ(log_.Lines.at(0), "Чтение параметров...");
    EXPECT_EQ(log_.Lines.at(1), "Чтение параметров - ОК");
}

}  // namespace
}  // namespace korvantis
