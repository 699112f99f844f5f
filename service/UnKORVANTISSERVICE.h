#pragma once

// The service KORVANTISVC: runs the exchange cycle on its schedule and writes everything it
// does, and every line the engine reports, to "KORVANTISVC.log" next to its executable; what
// fails, and its start and stop, also go to standard error for the journal.

#include "platform/Database.h"
#include "platform/ServiceRunner.h"
#include "service/CycleRecord.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvantis {

// The service's name, display name and systemd unit name.
inline constexpr const char* kServiceName = "KORVANTISVCService";

// A file opened for appending, which other processes may read and write at the same time;
// each write goes to the file at once.
class TFileStream {
public:
    // Creates the file when it does not exist. Raises std::runtime_error naming the file and
    // the reason when it cannot be opened.
    explicit TFileStream(const std::filesystem::path& path);
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Writes all the bytes at the end of the file, or raises std::runtime_error.
    void Write(std::string_view bytes);
    // True when the path no longer names the open file: it was moved, deleted or replaced.
    bool Moved() const;

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
};

// The date and time of a log line: the locale's short date and long time (LC_TIME), or
// "dd.mm.yyyy hh:nn:ss" under the C locale; the time is left out at exactly midnight.
std::string LogDateTimeText();

class TKORVANTISVCService : public TService {
public:
    // Runs ServiceCreate; raises when the log file cannot be opened.
    TKORVANTISVCService();
    // Runs ServiceDestroy.
    ~TKORVANTISVCService() override;

    // The host database connection, configured from the settings file.
    TIBDatabase db;
    // The default transaction of db.
    TIBTransaction trnDeafult;
    // The open log file.
    std::unique_ptr<TFileStream> LogStream;
    // Seconds of idle time between two cycles, 30 to 600.
    std::int32_t MainInterval = 300;

    // Opens the log file at its end (when it cannot, the lines go to standard error until it
    // can), then loads the settings.
    void ServiceCreate();
    // The schedule: a cycle about a second after start, then one every MainInterval seconds
    // of idle time, until a stop is requested.
    void ServiceExecute() override;
    // Closes the log file.
    void ServiceDestroy() noexcept;

    // One log line: date and time, a tab, the text as it is, CR LF. The engine's log callback:
    // its lines of failure (ОШИБКА, ПРЕДУПРЕЖДЕНИЕ) also go to the journal.
    void WriteLog(const std::string& text);
    // The same, and with a priority also to standard error, in UTF-8 and on one line, for the
    // journal. A log file moved or deleted by hand, or a reload requested, has the file opened
    // again at its place first, with a line saying so.
    void WriteLog(const std::string& text, std::optional<JournalPriority> priority);
    // The settings file's dbParams applied to db, MainInterval, and the proxy to the marketplace
    // (MarketplaceTransport); what is wrong with the file
    // is kept for the next cycle to log.
    void LoadSettings();

private:
    // What a reload request (SIGHUP) does besides reopening the log: the settings read again,
    // taking effect from the next cycle on, and said in one line.
    void ReloadSettings();
    // Logs a settings problem once, until it changes or is mended, and records it as a cycle
    // that did not run.
    void NoteSettingsProblem(CycleRecord& record);
    // Names a value of Interval that is not used as written, with the value used instead.
    void LogIntervalProblem();
    // The wait before the next cycle: MainInterval, or the short wait before the settings file
    // is looked at again while it cannot serve.
    std::chrono::milliseconds PauseAfterCycle() const;
    // Has the log file open at its place: opened again after a reload request or when it was
    // moved or deleted. Why it was opened again, or empty.
    std::string KeepLogOpen();
    // One guarded cycle of the schedule: connect, RunExchangeCycle, disconnect; a failure is logged.
    void RunMainCycle();
    // Raises, after logging why, when the settings name a character set the program does not know.
    void CheckCharacterSet();
    // Puts the cycle into the record of the last cycles and writes it; a failure to write is
    // logged once, until the record can be written again.
    void RecordCycle(const CycleRecord& cycle);
    // Ends the cycle's record: its end, outcome and detail, and when the next begins.
    void EndCycleRecord(CycleRecord& cycle, CycleRecord::Outcome outcome, const std::string& detail);

    // The last cycles, as the record beside the program keeps them.
    CycleHistory cycles_;
    bool recordFailing_ = false;

    // What is wrong with the settings file, empty when nothing; read again every few seconds
    // until it is mended.
    std::string settingsProblem_;
    // The settings problem last logged, so that it is logged once.
    std::string loggedSettingsProblem_;
    // The log file could not be written: its lines go to standard error meanwhile.
    bool logFailing_ = false;
    // The reload requests that the log file has been opened again for.
    std::uint64_t logReloadsSeen_ = 0;
};

}  // namespace korvantis
