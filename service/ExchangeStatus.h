#pragma once

// KORVANTISVC STATUS: how the exchange stands, read from its journal in the host database and
// from systemd, for a person or (as one JSON object) for monitoring. It writes nothing.

#include "engine/JournalRetention.h"
#include "engine/PriceUploadState.h"
#include "platform/DateTime.h"
#include "platform/ServiceRunner.h"
#include "service/CycleRecord.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis {

// One task row as STATUS shows it; texts in UTF-8.
struct StatusTask {
    std::string TaskType;
    std::int64_t Id = 0;
    std::optional<std::int32_t> EndFlag;
    std::string EndText;
    std::optional<DateTime> Started;
    std::optional<DateTime> Ended;
};

// The newest exchange cycle that left task rows: its price uploads and order import (each
// cycle's last engine task is its "GETORDERS"), and the status changes it sent after them.
struct StatusCycle {
    // Stopped: a task ended -2 "stopped" by a stop request, and none failed otherwise.
    enum class State { Ok, Failed, Running, Stopped };
    State Outcome = State::Ok;
    std::optional<DateTime> Started;
    std::optional<DateTime> Ended;
    std::vector<StatusTask> Tasks;
};

// The word of a cycle's state in STATUS --json and the metrics: "ok", "failed", "running", "stopped".
const char* CycleStateName(StatusCycle::State state);

struct StatusFailures {
    std::string TaskType;
    std::int64_t Count = 0;
    StatusTask Latest;
};

struct StatusRequest {
    std::string Method;
    std::string Command;
    std::int32_t EndFlag = 0;
    std::string EndText;
    std::optional<DateTime> Ended;
};

// A price upload: the newest that ended well, and when the next is due (none: at the next cycle).
struct StatusUpload {
    std::optional<DateTime> LastGood;
    std::optional<DateTime> NextDue;
    // What keeps the due time from being known, empty when it is known.
    std::string Unknown;
};

struct ExchangeStatusReport {
    std::string ServiceName;
    std::filesystem::path SettingsFile;
    std::string DatabaseName;
    std::int32_t MainInterval = 0;
    // Why the journal could not be read; empty when it was.
    std::string DatabaseProblem;
    // The database server's clock, by which the journal's times are stamped.
    DateTime ServerNow;
    std::optional<StatusCycle> LastCycle;
    StatusUpload FullUpload;
    // The newest good full upload's end text when it names requests the marketplace refused
    // (goods missing from the store), empty otherwise.
    std::string RefusedGoods;
    // A full upload is under way (the next cycle goes on with it), and the wait the marketplace
    // asked for before the next price request; why that cannot be read, empty when it can.
    bool FullUploadUnfinished = false;
    std::optional<TPriceWait> PriceWait;
    std::string PriceStateProblem;
    StatusUpload PartialUpload;
    std::optional<std::int32_t> PartialIntervalMinutes;
    std::vector<StatusFailures> FailedTasks;
    std::int64_t WaitingStatusChanges = 0;
    // Of those, the changes sent before that did not get through then (the marketplace did not
    // take them now, or the way there failed), and the oldest of them.
    std::int64_t RetryingStatusChanges = 0;
    std::optional<StatusTask> OldestRetryingStatusChange;
    // Of those, the changes taken for sending that have no end yet: being sent now, or cut off
    // by a stop or a crash (the next cycle sends them again).
    std::int64_t UnendedStatusChanges = 0;
    std::int64_t OrdersTaken = 0;
    // Some mark of taken orders was cut short in the journal: at least OrdersTaken.
    bool OrdersTakenAtLeast = false;
    std::int64_t FailedRequests = 0;
    std::optional<StatusRequest> LatestFailedRequest;
    TJournalSize Journal;
    UnitState Unit;
    // The service's record of its last cycles, none when there is no record; why it cannot be
    // read, empty when it can.
    std::optional<CycleHistory> Cycles;
    std::filesystem::path CycleRecordFile;
    std::string CycleRecordProblem;
    // A service process of this program keeps the record now.
    bool ServiceProcessRunning = false;
    // Now on this host's clock (Unix seconds), by which the record's times are taken.
    std::int64_t HostNow = 0;
};

// Reads the status of the exchange whose settings file is given; a database that cannot be
// reached is said in DatabaseProblem, never raised.
ExchangeStatusReport ReadExchangeStatus(const std::string& serviceName, const std::filesystem::path& settingsFile);

// What keeps the exchange from standing well, each said for a person: the unit not active, the
// last cycle not OK (its exception, its failed tasks, cut off), no cycle for longer than twice
// the interval and the longest cycle while the service is meant to run (a unit or a process),
// the journal's last cycle failed, its tasks left without an end or its orders not yet marked
// exported, status changes waiting to be sent again.
std::vector<std::string> StatusProblems(const ExchangeStatusReport& report);

// 1 when StatusProblems names anything; otherwise 2 when it cannot be told (no database, or no
// cycle in the journal or the record yet), 0 when it stands well.
int StatusExitCode(const ExchangeStatusReport& report);

// The status for a person, several lines.
std::string StatusText(const ExchangeStatusReport& report);
// The same as one JSON object, on one line.
std::string StatusJson(const ExchangeStatusReport& report);

// The command: the status of the exchange of the settings file next to the program on
// standard output; its exit code as StatusExitCode.
int RunStatusCommand(bool asJson);

}  // namespace korvantis
