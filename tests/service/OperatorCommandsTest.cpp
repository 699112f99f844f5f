// The operator's commands of the service program: CHECK before the exchange goes live, and
// STATUS of the exchange as its journal tells it; neither writes anything.

#include "tests/service/ServiceProgram.h"
#include "tests/support/ForwardProxy.h"
#include "tests/support/Loopback.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Finished;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::SandboxSettings;
using testing::ServiceProgram;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::Win1251;

// Every check of CHECK, in its order, by the name its line gives.
const std::vector<std::string> kChecks = {
    "program folder",         "settings file",          "settings file access", "interval",           "database settings",
    "character set",          "database connection",  "database character set", "the exchange's statements",
    "KORVANTIS_URL",
    "KORVANTIS_MC",           "KORVANTIS_AUTH_TOKEN", "KV_PARTPRICES_INTERVAL", "KORVANTIS_PARTCOUNT",
    "KORVANTIS_STORE_UUID",   "KV_STATUS_RETRY_DAYS", "KV_PARTPRICES_LOOKBACK", "KORVANTIS_PRICESSQL",
    "KORVANTIS_WB_UPDATEDT",  "the journal",          "the price query",    "proxy",
    "the marketplace connection", "the marketplace access"};

// The checks of the PARAMS keys, which run only once PARAMS has been read.
const std::vector<std::string> kKeyChecks(kChecks.begin() + 9, kChecks.begin() + 20);

// How a check of a good setup stands: the sandbox is reached over plain HTTP on loopback, which
// CHECK warns of.
std::string GoodOutcome(const std::string& check)
{
    return check == "KORVANTIS_URL" ? "WARN" : "OK";
}

// How a check that does not pass stands: its outcome ("FAIL", "SKIP", or "" when it has no
// line) and a piece of its line.
using NotPassing = std::vector<std::tuple<std::string, std::string, std::string>>;

// The lines given, and no line for each of `absent`.
NotPassing Without(NotPassing lines, const std::vector<std::string>& absent)
{
    // An empty outcome marks a check that must have no line at all, which differs from "SKIP",
    // where a line is expected. The list is taken by value, so the caller's lines can be written
    // in place and extended here.
    for (const std::string& name : absent) {
        lines.emplace_back(name, "", "");
    }
    return lines;
}

// A line of CHECK's output taken apart: "OK", "WARN", "FAIL" or "SKIP", the check's name, the rest.
struct CheckResult {
    std::string Outcome;
    std::string Name;
    std::string Text;
};

std::vector<CheckResult> CheckResults(const std::string& output)
{
    std::vector<CheckResult> results;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t blank = line.find(' ');
        const std::size_t colon = line.find(": ");
        const std::string outcome = line.substr(0, blank);
        if (outcome != "OK" && outcome != "WARN" && outcome != "FAIL" && outcome != "SKIP") {
            continue;
        }
        const std::size_t nameStart = line.find_first_not_of(' ', blank);
        results.push_back({outcome, line.substr(nameStart, colon - nameStart), line.substr(colon + 2)});
    }
    return results;
}

// What a command could have written: the journal, PARAMS and the generators' values.
std::vector<std::string> DatabaseContent(const TestDatabase& database)
{
    // Each row becomes one string, so two snapshots can be compared as plain vectors. The nullable
    // columns go through coalesce because in SQL joining text with NULL gives NULL, which would
    // hide the rest of the row. gen_id with a step of 0 reads a generator without moving it; a
    // step of 1 would make the snapshot itself the change it looks for.
    std::vector<std::string> content;
    for (const char* sql :
         {"select ID || '|' || TASK_TYPE || '|' || STATUS || '|' || coalesce(STARTDT, '') || '|' || "
          "coalesce(ENDFLAG, '') || '|' || coalesce(ENDDT, '') || '|' || coalesce(substring(ENDTEXT from 1 for 200), '') "
          "from I_ORDER_TASKS order by ID",
          "select ID || '|' || METHOD || '|' || CMD || '|' || coalesce(ENDFLAG, '') || '|' || coalesce(ENDDT, '') "
          "from KV$PROT order by ID",
          "select PARAM_ID || '=' || coalesce(PARAM_VALUE, '<null>') from PARAMS order by PARAM_ID",
          "select count(*) || ' orders' from I_ORDERS",
          "select gen_id(gen_i_order_tasks_id, 0) || ' ' || gen_id(gen_kv$prot_id, 0) from rdb$database"}) {
        // A case may have dropped a table: its absence is content too.
        try {
            for (std::string& row : database.Column(sql)) {
                content.push_back(std::move(row));
            }
        } catch (const std::exception& error) {
            content.push_back(error.what());
        }
    }
    return content;
}

// The files of a folder with their sizes, times of change and modes.
std::vector<std::string> FolderContent(const fs::path& folder)
{
    // Size and mode alone would miss a file rewritten with the same content, so the time of change
    // is taken to the nanosecond. The contents are not read.
    std::vector<std::string> content;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        struct stat status {};
        stat(entry.path().c_str(), &status);
        content.push_back(entry.path().filename().string() + " " + std::to_string(status.st_size) + " " +
                          std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " +
                          std::to_string(status.st_mode));
    }
    // directory_iterator gives its entries in no fixed order, so without sorting two snapshots of
    // an unchanged folder could differ.
    std::sort(content.begin(), content.end());
    return content;
}

// Gives each test a sandbox marketplace, a database whose PARAMS point at it and a settings file
// that names this database: a setup in which CHECK passes. Tests then spoil one part of it or run
// a cycle first, and call the program through RunWritingNothing, which holds CHECK and STATUS to
// their promise of changing nothing.
class OperatorCommands : public ServiceProgram {
protected:
    OperatorCommands()
    {
        // The database has to exist first: PointAt writes into its PARAMS and WriteGoodSettings
        // puts its path into the settings file. The sandbox is a plain member and is already built
        // when this body runs.
        database_ = std::make_unique<TestDatabase>();
        PointAt(sandbox_);
        WriteGoodSettings();
    }

    // Moves the exchange to another marketplace by its address and both access values together,
    // since a sandbox started with other settings may refuse the old ones. The certificate case
    // uses it for its second sandbox.
    void PointAt(const SandboxProcess& sandbox)
    {
        database_->SetParam("KORVANTIS_URL", sandbox.BaseUrl().c_str());
        database_->SetParam("KORVANTIS_MC", sandbox.Settings().McCode.c_str());
        database_->SetParam("KORVANTIS_AUTH_TOKEN", sandbox.Settings().AuthToken.c_str());
    }

    // The settings as an administrator leaves them: readable by the owner and group only.
    void WriteGoodSettings()
    {
        WriteSettingsFor(database_->Path().string());
        // fs::permissions replaces the whole mode here, giving 0640, whatever the umask left on
        // the new file. A read right for others would fail the "settings file access" check, as
        // one of the cases shows.
        fs::permissions(folder_ / "KORVANTISVC.ini", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read);
    }

    // Read from PARAMS and not written out in the tests, so that orders are seeded for the very
    // store the program will ask about.
    std::string StoreId() const
    {
        return database_->Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    }

    // Runs a command and checks that it left the journal and the program's folder as they were.
    Finished RunWritingNothing(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& variables = {})
    {
        // Both snapshots are taken right before the run and compared right after it, so changes
        // made by the test's own preparation do not count. The comparisons are expectations, not
        // assertions: the caller gets the result even when one fails and can report more.
        const std::vector<std::string> databaseBefore = DatabaseContent(*database_);
        const std::vector<std::string> folderBefore = FolderContent(folder_);
        Finished finished = Run(arguments, variables);
        EXPECT_EQ(DatabaseContent(*database_), databaseBefore) << "the database changed";
        EXPECT_EQ(FolderContent(folder_), folderBefore) << "the program's folder changed";
        // The password and both access values are searched for in the output and in the errors, so
        // each command run through here is also held to showing none of them.
        for (const std::string& secret : {Password, sandbox_.Settings().McCode, sandbox_.Settings().AuthToken}) {
            EXPECT_EQ(finished.Output.find(secret), std::string::npos) << "the output shows " << secret;
            EXPECT_EQ(finished.Errors.find(secret), std::string::npos) << "the errors show " << secret;
        }
        return finished;
    }

    static json ParseJson(const std::string& text)
    {
        try {
            return json::parse(text);
        } catch (const std::exception& error) {
            // Records the failure together with the text that would not parse, which a bare
            // exception from json::parse would leave out of the report, and hands back a null
            // value.
            ADD_FAILURE() << error.what() << " in " << text;
            return json();
        }
    }

    // Declared before the database, so it is built first and destroyed last.
    SandboxProcess sandbox_;
    std::unique_ptr<TestDatabase> database_;
};

// ---------------------------------------------------------------------------------------------
// CHECK

TEST_F(OperatorCommands, CheckPassesEveryCheckOfAGoodSetupAndWritesNothing)
{
    sandbox_.SeedOrders(StoreId(), json::array({{{"id", 501}, {"fio", "Петров"}, {"phone", "+70000000000"},
                                                 {"status_id", 1}, {"creation_date", 1709629200},
                                                 {"total_amount", 10}, {"items", json::array()}}}));
    // What the marketplace holds, without the sandbox's record of the requests it got.
    const auto marketplace = [this] {
        json state = sandbox_.State();
        state.erase("last_request");
        state.erase("request_count");
        return state;
    };
    const json marketplaceBefore = marketplace();

    const Finished finished = RunWritingNothing({"CHECK"});
    EXPECT_EQ(finished.ExitCode, 0) << finished.Output << finished.Errors;

    const std::vector<CheckResult> results = CheckResults(finished.Output);
    std::vector<std::string> names;
    for (const CheckResult& result : results) {
        EXPECT_EQ(result.Outcome, GoodOutcome(result.Name)) << result.Name << ": " << result.Text;
        names.push_back(result.Name);
    }
    EXPECT_NE(finished.Output.find("WARN  KORVANTIS_URL: " + sandbox_.BaseUrl() +
                                   ": plain HTTP, so the auth token travels unencrypted. To do: set it in PARAMS to "
                                   "the marketplace's https:// address"),
              std::string::npos)
        << finished.Output;
    EXPECT_EQ(names, kChecks) << finished.Output;
    EXPECT_NE(finished.Output.find("OK    database connection: " + database_->Path().string() + ": Firebird 3."),
              std::string::npos)
        << finished.Output;
    EXPECT_NE(finished.Output.find("the connection's character set WIN1251"), std::string::npos);
    EXPECT_NE(finished.Output.find("(GET /exch/v4/orders answered 200 OK, 1 new order(s) waiting)"), std::string::npos)
        << finished.Output;
    EXPECT_NE(finished.Output.find("OK    the journal: " + database_->Scalar("select count(*) from KV$PROT") +
                                   " request rows (KV$PROT), " + database_->Scalar("select count(*) from I_ORDER_TASKS") +
                                   " task rows (I_ORDER_TASKS), kept 90 days (KV_JOURNAL_KEEP_DAYS not set: the "
                                   "default)\n"),
              std::string::npos)
        << finished.Output;
    EXPECT_NE(finished.Output.find("OK    KV_PARTPRICES_LOOKBACK: 10 minutes a partial price upload looks back behind "
                                   "its mark (not set: the default)\n"),
              std::string::npos)
        << finished.Output;
    EXPECT_NE(finished.Output.find("\nAll 24 checks passed (1 with a warning to mend): the exchange can run.\n"),
              std::string::npos)
        << finished.Output;
    // The customer's data stays where it is, and the marketplace is as it was: the order is still offered.
    EXPECT_EQ(finished.Output.find("Петров"), std::string::npos);
    EXPECT_EQ(finished.Output.find("+70000000000"), std::string::npos);
    EXPECT_EQ(marketplace(), marketplaceBefore);

    // The request is the engine's own: the access values as the marketplace takes them.
    const json request = sandbox_.LastRequest();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/exch/v4/orders");
    EXPECT_EQ(testing::RecordedHeader(request, "auth_token"), sandbox_.Settings().AuthToken);
    EXPECT_NE(request["target"].get<std::string>().find("mc=" + sandbox_.Settings().McCode), std::string::npos);
}

TEST_F(OperatorCommands, CheckNamesEachFailingCheckAndRunsTheOthers)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    const std::string priceColumns = "part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt";
    std::vector<std::string> beforeTheDatabase = kKeyChecks;
    beforeTheDatabase.push_back("character set");
    std::unique_ptr<SandboxProcess> untrusted;
    const struct {
        const char* Case;
        std::function<void()> Break;
        // The checks that do not pass, with the outcome and a piece of the line; all others pass.
        NotPassing Lines;
    } cases[] = {
        {"no settings file", [&] { fs::remove(settings); },
         Without({{"settings file", "FAIL", "is missing. To do: put KORVANTISVC.ini next to the program"},
                  {"settings file access", "SKIP", "since settings file failed"},
                  {"interval", "SKIP", ""},
                  {"database settings", "SKIP", ""},
                  {"database connection", "SKIP", ""},
                  {"database character set", "SKIP", ""},
                  {"the exchange's statements", "SKIP", ""},
                  {"PARAMS", "SKIP", ""},
                  {"the price query", "SKIP", ""},
                  {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""},
                  {"the marketplace access", "SKIP", ""}},
                 beforeTheDatabase)},
        {"settings readable by everybody",
         [&] {
             fs::permissions(settings, fs::perms::others_read, fs::perm_options::add);
             fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::add);
         },
         {{"settings file access", "FAIL", "holds the database password. To do: chmod o-rwx " + settings.string()}}},
        {"an interval that is no number",
         [&] { WriteSettings("[dbParams]\r\nDatabaseName=" + database_->Path().string() + "\r\n[main]\r\nInterval=often\r\n"); },
         {{"interval", "FAIL", "Interval=often is not a whole number, so the service uses 300 s"}}},
        {"an interval out of bounds",
         [&] { WriteSettings("[dbParams]\r\nDatabaseName=" + database_->Path().string() + "\r\n[main]\r\nInterval=5\r\n"); },
         {{"interval", "FAIL", "Interval=5 is outside 30 to 600, so the service uses 30 s"}}},
        {"no database named", [&] { WriteSettings("[main]\r\nInterval=30\r\n"); },
         Without({{"database settings", "FAIL", "no DatabaseName in [dbParams]"},
                  {"database connection", "SKIP", ""}, {"database character set", "SKIP", ""}, {"the exchange's statements", "SKIP", ""}, {"PARAMS", "SKIP", ""},
                  {"the price query", "SKIP", ""}, {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""},
                  {"the marketplace access", "SKIP", ""}},
                 beforeTheDatabase)},
        {"an unknown character set",
         [&] { WriteSettings("[dbParams]\r\nDatabaseName=" + database_->Path().string() + "\r\nlc_ctype=NO_SUCH_SET\r\n"); },
         Without({{"character set", "FAIL", "NO_SUCH_SET"},
                  {"database connection", "SKIP", ""}, {"database character set", "SKIP", ""}, {"the exchange's statements", "SKIP", ""}, {"PARAMS", "SKIP", ""},
                  {"the price query", "SKIP", ""}, {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""},
                  {"the marketplace access", "SKIP", ""}},
                 kKeyChecks)},
        {"a database that is not there", [&] { WriteSettingsFor("/nonexistent-folder/pharmacy.fdb"); },
         Without({{"database connection", "FAIL", "/nonexistent-folder/pharmacy.fdb"},
                  {"database character set", "SKIP", "since database connection failed"},
                  {"the exchange's statements", "SKIP", "since database connection failed"}, {"PARAMS", "SKIP", ""},
                  {"the price query", "SKIP", ""}, {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""},
                  {"the marketplace access", "SKIP", ""}},
                 kKeyChecks)},
        {"no request journal", [&] { database_->Execute("drop table KV$PROT"); },
         {{"the exchange's statements", "", ""},
          {"statement for a new request row", "FAIL", "KV$PROT"},
          {"statement for a request row finished", "FAIL", "KV$PROT"},
          {"statement for how long a status change has waited", "FAIL", "KV$PROT"},
          {"statement for the oldest request row", "FAIL", "KV$PROT"},
          {"statement for old request rows deleted", "FAIL", "KV$PROT"},
          {"the journal", "FAIL", "cannot be counted"}}},
        {"no task generator", [&] { database_->Execute("drop sequence gen_i_order_tasks_id"); },
         {{"the exchange's statements", "", ""},
          {"statement for the task generator", "FAIL", "GEN_I_ORDER_TASKS_ID"}}},
        {"no order procedure", [&] { database_->Execute("drop procedure KV$PR_COMMIT_ORDER"); },
         {{"the exchange's statements", "", ""},
          {"statement for an order closed (KV$PR_COMMIT_ORDER)", "FAIL", "KV$PR_COMMIT_ORDER"}}},
        {"a URL without its scheme", [&] { database_->SetParam("KORVANTIS_URL", "127.0.0.1:8080"); },
         {{"KORVANTIS_URL", "FAIL", "does not start with http:// or https://"},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", "since KORVANTIS_URL failed"},
          {"the marketplace access", "SKIP", ""}}},
        {"a URL with a password that ends with a slash",
         [&] { database_->SetParam("KORVANTIS_URL", "http://shop:pass-secret@127.0.0.1:1/"); },
         {{"KORVANTIS_URL", "FAIL", "'http://shop:***@127.0.0.1:1/': it ends with \"/\""},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""}, {"the marketplace access", "SKIP", ""}}},
        {"a URL ending with a slash", [&] { database_->SetParam("KORVANTIS_URL", (sandbox_.BaseUrl() + "/").c_str()); },
         {{"KORVANTIS_URL", "FAIL", "ends with \"/\""},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""}, {"the marketplace access", "SKIP", ""}}},
        {"no auth token", [&] { database_->SetParam("KORVANTIS_AUTH_TOKEN", nullptr); },
         {{"KORVANTIS_AUTH_TOKEN", "FAIL", "missing or empty"},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", "KORVANTIS_MC or KORVANTIS_AUTH_TOKEN"},
          {"the marketplace access", "SKIP", ""}}},
        {"a wrong auth token", [&] { database_->SetParam("KORVANTIS_AUTH_TOKEN", "not-the-token"); },
         {{"the marketplace access", "FAIL", "answered 401"}}},
        {"an interval of minutes that is no number", [&] { database_->SetParam("KV_PARTPRICES_INTERVAL", "an hour"); },
         {{"KV_PARTPRICES_INTERVAL", "FAIL", "'an hour' is not a whole number, so the exchange cycle stops"}}},
        {"a part size that is no number", [&] { database_->SetParam("KORVANTIS_PARTCOUNT", "5,5"); },
         {{"KORVANTIS_PARTCOUNT", "FAIL", "not a whole number, so every price upload fails"}}},
        {"a store identifier that leaves the folder", [&] { database_->SetParam("KORVANTIS_STORE_UUID", "../store"); },
         {{"KORVANTIS_STORE_UUID", "FAIL", "KORVANTIS_STORE_UUID"},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""}, {"the marketplace access", "SKIP", ""}}},
        {"a store identifier with a quote", [&] { database_->SetParam("KORVANTIS_STORE_UUID", "store\"1"); },
         {{"KORVANTIS_STORE_UUID", "FAIL", "cannot stand in a request"},
          {"proxy", "SKIP", ""}, {"the marketplace connection", "SKIP", ""}, {"the marketplace access", "SKIP", ""}}},
        {"an upload mark that is no date", [&] { database_->SetParam("KORVANTIS_WB_UPDATEDT", "the day before"); },
         {{"KORVANTIS_WB_UPDATEDT", "FAIL", "does not cast to dm_datetime"}}},
        {"no price query", [&] { database_->SetParam("KORVANTIS_PRICESSQL", " "); },
         {{"KORVANTIS_PRICESSQL", "FAIL", "missing or empty"},
          {"the price query", "SKIP", "KORVANTIS_PRICESSQL is empty"}}},
        {"a price query without updatedt",
         [&] { database_->SetParam("KORVANTIS_PRICESSQL", ("select " + priceColumns + " from V_KORVANTIS_PRICES").c_str()); },
         {{"the price query", "FAIL", "prepares, but has no parameter :updatedt"}}},
        {"a price query without a column",
         [&] {
             database_->SetParam("KORVANTIS_PRICESSQL", "select part_id, bcode_izg, sname, price, realquant, seria, "
                                                        "updatedt from V_KORVANTIS_PRICES where updatedt > :updatedt");
         },
         {{"the price query", "FAIL", "prepares, but has no column sizg"}}},
        {"a price query that does not prepare",
         [&] { database_->SetParam("KORVANTIS_PRICESSQL", "select * from NO_SUCH_VIEW where updatedt > :updatedt"); },
         {{"the price query", "FAIL", "does not prepare"}}},
        {"a status change bound that is no number", [&] { database_->SetParam("KV_STATUS_RETRY_DAYS", "three"); },
         {{"KV_STATUS_RETRY_DAYS", "FAIL", "'three' is not a whole number of days (0 or more), so status changes are not sent"}}},
        {"a look-back that is no number", [&] { database_->SetParam("KV_PARTPRICES_LOOKBACK", "ten"); },
         {{"KV_PARTPRICES_LOOKBACK", "FAIL",
           "'ten' is not a whole number of minutes (0 or more), so partial price uploads fail"}}},
        {"a journal keeping time that is no number", [&] { database_->SetParam("KV_JOURNAL_KEEP_DAYS", "-1"); },
         {{"the journal", "FAIL", "'-1' is not a whole number of days (0 or more), so the exchange cycle ends"}}},
        {"a price query that is no select",
         [&] {
             database_->SetParam("KORVANTIS_PRICESSQL",
                                 "update GOODS set STOCK = STOCK where cast(:updatedt as timestamp) is null");
         },
         {{"the price query", "FAIL", "is not a select statement, so the price upload refuses to run it"}}},
        {"a marketplace that does not answer", [&] { database_->SetParam("KORVANTIS_URL", "http://127.0.0.1:1"); },
         {{"the marketplace connection", "FAIL", "http://127.0.0.1:1: no answer"},
          {"the marketplace access", "SKIP", "since the marketplace connection failed"}}},
        {"a marketplace whose certificate this machine does not trust",
         [&] {
             const TestCertificates certificates = testing::MakeTestCertificates(output_);
             SandboxSettings secure;
             secure.CertificateFile = certificates.CertificateFile;
             secure.KeyFile = certificates.KeyFile;
             secure.CaFile = certificates.CaFile;
             untrusted = std::make_unique<SandboxProcess>(secure);
             PointAt(*untrusted);
         },
         {{"the marketplace connection", "FAIL", "TLS not verified"},
          {"the marketplace access", "SKIP", ""},
          {"KORVANTIS_URL", "OK", "https://127.0.0.1:"}}},
        {"a marketplace out of service",
         [&] { sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"status", 503}}); },
         {{"the marketplace access", "FAIL", "answered 503"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        database_ = std::make_unique<TestDatabase>();
        PointAt(sandbox_);
        fs::remove(settings);
        WriteGoodSettings();
        fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::remove);
        sandbox_.ClearFaults();
        testCase.Break();

        const Finished finished = RunWritingNothing({"check"});
        EXPECT_EQ(finished.ExitCode, 1) << finished.Output << finished.Errors;
        const std::vector<CheckResult> results = CheckResults(finished.Output);
        // Each check stands once: either it passes, or the case says what it gives instead.
        std::vector<std::string> expected = kChecks;
        for (const auto& [name, outcome, text] : testCase.Lines) {
            if (outcome.empty()) {
                expected.erase(std::remove(expected.begin(), expected.end(), name), expected.end());
            } else if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
                expected.push_back(name);
            }
        }
        std::vector<std::string> seen;
        for (const CheckResult& result : results) {
            seen.push_back(result.Name);
            const auto special = std::find_if(testCase.Lines.begin(), testCase.Lines.end(),
                                              [&](const auto& entry) { return std::get<0>(entry) == result.Name; });
            if (special == testCase.Lines.end()) {
                EXPECT_EQ(result.Outcome, GoodOutcome(result.Name)) << result.Name << ": " << result.Text;
                continue;
            }
            EXPECT_EQ(result.Outcome, std::get<1>(*special)) << result.Name << ": " << result.Text;
            EXPECT_NE(result.Text.find(std::get<2>(*special)), std::string::npos) << result.Name << ": " << result.Text;
            if (result.Outcome == "FAIL") {
                EXPECT_NE(result.Text.find(". To do: "), std::string::npos) << result.Text;
            }
        }
        std::sort(expected.begin(), expected.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected) << finished.Output;
        EXPECT_NE(finished.Output.find(" checks failed"), std::string::npos) << finished.Output;
        untrusted.reset();
    }
}

// A connection whose set is narrower than the data: a database of another set is a warning, and
// a price row holding a character the connection lacks fails the price query, named, with the
// set to give lc_ctype; CHECK reads the list through and writes nothing.
TEST_F(OperatorCommands, CheckTellsWhenTheConnectionsCharacterSetIsNarrowerThanTheData)
{
    const std::string settings = (folder_ / "KORVANTISVC.ini").string();
    const std::string toDatabaseSet = ". To do: set lc_ctype in [dbParams] of " + settings + " to ";
    const struct {
        const char* Case;
        const char* DatabaseSet;
        const char* ConnectionSet;
        // Given to the first goods, its id after it.
        const char* Name;
        int ExitCode;
        std::string DatabaseLine;
        std::string PriceLine;
    } cases[] = {
        {"the reference database's numero sign over KOI8R", "WIN1251", "KOI8R", "Аспирин таблетки №10", 1,
         "WARN  database character set: the database keeps its text in WIN1251, but lc_ctype is KOI8R, which may "
         "lack some of its characters" + toDatabaseSet + "WIN1251, the database's character set",
         "FAIL  the price query: row 1 (part_id '100001'): sname 'Аспирин таблетки №10 100001' holds '№', which the "
         "connection's character set KOI8R lacks; the upload sends it as it stands, but the log and the journal "
         "show \"?\"" + toDatabaseSet + "WIN1251, the database's character set"},
        {"an emoji and a multiplication sign in a UTF8 database over WIN1251", "UTF8", "WIN1251",
         "Но-шпа 40мг×30 😀", 1,
         "WARN  database character set: the database keeps its text in UTF8, but lc_ctype is WIN1251, which may "
         "lack some of its characters" + toDatabaseSet + "UTF8, the database's character set",
         "FAIL  the price query: row 1 (part_id '100001'): sname 'Но-шпа 40мг×30 😀 100001' holds '×', which the "
         "connection's character set WIN1251 lacks" +
             std::string("; the upload sends it as it stands, but the log and the journal show \"?\"") +
             toDatabaseSet + "UTF8, the database's character set"},
        {"a UTF8 database whose goods WIN1251 carries", "UTF8", "WIN1251", "Но-шпа 40мг", 0,
         "WARN  database character set: the database keeps its text in UTF8, but lc_ctype is WIN1251",
         "OK    the price query: prepares, with :updatedt and the eight price columns; its 20 rows read through, "
         "every character carried in WIN1251"},
        {"a WIN1251 database over UTF8", "WIN1251", "UTF8", "Аспирин таблетки №10", 0,
         "OK    database character set: WIN1251; lc_ctype UTF8 carries every character of it",
         "OK    the price query: prepares, with :updatedt and the eight price columns; its 20 rows read through, "
         "every character carried in UTF8"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Case);
        database_ = std::make_unique<TestDatabase>(testCase.DatabaseSet);
        PointAt(sandbox_);
        database_->SetParam("KORVANTIS_PRICESSQL",
                            "select part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt from "
                            "V_KORVANTIS_PRICES where updatedt > :updatedt order by part_id");
        database_->Execute("update GOODS set NAME = '" + std::string(testCase.Name) +
                               " ' || PART_ID where PART_ID = (select min(PART_ID) from GOODS)",
                           "UTF8");
        // The good settings' file and mode, in the case's set.
        WriteGoodSettings();
        WriteSettingsFor(database_->Path().string(), testCase.ConnectionSet);

        const Finished finished = RunWritingNothing({"CHECK"});
        EXPECT_EQ(finished.ExitCode, testCase.ExitCode) << finished.Output;
        EXPECT_NE(finished.Output.find(testCase.DatabaseLine), std::string::npos) << finished.Output;
        EXPECT_NE(finished.Output.find(testCase.PriceLine), std::string::npos) << finished.Output;
        // Every other check passes as in a good set-up.
        for (const CheckResult& result : CheckResults(finished.Output)) {
            if (result.Name != "database character set" && result.Name != "the price query") {
                EXPECT_EQ(result.Outcome, GoodOutcome(result.Name)) << result.Name << ": " << result.Text;
            }
        }
    }
}

// CHECK names the proxy it goes through, and tells the proxy's failures, with what to do, from
// the marketplace's own; the proxy's password is never shown. The marketplace's port is reached
// through the proxy alone.
TEST_F(OperatorCommands, CheckNamesTheProxyAndTellsItsFailuresFromTheMarketplaces)
{
    const int hidden = testing::FreeLoopbackPort();
    testing::ForwardProxy proxy({.User = "office", .Password = "pr0xy-secret", .PortMap = {{hidden, sandbox_.Port()}}});
    database_->SetParam("KORVANTIS_URL", ("http://127.0.0.1:" + std::to_string(hidden)).c_str());
    const std::string good = proxy.Url("office:pr0xy-secret");
    const std::string shownGood = "http://office:***@127.0.0.1:" + std::to_string(proxy.Port());
    const std::string nowhere = "http://office:pr0xy-secret@127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    const std::string unresolved = "http://office:pr0xy-secret@" + std::string(64, 'p') + ".invalid:3128";
    const struct {
        const char* Name;
        std::optional<std::string> Setting;
        std::map<std::string, std::string> Environment;
        const char* ProxyOutcome;
        std::string ProxyText;
        const char* Connection;
    } cases[] = {
        {"the setting's proxy", good, {}, "OK", shownGood + " (Proxy in [main] of KORVANTISVC.ini)", "OK"},
        {"the environment's proxy", std::nullopt, {{"http_proxy", good}}, "OK",
         shownGood + " (from http_proxy of the environment)", "OK"},
        {"the setting wins", good, {{"http_proxy", nowhere}}, "OK", shownGood, "OK"},
        {"no_proxy", std::nullopt, {{"http_proxy", good}, {"no_proxy", "localhost,127.0.0.1"}}, "OK",
         "none (no_proxy exempts the host of http://127.0.0.1:", "FAIL"},
        {"an empty setting", std::string(), {{"http_proxy", good}}, "OK",
         "none (Proxy in [main] of KORVANTISVC.ini is empty)", "FAIL"},
        {"a wrong password", proxy.Url("office:wrong"), {}, "FAIL",
         "asks for a user name and password: The proxy answered 407 Proxy Authentication Required (Proxy in [main] of "
         "KORVANTISVC.ini). To do: give the proxy's user and password",
         "SKIP"},
        {"a proxy that takes no connection", nowhere, {}, "FAIL",
         "takes no connection: Failed to connect to 127.0.0.1 port", "SKIP"},
        {"a proxy that cannot be found", unresolved, {}, "FAIL", "cannot be found: Could not resolve proxy", "SKIP"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        WriteGoodSettings();
        if (testCase.Setting) {
            std::ofstream(folder_ / "KORVANTISVC.ini", std::ios::app) << "Proxy=" << *testCase.Setting << "\r\n";
        }

        const Finished finished = RunWritingNothing({"CHECK"}, testCase.Environment);

        std::map<std::string, CheckResult> byName;
        for (const CheckResult& result : CheckResults(finished.Output)) {
            byName[result.Name] = result;
        }
        EXPECT_EQ(byName["proxy"].Outcome, testCase.ProxyOutcome) << finished.Output;
        EXPECT_NE(byName["proxy"].Text.find(testCase.ProxyText), std::string::npos) << finished.Output;
        EXPECT_EQ(byName["the marketplace connection"].Outcome, testCase.Connection) << finished.Output;
        if (std::string(testCase.Connection) == "FAIL") {
            EXPECT_NE(byName["the marketplace connection"].Text.find("no answer"), std::string::npos) << finished.Output;
        }
        for (const std::string& output : {finished.Output, finished.Errors}) {
            EXPECT_EQ(output.find("pr0xy-secret"), std::string::npos) << output;
        }
    }
}

// A store identifier passes CHECK exactly when the exchange takes it: a blank inside is no
// reason to refuse, while a character that cannot stand in a request as it is stops both.
TEST_F(OperatorCommands, CheckTakesAStoreIdentifierAsTheExchangeTakesIt)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    const struct {
        const char* Given;
        // As the exchange sends it; empty when it refuses it.
        const char* Sent;
        // For a refused one, a piece of the exchange's reason.
        const char* Refusal;
    } cases[] = {{"pharmacy 7", "pharmacy 7", ""},
                 {"  store 2  ", "store 2", ""},
                 {"store\"1", "", "cannot stand in JSON as it is"},
                 {"store\\1", "", "cannot be part of a file name"}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Given);
        const bool taken = *testCase.Sent != '\0';
        database_ = std::make_unique<TestDatabase>();
        PointAt(sandbox_);
        database_->SetParam("KORVANTIS_STORE_UUID", testCase.Given);
        fs::remove(settings);
        WriteGoodSettings();

        const Finished checked = RunWritingNothing({"CHECK"});
        EXPECT_EQ(checked.ExitCode, taken ? 0 : 1) << checked.Output;
        const std::vector<CheckResult> results = CheckResults(checked.Output);
        const auto storeLine = std::find_if(results.begin(), results.end(), [](const CheckResult& result) {
            return result.Name == "KORVANTIS_STORE_UUID";
        });
        ASSERT_NE(storeLine, results.end()) << checked.Output;
        EXPECT_EQ(storeLine->Outcome, taken ? "OK" : "FAIL") << storeLine->Text;
        if (taken) {
            EXPECT_EQ(storeLine->Text, testCase.Sent);
        } else {
            EXPECT_NE(storeLine->Text.find(testCase.Refusal), std::string::npos) << storeLine->Text;
        }

        // The exchange itself: a cycle uploads the store's prices under the identifier CHECK took,
        // and ends without an error only then.
        RunFirstCycle();
        const std::vector<std::string> texts = Texts(NewLog());
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "-------KORVANTIS_MAIN - OK"), taken ? 1 : 0)
            << ReadFile(log_);
        const json stores = sandbox_.State()["stores"];
        if (taken) {
            ASSERT_TRUE(stores.contains(testCase.Sent)) << stores.dump();
            EXPECT_EQ(stores[testCase.Sent]["prices"].size(), 20u);
        } else {
            EXPECT_FALSE(stores.contains(testCase.Given)) << stores.dump();
        }
    }
}

// The program's folder as the service's account finds it, checked by root (for the folder's
// owner) and by that account itself.
TEST_F(OperatorCommands, CheckSeesTheFolderAndTheSettingsAsTheServicesAccountDoes)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    const fs::path log = folder_ / "KORVANTISVC.log";
    const fs::path answer = folder_ / "_answer";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t account = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    const std::string groupName = getgrgid(group) != nullptr ? getgrgid(group)->gr_name : std::to_string(group);
    const struct {
        const char* Name;
        bool AsTheAccount;
        std::function<void()> Prepare;
        NotPassing Lines;
    } cases[] = {
        {"root left a log and a work file of its own", false,
         [&] {
             std::ofstream(log) << "old lines\r\n";
             std::ofstream(answer) << "{}";
             fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             fs::permissions(answer, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         },
         {{"work file KORVANTISVC.log", "FAIL",
           "nobody cannot write " + log.string() + " (owned by root:root, mode 0640). To do: give it to the "
           "service's account: chown nobody " + log.string()},
          {"work file _answer", "FAIL", "chown nobody " + answer.string()},
          {"program folder", "", ""}}},
        {"a settings file only root reads", false,
         [&] {
             chown(settings.c_str(), 0, 0);
             fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
         },
         {{"settings file access", "FAIL",
           "the service's account nobody cannot read it (owned by root:root, mode 0600). To do: chgrp " + groupName +
               " " + settings.string() + " and chmod 0640 " + settings.string()}}},
        {"the same, checked as the account", true,
         [&] {
             chown(settings.c_str(), 0, 0);
             fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
         },
         {{"settings file", "FAIL", "cannot be read by nobody: permission denied (owned by root:root, mode 0600)"},
          {"account", "", ""}}},
        {"a folder the account owns but cannot write", false,
         [&] { fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::remove); },
         {{"program folder", "FAIL",
           "nobody cannot create files in " + folder_.string() + " (owned by nobody:" + groupName +
               ", mode 0550). To do: chmod u+w " + folder_.string()}}},
        {"a folder of another account, checked as the account", true,
         [&] {
             ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
             fs::permissions(folder_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
         },
         {{"program folder", "FAIL",
           "To do: give the folder to the service's account: chown nobody " + folder_.string()},
          {"account", "", ""}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        fs::remove(log);
        fs::remove(answer);
        WriteGoodSettings();
        // The folder and the settings belong to the service's account, as INSTALL and the package leave them.
        ASSERT_EQ(chown(folder_.c_str(), account, group), 0);
        ASSERT_EQ(chown(settings.c_str(), account, group), 0);
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        testCase.Prepare();
        commandPrefix_ = testCase.AsTheAccount ? std::vector<std::string>{"runuser", "-u", "nobody", "--"}
                                               : std::vector<std::string>{};
        const Finished finished = Run({"CHECK"});
        commandPrefix_.clear();
        fs::permissions(folder_, fs::perms::owner_all);
        EXPECT_EQ(finished.ExitCode, 1) << finished.Output << finished.Errors;
        const std::vector<CheckResult> results = CheckResults(finished.Output);
        for (const auto& [name, outcome, piece] : testCase.Lines) {
            const auto found = std::find_if(results.begin(), results.end(),
                                            [&wanted = name](const CheckResult& result) { return result.Name == wanted; });
            if (outcome.empty()) {
                EXPECT_EQ(found, results.end()) << name << "\n" << finished.Output;
                continue;
            }
            ASSERT_NE(found, results.end()) << name << "\n" << finished.Output;
            EXPECT_EQ(found->Outcome, outcome) << name << ": " << found->Text;
            EXPECT_NE(found->Text.find(piece), std::string::npos) << name << ": " << found->Text;
        }
        // Run by root, CHECK says whose view it takes and how to take it directly.
        const bool accountLine = finished.Output.find("WARN  account: CHECK runs as root, but the service runs as "
                                                      "nobody, the owner of the program's folder") != std::string::npos;
        EXPECT_EQ(accountLine, !testCase.AsTheAccount) << finished.Output;
        if (!testCase.AsTheAccount) {
            EXPECT_NE(finished.Output.find("To do: run CHECK as the service's account: runuser -u nobody -- " +
                                           program_.string() + " CHECK"),
                      std::string::npos)
                << finished.Output;
        }
        EXPECT_EQ(finished.Output.find("put KORVANTISVC.ini next to the program"), std::string::npos) << finished.Output;
        ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
    }
}

TEST_F(OperatorCommands, ASettingsFileOnlyItsFolderKeepsFromOthersIsAWarningNotAFailure)
{
    const fs::path settings = folder_ / "KORVANTISVC.ini";
    fs::permissions(settings, fs::perms::others_read, fs::perm_options::add);
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const Finished finished = RunWritingNothing({"CHECK"});
    EXPECT_EQ(finished.ExitCode, 0) << finished.Output;
    EXPECT_NE(finished.Output.find("WARN  settings file access: its mode lets every user read it and the database "
                                   "password, but its folder keeps other users out (owned by root:root, mode 0750). "
                                   "To do: chmod o-rwx " + settings.string()),
              std::string::npos)
        << finished.Output;
    EXPECT_NE(finished.Output.find("All 24 checks passed (2 with a warning to mend): the exchange can run."),
              std::string::npos)
        << finished.Output;
}

// ---------------------------------------------------------------------------------------------
// STATUS

TEST_F(OperatorCommands, StatusOfAnEmptyJournalCannotTellHowTheExchangeStands)
{
    const Finished text = RunWritingNothing({"STATUS"});
    // The exit codes the STATUS tests rely on are 0 for a good last cycle, 1 for a failed one and
    // 2 when the state cannot be told. A journal without a cycle is the last kind, although the
    // database itself can be read.
    EXPECT_EQ(text.ExitCode, 2) << text.Output << text.Errors;
    EXPECT_NE(text.Output.find("Last cycle:            none in the journal yet\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Full price upload:     last good -; next due at the next cycle\n"), std::string::npos)
        << text.Output;
    EXPECT_NE(text.Output.find("Failed tasks, 24 h:    none\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Orders taken, 24 h:    0\n"), std::string::npos) << text.Output;

    const Finished asJson = RunWritingNothing({"STATUS", "--json"});
    EXPECT_EQ(asJson.ExitCode, 2);
    const json status = ParseJson(asJson.Output);
    EXPECT_EQ(status["exit_code"], 2);
    // The key must be there and hold null, since operator[] on a const json object requires that
    // the key exists. With an unreadable database the key is missing altogether, as the next test
    // shows.
    EXPECT_TRUE(status["last_cycle"].is_null()) << status.dump();
    EXPECT_EQ(status["database"]["readable"], true);
    EXPECT_EQ(status["full_upload"]["due_at_next_cycle"], true);
    EXPECT_EQ(status["partial_upload"]["interval_minutes"], 60);
    EXPECT_EQ(status["failed_tasks_24h"], json::array());
    EXPECT_EQ(status["orders_taken_24h"]["count"], 0);
}

TEST_F(OperatorCommands, StatusShowsHowMuchTheJournalHoldsAndItsOldestRow)
{
    database_->Execute("insert into KV$PROT (ID, METHOD, CMD, STATUS, STARTDT, TASK_ID) values "
                       "(gen_id(gen_kv$prot_id, 1), 'GET', '/exch/v4/orders', 0, '2024-01-02 03:04:05', 0)");
    database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT) values "
                       "(gen_id(gen_i_order_tasks_id, 1), 'GETORDERS', 1, '2024-02-02 00:00:00')");
    const std::string requests = database_->Scalar("select count(*) from KV$PROT");
    const std::string tasks = database_->Scalar("select count(*) from I_ORDER_TASKS");

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_NE(text.Output.find("Journal:               " + requests + " request rows, " + tasks +
                               " task rows; the oldest from 02.01.2024 03:04:05 ("),
              std::string::npos)
        << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["journal"]["request_rows"], std::stoi(requests));
    EXPECT_EQ(status["journal"]["task_rows"], std::stoi(tasks));
    EXPECT_EQ(status["journal"]["oldest"], "2024-01-02T03:04:05");
}

TEST_F(OperatorCommands, StatusWithoutItsDatabaseCannotTell)
{
    // Replaces the good settings written by the constructor, so the settings file is sound and
    // only the database it names cannot be opened.
    WriteSettingsFor("/nonexistent-folder/pharmacy.fdb");
    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 2);
    EXPECT_NE(text.Output.find("Database:              cannot be read: "), std::string::npos) << text.Output;
    // The other spelling of the same request: small letters for the command and a slash in place
    // of the two dashes for the option.
    const Finished asJson = RunWritingNothing({"status", "/json"});
    EXPECT_EQ(asJson.ExitCode, 2);
    const json status = ParseJson(asJson.Output);
    EXPECT_EQ(status["database"]["readable"], false);
    EXPECT_FALSE(status["database"]["problem"].is_null());
    // Asked with contains, because what counts is that STATUS does not offer a cycle it could not
    // read, not even as null.
    EXPECT_FALSE(status.contains("last_cycle"));
}

TEST_F(OperatorCommands, StatusAfterAGoodCycleShowsItAndWhenTheUploadsAreDue)
{
    // An order with one item, so that the cycle has something to take: the count of orders taken,
    // 0 with an empty journal, becomes 1.
    sandbox_.SeedOrders(StoreId(), json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                                 {"creation_date", 1709629200}, {"total_amount", 10},
                                                 {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                         {"quantity", 1}, {"price", 10}}})}}}));
    const fs::path units = output_ / "units";
    fs::create_directory(units);
    // Points INSTALL at a folder of the test, so the unit file does not end up among the machine's
    // own. STATUS below is given the same variable, or it would look for the unit somewhere else.
    const std::map<std::string, std::string> unitFolder = {{"KORVANTIS_UNIT_DIR", units.string()}};
    ASSERT_EQ(Run({"INSTALL"}, unitFolder).ExitCode, 0);
    RunFirstCycle();
    // The pharmacy queues a status change after the cycle.
    database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (9001, "
                       "'SET_ORDER_STATUS', 'id=501', 0)");

    // The status change queued above has ID 9001 and was added after the cycle, so it has to be
    // counted as waiting without appearing among the cycle's tasks or turning its result into a
    // failure. Hence exit code 0 beside one waiting change.
    const Finished text = RunWritingNothing({"STATUS"}, unitFolder);
    EXPECT_EQ(text.ExitCode, 0) << text.Output << text.Errors;
    EXPECT_NE(text.Output.find("Last cycle:            started "), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find(": OK\n    tasks: POSTALLPRICES, GETORDERS\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Failed tasks, 24 h:    none\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Status changes waiting: 1\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Orders taken, 24 h:    1\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Failed requests, 24 h: 0\n"), std::string::npos) << text.Output;
    // The unit file can be found in the given folder, but whether the unit runs is not told from
    // there, so STATUS has to say so and not claim either answer.
    EXPECT_NE(text.Output.find("Service unit:          installed (" + (units / "KORVANTISVCService.service").string() +
                               "); running: cannot tell, the unit folder is set by KORVANTIS_UNIT_DIR"),
              std::string::npos)
        << text.Output;

    const Finished asJson = RunWritingNothing({"STATUS", "--json"}, unitFolder);
    EXPECT_EQ(asJson.ExitCode, 0);
    const json status = ParseJson(asJson.Output);
    EXPECT_EQ(status["exit_code"], 0);
    EXPECT_EQ(status["last_cycle"]["state"], "ok") << status.dump();
    // An assertion, because the lines below index the two tasks, and reading past the end of a
    // const json array is undefined.
    ASSERT_EQ(status["last_cycle"]["tasks"].size(), 2u) << status.dump();
    EXPECT_EQ(status["last_cycle"]["tasks"][0]["type"], "POSTALLPRICES");
    EXPECT_EQ(status["last_cycle"]["tasks"][1]["type"], "GETORDERS");
    EXPECT_EQ(status["last_cycle"]["tasks"][1]["end_flag"], 1);
    // The next full upload is due a day after the last good one.
    const std::string lastFull = status["full_upload"]["last_good"];
    const std::string nextFull = status["full_upload"]["next_due"];
    // The times are text with the date in the first 10 characters and the time of day from
    // position 11: of "2024-03-05 12:30:00" the two parts are "2024-03-05" and "12:30:00". The
    // same time on another date means a distance of whole days.
    EXPECT_EQ(lastFull.substr(11), nextFull.substr(11)) << lastFull << " " << nextFull;
    EXPECT_NE(lastFull.substr(0, 10), nextFull.substr(0, 10));
    // A full upload also counts as the last good partial one, though no POSTPRICES task ran in
    // this cycle, so the time to the next partial upload is measured from it.
    EXPECT_EQ(status["partial_upload"]["last_good"], lastFull);
    EXPECT_FALSE(status["partial_upload"]["next_due"].is_null());
    EXPECT_EQ(status["waiting_status_changes"], 1);
    EXPECT_EQ(status["orders_taken_24h"]["count"], 1);
    EXPECT_EQ(status["unit"]["installed"], true);
}

TEST_F(OperatorCommands, StatusAfterAFailedCycleNamesTheFailedTasksAndRequests)
{
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503},
                          {"headers", {{"Retry-After", "0"}}}});
    RunFirstCycle();

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 1) << text.Output << text.Errors;
    // No partial upload while the full one is unfinished.
    EXPECT_NE(text.Output.find(": FAILED\n    tasks: POSTALLPRICES, GETORDERS"), std::string::npos)
        << text.Output;
    EXPECT_NE(text.Output.find("\n    failed: POSTALLPRICES ("), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("The marketplace did not take part 1 of the prices: ResultCode=503"), std::string::npos)
        << text.Output;
    EXPECT_NE(text.Output.find("Full price upload:     last good -; next due at the next cycle\n"), std::string::npos)
        << text.Output;
    EXPECT_NE(text.Output.find("Failed requests, 24 h: "), std::string::npos);
    EXPECT_NE(text.Output.find(", the latest POST /exch/v4/prices at "), std::string::npos) << text.Output;

    const Finished asJson = RunWritingNothing({"STATUS", "--json"});
    EXPECT_EQ(asJson.ExitCode, 1);
    const json status = ParseJson(asJson.Output);
    EXPECT_EQ(status["last_cycle"]["state"], "failed") << status.dump();
    std::vector<std::string> failedTypes;
    for (const json& failed : status["failed_tasks_24h"]) {
        failedTypes.push_back(failed["type"]);
        EXPECT_GE(failed["count"].get<int>(), 1);
        EXPECT_EQ(failed["latest"]["end_flag"], -2);
    }
    std::sort(failedTypes.begin(), failedTypes.end());
    EXPECT_EQ(failedTypes, (std::vector<std::string>{"POSTALLPRICES"})) << status.dump();
    EXPECT_EQ(status["full_upload"]["unfinished"], true);
    EXPECT_GE(status["failed_requests_24h"]["count"].get<int>(), 2);
    EXPECT_EQ(status["failed_requests_24h"]["latest"]["command"], "/exch/v4/prices");
    EXPECT_EQ(status["failed_requests_24h"]["latest"]["end_flag"], -1);
}

TEST_F(OperatorCommands, StatusIsNotOkWhileGoodsTheMarketplaceRefusedAreMissingFromTheStore)
{
    database_->SetParam("KORVANTIS_PARTCOUNT", "5");
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"status", 422}});
    RunFirstCycle();

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 1) << text.Output << text.Errors;
    EXPECT_NE(text.Output.find("NOT OK:                refused goods missing from the store, until a full upload is "
                               "taken whole: Requests refused by the marketplace: 1 (parts sent: 4); the first, part 1 "
                               "(goods "),
              std::string::npos)
        << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_FALSE(status["full_upload"]["refused_goods"].is_null()) << status.dump();
}

TEST_F(OperatorCommands, StatusCountsTheStatusChangesWaitingToBeSentAgain)
{
    for (int order : {5, 6}) {
        database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (gen_id("
                           "gen_i_order_tasks_id, 1), 'SET_ORDER_STATUS', 'id=" + std::to_string(order) +
                           "' || ascii_char(10) || 'status_id=2', 0)");
    }
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "POST"}, {"once", false}, {"status", 503},
                          {"headers", {{"Retry-After", "0"}}}});
    RunFirstCycle();

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_NE(text.Output.find("Status changes waiting: 2 (2 sent before, to be sent again)\n"), std::string::npos)
        << text.Output;
    // Changes not delivered are no state to stand well in, whatever kept them.
    EXPECT_EQ(text.ExitCode, 1) << text.Output;
    const std::string oldest = database_->Scalar("select min(ID) from I_ORDER_TASKS where TASK_TYPE = "
                                                 "'SET_ORDER_STATUS'");
    EXPECT_NE(text.Output.find("NOT OK:                2 status change(s) not delivered yet, waiting to be sent "
                               "again; the oldest, SET_ORDER_STATUS (" + oldest + "), first taken "),
              std::string::npos)
        << text.Output;
    EXPECT_NE(text.Output.find("The marketplace did not take it now; waiting to be sent again (attempts so far: 6; "
                               "the last: ResultCode=503 (Service Unavailable) after 6 attempts)\n"),
              std::string::npos)
        << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["waiting_status_changes"], 2) << status.dump();
    EXPECT_EQ(status["retrying_status_changes"], 2) << status.dump();
    EXPECT_EQ(status["exit_code"], 1) << status.dump();
}

// A status change that a cycle cut off by a kill -9 had taken keeps the time it was first
// taken; the next cycle sends it, and that cycle is the last one, started when it started.
TEST_F(OperatorCommands, StatusNamesTheStartOfTheLastCycleThoughItSentAChangeTakenBefore)
{
    database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (gen_id("
                       "gen_i_order_tasks_id, 1), 'SET_ORDER_STATUS', 'id=5' || ascii_char(10) || 'status_id=2', 1, "
                       "dateadd(-1 hour to current_timestamp))");
    RunFirstCycle();

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 0) << text.Output;
    EXPECT_NE(text.Output.find("Last cycle:            started "), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find(" (just now), ended "), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find(": OK\n    tasks: POSTALLPRICES, GETORDERS, 1 status change(s) sent\n"),
              std::string::npos)
        << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["last_cycle"]["started"], status["last_cycle"]["tasks"][0]["started"]) << status.dump();
}

// A cycle that fails before it makes a task leaves the journal's last good cycle as it was: the
// record of the service's cycles tells the truth.
TEST_F(OperatorCommands, StatusNamesTheExceptionOfTheLastCycleThoughTheJournalLooksGood)
{
    RunFirstCycle();
    ASSERT_EQ(RunWritingNothing({"STATUS"}).ExitCode, 0);

    // The next cycle's full upload cannot write its work file.
    database_->SetParam("KORVANTIS_WB_UPDATEDT", nullptr);
    const fs::path deleteFile = folder_ / ("_delete_" + StoreId() + ".json");
    fs::remove(deleteFile);
    fs::create_directory(deleteFile);
    RunFirstCycle();
    ASSERT_NE(ReadFile(log_).find("EXCEPTION in MAIN: "), std::string::npos) << ReadFile(log_);

    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 1) << text.Output;
    EXPECT_NE(text.Output.find("NOT OK:                the last cycle's exception: "), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Cycles recorded:       last "), std::string::npos) << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["exit_code"], 1);
    ASSERT_FALSE(status["cycles"]["recorded"].empty()) << status.dump();
    EXPECT_EQ(status["cycles"]["recorded"].back()["outcome"], "exception") << status.dump();
    EXPECT_EQ(status["cycles"]["recorded"].front()["outcome"], "ok") << status.dump();
}

// The operator's console runs the engine on the same database: its runs are no cycles of the
// service, whose record names the tasks of each of its cycles.
TEST_F(OperatorCommands, StatusTakesTheServicesLastCycleNotAConsoleRunAfterIt)
{
    RunFirstCycle();
    const json before = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    ASSERT_EQ(before["exit_code"], 0) << before.dump();
    ASSERT_FALSE(before["last_cycle"]["tasks"].empty()) << before.dump();

    // A console's PRICES that failed after it, and its KORVANTIS_MAIN cut off.
    for (const char* row : {"'POSTALLPRICES', 1, current_timestamp, -2, 'No KORVANTIS_PRICESSQL', current_timestamp",
                            "'GETORDERS', 1, current_timestamp, null, null, null"}) {
        database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDTEXT, ENDDT) "
                           "values (gen_id(gen_i_order_tasks_id, 1), " + std::string(row) + ")");
    }
    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_EQ(text.ExitCode, 0) << text.Output;
    EXPECT_EQ(text.Output.find("NOT OK"), std::string::npos) << text.Output;
    const json after = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(after["last_cycle"], before["last_cycle"]) << after.dump();
}

TEST_F(OperatorCommands, StatusJudgesTheRecordedCyclesTheUnitAndTheJournal)
{
    const std::int64_t now = std::time(nullptr);
    auto cycle = [&](std::int64_t startedAgo, const std::string& outcome, const std::string& detail = "") {
        const std::string ended = outcome == "running" ? "-" : std::to_string(now - startedAgo + 5);
        return "cycle\t" + std::to_string(now - startedAgo) + "\t" + ended + "\t" + outcome + "\t-\t" + detail + "\n";
    };
    const struct {
        const char* Name;
        std::string Record;
        // Tasks of the journal's last cycle: type, end flag (0: none yet), end text.
        std::vector<std::tuple<const char*, int, const char*>> Tasks;
        bool UnitInstalled;
        int ExitCode;
        std::string Problem;
        const char* CycleLine;
    } cases[] = {
        {"a recent good cycle", cycle(60, "ok"), {{"GETORDERS", 1, ""}}, true, 0, "", ": OK\n"},
        {"good, but long ago, while a unit is there", cycle(3 * 3600, "ok"), {{"GETORDERS", 1, ""}}, true, 1,
         "no cycle for 179 minutes", ": OK\n"},
        {"good long ago, and no unit and no process: not meant to run", cycle(3 * 3600, "ok"),
         {{"GETORDERS", 1, ""}}, false, 0, "", ": OK\n"},
        {"a cycle cut off by a crash", cycle(120, "ok") + cycle(60, "running"),
         {{"POSTPRICES", 1, ""}, {"GETORDERS", 0, ""}}, false, 1, "was cut off: the service stopped or crashed during it",
         ": left running, no service process runs it"},
        {"a stopped cycle after a good one", cycle(120, "ok") + cycle(60, "stopped"),
         {{"POSTPRICES", 1, ""}, {"GETORDERS", -2, "stopped"}}, true, 0, "", ": stopped\n"},
        {"a stopped task is no failed task of the last 24 hours", cycle(60, "stopped"),
         {{"GETORDERS", -2, "stopped"}}, true, 0, "", "Failed tasks, 24 h:    none\n"},
        {"the guard held by another cycle", cycle(60, "guard_held"), {{"GETORDERS", 1, ""}}, true, 1,
         "the last cycle found the run guard held by another cycle", ": OK\n"},
        {"failed tasks", cycle(60, "failed", "GETORDERS (5)"), {{"GETORDERS", -2, "ResultCode=503"}}, true, 1,
         "the last cycle's tasks failed: GETORDERS (5)", ": FAILED\n"},
        {"orders taken but not yet marked exported", cycle(60, "ok"),
         {{"GETORDERS", 1, "Orders taken into the database but not yet marked exported: 5"}}, true, 1,
         "the journal's last order import, GETORDERS (", ": OK\n"},
    };
    const fs::path units = output_ / "units";
    fs::create_directory(units);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        fs::remove(units / "KORVANTISVCService.service");
        if (testCase.UnitInstalled) {
            std::ofstream(units / "KORVANTISVCService.service") << "[Service]\n";
        }
        std::ofstream(folder_ / "KORVANTISVC.cycles") << "KORVANTISVC cycles 1\nprocess\t0\t30\n" << testCase.Record;
        database_->Execute("delete from I_ORDER_TASKS");
        for (const auto& [type, endFlag, endText] : testCase.Tasks) {
            database_->Execute(std::string("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDTEXT, "
                                           "ENDDT) values (gen_id(gen_i_order_tasks_id, 1), '") +
                               type + "', 1, 'now', " + (endFlag == 0 ? "null" : std::to_string(endFlag)) + ", '" +
                               endText + "', " + (endFlag == 0 ? "null" : "'now'") + ")");
        }
        const Finished text = RunWritingNothing({"STATUS"}, {{"KORVANTIS_UNIT_DIR", units.string()}});
        EXPECT_EQ(text.ExitCode, testCase.ExitCode) << text.Output;
        EXPECT_NE(text.Output.find(testCase.CycleLine), std::string::npos) << text.Output;
        if (testCase.Problem.empty()) {
            EXPECT_EQ(text.Output.find("NOT OK:"), std::string::npos) << text.Output;
        } else {
            EXPECT_NE(text.Output.find("NOT OK:"), std::string::npos) << text.Output;
            EXPECT_NE(text.Output.find(testCase.Problem), std::string::npos) << text.Output;
        }
        const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}, {{"KORVANTIS_UNIT_DIR", units.string()}}).Output);
        EXPECT_EQ(status["exit_code"], testCase.ExitCode);
        EXPECT_EQ(status["problems"].empty(), testCase.Problem.empty()) << status.dump();
    }
}

TEST_F(OperatorCommands, StatusReadsACycleRecordOnlyWithinItsBounds)
{
    const fs::path record = folder_ / "KORVANTISVC.cycles";
    const struct {
        const char* Name;
        std::string Text;
        std::string Problem;
    } cases[] = {
        {"larger than a record", "KORVANTISVC cycles 1\n" + std::string(300 * 1024, 'x'), "is larger than 262144 bytes"},
        {"not a record", "something else\n", "does not start with 'KORVANTISVC cycles 1'"},
        {"an outcome it does not know", "KORVANTISVC cycles 1\ncycle\t1\t2\tfine\t-\t\n", "names an outcome it does not know: 'fine'"},
        {"a time that is no number", "KORVANTISVC cycles 1\ncycle\tnoon\t2\tok\t-\t\n", "holds 'noon' where a whole number was expected"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        std::ofstream(record, std::ios::binary | std::ios::trunc) << testCase.Text;
        const Finished text = RunWritingNothing({"STATUS"});
        EXPECT_EQ(text.ExitCode, 1) << text.Output;
        EXPECT_NE(text.Output.find("Cycles recorded:       cannot be read: The cycle record " + record.string()),
                  std::string::npos)
            << text.Output;
        EXPECT_NE(text.Output.find(testCase.Problem), std::string::npos) << text.Output;
    }
}

TEST_F(OperatorCommands, StatusCountsAStatusChangeCutOffWhileItWasSent)
{
    database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (gen_id("
                       "gen_i_order_tasks_id, 1), 'SET_ORDER_STATUS', 'id=5', 1, 'now')");
    const Finished text = RunWritingNothing({"STATUS"});
    EXPECT_NE(text.Output.find("Status changes waiting: 1 (1 taken without an end: being sent, or cut off and sent "
                               "again by the next cycle)\n"),
              std::string::npos)
        << text.Output;
    const json status = ParseJson(RunWritingNothing({"STATUS", "--json"}).Output);
    EXPECT_EQ(status["waiting_status_changes"], 1);
    EXPECT_EQ(status["unended_status_changes"], 1);
}

TEST_F(OperatorCommands, StatusFindsTheUnitWhereThePackagePutsIt)
{
    const fs::path packaged = output_ / "packaged";
    fs::create_directory(packaged);
    std::ofstream(packaged / "KORVANTISVCService.service") << "[Service]\n";
    const json status =
        ParseJson(RunWritingNothing({"STATUS", "--json"}, {{"KORVANTIS_PACKAGE_UNIT_DIR", packaged.string()}}).Output);
    EXPECT_EQ(status["unit"]["installed"], true) << status.dump();
    if (!fs::exists("/etc/systemd/system/KORVANTISVCService.service")) {
        EXPECT_EQ(status["unit"]["path"], (packaged / "KORVANTISVCService.service").string()) << status.dump();
    }
    // A unit is there, so the service is meant to run, and no cycle of it is recorded.
    EXPECT_EQ(status["exit_code"], 1) << status.dump();
}

TEST_F(OperatorCommands, InstallRefusesBesideThePackagesUnitAndUninstallLeavesItToApt)
{
    const fs::path units = output_ / "units";
    const fs::path packaged = output_ / "packaged";
    fs::create_directory(units);
    fs::create_directory(packaged);
    std::ofstream(packaged / "KORVANTISVCService.service") << "[Service]\n";
    const Finished finished =
        Run({"INSTALL"}, {{"KORVANTIS_UNIT_DIR", units.string()}, {"KORVANTIS_PACKAGE_UNIT_DIR", packaged.string()}});
    EXPECT_EQ(finished.ExitCode, 1);
    EXPECT_NE(finished.Errors.find("installed by its package, with the unit " +
                                   (packaged / "KORVANTISVCService.service").string()),
              std::string::npos)
        << finished.Errors;
    EXPECT_FALSE(fs::exists(units / "KORVANTISVCService.service"));

    const Finished uninstalled =
        Run({"UNINSTALL"}, {{"KORVANTIS_UNIT_DIR", units.string()}, {"KORVANTIS_PACKAGE_UNIT_DIR", packaged.string()}});
    EXPECT_EQ(uninstalled.ExitCode, 1);
    EXPECT_NE(uninstalled.Errors.find("The service KORVANTISVCService is installed by its package, with the unit " +
                                      (packaged / "KORVANTISVCService.service").string() +
                                      "; UNINSTALL removes only a unit that INSTALL wrote. Remove it with apt: apt "
                                      "remove korvantis-service"),
              std::string::npos)
        << uninstalled.Errors;
    EXPECT_EQ(uninstalled.Errors.find("not installed"), std::string::npos) << uninstalled.Errors;
    EXPECT_TRUE(fs::exists(packaged / "KORVANTISVCService.service"));
}

}  // namespace
}  // namespace korvantis
