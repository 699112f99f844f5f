/*
 * Runs the exchange cycle on a schedule and keeps three accounts of it: the log file, the
 * service's status line and the history of the last cycles. The constructor opens the log and
 * loads the settings; ServiceExecute then waits, handles stop and reload requests and calls
 * RunMainCycle, which passes the engine's lines to WriteLog and closes with EndCycleRecord.
 * settingsProblem_ steers the schedule: while it is not empty no exchange runs, and the settings
 * file is read again after a short pause. Failures of the log, the record or a cycle are reported
 * and the service goes on, but an unknown character set ends it.
 */
#include "service/UnKORVANTISSERVICE.h"

#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/MarketplaceRequest.h"
#include "engine/UnKORVANTIS.h"
#include "platform/CodePage.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramFolder.h"
#include "platform/StopRequest.h"
#include "service/OperatorText.h"
#include "service/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace korvantis {

// ---------------------------------------------------------------------------------------------
// The log file

TFileStream::TFileStream(const std::filesystem::path& path) : path_(path)
{
    // Appending puts every write at the end, also after another process has written.
    descriptor_ = OpenFileNotFollowingLinks(path, O_WRONLY | O_CREAT | O_APPEND, 0640).Release();
    // Throwing from the constructor means the destructor does not run, so close is not called with
    // a descriptor that was never opened.
    if (descriptor_ < 0) {
        throw std::runtime_error("Cannot open the log file " + path.string() + ": " + OpenFailureText(path, errno));
    }
}

TFileStream::~TFileStream()
{
    close(descriptor_);
}

void TFileStream::Write(std::string_view bytes)
{
    // write may take fewer bytes than it was given: when 60 of 100 are written, the loop goes on
    // with the remaining 40. An interrupted call is repeated with the same bytes.
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot write to the log file " + path_.string() + ": " + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Compares device and inode of the open descriptor with those of whatever the path names now. A
// renamed file keeps its inode, so the descriptor follows it while the path leads elsewhere or
// nowhere.
bool TFileStream::Moved() const
{
    struct stat open {};
    struct stat named {};
    if (fstat(descriptor_, &open) != 0) {
        return false;
    }
    // lstat does not follow links, so a symbolic link put in the file's place counts as a
    // different file. Errors other than a missing name, such as a denied folder, prove no move,
    // and the open file is kept.
    if (lstat(path_.c_str(), &named) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

namespace {

bool UnderCLocale()
{
    // A null second argument only asks for the locale and does not change it. Names such as
    // "C.UTF-8" count as the C locale too.
    const char* name = std::setlocale(LC_TIME, nullptr);
    const std::string_view locale = name != nullptr ? name : "C";
    return locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

}  // namespace

std::string LogDateTimeText()
{
    if (UnderCLocale()) {
        const DateTime now = Now();
        const DateTimeParts parts = DecodeDateTime(now);
        // Midnight is exact to the millisecond: 00:00:00.000 gives the date alone, while
        // 00:00:00.500 still shows the time.
        const bool midnight = parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0 && parts.Millisecond == 0;
        return FormatDateTime(midnight ? "dd.mm.yyyy" : "dd.mm.yyyy hh:nn:ss", now);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // Fewer than 1000000 nanoseconds is millisecond 0, the same test as in the branch above.
    const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && now.tv_nsec < 1000000;
    char text[128];
    const std::size_t length = std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &local);
    return std::string(text, length);
}

// ---------------------------------------------------------------------------------------------
// The service

namespace {

// The first cycle begins about a second after the start.
constexpr auto kFirstCycleDelay = std::chrono::seconds(1);
// A settings file that cannot serve is looked at again this often, so that the exchange
// begins within seconds of its being mended.
constexpr auto kSettingsLookInterval = std::chrono::seconds(3);

std::filesystem::path LogFilePath()
{
    return ExecutableFolder() / "KORVANTISVC.log";
}

// The journal's priority of an engine line: its lines of failure, not its progress nor the
// answers it echoes.
std::optional<JournalPriority> EngineLinePriority(const std::string& text)
{
    // The markers go through EngineText before the comparison, since the engine's lines are not in
    // UTF-8 as these literals are. Errors are tested first. A line without a marker yields no
    // priority and so stays out of the journal while the log file can be written.
    try {
        const auto startsWith = [&](const char* utf8) { return text.starts_with(EngineText(utf8)); };
        if (startsWith("ОШИБКА") || startsWith("-------KORVANTIS_MAIN - ОШИБКА") ||
            text.ends_with(EngineText(" - ОШИБКА"))) {
            return JournalPriority::Error;
        }
        if (startsWith("ПРЕДУПРЕЖДЕНИЕ") || startsWith("Не завершен предыдущий процесс (")) {
            return JournalPriority::Warning;
        }
    } catch (const std::exception&) {
        // A character set the program does not know: the service stops on it, saying why.
    }
    return std::nullopt;
}

// How a cycle went, for the status line.
std::string CycleOutcomeText(const TCycleOutcome& outcome, const std::string& characterSet)
{
    // The order decides what is reported: without the run guard no task of this cycle ran, so that
    // is said before the list of failures is looked at. An empty list means OK only after both
    // earlier checks.
    if (!outcome.GuardTaken) {
        return "skipped, another exchange cycle holds the run guard";
    }
    if (outcome.Stopped) {
        return "stopped";
    }
    if (outcome.FailedTasks.empty()) {
        return "OK";
    }
    const TTaskEnd& first = outcome.FailedTasks.front();
    // Two failures of which the first is task 17 read "2 failed task(s), the first GETORDERS (17):
    // " and then its end text.
    return std::to_string(outcome.FailedTasks.size()) + " failed task(s), the first " + first.TaskType + " (" +
           std::to_string(first.TaskId) + "): " + ShownText(first.EndText, characterSet);
}

}  // namespace

TKORVANTISVCService::TKORVANTISVCService() : TService(kServiceName)
{
    trnDeafult.SetDefaultDatabase(&db);
    trnDeafult.SetParamsText(kEngineTransactionParams);
    ServiceCreate();
}

TKORVANTISVCService::~TKORVANTISVCService()
{
    ServiceDestroy();
    // ServiceExecute pointed the shared ExchangeDb at this object's member, which is about to be
    // destroyed. The comparison leaves a pointer set to another connection alone.
    if (ExchangeDb == &db) {
        ExchangeDb = nullptr;
    }
}

void TKORVANTISVCService::ServiceCreate()
{
    // A log that cannot be opened does not stop the start. logFailing_ is set so that the failure
    // is reported once and the first line written later announces the recovery.
    try {
        LogStream = std::make_unique<TFileStream>(LogFilePath());
    } catch (const std::exception& error) {
        logFailing_ = true;
        std::cerr << JournalPrefix(JournalPriority::Error) << kServiceName << ": " << error.what()
                  << "; the log lines go here until it can be written" << std::endl;
    }
    // Settings come before anything that may call WriteLog, which needs the character set of db to
    // show a line in the journal.
    LoadSettings();
    try {
        if (std::optional<CycleHistory> kept = ReadCycleHistory(CycleRecordPath())) {
            cycles_ = std::move(*kept);
        }
    } catch (const std::exception& error) {
        // A record that cannot be read is begun anew.
        WriteLog(std::string(error.what()) + "; the record of the last cycles begins anew", JournalPriority::Warning);
    }
    // Set after the kept history is moved in, which would otherwise bring back the process id of
    // an earlier run.
    cycles_.ProcessId = getpid();
}

// RunMainCycle passes the same cycle here twice, first when it starts and has no end, then through
// EndCycleRecord. A failure to write costs only the file: cycles_ keeps the cycle in memory, and
// the next call writes the history again.
void TKORVANTISVCService::RecordCycle(const CycleRecord& cycle)
{
    AddCycle(cycles_, cycle);
    cycles_.Interval = MainInterval;
    try {
        WriteCycleHistory(CycleRecordPath(), cycles_);
        recordFailing_ = false;
    } catch (const std::exception& error) {
        if (!recordFailing_) {
            recordFailing_ = true;
            WriteLog(error.what(), JournalPriority::Warning);
        }
    }
}

void TKORVANTISVCService::EndCycleRecord(CycleRecord& cycle, CycleRecord::Outcome outcome, const std::string& detail)
{
    // The end is set first because the next due time counts from it: an end at 1000 with a
    // MainInterval of 300 is due again at 1300.
    cycle.Ended = UnixNow();
    cycle.Kind = outcome;
    cycle.Detail = detail;
    // A cycle kept back by its settings is due once they are mended, whenever that is.
    cycle.NextDue = outcome == CycleRecord::Outcome::SettingsProblem ? std::nullopt
                                                                      : std::optional(*cycle.Ended + MainInterval);
    RecordCycle(cycle);
}

// Reads everything anew and replaces the previous problem, so an empty settingsProblem_ afterwards
// means the file can serve. The other values are applied even when there is a problem;
// RunMainCycle is what keeps the exchange from running on them.
void TKORVANTISVCService::LoadSettings()
{
    settingsProblem_ = SettingsFileProblem(SettingsFilePath());
    ApplyDbParams(db);
    MainInterval = ReadMainInterval();
    MarketplaceTransport.Proxy = ReadProxySetting(SettingsFilePath());
}

void TKORVANTISVCService::LogIntervalProblem()
{
    const MainIntervalSetting interval = ReadMainIntervalSetting(SettingsFilePath());
    if (!interval.Problem.empty()) {
        WriteLog("Interval=" + BoundedValue(interval.Written) + " in [main] of " + SettingsFilePath().string() + " " +
                     interval.Problem + ": MainInterval " + std::to_string(interval.Seconds) + " is used instead",
                 JournalPriority::Warning);
    }
}

void TKORVANTISVCService::ReloadSettings()
{
    // Copies taken before LoadSettings overwrites them, so that the change can be told afterwards.
    const std::string databaseBefore = db.DatabaseName;
    const std::vector<std::string> paramsBefore = db.Params;
    // Closed first, so that the next cycle, which opens db when it is not connected, uses the
    // settings just read. A failed close is logged and the reload still goes on.
    if (db.Connected()) {
        try {
            db.Close();
        } catch (const std::exception& error) {
            WriteLog(std::string("Closing the database connection failed: ") + error.what(), JournalPriority::Warning);
        }
    }
    LoadSettings();
    // A problem found now is logged again, also when it is the one of before.
    loggedSettingsProblem_.clear();
    if (!settingsProblem_.empty()) {
        WriteLog("Settings read again on SIGHUP: " + settingsProblem_, JournalPriority::Info);
        return;
    }
    // Tells whether the database name or any connection parameter differs. A changed interval or
    // proxy does not count here.
    const bool changed = db.DatabaseName != databaseBefore || db.Params != paramsBefore;
    WriteLog("Settings read again on SIGHUP: DatabaseName: " + db.DatabaseName + ", MainInterval: " +
                 std::to_string(MainInterval) +
                 (changed ? "; the next cycle connects with the changed connection settings" : ""),
             JournalPriority::Info);
    LogIntervalProblem();
}

void TKORVANTISVCService::NoteSettingsProblem(CycleRecord& record)
{
    // While the problem lasts this is reached every few seconds. Without the comparison, ten
    // minutes of a broken file at one look per 3 seconds would make about 200 log lines and
    // records instead of one.
    if (settingsProblem_ == loggedSettingsProblem_) {
        return;
    }
    loggedSettingsProblem_ = settingsProblem_;
    // The log gets the text as it is, while the status line and the record get it through
    // ShownText.
    WriteLog(settingsProblem_ + "; the exchange waits until it is mended", JournalPriority::Error);
    ReportStatus(ShownText(settingsProblem_, db.CharacterSet()) + "; the exchange waits until it is mended");
    EndCycleRecord(record, CycleRecord::Outcome::SettingsProblem, ShownText(settingsProblem_, db.CharacterSet()));
}

std::chrono::milliseconds TKORVANTISVCService::PauseAfterCycle() const
{
    if (!settingsProblem_.empty()) {
        return kSettingsLookInterval;
    }
    return std::chrono::seconds(MainInterval);
}

void TKORVANTISVCService::CheckCharacterSet()
{
    try {
        // A trial conversion whose result is dropped; what matters is whether it throws for the
        // configured character set.
        ToUtf8("?", db.CharacterSet());
    } catch (const std::exception& error) {
        const std::string reason = std::string(error.what()) + " (lc_ctype in " + SettingsFilePath().string() +
                                   "): the service stops";
        WriteLog(reason, JournalPriority::Error);
        // Neither ServiceExecute nor RunMainCycle swallows this, so it ends the schedule. The
        // reason already stands in the log by then.
        throw std::runtime_error(reason);
    }
}

void TKORVANTISVCService::ServiceDestroy() noexcept
{
    LogStream.reset();
}

void TKORVANTISVCService::WriteLog(const std::string& text)
{
    WriteLog(text, EngineLinePriority(text));
}

std::string TKORVANTISVCService::KeepLogOpen()
{
    std::string reopened;
    const std::uint64_t reloads = ReloadCount();
    // Reloads are compared by count, so several requests between two log lines lead to one
    // reopening. A stream that is already closed skips both cases and is simply opened below,
    // without a message.
    if (LogStream && reloads != logReloadsSeen_) {
        reopened = "The log file " + LogFilePath().string() + " reopened on SIGHUP";
    } else if (LogStream && LogStream->Moved()) {
        // Closing the moved or deleted file frees its space; the lines go on at its place.
        reopened = "The log file " + LogFilePath().string() + " was moved or deleted: made again";
    }
    // Noted even when no stream was open, since the file opened below already serves that reload
    // and the next line must not reopen it once more.
    logReloadsSeen_ = reloads;
    if (!reopened.empty()) {
        LogStream.reset();
    }
    if (!LogStream) {
        LogStream = std::make_unique<TFileStream>(LogFilePath());
    }
    return reopened;
}

void TKORVANTISVCService::WriteLog(const std::string& text, std::optional<JournalPriority> priority)
{
    // Built before the file is touched, so the line keeps the same time whether it ends in the
    // file or on standard error.
    const std::string line = LogDateTimeText() + "\t" + text;
    try {
        if (const std::string reopened = KeepLogOpen(); !reopened.empty()) {
            // Goes in ahead of the line itself, so that a new file begins by saying why it exists.
            LogStream->Write(LogDateTimeText() + "\t" + reopened + "\r\n");
            std::cerr << JournalPrefix(JournalPriority::Info) << reopened << std::endl;
        }
        LogStream->Write(line + "\r\n");
        if (logFailing_) {
            logFailing_ = false;
            std::cerr << JournalPrefix(JournalPriority::Info) << kServiceName << ": the log file can be written again"
                      << std::endl;
        }
        // Reached after the file has taken the line; a failed write goes to the code after the
        // catch instead, so the line is not printed twice on standard error.
        if (priority) {
            std::cerr << JournalPrefix(*priority) << JournalText(text, db.CharacterSet()) << std::endl;
        }
        // Leaving here reserves the code below the catch for lines that could not be written to
        // the file.
        return;
    } catch (const std::exception& error) {
        // Opened again for the next line: a full disk or a lost folder may come back.
        LogStream.reset();
        if (!logFailing_) {
            logFailing_ = true;
            std::cerr << JournalPrefix(JournalPriority::Error) << kServiceName << ": " << error.what()
                      << "; the log lines go here until it can be written again" << std::endl;
        }
    }
    // Meanwhile standard error is the only record: every line goes there whole.
    std::cerr << JournalPrefix(priority.value_or(JournalPriority::Info))
              << ShownText(line, db.CharacterSet(), std::numeric_limits<std::size_t>::max()) << std::endl;
}

void TKORVANTISVCService::ServiceExecute()
{
    using Clock = std::chrono::steady_clock;
    ExchangeDb = &db;
    // Checked before the first log line, so a service that cannot convert its texts stops before
    // it reports a start.
    CheckCharacterSet();
    WriteLog(EngineText("Старт службы"), JournalPriority::Info);
    WriteLog("DatabaseName: " + db.DatabaseName, JournalPriority::Info);
    WriteLog("MainInterval: " + std::to_string(MainInterval), JournalPriority::Info);
    LogIntervalProblem();
    ReportStatus("Started; the first exchange cycle begins in a second");

    // Each pause is one wait, which a stop or a reload request ends at once: the thread sleeps
    // until then. After a reload the next cycle is due by the interval read.
    Clock::time_point nextCycle = Clock::now() + kFirstCycleDelay;
    std::optional<Clock::time_point> lastCycleEnd;
    for (;;) {
        // Rounding up keeps the wait from ending early: 0.4 ms left becomes 1 ms, not 0. A due
        // time already past gives a negative value, which is raised to zero below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCycle - Clock::now());
        const WaitEnd waited = WaitForRequest(std::max(left, std::chrono::milliseconds::zero()));
        if (waited == WaitEnd::Stop) {
            break;
        }
        if (waited == WaitEnd::Reload) {
            ReloadSettings();
            // The new pause counts from the end of the last cycle, not from the reload. If that
            // was 100 seconds ago and the interval drops from 300 to 60, the next cycle is due at
            // once. Before the first cycle there is no end to count from, and its due time stays.
            if (lastCycleEnd) {
                nextCycle = *lastCycleEnd + PauseAfterCycle();
            }
            continue;
        }
        RunMainCycle();
        // The pause starts at the end of the cycle, so a long cycle is still followed by a full
        // pause and cycles do not overlap.
        lastCycleEnd = Clock::now();
        nextCycle = *lastCycleEnd + PauseAfterCycle();
    }
    WriteLog(EngineText("Штатная остановка службы"), JournalPriority::Info);
    // No process keeps the record any more: STATUS tells a stopped service from a dead one.
    cycles_.ProcessId = 0;
    // Written directly and not through RecordCycle, which would add a cycle where none ran.
    try {
        WriteCycleHistory(CycleRecordPath(), cycles_);
    } catch (const std::exception& error) {
        WriteLog(error.what(), JournalPriority::Warning);
    }
}

void TKORVANTISVCService::RunMainCycle()
{
    CycleRecord record;
    record.Started = UnixNow();
    // The file is read again here only while it has a problem; otherwise a change waits for a
    // reload request.
    if (!settingsProblem_.empty()) {
        LoadSettings();
        if (!settingsProblem_.empty()) {
            NoteSettingsProblem(record);
            return;
        }
        // The good news is logged only when a problem was logged before, so the two lines come in
        // pairs.
        if (!loggedSettingsProblem_.empty()) {
            loggedSettingsProblem_.clear();
            WriteLog("The settings file " + SettingsFilePath().string() + " can be used now: DatabaseName: " +
                         db.DatabaseName + ", MainInterval: " + std::to_string(MainInterval),
                     JournalPriority::Info);
            LogIntervalProblem();
        }
    }
    // Repeated in each cycle because the settings may have been read again since the start. The
    // record is ended before the exception goes on, so the history shows why the service stopped.
    try {
        CheckCharacterSet();
    } catch (const std::exception& error) {
        EndCycleRecord(record, CycleRecord::Outcome::SettingsProblem, error.what());
        throw;
    }
    ReportStatus("Exchange cycle running since " + LogDateTimeText());
    // Recorded before the work begins, so the history on disk shows a running cycle, and still
    // shows its start if the process dies in the middle.
    RecordCycle(record);
    std::string outcome;
    try {
        WriteLog("-------KORVANTIS_MAIN...");
        if (!db.Connected()) {
            db.Open();
        }
        // The engine's lines come back through the overload that works out a priority, so its
        // errors and warnings reach the journal as well.
        TCycleOutcome cycle = RunExchangeCycle([this](const std::string& text) { WriteLog(text); });
        db.Close();
        WriteLog(CycleClosingLine(cycle));
        outcome = CycleOutcomeText(cycle, db.CharacterSet());
        const std::string failed = FailedTasksText(cycle);
        // Must be set before EndCycleRecord, which puts the record into the history and writes it.
        record.EngineTasks = cycle.EngineTasks;
        // A stop is tested first, so a cycle cut short by it is recorded as Stopped even if some
        // tasks had failed; those go into the detail.
        if (cycle.Stopped) {
            EndCycleRecord(record, CycleRecord::Outcome::Stopped, failed);
        } else if (!cycle.GuardTaken) {
            EndCycleRecord(record, CycleRecord::Outcome::GuardHeld, "another exchange cycle holds the run guard");
        } else {
            EndCycleRecord(record, failed.empty() ? CycleRecord::Outcome::Ok : CycleRecord::Outcome::Failed,
                           ShownText(failed, db.CharacterSet()));
        }
    } catch (const std::exception& error) {
        WriteLog(std::string("EXCEPTION in MAIN: ") + error.what(), JournalPriority::Error);
        outcome = "EXCEPTION in MAIN: " + ShownText(error.what(), db.CharacterSet());
        // A stop request may itself make a call fail, so an exception while one is pending is
        // recorded as Stopped and not as a failure. The exception ends here, and the schedule goes
        // on with the next cycle.
        EndCycleRecord(record, StopRequested() ? CycleRecord::Outcome::Stopped : CycleRecord::Outcome::Exception,
                       ShownText(error.what(), db.CharacterSet(), kLongestCycleDetail));
        // The next cycle connects afresh: after a lost connection the attachment is of no use.
        try {
            db.Close();
        } catch (const std::exception& closing) {
            // An exception from closing is caught here because it would otherwise leave
            // RunMainCycle and end the service.
            WriteLog(std::string("Closing the database connection failed: ") + closing.what(),
                     JournalPriority::Warning);
        }
    }
    ReportStatus("Last exchange cycle ended " + LogDateTimeText() + ": " + outcome + "; the next begins in " +
                 std::to_string(MainInterval) + " s");
}

}  // namespace korvantis
