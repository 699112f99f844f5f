#include "service/UnKORVANTISSERVICE.h"

#include "common/QueryFactory.h"
#include "engine/UnKORVANTIS.h"
#include "platform/CodePage.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramFolder.h"
#include "platform/StopRequest.h"
#include "service/OperatorText.h"
#include "service/SettingsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace korvantis {

// ---------------------------------------------------------------------------------------------
// The log file

TFileStream::TFileStream(const std::filesystem::path& path) : path_(path)
{
    // Appending puts every write at the end, also after another process has written.
    descriptor_ = OpenFileNotFollowingLinks(path, O_WRONLY | O_CREAT | O_APPEND, 0640).Release();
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

namespace {

bool UnderCLocale()
{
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
        const bool midnight = parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0 && parts.Millisecond == 0;
        return FormatDateTime(midnight ? "dd.mm.yyyy" : "dd.mm.yyyy hh:nn:ss", now);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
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

// How a cycle went, for the status line.
std::string CycleOutcomeText(const TCycleOutcome& outcome, const std::string& characterSet)
{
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
    if (ExchangeDb == &db) {
        ExchangeDb = nullptr;
    }
}

void TKORVANTISVCService::ServiceCreate()
{
    try {
        LogStream = std::make_unique<TFileStream>(ExecutableFolder() / "KORVANTISVC.log");
    } catch (const std::exception& error) {
        logFailing_ = true;
        std::cerr << kServiceName << ": " << error.what() << "; the log lines go here until it can be written"
                  << std::endl;
    }
    LoadSettings();
    try {
        if (std::optional<CycleHistory> kept = ReadCycleHistory(CycleRecordPath())) {
            cycles_ = std::move(*kept);
        }
    } catch (const std::exception& error) {
        // A record that cannot be read is begun anew.
        WriteLog(std::string(error.what()) + "; the record of the last cycles begins anew");
    }
    cycles_.ProcessId = getpid();
}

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
            WriteLog(error.what());
        }
    }
}

void TKORVANTISVCService::EndCycleRecord(CycleRecord& cycle, CycleRecord::Outcome outcome, const std::string& detail)
{
    cycle.Ended = UnixNow();
    cycle.Kind = outcome;
    cycle.Detail = detail;
    cycle.NextDue = *cycle.Ended + MainInterval;
    RecordCycle(cycle);
}

void TKORVANTISVCService::LoadSettings()
{
    settingsProblem_ = SettingsFileProblem(SettingsFilePath());
    ApplyDbParams(db);
    MainInterval = ReadMainInterval();
}

void TKORVANTISVCService::CheckCharacterSet()
{
    try {
        ToUtf8("?", db.CharacterSet());
    } catch (const std::exception& error) {
        const std::string reason = std::string(error.what()) + " (lc_ctype in " + SettingsFilePath().string() +
                                   "): the service stops";
        WriteLog(reason);
        throw std::runtime_error(reason);
    }
}

void TKORVANTISVCService::ServiceDestroy() noexcept
{
    LogStream.reset();
}

void TKORVANTISVCService::WriteLog(const std::string& text)
{
    const std::string line = LogDateTimeText() + "\t" + text;
    try {
        if (!LogStream) {
            LogStream = std::make_unique<TFileStream>(ExecutableFolder() / "KORVANTISVC.log");
        }
        LogStream->Write(line + "\r\n");
        if (logFailing_) {
            logFailing_ = false;
            std::cerr << kServiceName << ": the log file can be written again" << std::endl;
        }
        return;
    } catch (const std::exception& error) {
        // Opened again for the next line: a full disk or a lost folder may come back.
        LogStream.reset();
        if (!logFailing_) {
            logFailing_ = true;
            std::cerr << kServiceName << ": " << error.what() << "; the log lines go here until it can be written again"
                      << std::endl;
        }
    }
    // Standard error goes to the system journal, which takes UTF-8.
    std::string shown;
    try {
        shown = ToUtf8(line, db.CharacterSet());
    } catch (const std::exception&) {
        shown = line;
    }
    std::cerr << shown << std::endl;
}

void TKORVANTISVCService::ServiceExecute()
{
    ExchangeDb = &db;
    CheckCharacterSet();
    WriteLog(EngineText("Старт службы"));
    WriteLog("DatabaseName: " + db.DatabaseName);
    WriteLog("MainInterval: " + std::to_string(MainInterval));
    ReportStatus("Started; the first exchange cycle begins in a second");

    // Each pause is one wait, which a stop request ends at once: the thread sleeps until then.
    std::chrono::milliseconds pause = kFirstCycleDelay;
    while (!WaitForStop(pause)) {
        RunMainCycle();
        pause = std::chrono::seconds(MainInterval);
    }
    WriteLog(EngineText("Штатная остановка службы"));
    // No process keeps the record any more: STATUS tells a stopped service from a dead one.
    cycles_.ProcessId = 0;
    try {
        WriteCycleHistory(CycleRecordPath(), cycles_);
    } catch (const std::exception& error) {
        WriteLog(error.what());
    }
}

void TKORVANTISVCService::RunMainCycle()
{
    CycleRecord record;
    record.Started = UnixNow();
    if (!settingsProblem_.empty()) {
        LoadSettings();
    }
    if (!settingsProblem_.empty()) {
        WriteLog(settingsProblem_ + "; the exchange waits until it is mended");
        ReportStatus(ShownText(settingsProblem_, db.CharacterSet()) + "; the exchange waits until it is mended");
        EndCycleRecord(record, CycleRecord::Outcome::SettingsProblem, ShownText(settingsProblem_, db.CharacterSet()));
        return;
    }
    try {
        CheckCharacterSet();
    } catch (const std::exception& error) {
        EndCycleRecord(record, CycleRecord::Outcome::SettingsProblem, error.what());
        throw;
    }
    ReportStatus("Exchange cycle running since " + LogDateTimeText());
    RecordCycle(record);
    std::string outcome;
    try {
        WriteLog("-------KORVANTIS_MAIN...");
        if (!db.Connected()) {
            db.Open();
        }
        TCycleOutcome cycle = RunExchangeCycle([this](const std::string& text) { WriteLog(text); });
        db.Close();
        WriteLog(CycleClosingLine(cycle));
        outcome = CycleOutcomeText(cycle, db.CharacterSet());
        const std::string failed = FailedTasksText(cycle);
        record.EngineTasks = cycle.EngineTasks;
        if (cycle.Stopped) {
            EndCycleRecord(record, CycleRecord::Outcome::Stopped, failed);
        } else if (!cycle.GuardTaken) {
            EndCycleRecord(record, CycleRecord::Outcome::GuardHeld, "another exchange cycle holds the run guard");
        } else {
            EndCycleRecord(record, failed.empty() ? CycleRecord::Outcome::Ok : CycleRecord::Outcome::Failed,
                           ShownText(failed, db.CharacterSet()));
        }
    } catch (const std::exception& error) {
        WriteLog(std::string("EXCEPTION in MAIN: ") + error.what());
        outcome = "EXCEPTION in MAIN: " + ShownText(error.what(), db.CharacterSet());
        EndCycleRecord(record, StopRequested() ? CycleRecord::Outcome::Stopped : CycleRecord::Outcome::Exception,
                       ShownText(error.what(), db.CharacterSet(), kLongestCycleDetail));
        // The next cycle connects afresh: after a lost connection the attachment is of no use.
        try {
            db.Close();
        } catch (const std::exception& closing) {
            WriteLog(std::string("Closing the database connection failed: ") + closing.what());
        }
    }
    ReportStatus("Last exchange cycle ended " + LogDateTimeText() + ": " + outcome + "; the next begins in " +
                 std::to_string(MainInterval) + " s");
}

}  // namespace korvantis
