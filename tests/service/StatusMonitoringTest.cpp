// STATUS for monitoring systems: the Prometheus metrics (checked by promtool), the textfile
// written whole for node_exporter, and the Zabbix agent's item of packaging/ (run by a real
// zabbix_agentd), each agreeing with STATUS --json.

#include "tests/service/ServiceProgram.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace korvantis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Finished;
using testing::ProgramRun;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::ServiceProgram;
using testing::TestDatabase;

// The samples of a metrics text by their name with labels, as written ("korvantis_x{a=\"b\"}").
std::map<std::string, double> Samples(const std::string& text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("#")) {
            continue;
        }
        const std::size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

// Where a tool is installed, or empty.
std::string Installed(const std::string& tool, const fs::path& scratch)
{
    const ProgramRun found = testing::RunProgram({"sh", "-c", "command -v \"$1\"", "sh", tool}, scratch / "which.txt");
    return found.ExitCode == 0 ? std::string(found.Output.substr(0, found.Output.find('\n'))) : std::string();
}

class StatusMonitoring : public ServiceProgram {
protected:
    StatusMonitoring()
    {
        database_ = std::make_unique<TestDatabase>();
        storeId_ = PointAtSandbox(*database_, sandbox_);
        WriteSettingsFor(database_->Path().string());
    }

    // What promtool says of a metrics file; skipped where promtool is not installed.
    void ExpectPromtoolAccepts(const fs::path& file)
    {
        const std::string promtool = Installed("promtool", output_);
        if (promtool.empty()) {
            GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/setup.sh installs it)";
        }
        const ProgramRun checked =
            testing::RunProgram({"sh", "-c", "\"$1\" check metrics < \"$2\"", "sh", promtool, file.string()},
                                output_ / "promtool.txt");
        EXPECT_EQ(checked.ExitCode, 0) << checked.Output << ReadFile(file);
    }

    std::unique_ptr<TestDatabase> database_;
    SandboxProcess sandbox_;
    std::string storeId_;
};

// One cycle, good or failed, then the metrics: accepted by promtool, each figure the one
// STATUS --json gives.
struct MetricsCase {
    const char* Name;
    bool PricesRefused;
    int ExitCode;
    const char* JournalState;
};

class StatusMetricsCases : public StatusMonitoring, public ::testing::WithParamInterface<MetricsCase> {};

TEST_P(StatusMetricsCases, TheMetricsPassPromtoolAndGiveTheFiguresOfStatus)
{
    const MetricsCase& given = GetParam();
    sandbox_.SeedOrders(storeId_, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                                {"creation_date", 1709629200}, {"total_amount", 10},
                                                {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                        {"quantity", 1}, {"price", 10}}})}}}));
    if (given.PricesRefused) {
        sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503},
                              {"headers", {{"Retry-After", "0"}}}});
    }
    RunFirstCycle();
    database_->Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (9001, "
                       "'SET_ORDER_STATUS', 'id=501', 0)");

    const Finished metrics = Run({"STATUS", "--prometheus"});
    EXPECT_EQ(metrics.ExitCode, given.ExitCode) << metrics.Output << metrics.Errors;
    const fs::path file = output_ / "metrics.prom";
    std::ofstream(file, std::ios::binary) << metrics.Output;
    ASSERT_NO_FATAL_FAILURE(ExpectPromtoolAccepts(file));

    const json status = json::parse(Run({"STATUS", "--json"}).Output);
    std::map<std::string, double> samples = Samples(metrics.Output);
    const std::map<std::string, double> expected = {
        {"korvantis_status_exit_code", status["exit_code"].get<double>()},
        {"korvantis_status_problems", static_cast<double>(status["problems"].size())},
        {"korvantis_database_readable", 1},
        {"korvantis_service_process_running", 0},
        {"korvantis_cycle_interval_seconds", status["interval_seconds"].get<double>()},
        {std::string("korvantis_journal_last_cycle_state{state=\"") + given.JournalState + "\"}", 1},
        {"korvantis_journal_last_cycle_state{state=\"running\"}", 0},
        {std::string("korvantis_last_cycle_outcome{outcome=\"") + (given.PricesRefused ? "failed" : "ok") + "\"}", 1},
        {"korvantis_last_cycle_outcome{outcome=\"exception\"}", 0},
        {"korvantis_orders_taken_24h", status["orders_taken_24h"]["count"].get<double>()},
        {"korvantis_status_changes_waiting", status["waiting_status_changes"].get<double>()},
        {"korvantis_status_changes_retrying", status["retrying_status_changes"].get<double>()},
        {"korvantis_failed_requests_24h", status["failed_requests_24h"]["count"].get<double>()},
        {"korvantis_journal_rows{table=\"KV$PROT\"}", status["journal"]["request_rows"].get<double>()},
        {"korvantis_journal_rows{table=\"I_ORDER_TASKS\"}", status["journal"]["task_rows"].get<double>()},
        {"korvantis_failed_tasks_24h{task_type=\"GETORDERS\"}", 0},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(samples.contains(name)) << name << " in\n" << metrics.Output;
        EXPECT_EQ(samples[name], value) << name << " in\n" << metrics.Output;
    }
    EXPECT_EQ(samples["korvantis_status_changes_waiting"], 1);
    EXPECT_EQ(samples["korvantis_orders_taken_24h"], 1);
    std::map<std::string, double> failedTasks;
    for (const json& failed : status["failed_tasks_24h"]) {
        failedTasks[failed["type"]] = failed["count"].get<double>();
    }
    EXPECT_EQ(failedTasks.empty(), !given.PricesRefused) << status.dump();
    for (const char* type : {"POSTALLPRICES", "POSTPRICES"}) {
        const double count = failedTasks.contains(type) ? failedTasks.at(type) : 0.0;
        EXPECT_EQ(samples[std::string("korvantis_failed_tasks_24h{task_type=\"") + type + "\"}"], count)
            << type << " in\n" << metrics.Output;
    }
    // The journal's last cycle has just ended; a good full upload only when the prices went.
    EXPECT_GE(samples["korvantis_journal_last_cycle_end_age_seconds"], 0);
    EXPECT_LT(samples["korvantis_journal_last_cycle_end_age_seconds"], 600);
    EXPECT_EQ(samples.contains("korvantis_full_upload_last_good_age_seconds"), !given.PricesRefused) << metrics.Output;
    EXPECT_LE(samples["korvantis_last_cycle_start_timestamp_seconds"], samples["korvantis_last_cycle_end_timestamp_seconds"]);
}

INSTANTIATE_TEST_SUITE_P(Cycles, StatusMetricsCases,
                         ::testing::Values(MetricsCase{"AGoodCycle", false, 0, "ok"},
                                           MetricsCase{"ACycleWhosePricesWereRefused", true, 1, "failed"}),
                         [](const ::testing::TestParamInfo<MetricsCase>& info) { return std::string(info.param.Name); });

TEST_F(StatusMonitoring, WithoutItsDatabaseTheMetricsSaySoAndLeaveTheJournalsFiguresOut)
{
    WriteSettingsFor((output_ / "no-such.fdb").string());
    const Finished metrics = Run({"STATUS", "--prometheus"});
    EXPECT_EQ(metrics.ExitCode, 2) << metrics.Output << metrics.Errors;
    const std::map<std::string, double> samples = Samples(metrics.Output);
    EXPECT_EQ(samples.at("korvantis_database_readable"), 0) << metrics.Output;
    EXPECT_EQ(samples.at("korvantis_status_exit_code"), 2) << metrics.Output;
    EXPECT_FALSE(samples.contains("korvantis_orders_taken_24h")) << metrics.Output;
    const fs::path file = output_ / "metrics.prom";
    std::ofstream(file, std::ios::binary) << metrics.Output;
    ASSERT_NO_FATAL_FAILURE(ExpectPromtoolAccepts(file));
}

TEST_F(StatusMonitoring, TheTextfileIsWrittenWholeForTheCollectorAndAFolderItCannotWriteFails)
{
    RunFirstCycle();
    const fs::path collector = output_ / "textfile";
    fs::create_directory(collector);
    const fs::path file = collector / "korvantis.prom";
    // A left-over new file of an earlier run cut off is replaced, and an old file's figures too.
    std::ofstream(collector / "korvantis.prom.new") << "half";
    std::ofstream(file) << "korvantis_status_exit_code 7\n";

    const Finished written = Run({"STATUS", "--prometheus", "--textfile", file.string()});
    EXPECT_EQ(written.ExitCode, 0) << written.Output << written.Errors;
    EXPECT_EQ(written.Output, "");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(collector), fs::directory_iterator()),
              std::vector<fs::path>{file});
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    const std::string text = ReadFile(file);
    EXPECT_EQ(Samples(text).at("korvantis_status_exit_code"), 0) << text;
    // The same figures as printed, bar the ages that may have moved on by a second.
    const std::regex ages("_age_seconds \\d+");
    EXPECT_EQ(std::regex_replace(text, ages, "_age_seconds N"),
              std::regex_replace(Run({"STATUS", "--prometheus"}).Output, ages, "_age_seconds N"));
    ASSERT_NO_FATAL_FAILURE(ExpectPromtoolAccepts(file));

    const Finished failed = Run({"STATUS", "--prometheus", "--textfile", (output_ / "no-folder/k.prom").string()});
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_NE(failed.Errors.find("Cannot write the metrics to " + (output_ / "no-folder/k.prom").string() +
                                 ": cannot create " + (output_ / "no-folder/k.prom.new").string() +
                                 ": No such file or directory"),
              std::string::npos)
        << failed.Errors;
}

TEST_F(StatusMonitoring, TheCommandLineTakesTheMonitoringSwitchesOnlyWithStatus)
{
    const std::vector<std::vector<std::string>> refused = {
        {"CHECK", "--prometheus"}, {"STATUS", "--json", "--prometheus"}, {"STATUS", "--textfile", "x.prom"},
        {"STATUS", "--prometheus", "--textfile"}};
    for (const std::vector<std::string>& arguments : refused) {
        const Finished finished = Run(arguments);
        EXPECT_EQ(finished.ExitCode, 2) << arguments.front() << " " << arguments.back() << ": " << finished.Errors;
        EXPECT_NE(finished.Errors.find("usage: "), std::string::npos) << finished.Errors;
    }
}

TEST_F(StatusMonitoring, TheZabbixAgentsItemGivesStatusAsJson)
{
    const std::string agent = Installed("zabbix_agentd", output_);
    if (agent.empty()) {
        GTEST_SKIP() << "zabbix_agentd is not installed (Debian's zabbix-agent; scripts/setup.sh installs it)";
    }
    RunFirstCycle();
    // The packaged item, its program where this test has it.
    std::string items = ReadFile(KORVANTIS_SOURCE_DIR "/packaging/zabbix/korvantis-service.conf");
    const std::string installed = "/opt/korvantis/KORVANTISVC";
    ASSERT_NE(items.find(installed), std::string::npos) << items;
    items.replace(items.find(installed), installed.size(), program_.string());
    std::ofstream(output_ / "items.conf", std::ios::binary) << items;
    std::ofstream(output_ / "agent.conf", std::ios::binary)
        << "LogType=console\nTimeout=30\nInclude=" << (output_ / "items.conf").string() << "\n";

    const ProgramRun tested = testing::RunProgram(
        {agent, "-c", (output_ / "agent.conf").string(), "-t", "korvantis.status"}, output_ / "agent.txt",
        {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(tested.ExitCode, 0) << tested.Output;
    std::smatch value;
    ASSERT_TRUE(std::regex_search(tested.Output, value, std::regex("korvantis\\.status +\\[t\\|(.*)\\]")))
        << tested.Output;
    const json status = json::parse(value[1].str());
    EXPECT_EQ(status["service"], "KORVANTISVCService") << status.dump();
    EXPECT_EQ(status["exit_code"], 0) << status.dump();
    EXPECT_EQ(status["last_cycle"]["state"], "ok") << status.dump();
    EXPECT_EQ(status["orders_taken_24h"], json::parse(Run({"STATUS", "--json"}).Output)["orders_taken_24h"]);
}

}  // namespace
}  // namespace korvantis
