#pragma once

// The record of the service's last exchange cycles, "KORVANTISVC.cycles" next to the program:
// how each began and ended, so that STATUS can tell it without the database. The service
// writes it whole (a new file renamed over the old one), mode 0640; STATUS only reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis {

// One cycle of the service. Times are Unix seconds of this host's clock.
struct CycleRecord {
    enum class Outcome { Running, Ok, Failed, Exception, GuardHeld, SettingsProblem, Stopped };
    std::int64_t Started = 0;
    std::optional<std::int64_t> Ended;
    Outcome Kind = Outcome::Running;
    // UTF-8, one line: the failed tasks ("<type> (<id>)", ...), the exception's message, the
    // settings problem; empty for a cycle that went well.
    std::string Detail;
    // When the next cycle begins.
    std::optional<std::int64_t> NextDue;
    // The journal's task rows of its price uploads and order import, once it has ended: how
    // STATUS tells the service's cycles from the console's runs on the same database.
    std::vector<std::int64_t> EngineTasks;
};

// The service process that keeps the record (0 once it has stopped), its interval, and its
// last cycles, oldest first.
struct CycleHistory {
    std::int64_t ProcessId = 0;
    std::int32_t Interval = 0;
    std::vector<CycleRecord> Cycles;
};

// Every outcome, in the order of the enumeration.
inline constexpr CycleRecord::Outcome kCycleOutcomes[] = {
    CycleRecord::Outcome::Running,   CycleRecord::Outcome::Ok,        CycleRecord::Outcome::Failed,
    CycleRecord::Outcome::Exception, CycleRecord::Outcome::GuardHeld, CycleRecord::Outcome::SettingsProblem,
    CycleRecord::Outcome::Stopped};

// The cycles a record keeps, and the longest detail it keeps of each.
inline constexpr std::size_t kKeptCycles = 20;
inline constexpr std::size_t kLongestCycleDetail = 500;
// The longest time a cycle may take before STATUS counts it as overdue.
inline constexpr std::int64_t kLongestCycleSeconds = 60 * 60;

// "KORVANTISVC.cycles" in the program's folder.
std::filesystem::path CycleRecordPath();

// The word of an outcome in the file and in STATUS --json: "running", "ok", "failed",
// "exception", "guard_held", "settings", "stopped".
const char* OutcomeName(CycleRecord::Outcome outcome);

// Adds a cycle, or replaces the last one when it is the same cycle (same start) still running,
// keeping at most kKeptCycles.
void AddCycle(CycleHistory& history, CycleRecord cycle);

// Writes the record whole: a new file beside it, never through a symbolic link, then renamed
// over it. Raises std::runtime_error naming the file and the reason.
void WriteCycleHistory(const std::filesystem::path& path, const CycleHistory& history);

// Reads the record; none when there is no file. Raises std::runtime_error naming the file and
// what is wrong when it cannot be read, is larger than a record can be, or is not a record.
std::optional<CycleHistory> ReadCycleHistory(const std::filesystem::path& path);

// Now on this host's clock, in Unix seconds.
std::int64_t UnixNow();

}  // namespace korvantis
