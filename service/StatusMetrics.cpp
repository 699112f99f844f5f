/*
 * Turns one ExchangeStatusReport into Prometheus text and delivers it to standard output or to a
 * file. RunPrometheusCommand reads the report once, and StatusPrometheus passes it through
 * AddServiceMetrics and, when the database could be read, AddJournalMetrics. Both append to one
 * shared MetricsText, so the order of the calls is the order of the families in the output. A
 * figure the report does not have is left out as a whole family instead of being written as 0, so
 * a reader can tell "unknown" from "zero".
 */
#include "service/StatusMetrics.h"

#include "platform/FileDescriptor.h"
#include "service/SettingsFile.h"
#include "service/UnKORVANTISSERVICE.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

namespace korvantis {

namespace {

// One sample of a metric: its one label (none when the name is empty) and its value.
struct Sample {
    std::string LabelName;
    std::string LabelValue;
    std::int64_t Value = 0;
};

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string EscapedLabelValue(std::string_view value)
{
    std::string escaped;
    // Backslash has a case of its own, so that a backslash in the value cannot be read as the
    // start of an escape: a"b becomes a\"b, and a\b becomes a\\b. Other bytes pass through
    // unchanged, UTF-8 sequences included.
    for (char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The metrics text, one family after another: its HELP and TYPE lines, then its samples.
class MetricsText {
public:
    // The empty label name makes the other overload write the bare form, such as
    // "korvantis_database_readable 1".
    void Gauge(std::string_view name, std::string_view help, std::int64_t value) { Gauge(name, help, {{{}, {}, value}}); }

    // Call this once per metric name with all its samples, because the HELP and TYPE lines are
    // written anew on each call and the format allows them once per name. The help text and the
    // label names go out unescaped, so they must hold no line feed, backslash or quote. An empty
    // vector leaves a family with its two header lines and no sample.
    void Gauge(std::string_view name, std::string_view help, const std::vector<Sample>& samples)
    {
        text_ += "# HELP korvantis_" + std::string(name) + " " + std::string(help) + "\n";
        text_ += "# TYPE korvantis_" + std::string(name) + " gauge\n";
        for (const Sample& sample : samples) {
            text_ += "korvantis_" + std::string(name);
            // With a label a line reads korvantis_failed_tasks_24h{task_type="GETORDERS"} 3. Only
            // the label's value is escaped.
            if (!sample.LabelName.empty()) {
                text_ += "{" + sample.LabelName + "=\"" + EscapedLabelValue(sample.LabelValue) + "\"}";
            }
            text_ += " " + std::to_string(sample.Value) + "\n";
        }
    }

    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Whole seconds from `time` to `now`, both by the database server's clock.
std::int64_t AgeSeconds(DateTime time, DateTime now)
{
    // DateTime counts in days, so a difference of 0.25 gives 21600 seconds. Rounding instead of
    // truncating keeps a floating-point result such as 59.9999 from becoming 59. The age is
    // negative when `time` lies after `now`.
    return static_cast<std::int64_t>(std::llround((now.Days - time.Days) * 86400.0));
}

std::int64_t Flag(bool value)
{
    return value ? 1 : 0;
}

// The newest cycle the service recorded.
const CycleRecord* LastRecordedCycle(const ExchangeStatusReport& report)
{
    // The pointer leads into the report itself, so it is valid only while the report lives and its
    // cycles stay unchanged. Null stands both for no history and for an empty one.
    return report.Cycles && !report.Cycles->Cycles.empty() ? &report.Cycles->Cycles.back() : nullptr;
}

// The task types of the exchange, counted even when none failed so that a series never vanishes.
constexpr const char* kTaskTypes[] = {"POSTALLPRICES", "POSTPRICES", "GETORDERS", "SET_ORDER_STATUS"};

void AddServiceMetrics(const ExchangeStatusReport& report, MetricsText& metrics)
{
    metrics.Gauge("status_exit_code",
                  "The exit code of STATUS: 0 the exchange stands well, 1 something is not OK, 2 it cannot be told.",
                  StatusExitCode(report));
    metrics.Gauge("status_problems", "How many reasons STATUS names why the exchange is not OK.",
                  static_cast<std::int64_t>(StatusProblems(report).size()));
    metrics.Gauge("unit_installed", "1 when the service's systemd unit is installed.", Flag(report.Unit.Installed));
    // Without an installed unit, or when NotAsked gives a reason, the active state is not known.
    // The series is then absent, since a 0 would claim that the unit is inactive.
    if (report.Unit.Installed && report.Unit.NotAsked.empty()) {
        metrics.Gauge("unit_active", "1 when systemd says the service's unit is active.",
                      Flag(report.Unit.ActiveState == "active"));
    }
    metrics.Gauge("service_process_running", "1 when a service process keeps the record of its cycles now.",
                  Flag(report.ServiceProcessRunning));
    // An interval of 0 or less is treated as not known and gets no series.
    if (report.MainInterval > 0) {
        metrics.Gauge("cycle_interval_seconds", "Idle seconds between two exchange cycles, from the settings file.",
                      report.MainInterval);
    }
    if (const CycleRecord* last = LastRecordedCycle(report)) {
        std::vector<Sample> outcomes;
        // There is one sample for each known outcome, with 1 at the outcome that matches and 0 at
        // the others. Series of earlier outcomes thus drop to 0 instead of lingering at their last
        // value.
        for (const CycleRecord::Outcome outcome : kCycleOutcomes) {
            outcomes.push_back({"outcome", OutcomeName(outcome), Flag(outcome == last->Kind)});
        }
        metrics.Gauge("last_cycle_outcome", "The outcome of the service's last recorded cycle: 1 for its outcome.",
                      outcomes);
        metrics.Gauge("last_cycle_start_timestamp_seconds",
                      "When the service's last recorded cycle began, Unix seconds by this host's clock.", last->Started);
        // A cycle still running has no end yet, so its end series is missing until it ends.
        if (last->Ended) {
            metrics.Gauge("last_cycle_end_timestamp_seconds",
                          "When the service's last recorded cycle ended, Unix seconds by this host's clock.",
                          *last->Ended);
        }
    }
    // This belongs here and not in AddJournalMetrics, which is skipped when the database cannot be
    // read: the 0 has to be written in just that case.
    metrics.Gauge("database_readable", "1 when STATUS could read the exchange's journal in the host database.",
                  Flag(report.DatabaseProblem.empty()));
}

// Call this only when DatabaseProblem is empty, as StatusPrometheus does, because its counts are
// written without a check of their own.
void AddJournalMetrics(const ExchangeStatusReport& report, MetricsText& metrics)
{
    // The ages are all measured against this one reading of the server's clock, so a difference
    // between the clocks of this host and the server does not distort them.
    const DateTime now = report.ServerNow;
    if (report.LastCycle) {
        const StatusCycle& cycle = *report.LastCycle;
        std::vector<Sample> states;
        for (const StatusCycle::State state : {StatusCycle::State::Ok, StatusCycle::State::Failed,
                                               StatusCycle::State::Running, StatusCycle::State::Stopped}) {
            states.push_back({"state", CycleStateName(state), Flag(state == cycle.Outcome)});
        }
        metrics.Gauge("journal_last_cycle_state", "The state of the last cycle the journal shows: 1 for its state.",
                      states);
        if (cycle.Ended) {
            metrics.Gauge("journal_last_cycle_end_age_seconds",
                          "Seconds since the journal's last cycle ended, by the database server's clock.",
                          AgeSeconds(*cycle.Ended, now));
        }
    }
    if (report.FullUpload.LastGood) {
        metrics.Gauge("full_upload_last_good_age_seconds",
                      "Seconds since the last good full price upload ended, by the database server's clock.",
                      AgeSeconds(*report.FullUpload.LastGood, now));
    }
    if (report.PartialUpload.LastGood) {
        metrics.Gauge("price_upload_last_good_age_seconds",
                      "Seconds since the last good price upload (full or partial) ended, by the database server's "
                      "clock.",
                      AgeSeconds(*report.PartialUpload.LastGood, now));
    }
    std::vector<Sample> failedTasks;
    // The known types start at 0 and are overwritten below where the report has a count.
    for (const char* type : kTaskTypes) {
        failedTasks.push_back({"task_type", type, 0});
    }
    for (const StatusFailures& failures : report.FailedTasks) {
        // The pointer is looked up afresh for each entry of the report, because the push_back
        // below may move the samples and leave an older pointer dangling.
        Sample* known = nullptr;
        for (Sample& sample : failedTasks) {
            known = sample.LabelValue == failures.TaskType ? &sample : known;
        }
        // A type outside kTaskTypes gets a sample of its own at the end. With GETORDERS 3 and a
        // type X 2 in the report, the samples are 0, 0, 3, 0 for the known types in their order,
        // then X 2.
        if (known != nullptr) {
            known->Value = failures.Count;
        } else {
            failedTasks.push_back({"task_type", failures.TaskType, failures.Count});
        }
    }
    metrics.Gauge("failed_tasks_24h", "Tasks that failed in the last 24 hours, by task type.", failedTasks);
    metrics.Gauge("failed_requests_24h", "Marketplace requests that failed in the last 24 hours.",
                  report.FailedRequests);
    metrics.Gauge("status_changes_waiting", "Order status changes waiting to be sent.", report.WaitingStatusChanges);
    metrics.Gauge("status_changes_retrying",
                  "Of the status changes waiting, those sent before that the marketplace did not take then.",
                  report.RetryingStatusChanges);
    metrics.Gauge("orders_taken_24h", "Orders taken from the marketplace in the last 24 hours.", report.OrdersTaken);
    metrics.Gauge("journal_rows", "Rows the journal holds, by table.",
                  {{"table", "KV$PROT", report.Journal.RequestRows}, {"table", "I_ORDER_TASKS", report.Journal.TaskRows}});
    if (report.Journal.Oldest) {
        metrics.Gauge("journal_oldest_row_age_seconds", "Seconds since the journal's oldest row, by the database "
                                                        "server's clock.",
                      AgeSeconds(*report.Journal.Oldest, now));
    }
}

}  // namespace

std::string StatusPrometheus(const ExchangeStatusReport& report)
{
    MetricsText metrics;
    AddServiceMetrics(report, metrics);
    // The service's figures come from other sources than the journal, so they are still given when
    // the database cannot be read.
    if (report.DatabaseProblem.empty()) {
        AddJournalMetrics(report, metrics);
    }
    return metrics.Text();
}

int RunPrometheusCommand(const std::filesystem::path& textfile)
{
    // The text and the exit code below come from this single reading, so they cannot contradict
    // each other.
    const ExchangeStatusReport report = ReadExchangeStatus(kServiceName, SettingsFilePath());
    const std::string text = StatusPrometheus(report);
    if (textfile.empty()) {
        std::cout << text << std::flush;
        // On standard output the exit code tells the state of the exchange. With a file it tells
        // only whether the file was written: an exchange in trouble still returns 0 there, and its
        // state is found in korvantis_status_exit_code.
        return StatusExitCode(report);
    }
    try {
        // The figures are no secret: the collector runs as an account of its own.
        ReplaceFileWhole(textfile, text, 0644);
    } catch (const std::exception& error) {
        std::cerr << "Cannot write the metrics to " << textfile.string() << ": " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace korvantis
