/*
 * Gathers how the exchange stands into one report and tells it as text, as JSON and as an exit
 * code. ReadExchangeStatus fills the report first from the service unit and the files beside the
 * settings file, then lets JournalReader add what the database holds; the journal part relies on
 * the cycle record read before it. StatusProblems judges the finished report, and the exit code
 * and both outputs call it, so they agree with one another. Nothing after the reading goes back to
 * a source: the text and JSON functions work from the report alone.
 */
#include "service/ExchangeStatus.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Params.h"
#include "engine/UnKORVANTIS.h"
#include "platform/CodePage.h"
#include "platform/StopRequest.h"
#include "service/OperatorText.h"
#include "service/SettingsFile.h"
#include "service/UnKORVANTISSERVICE.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace korvantis {

namespace {

// The journal keeps a whole error; the report keeps its start, on one line.
constexpr std::size_t kLongestKeptText = 500;
// A DateTime counts in days, so one minute is 1/1440 of its unit.
constexpr double kMinute = 1.0 / 1440;
// The window of "in the last 24 hours", on the database server's clock.
const char* kDayAgo = "current_timestamp - 1";

// How STATUS names the requests of a kind the marketplace asked to wait for.
const char* WaitedRequests(TRequestKind kind)
{
    // Without a default case a compiler can warn here when a kind is added and not named.
    switch (kind) {
    case TRequestKind::Prices: return "price requests";
    case TRequestKind::Orders: return "order requests";
    case TRequestKind::StatusChanges: return "status changes";
    }
    // Reached only by a value that is none of the kinds named above.
    return "";
}

// A stop request ends the task under way -2 "stopped": no failure of the exchange.
bool EndedByStop(const StatusTask& task)
{
    // Both the flag and the text must match: other failures end with -2 too, and only the text
    // tells them apart.
    return task.EndFlag == -2 && task.EndText == kStoppedText;
}

// A task without an end flag is neither failed nor stopped, since an empty EndFlag never equals
// -2.
bool FailedTask(const StatusTask& task)
{
    return task.EndFlag == -2 && !EndedByStop(task);
}

// The newest engine tasks after a task id, enough to hold the newest cycle's (at most three).
const char* kNewestCycleTasksSql =
    "select first 12 ID, TASK_TYPE, STARTDT, ENDFLAG, ENDTEXT, ENDDT from I_ORDER_TASKS "
    "where TASK_TYPE in ('GETORDERS', 'POSTPRICES', 'POSTALLPRICES') and ID > :after order by ID desc";
// The engine tasks between two task ids.
const char* kCycleTasksSql =
    "select ID, TASK_TYPE, STARTDT, ENDFLAG, ENDTEXT, ENDDT from I_ORDER_TASKS "
    "where TASK_TYPE in ('GETORDERS', 'POSTPRICES', 'POSTALLPRICES') and ID between :first and :last order by ID";

// Within one cycle the engine makes its tasks in this order: a full upload, a partial upload,
// the order import. Read newest first, a task of the same or a later kind belongs to an older cycle.
int CyclePosition(const std::string& taskType)
{
    if (taskType == "POSTALLPRICES") {
        // Lower positions are made earlier within a cycle: 0 for the full upload, 1 for the
        // partial one, 2 for anything else, which from the two selects above means GETORDERS.
        return 0;
    }
    return taskType == "POSTPRICES" ? 1 : 2;
}

// A NULL column becomes an empty optional, which the report shows as "-" or null instead of some
// default date.
std::optional<DateTime> OptionalDateTime(const TField& field)
{
    return field.IsNull() ? std::nullopt : std::optional<DateTime>(field.AsDateTime());
}

// Fills the report in place from the journal tables. All its methods share one query object, so a
// method must be done with its rows before it calls another that sets a new statement. What was
// read before an exception stays in the report.
class JournalReader {
public:
    JournalReader(TIBDatabase& database, ExchangeStatusReport& report)
        : database_(database), report_(report), query_(CreateReadOnlyQuery(database))
    {
    }

    // The order matters at the start: Later compares due times with ServerNow, so the server's
    // time must be in the report before ReadUploads runs. LastCycleTasks also expects the caller
    // to have put the cycle record into the report already.
    void ReadAll()
    {
        report_.ServerNow = ServerNow(*query_);
        ReadLastCycle();
        ReadUploads();
        ReadFailedTasks();
        // A change sent before and put back to waiting keeps its reason in ENDTEXT.
        // A change taken (STATUS 1) without an end is being sent, or was cut off and waits too.
        query_->SetSQL("select count(*) as WAITING, count(case when STATUS=0 then ENDTEXT end) as RETRYING, "
                       "count(case when STATUS=1 then ID end) as UNENDED from I_ORDER_TASKS where "
                       "TASK_TYPE='SET_ORDER_STATUS' and STATUS in (0, 1) and ENDFLAG is null");
        query_->Open();
        // One pass over the waiting rows gives three numbers: count(*) takes all of them, while
        // the two case expressions yield NULL for rows that do not fit, and count skips NULL. A
        // row with STATUS 0 and no ENDTEXT therefore counts as waiting but not as retrying.
        report_.WaitingStatusChanges = query_->FieldByName("WAITING").AsInt64();
        report_.RetryingStatusChanges = query_->FieldByName("RETRYING").AsInt64();
        report_.UnendedStatusChanges = query_->FieldByName("UNENDED").AsInt64();
        query_->Close();
        ReadOldestRetryingStatusChange();
        ReadOrdersTaken();
        ReadFailedRequests();
        query_->Close();
        report_.Journal = ReadJournalSize(*query_);
    }

private:
    // Texts pass through here on their way into the report, converted from the database's
    // character set and cut to kLongestKeptText. That is why the text functions further down name
    // "UTF8" and not the database's character set when they show them again.
    std::string Kept(std::string_view text) const
    {
        return ShownText(text, database_.CharacterSet(), kLongestKeptText);
    }

    // The first column of the only row of a select; the query stays open until the next.
    const TField& Scalar(const std::string& sql)
    {
        query_->SetSQL(sql);
        query_->Open();
        return query_->Fields().front();
    }

    // Reads the row the query stands on and does not move it. The select must name all six columns
    // used here, so a statement that feeds this method has to keep its column list.
    StatusTask ReadTask() const
    {
        StatusTask task;
        task.Id = query_->FieldByName("ID").AsInt64();
        task.TaskType = Kept(query_->FieldByName("TASK_TYPE").AsString());
        // A NULL flag must stay empty rather than become 0: an empty flag means that the task has
        // no end yet.
        if (!query_->FieldByName("ENDFLAG").IsNull()) {
            task.EndFlag = query_->FieldByName("ENDFLAG").AsInteger();
        }
        task.EndText = Kept(query_->FieldByName("ENDTEXT").AsString());
        task.Started = OptionalDateTime(query_->FieldByName("STARTDT"));
        task.Ended = OptionalDateTime(query_->FieldByName("ENDDT"));
        return task;
    }

    // The newest run of engine tasks in a cycle's order made after the task `after`, oldest first.
    std::vector<StatusTask> NewestRunOfTasks(std::int64_t after)
    {
        std::vector<StatusTask> newestFirst;
        query_->SetSQL(kNewestCycleTasksSql);
        query_->ParamByName("after").SetInt64(after);
        // Rows come newest first, so positions must fall from row to row within one cycle. For
        // GETORDERS (2), POSTPRICES (1), GETORDERS (2) the third row is not below 1 and belongs to
        // the cycle before. Two GETORDERS in a row are likewise two cycles, which is why equal
        // positions end the run too.
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            StatusTask task = ReadTask();
            if (!newestFirst.empty() && CyclePosition(task.TaskType) >= CyclePosition(newestFirst.back().TaskType)) {
                break;
            }
            newestFirst.push_back(std::move(task));
        }
        // Needed after the break as well, which leaves the loop with rows still unread.
        query_->Close();
        // The reverse iterators turn the list round, so callers can take back() as the cycle's
        // last task.
        return {newestFirst.rbegin(), newestFirst.rend()};
    }

    // Fetches the tasks with these ids, oldest first. The list must not be empty, because the
    // smallest and largest id are dereferenced unchecked; LastCycleTasks passes only a cycle that
    // names tasks. Ids no longer in the journal are simply missing from the result.
    std::vector<StatusTask> TasksOf(const std::vector<std::int64_t>& ids)
    {
        std::vector<StatusTask> tasks;
        query_->SetSQL(kCycleTasksSql);
        query_->ParamByName("first").SetInt64(*std::min_element(ids.begin(), ids.end()));
        query_->ParamByName("last").SetInt64(*std::max_element(ids.begin(), ids.end()));
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            StatusTask task = ReadTask();
            // The select takes the whole range between the ends, so tasks made by others in
            // between must be dropped. For ids 10 and 14 it may also return 12, which is not in
            // the list.
            if (std::find(ids.begin(), ids.end(), task.Id) != ids.end()) {
                tasks.push_back(std::move(task));
            }
        }
        query_->Close();
        return tasks;
    }

    // The tasks of the service's last cycle. Where the service's record names the tasks of
    // its cycles, the console's runs on the same database are no cycle of the service: the
    // newest named cycle's tasks, or those made since, while the record's last cycle is under
    // way or was cut off. Without such a record, the journal's newest run of engine tasks.
    std::vector<StatusTask> LastCycleTasks()
    {
        // The smallest 64-bit number, so that "ID > :after" holds back no real task.
        constexpr std::int64_t kBeforeEveryTask = std::numeric_limits<std::int64_t>::min();
        if (!report_.Cycles || report_.Cycles->Cycles.empty()) {
            return NewestRunOfTasks(kBeforeEveryTask);
        }
        const std::vector<CycleRecord>& recorded = report_.Cycles->Cycles;
        const CycleRecord* newestNamed = nullptr;
        std::int64_t newestKnownTask = kBeforeEveryTask;
        // Records run from oldest to newest, so the last one that names tasks wins as newestNamed.
        // The highest task id is taken over all records, so that a task already named by any of
        // them cannot pass for one made since.
        for (const CycleRecord& cycle : recorded) {
            if (!cycle.EngineTasks.empty()) {
                newestNamed = &cycle;
                newestKnownTask = std::max(newestKnownTask, *std::max_element(cycle.EngineTasks.begin(),
                                                                               cycle.EngineTasks.end()));
            }
        }
        if (newestNamed == nullptr) {
            return NewestRunOfTasks(kBeforeEveryTask);
        }
        // Only a record still marked Running can have tasks that it does not name yet. If none
        // were made after the highest known id, the last cycle that names its tasks is shown
        // instead.
        if (recorded.back().Kind == CycleRecord::Outcome::Running) {
            if (std::vector<StatusTask> underWay = NewestRunOfTasks(newestKnownTask); !underWay.empty()) {
                return underWay;
            }
        }
        return TasksOf(newestNamed->EngineTasks);
    }

    // Puts the cycle together from its tasks and works out its start, end and state. With no tasks
    // LastCycle stays empty, which CycleText reports as none in the journal and StatusJson as
    // null.
    void ReadLastCycle()
    {
        StatusCycle cycle;
        cycle.Tasks = LastCycleTasks();
        if (cycle.Tasks.empty()) {
            return;
        }
        const StatusTask& last = cycle.Tasks.back();
        // Status changes are looked for only when the order import is the cycle's last task and
        // has ended, since its end is the time from which they are counted.
        if (last.TaskType == "GETORDERS" && last.Ended) {
            // The call appends to the very vector that `last` refers into, which may move its
            // elements. The end time is therefore passed by value, and `last` must not be used
            // after this line.
            ReadStatusChangesSince(*last.Ended, cycle);
        }
        bool running = false;
        bool failed = false;
        bool stopped = false;
        for (const StatusTask& task : cycle.Tasks) {
            // One task without an end is enough to make the whole cycle count as running, whatever
            // the others ended with.
            running = running || !task.Ended;
            stopped = stopped || EndedByStop(task);
            failed = failed || FailedTask(task);
            // A status change keeps the time it was first taken, by an earlier cycle when it had
            // to wait (or was cut off by a crash): the cycle starts with its own tasks.
            const bool ownStart = task.TaskType != "SET_ORDER_STATUS";
            if (ownStart && task.Started && (!cycle.Started || *task.Started < *cycle.Started)) {
                cycle.Started = task.Started;
            }
            // The end is the latest end of any task, status changes included, while the start
            // leaves those out.
            if (task.Ended && (!cycle.Ended || *task.Ended > *cycle.Ended)) {
                cycle.Ended = task.Ended;
            }
        }
        // The first state that fits wins. A cycle with one failed and one stopped task is Failed,
        // and one with a failed task and another still open is Running until that one ends.
        cycle.Outcome = running   ? StatusCycle::State::Running
                        : failed  ? StatusCycle::State::Failed
                        : stopped ? StatusCycle::State::Stopped
                                  : StatusCycle::State::Ok;
        // The loop may have taken the end of an earlier task; a cycle still running has no end to
        // show.
        if (running) {
            cycle.Ended.reset();
        }
        report_.LastCycle = std::move(cycle);
    }

    // The conditions are the ones that ReadAll counts as RETRYING, so the count and this row speak
    // of the same changes. The lowest ID stands for the oldest. Without such a row the field stays
    // empty, and StatusProblems names no undelivered change.
    void ReadOldestRetryingStatusChange()
    {
        query_->SetSQL("select first 1 ID, TASK_TYPE, STARTDT, ENDFLAG, ENDTEXT, ENDDT from I_ORDER_TASKS where "
                       "TASK_TYPE='SET_ORDER_STATUS' and STATUS=0 and ENDFLAG is null and ENDTEXT is not null "
                       "order by ID");
        query_->Open();
        if (!query_->Eof()) {
            report_.OldestRetryingStatusChange = ReadTask();
        }
        query_->Close();
    }

    // The status changes the cycle sent after its order import; the failed ones with their rows.
    void ReadStatusChangesSince(DateTime since, StatusCycle& cycle)
    {
        query_->SetSQL("select ID, TASK_TYPE, STARTDT, ENDFLAG, ENDTEXT, ENDDT from I_ORDER_TASKS "
                       "where TASK_TYPE='SET_ORDER_STATUS' and ENDDT >= :since order by ID");
        query_->ParamByName("since").SetDateTime(since);
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            StatusTask task = ReadTask();
            // An empty flag also differs from -2, so the text survives only for failed or stopped
            // changes.
            if (task.EndFlag != -2) {
                // A change that went through keeps the marketplace's answer, of no use here.
                task.EndText.clear();
            }
            cycle.Tasks.push_back(std::move(task));
        }
        query_->Close();
    }

    // The statement must select ENDDT and put the wanted row first, as only that row is read. No
    // row gives an empty result, shown as "-".
    std::optional<DateTime> LastGood(const char* sql)
    {
        query_->SetSQL(sql);
        query_->Open();
        std::optional<DateTime> end;
        if (!query_->Eof()) {
            end = query_->FieldByName("ENDDT").AsDateTime();
        }
        query_->Close();
        return end;
    }

    // The next due time, or none when it is due at the next cycle.
    std::optional<DateTime> Later(std::optional<DateTime> due) const
    {
        // A due time equal to the server's time, or before it, counts as due and gives none.
        // UploadText and JsonUpload read that, when Unknown is empty, as due at the next cycle.
        return due && *due > report_.ServerNow ? due : std::nullopt;
    }

    // Works out when each of the two uploads was last good and when it is due again. A parameter
    // that cannot be read sets Unknown for the upload that depends on it, and the other one is
    // still told.
    void ReadUploads()
    {
        // The last good full upload's row, its end text naming goods it left refused.
        query_->SetSQL(kLastFullUploadSql);
        query_->Open();
        if (!query_->Eof()) {
            report_.FullUpload.LastGood = query_->FieldByName("ENDDT").AsDateTime();
            const std::string text = query_->FieldByName("ENDTEXT").AsString();
            // The marker is searched for in the raw text before Kept shortens it, so a marker
            // beyond the cut is still found.
            if (text.find(kRefusedRequestsText) != std::string::npos) {
                report_.RefusedGoods = Kept(text);
            }
        }
        query_->Close();
        report_.PartialUpload.LastGood = LastGood(kLastPriceUploadSql);

        std::optional<DateTime> mark;
        // Only a DatabaseError is taken as a bad date here. Other exceptions leave the method and
        // end up as the report's DatabaseProblem.
        try {
            OpenParams(*query_, {{"KORVANTIS_WB_UPDATEDT", true}});
            mark = OptionalDateTime(query_->FieldByName("KORVANTIS_WB_UPDATEDT"));
            query_->Close();
            // Without a mark, or after a day since the last good one, the next cycle uploads them all.
            if (mark && report_.FullUpload.LastGood) {
                report_.FullUpload.NextDue = Later(DateTime{report_.FullUpload.LastGood->Days + 1});
            }
        } catch (const DatabaseError& error) {
            // The exception may have come while the query was open, and the same query is used
            // again just below.
            query_->Close();
            report_.FullUpload.Unknown = "KORVANTIS_WB_UPDATEDT is no date and time: " + Kept(error.what());
        }

        OpenParams(*query_, {{"KV_PARTPRICES_INTERVAL"}});
        const std::string interval = query_->FieldByName("KV_PARTPRICES_INTERVAL").AsString();
        query_->Close();
        std::int32_t minutes = 0;
        // Returning here leaves PartialIntervalMinutes empty too, so StatusText leaves out the ",
        // every ... min" part and the JSON gives null.
        if (!TryParseInt(interval, minutes)) {
            report_.PartialUpload.Unknown = "KV_PARTPRICES_INTERVAL is no whole number, so the cycle stops at it";
            return;
        }
        // Stored before the test for a last good upload, so the interval is shown even when there
        // was none yet.
        report_.PartialIntervalMinutes = minutes;
        // The cycle uploads once more whole minutes than the interval have passed.
        if (report_.PartialUpload.LastGood) {
            // With an interval of 30 and a last good upload at 10:00 this gives 10:31, since 31
            // whole minutes have to pass. The minutes become a double before the 1 is added, so
            // the largest 32-bit value does not overflow.
            report_.PartialUpload.NextDue =
                Later(DateTime{report_.PartialUpload.LastGood->Days + (static_cast<double>(minutes) + 1) * kMinute});
        }
    }

    void ReadFailedTasks()
    {
        // The groups are collected first because the single query is needed again to fetch each
        // latest row; it cannot hold both results at once.
        std::vector<std::pair<std::int64_t, std::int64_t>> latestAndCount;
        // A task a stop request ended ("stopped") did not fail.
        query_->SetSQL(std::string("select max(ID) as LATEST, count(*) as FAILED from I_ORDER_TASKS where ENDFLAG=-2 "
                                   "and ENDDT > ") +
                       kDayAgo + " and ENDTEXT is distinct from '" + kStoppedText +
                       "' group by TASK_TYPE order by 1 desc");
        // The groups come by their newest task id, highest first, so the type that failed most
        // recently heads the list.
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            latestAndCount.emplace_back(query_->FieldByName("LATEST").AsInt64(), query_->FieldByName("FAILED").AsInt64());
        }
        query_->Close();
        query_->SetSQL("select ID, TASK_TYPE, STARTDT, ENDFLAG, ENDTEXT, ENDDT from I_ORDER_TASKS where ID = :id");
        // The statement is set once and only its parameter changes. The query must be closed at
        // the end of each round before it is opened with the next id.
        for (const auto& [latest, count] : latestAndCount) {
            query_->ParamByName("id").SetInt64(latest);
            query_->Open();
            StatusFailures failures;
            failures.Latest = ReadTask();
            // The type is taken from the row of the latest failure, which stands for its group
            // because the select groups by TASK_TYPE.
            failures.TaskType = failures.Latest.TaskType;
            failures.Count = count;
            report_.FailedTasks.push_back(std::move(failures));
            query_->Close();
        }
    }

    // Orders are taken when the marketplace is told so: the ids of each good mark request.
    void ReadOrdersTaken()
    {
        query_->SetSQL(std::string("select SENDDATA from KV$PROT where CMD='/exch/v4/orders/exported' and ENDFLAG=1 "
                                   "and ENDDT > ") +
                       kDayAgo);
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            const std::string ids = query_->FieldByName("SENDDATA").AsString();
            // Reset for each row, so that digits at the end of one request do not run on into the
            // next.
            bool inNumber = false;
            for (char c : ids) {
                const bool digit = c >= '0' && c <= '9';
                // Counts a number at its first digit only, without parsing it, so ids of any
                // length do. "[12,345]" gives 2: the 1 and the 3 each begin a number, while the
                // other digits follow one.
                report_.OrdersTaken += digit && !inNumber ? 1 : 0;
                inNumber = digit;
            }
            // The journal keeps only the start of a long request.
            report_.OrdersTakenAtLeast = report_.OrdersTakenAtLeast || ids.find(']') == std::string::npos;
        }
        query_->Close();
    }

    void ReadFailedRequests()
    {
        // Shared by the count and the newest row, so that both speak of the same set of requests.
        const std::string failed = std::string(" from KV$PROT where ENDFLAG in (-1, -2) and ENDDT > ") + kDayAgo;
        // The number is read out before the query is closed, since Scalar returns a reference to a
        // field of the open query.
        report_.FailedRequests = Scalar("select count(*)" + failed).AsInt64();
        query_->Close();
        query_->SetSQL("select first 1 METHOD, CMD, ENDFLAG, ENDTEXT, ENDDT" + failed + " order by ID desc");
        query_->Open();
        // No row leaves LatestFailedRequest empty, and StatusText then prints the count alone.
        if (!query_->Eof()) {
            StatusRequest request;
            request.Method = Kept(query_->FieldByName("METHOD").AsString());
            request.Command = Kept(query_->FieldByName("CMD").AsString());
            request.EndFlag = query_->FieldByName("ENDFLAG").AsInteger();
            request.EndText = Kept(query_->FieldByName("ENDTEXT").AsString());
            request.Ended = OptionalDateTime(query_->FieldByName("ENDDT"));
            report_.LatestFailedRequest = std::move(request);
        }
        query_->Close();
    }

    // Both references must outlive the reader, which is made as a temporary for a single ReadAll.
    TIBDatabase& database_;
    ExchangeStatusReport& report_;
    std::unique_ptr<TIBQuery> query_;
};

// Whether the process of that id runs this program (its command name is ours).
bool IsServiceProcess(std::int64_t processId)
{
    // The id comes from the cycle record; zero or less names no single process.
    if (processId <= 0) {
        return false;
    }
    // For a process that has ended the file cannot be opened, getline reads nothing and the name
    // stays empty.
    auto commandName = [](const std::string& process) {
        std::ifstream file("/proc/" + process + "/comm");
        std::string name;
        std::getline(file, name);
        return name;
    };
    const std::string theirs = commandName(std::to_string(processId));
    // The system may have given a recorded id to another program since, so the id alone proves
    // nothing. Both names are read from /proc, which shortens long ones in the same way, so they
    // compare equal for the same program.
    return !theirs.empty() && theirs == commandName("self");
}

// ---------------------------------------------------------------------------------------------
// For a person

std::string TimeText(DateTime time)
{
    return FormatDateTime("dd.mm.yyyy hh:nn:ss", time);
}

// An absent time reads as "-", so lines can be put together without asking first whether there is
// one.
std::string TimeText(const std::optional<DateTime>& time)
{
    return time ? TimeText(*time) : std::string("-");
}

// Each unit is kept for a while past its first whole step, and fractions are dropped: 119 minutes
// stay "119 min ago", 150 become "2 h ago", 2879 are "47 h ago" and 2880 "2 days ago". A time
// ahead of `now` gives a negative number and reads as "just now". Both times must come from the
// same clock.
std::string AgoText(DateTime time, DateTime now)
{
    const auto minutes = static_cast<std::int64_t>(std::floor((now.Days - time.Days) * 1440));
    if (minutes < 1) {
        return "just now";
    }
    if (minutes < 120) {
        return std::to_string(minutes) + " min ago";
    }
    if (minutes < 48 * 60) {
        return std::to_string(minutes / 60) + " h ago";
    }
    return std::to_string(minutes / 1440) + " days ago";
}

std::string TaskText(const StatusTask& task)
{
    return task.TaskType + " (" + std::to_string(task.Id) + ")";
}

// Tells the journal's last cycle on several lines: times and state, then the tasks, then one line
// for each task that ended with -2. Those lines are collected in the first loop but joined on at
// the very end, so that they follow the task list.
std::string CycleText(const ExchangeStatusReport& report)
{
    if (!report.LastCycle) {
        return "none in the journal yet";
    }
    const StatusCycle& cycle = *report.LastCycle;
    std::string text = "started " + TimeText(cycle.Started);
    if (cycle.Started) {
        text += " (" + AgoText(*cycle.Started, report.ServerNow) + ")";
    }
    std::string failures;
    std::size_t statusChanges = 0;
    for (const StatusTask& task : cycle.Tasks) {
        statusChanges += task.TaskType == "SET_ORDER_STATUS" ? 1 : 0;
        if (task.EndFlag == -2) {
            failures += "\n    failed: " + TaskText(task) + ": " + ShownText(task.EndText, "UTF8");
        }
    }
    switch (cycle.Outcome) {
    case StatusCycle::State::Ok: text += ", ended " + TimeText(cycle.Ended) + ": OK"; break;
    case StatusCycle::State::Failed: text += ", ended " + TimeText(cycle.Ended) + ": FAILED"; break;
    case StatusCycle::State::Stopped: text += ", ended " + TimeText(cycle.Ended) + ": stopped"; break;
    case StatusCycle::State::Running:
        // The journal can only say that a task has no end. Whether someone is still working on it
        // is decided by the service process.
        text += report.ServiceProcessRunning
                    ? ": under way"
                    : ": left running, no service process runs it: cut off by a stop or a crash (the next cycle "
                      "ends its tasks)";
        break;
    }
    std::string done;
    for (const StatusTask& task : cycle.Tasks) {
        // Status changes can be many, so they are only counted and the engine's tasks are named. A
        // cycle may read "tasks: POSTPRICES, GETORDERS, 3 status change(s) sent".
        if (task.TaskType != "SET_ORDER_STATUS") {
            done += (done.empty() ? "" : ", ") + task.TaskType;
        }
    }
    text += "\n    tasks: " + done;
    if (statusChanges > 0) {
        text += ", " + std::to_string(statusChanges) + " status change(s) sent";
    }
    return text + failures;
}

// `every` is put straight after the last good time and brings its own leading comma; the full
// upload passes an empty one.
std::string UploadText(const StatusUpload& upload, const std::string& every)
{
    std::string text = "last good " + TimeText(upload.LastGood) + every;
    // Must come before the due time: with Unknown set, an empty NextDue would be mistaken for due
    // at the next cycle.
    if (!upload.Unknown.empty()) {
        return text + "; next due: cannot tell, " + upload.Unknown;
    }
    return text + "; next due " + (upload.NextDue ? "after " + TimeText(*upload.NextDue) : "at the next cycle");
}

std::string UnitText(const UnitState& unit)
{
    if (!unit.Installed) {
        return "not installed (no " + unit.UnitPath.string() + ")";
    }
    std::string text = "installed (" + unit.UnitPath.string() + ")";
    // A text in NotAsked means that the states were not obtained, so the reason takes their place.
    if (!unit.NotAsked.empty()) {
        return text + "; running: cannot tell, " + unit.NotAsked;
    }
    return text + ", " + (unit.ActiveState.empty() ? "state unknown" : unit.ActiveState) + ", " +
           (unit.EnabledState.empty() ? "enabling unknown" : unit.EnabledState);
}

// Cycle records hold Unix seconds, turned here into this host's local time. They may differ from
// the times in the journal lines, which follow the database server's clock.
std::string RecordedCycleText(const CycleRecord& cycle)
{
    std::string text = TimeText(UnixToLocalDateTime(cycle.Started));
    if (cycle.Ended) {
        text += " to " + TimeText(UnixToLocalDateTime(*cycle.Ended));
    }
    text += std::string(": ") + OutcomeName(cycle.Kind);
    return cycle.Detail.empty() ? text : text + ", " + cycle.Detail;
}

// The service's last recorded cycle and when the next is due, times by this host's clock.
std::string RecordText(const ExchangeStatusReport& report)
{
    // Comes first because a record that could not be read would otherwise look like one that does
    // not exist.
    if (!report.CycleRecordProblem.empty()) {
        return "cannot be read: " + report.CycleRecordProblem;
    }
    if (!report.Cycles || report.Cycles->Cycles.empty()) {
        return "none (no " + report.CycleRecordFile.string() + ")";
    }
    const CycleRecord& last = report.Cycles->Cycles.back();
    std::string text = "last " + RecordedCycleText(last);
    // A due time means something only while a process is there to keep it, so it is left out once
    // the service is gone.
    if (last.NextDue && report.ServiceProcessRunning) {
        text += "; the next due " + TimeText(UnixToLocalDateTime(*last.NextDue));
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// For monitoring

nlohmann::ordered_json JsonTime(const std::optional<DateTime>& time)
{
    // Carries no time zone: the value is the clock time of the host it came from, the database
    // server for journal times and this host for recorded cycles.
    return time ? nlohmann::ordered_json(FormatDateTime("yyyy-mm-ddThh:nn:ss", *time)) : nullptr;
}

// An empty text becomes null, so a monitor needs to test for one "nothing there" value only.
nlohmann::ordered_json JsonText(const std::string& text)
{
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

nlohmann::ordered_json JsonTask(const StatusTask& task)
{
    // The JSON library makes an object of a braced list when every element is a pair that starts
    // with a string. An element that breaks this pattern would turn the whole result into an
    // array.
    return {{"type", task.TaskType},
            {"id", task.Id},
            {"end_flag", task.EndFlag ? nlohmann::ordered_json(*task.EndFlag) : nullptr},
            {"started", JsonTime(task.Started)},
            {"ended", JsonTime(task.Ended)},
            {"end_text", JsonText(task.EndText)}};
}

nlohmann::ordered_json JsonUpload(const StatusUpload& upload)
{
    return {{"last_good", JsonTime(upload.LastGood)},
            {"next_due", upload.Unknown.empty() ? JsonTime(upload.NextDue) : nullptr},
            {"due_at_next_cycle", upload.Unknown.empty() && !upload.NextDue},
            {"unknown", JsonText(upload.Unknown)}};
}

}  // namespace

// StatusJson writes these words as the cycle's "state", so changing one changes what monitoring
// reads.
const char* CycleStateName(StatusCycle::State state)
{
    switch (state) {
    case StatusCycle::State::Ok: return "ok";
    case StatusCycle::State::Failed: return "failed";
    case StatusCycle::State::Running: return "running";
    case StatusCycle::State::Stopped: return "stopped";
    }
    return "";
}

// Reads the sources from the nearest to the farthest, each with its own place for a problem, so
// that a broken one does not hide what the others tell. The unit and the files come first and are
// reported even if the database cannot be reached.
ExchangeStatusReport ReadExchangeStatus(const std::string& serviceName, const std::filesystem::path& settingsFile)
{
    ExchangeStatusReport report;
    report.ServiceName = serviceName;
    report.SettingsFile = settingsFile;
    report.Unit = QueryUnitState(serviceName);
    report.HostNow = UnixNow();
    // Only the file name is taken from CycleRecordPath. The folder is that of the given settings
    // file, so another installation's status can be read by passing its settings.
    report.CycleRecordFile = settingsFile.parent_path() / CycleRecordPath().filename();
    try {
        report.Cycles = ReadCycleHistory(report.CycleRecordFile);
        // Without a record there is no process id to look up, and the service process counts as
        // not running.
        report.ServiceProcessRunning = report.Cycles && IsServiceProcess(report.Cycles->ProcessId);
    } catch (const std::exception& error) {
        report.CycleRecordProblem = error.what();
    }
    const std::filesystem::path folder = settingsFile.parent_path();
    report.FullUploadUnfinished = FullUploadUnfinished(folder / kFullUploadFileName);
    for (const TRequestKind kind : kRequestKinds) {
        // The try stands inside the loop, so an unreadable wait file for one kind does not keep
        // the others from being read. The messages are joined with "; ".
        try {
            if (std::optional<TMarketplaceWait> wait = ReadMarketplaceWait(folder / WaitFileName(kind))) {
                report.Waits[kind] = *wait;
            }
        } catch (const std::exception& error) {
            report.PriceStateProblem += (report.PriceStateProblem.empty() ? "" : "; ") + std::string(error.what());
        }
    }
    report.DatabaseProblem = SettingsFileProblem(settingsFile);
    // Without usable settings there is no database to ask. MainInterval, DatabaseName and the
    // journal's fields keep their defaults, and the outputs leave the database part out or show
    // the problem instead.
    if (!report.DatabaseProblem.empty()) {
        return report;
    }
    report.MainInterval = ReadMainInterval(settingsFile);
    TIBDatabase database;
    ApplyDbParams(database, settingsFile);
    // Taken before the journal is read, so the report names the database even when reading it
    // fails.
    report.DatabaseName = database.DatabaseName;
    try {
        // The result is dropped: the call can matter only by throwing, which ends in
        // DatabaseProblem before the journal is read.
        ToUtf8("?", database.CharacterSet());
        JournalReader(database, report).ReadAll();
    } catch (const std::exception& error) {
        // The journal may have been read in part by then. StatusText and StatusJson look at
        // DatabaseProblem first and leave those fields out.
        report.DatabaseProblem = ShownText(error.what(), database.CharacterSet(), kLongestKeptText);
    }
    return report;
}

// Lists whatever is not as it should be, in the order in which it is printed. A database that
// cannot be read is not among the entries; StatusExitCode tells of it by its own code.
std::vector<std::string> StatusProblems(const ExchangeStatusReport& report)
{
    std::vector<std::string> problems;
    const UnitState& unit = report.Unit;
    if (unit.Installed && unit.NotAsked.empty() && unit.ActiveState != "active") {
        problems.push_back("unit " + (unit.ActiveState.empty() ? std::string("state unknown") : unit.ActiveState));
    } else if (unit.Installed && unit.AskFailed) {
        problems.push_back("unit state unknown: " + unit.NotAsked);
    }
    if (!report.CycleRecordProblem.empty()) {
        problems.push_back(report.CycleRecordProblem);
    }
    // Where no unit is installed and no process runs, nobody expects cycles, so their absence is
    // not held against the exchange.
    const bool meantToRun = unit.Installed || report.ServiceProcessRunning;
    if (report.Cycles) {
        const std::vector<CycleRecord>& cycles = report.Cycles->Cycles;
        // The newest cycle that tells how the exchange stands: a stopped one does not, nor
        // the one under way.
        for (auto cycle = cycles.rbegin(); cycle != cycles.rend(); ++cycle) {
            using enum CycleRecord::Outcome;
            if (cycle->Kind == Stopped) {
                continue;
            }
            // Only the newest record can be the one the live process is working on. An older one
            // still marked Running, or any once the process is gone, falls through to the switch
            // and counts as cut off.
            if (cycle->Kind == Running && report.ServiceProcessRunning && cycle == cycles.rbegin()) {
                const std::int64_t minutes = (report.HostNow - cycle->Started) / 60;
                if (report.HostNow - cycle->Started > kLongestCycleSeconds) {
                    problems.push_back("a cycle under way for " + std::to_string(minutes) + " minutes");
                }
                // Goes on to the cycle before, so a failure there stays listed until the cycle
                // under way has ended.
                continue;
            }
            switch (cycle->Kind) {
            case Ok: break;
            case Failed: problems.push_back("the last cycle's tasks failed: " + cycle->Detail); break;
            case Exception: problems.push_back("the last cycle's exception: " + cycle->Detail); break;
            case GuardHeld: problems.push_back("the last cycle found the run guard held by another cycle"); break;
            case SettingsProblem: problems.push_back("the last cycle did not run: " + cycle->Detail); break;
            case Running:
                problems.push_back("the last cycle, begun " + TimeText(UnixToLocalDateTime(cycle->Started)) +
                                   ", was cut off: the service stopped or crashed during it");
                break;
            // Not reached, since stopped cycles are passed over above; it stands here so that the
            // switch names the case.
            case Stopped: break;
            }
            // Leaves the loop, not the switch: one cycle has been judged and the older ones do not
            // count.
            break;
        }
        if (meantToRun) {
            std::optional<std::int64_t> lastEnd;
            for (const CycleRecord& cycle : cycles) {
                // A record without an end keeps the end found so far, so this finishes with the
                // end of the newest record that has one.
                lastEnd = cycle.Ended ? cycle.Ended : lastEnd;
            }
            // The interval recorded by the service is the one its cycles went by; that of the
            // settings file serves only when the record has none.
            const std::int64_t interval = report.Cycles->Interval > 0 ? report.Cycles->Interval : report.MainInterval;
            if (!lastEnd) {
                problems.push_back("no cycle has ended yet");
            } else if (report.HostNow - *lastEnd > 2 * interval + kLongestCycleSeconds) {
                problems.push_back("no cycle for " + std::to_string((report.HostNow - *lastEnd) / 60) + " minutes");
            }
        }
    } else if (meantToRun && report.CycleRecordProblem.empty()) {
        problems.push_back("no cycle recorded: no " + report.CycleRecordFile.string());
    }
    if (!report.RefusedGoods.empty()) {
        problems.push_back("refused goods missing from the store, until a full upload is taken whole: " +
                           ShownText(report.RefusedGoods, "UTF8"));
    }
    for (const auto& [kind, wait] : report.Waits) {
        // The cycle forgets a wait once it sends that kind of request again.
        if (report.DatabaseProblem.empty() && wait.Until < report.ServerNow) {
            problems.push_back("the marketplace's wait for " + std::string(WaitedRequests(kind)) + " ended at " +
                               TimeText(wait.Until) + " and no cycle has sent them since");
        }
    }
    if (!report.PriceStateProblem.empty()) {
        problems.push_back(report.PriceStateProblem);
    }
    if (report.LastCycle) {
        std::string failed;
        std::string unended;
        for (const StatusTask& task : report.LastCycle->Tasks) {
            if (FailedTask(task)) {
                failed += (failed.empty() ? "" : ", ") + TaskText(task);
            }
            if (!task.Ended) {
                unended += (unended.empty() ? "" : ", ") + TaskText(task);
            }
        }
        if (!failed.empty()) {
            problems.push_back("the journal's last cycle failed: " + failed);
        }
        // Tasks without an end are normal while the service is at work, so they are listed only
        // when no process runs.
        if (!unended.empty() && !report.ServiceProcessRunning) {
            problems.push_back("the journal's last cycle left tasks without an end: " + unended +
                               " (cut off by a stop or a crash)");
        }
        // An order import that ended well with something to say took orders it could not mark.
        for (const StatusTask& task : report.LastCycle->Tasks) {
            if (task.TaskType == "GETORDERS" && task.EndFlag == 1 && !task.EndText.empty()) {
                problems.push_back("the journal's last order import, " + TaskText(task) +
                                   ", warns: " + ShownText(task.EndText, "UTF8"));
            }
        }
    }
    // The reading leaves this empty when no change waits with a reason, so no separate test of the
    // count is needed.
    if (report.OldestRetryingStatusChange) {
        const StatusTask& oldest = *report.OldestRetryingStatusChange;
        problems.push_back(std::to_string(report.RetryingStatusChanges) +
                           " status change(s) not delivered yet, waiting to be sent again; the oldest, " +
                           TaskText(oldest) + ", first taken " + TimeText(oldest.Started) + ": " +
                           ShownText(oldest.EndText, "UTF8"));
    }
    return problems;
}

// Gives 1 when there is a problem, 2 when the state cannot be told, 0 otherwise. Known problems go
// first: an inactive unit together with an unreadable database gives 1, the unreadable database
// alone gives 2.
int StatusExitCode(const ExchangeStatusReport& report)
{
    if (!StatusProblems(report).empty()) {
        return 1;
    }
    // The second part covers an exchange that has left no trace so far, neither in the journal nor
    // in a cycle record.
    if (!report.DatabaseProblem.empty() || (!report.LastCycle && !report.Cycles)) {
        return 2;
    }
    return 0;
}

std::string StatusText(const ExchangeStatusReport& report)
{
    std::ostringstream text;
    text << report.ServiceName << ": settings " << report.SettingsFile.string() << "\n";
    text << "Service unit:          " << UnitText(report.Unit) << "\n";
    text << "Service process:       " << (report.ServiceProcessRunning ? "running" : "none") << "\n";
    text << "Cycles recorded:       " << RecordText(report) << "\n";
    // Printed near the top and before the database is looked at, so that problems found in the
    // unit and the files show even when the text ends early.
    const std::vector<std::string> problems = StatusProblems(report);
    for (const std::string& problem : problems) {
        text << "NOT OK:                " << problem << "\n";
    }
    if (!report.DatabaseProblem.empty()) {
        text << "Database:              cannot be read: " << report.DatabaseProblem << "\n";
        text << "The exchange's state cannot be told without its database.\n";
        // Ends here so that zeros and empty times left at their defaults are not printed as if the
        // journal had said so.
        return text.str();
    }
    text << "Database:              " << report.DatabaseName << " (times by its clock, now "
         << TimeText(report.ServerNow) << "); a cycle every " << report.MainInterval << " s\n";
    text << "Last cycle:            " << CycleText(report) << "\n";
    text << "Full price upload:     " << UploadText(report.FullUpload, "") << "\n";
    if (report.FullUploadUnfinished) {
        text << "    under way: the next cycle goes on with the parts not taken, without another DELETE\n";
    }
    for (const auto& [kind, wait] : report.Waits) {
        text << "    " << WaitedRequests(kind) << " held until " << TimeText(wait.Until)
             << ", as the marketplace asked: " << ShownText(wait.AskedBy, "UTF8") << "\n";
    }
    // Empty when the interval could not be read; UploadText then gives the reason in its place.
    const std::string every = report.PartialIntervalMinutes
                                  ? ", every " + std::to_string(*report.PartialIntervalMinutes) + " min"
                                  : std::string();
    text << "Partial price upload:  " << UploadText(report.PartialUpload, every) << "\n";
    // With failures the line stays empty after its label, and the entries follow indented below
    // it.
    text << "Failed tasks, 24 h:    " << (report.FailedTasks.empty() ? "none" : "") << "\n";
    for (const StatusFailures& failures : report.FailedTasks) {
        text << "    " << failures.TaskType << ": " << failures.Count << ", the latest " << TaskText(failures.Latest)
             << " at " << TimeText(failures.Latest.Ended) << ": " << ShownText(failures.Latest.EndText, "UTF8") << "\n";
    }
    text << "Status changes waiting: " << report.WaitingStatusChanges;
    if (report.RetryingStatusChanges > 0) {
        text << " (" << report.RetryingStatusChanges << " sent before, to be sent again)";
    }
    if (report.UnendedStatusChanges > 0) {
        text << " (" << report.UnendedStatusChanges << " taken without an end: being sent, or cut off and sent again "
             << "by the next cycle)";
    }
    text << "\n";
    text << "Orders taken, 24 h:    " << (report.OrdersTakenAtLeast ? "at least " : "") << report.OrdersTaken << "\n";
    text << "Failed requests, 24 h: " << report.FailedRequests;
    if (report.LatestFailedRequest) {
        const StatusRequest& request = *report.LatestFailedRequest;
        text << ", the latest " << request.Method << " " << request.Command << " at " << TimeText(request.Ended) << ": "
             << ShownText(request.EndText, "UTF8");
    }
    text << "\n";
    text << "Journal:               " << report.Journal.RequestRows << " request rows, " << report.Journal.TaskRows
         << " task rows; the oldest from " << TimeText(report.Journal.Oldest);
    // AgoText needs a real time, so an empty journal shows only the "-" from TimeText.
    if (report.Journal.Oldest) {
        text << " (" << AgoText(*report.Journal.Oldest, report.ServerNow) << ")";
    }
    text << "\n";
    return text.str();
}

// The ordered JSON type keeps the keys in the order in which they are set here. When the database
// cannot be read, the keys from server_time on are missing altogether, so a reader has to look at
// database.readable first.
std::string StatusJson(const ExchangeStatusReport& report)
{
    nlohmann::ordered_json status;
    status["service"] = report.ServiceName;
    status["exit_code"] = StatusExitCode(report);
    status["settings_file"] = report.SettingsFile.string();
    status["unit"] = {{"installed", report.Unit.Installed},
                      {"path", report.Unit.UnitPath.string()},
                      {"active", JsonText(report.Unit.ActiveState)},
                      {"enabled", JsonText(report.Unit.EnabledState)},
                      {"not_asked", JsonText(report.Unit.NotAsked)}};
    status["problems"] = StatusProblems(report);
    status["service_process_running"] = report.ServiceProcessRunning;
    // Made as an array from the start, so that having no record gives [] and not null.
    nlohmann::ordered_json recorded = nlohmann::ordered_json::array();
    if (report.Cycles) {
        for (const CycleRecord& cycle : report.Cycles->Cycles) {
            // Takes an optional so that it serves all three times; the plain start time is wrapped
            // on the call.
            auto unixTime = [](const std::optional<std::int64_t>& time) {
                return time ? JsonTime(UnixToLocalDateTime(*time)) : nlohmann::ordered_json(nullptr);
            };
            recorded.push_back({{"outcome", OutcomeName(cycle.Kind)},
                                {"started", unixTime(cycle.Started)},
                                {"ended", unixTime(cycle.Ended)},
                                {"detail", JsonText(cycle.Detail)},
                                {"next_due", unixTime(cycle.NextDue)}});
        }
    }
    status["cycles"] = {{"file", report.CycleRecordFile.string()},
                        {"problem", JsonText(report.CycleRecordProblem)},
                        {"recorded", recorded}};
    status["database"] = {{"name", JsonText(report.DatabaseName)},
                          {"readable", report.DatabaseProblem.empty()},
                          {"problem", JsonText(report.DatabaseProblem)}};
    if (report.DatabaseProblem.empty()) {
        status["server_time"] = JsonTime(report.ServerNow);
        status["interval_seconds"] = report.MainInterval;
        // Stays null when the journal holds no cycle, so the key is there either way.
        nlohmann::ordered_json cycle = nullptr;
        if (report.LastCycle) {
            nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
            for (const StatusTask& task : report.LastCycle->Tasks) {
                tasks.push_back(JsonTask(task));
            }
            cycle = {{"state", CycleStateName(report.LastCycle->Outcome)},
                     {"started", JsonTime(report.LastCycle->Started)},
                     {"ended", JsonTime(report.LastCycle->Ended)},
                     {"tasks", tasks}};
        }
        status["last_cycle"] = cycle;
        status["full_upload"] = JsonUpload(report.FullUpload);
        // Adds to the object that JsonUpload made one line above, so the assignment of the whole
        // object has to come first.
        status["full_upload"]["unfinished"] = report.FullUploadUnfinished;
        status["full_upload"]["refused_goods"] = JsonText(report.RefusedGoods);
        // A kind without an entry is not being held and gives null.
        const auto heldUntil = [&report](TRequestKind kind) {
            const auto wait = report.Waits.find(kind);
            return wait != report.Waits.end() ? JsonTime(wait->second.Until) : nlohmann::ordered_json(nullptr);
        };
        status["full_upload"]["price_requests_held_until"] = heldUntil(TRequestKind::Prices);
        status["orders_requests_held_until"] = heldUntil(TRequestKind::Orders);
        status["status_changes_held_until"] = heldUntil(TRequestKind::StatusChanges);
        status["partial_upload"] = JsonUpload(report.PartialUpload);
        status["partial_upload"]["interval_minutes"] =
            report.PartialIntervalMinutes ? nlohmann::ordered_json(*report.PartialIntervalMinutes) : nullptr;
        nlohmann::ordered_json failed = nlohmann::ordered_json::array();
        for (const StatusFailures& failures : report.FailedTasks) {
            failed.push_back({{"type", failures.TaskType}, {"count", failures.Count}, {"latest", JsonTask(failures.Latest)}});
        }
        status["failed_tasks_24h"] = failed;
        status["waiting_status_changes"] = report.WaitingStatusChanges;
        status["retrying_status_changes"] = report.RetryingStatusChanges;
        status["unended_status_changes"] = report.UnendedStatusChanges;
        status["orders_taken_24h"] = {{"count", report.OrdersTaken}, {"at_least", report.OrdersTakenAtLeast}};
        nlohmann::ordered_json latest = nullptr;
        if (report.LatestFailedRequest) {
            const StatusRequest& request = *report.LatestFailedRequest;
            latest = {{"method", request.Method},
                      {"command", request.Command},
                      {"end_flag", request.EndFlag},
                      {"ended", JsonTime(request.Ended)},
                      {"end_text", JsonText(request.EndText)}};
        }
        status["failed_requests_24h"] = {{"count", report.FailedRequests}, {"latest", latest}};
        status["journal"] = {{"request_rows", report.Journal.RequestRows},
                             {"task_rows", report.Journal.TaskRows},
                             {"oldest", JsonTime(report.Journal.Oldest)}};
    }
    // The -1 puts everything on one line. Bytes that are not valid UTF-8 are replaced, where the
    // library's default handling would throw and leave the caller without any output.
    return status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads the state once and uses the same report for the output and the exit code, so the two
// cannot contradict each other.
int RunStatusCommand(bool asJson)
{
    const ExchangeStatusReport report = ReadExchangeStatus(kServiceName, SettingsFilePath());
    if (asJson) {
        std::cout << StatusJson(report) << std::endl;
    } else {
        std::cout << StatusText(report);
    }
    return StatusExitCode(report);
}

}  // namespace korvantis
