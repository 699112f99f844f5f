/*
 * Keeps a bounded history of exchange cycles and stores it as tab-separated text: a header line, a
 * "process" line and a "cycle" line for each record. AddCycle maintains the list in memory,
 * WriteCycleHistory prints it, and ReadCycleHistory parses it strictly, raising on a line or word
 * it does not know. Writer and reader agree by field position alone, so a change to the layout has
 * to be made in both. OneField keeps free text from breaking that structure.
 */
#include "service/CycleRecord.h"

#include "common/Helpers.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramFolder.h"
#include "service/OperatorText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace korvantis {

namespace {

// Compared as a whole line when reading, so changing this text makes the records already on disk
// unreadable.
constexpr const char* kHeader = "KORVANTISVC cycles 1";
// Far above what kKeptCycles lines of kLongestCycleDetail can take.
constexpr std::size_t kLargestRecord = 256 * 1024;


// A detail on one field of the file: one line without tabs, cut short (details are UTF-8).
std::string OneField(const std::string& text)
{
    // A tab left in the text would shift the fields behind it and make the line's field count
    // wrong for the reader.
    std::string field = ShownText(text, "UTF8", kLongestCycleDetail);
    std::replace(field.begin(), field.end(), '\t', ' ');
    return field;
}

// The "-" stands for a missing time and is turned back into none by OptionalNumber.
std::string TimeField(const std::optional<std::int64_t>& time)
{
    return time ? std::to_string(*time) : std::string("-");
}

// The task ids as "12,13,14", "-" for none.
std::string TasksField(const std::vector<std::int64_t>& tasks)
{
    std::string field;
    for (const std::int64_t task : tasks) {
        field += (field.empty() ? "" : ",") + std::to_string(task);
    }
    return field.empty() ? "-" : field;
}

// Empty fields are kept, so a cycle with an empty detail still has its full count: "a", two tabs
// and "b" give three fields, and an empty line gives one. Without a further separator, substr cuts
// the oversized length at the end of the line.
std::vector<std::string> Fields(const std::string& line, char separator = '\t')
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find(separator, start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Quotes at most 40 characters of the bad text, so a damaged file does not flood the message.
std::int64_t Number(const std::string& text, const std::filesystem::path& path)
{
    std::int64_t value = 0;
    if (!TryParseInt64(text, value)) {
        throw std::runtime_error("The cycle record " + path.string() + " holds '" + text.substr(0, 40) +
                                 "' where a whole number was expected");
    }
    return value;
}

std::optional<std::int64_t> OptionalNumber(const std::string& text, const std::filesystem::path& path)
{
    return text == "-" ? std::nullopt : std::optional<std::int64_t>(Number(text, path));
}

}  // namespace

std::filesystem::path CycleRecordPath()
{
    return ExecutableFolder() / "KORVANTISVC.cycles";
}

// ReadCycleHistory finds an outcome by comparing with these words, so a changed word makes records
// that hold the old one unreadable.
const char* OutcomeName(CycleRecord::Outcome outcome)
{
    switch (outcome) {
    case CycleRecord::Outcome::Running: return "running";
    case CycleRecord::Outcome::Ok: return "ok";
    case CycleRecord::Outcome::Failed: return "failed";
    case CycleRecord::Outcome::Exception: return "exception";
    case CycleRecord::Outcome::GuardHeld: return "guard_held";
    case CycleRecord::Outcome::SettingsProblem: return "settings";
    case CycleRecord::Outcome::Stopped: return "stopped";
    }
    return "";
}

// Lets a cycle be added at its start and again at its end. A Running entry with start 1000
// followed by an Ok one with start 1000 leaves one entry; an Ok one with start 1060 is added
// behind it. A Running entry that got no end stays in the list as it was.
void AddCycle(CycleHistory& history, CycleRecord cycle)
{
    cycle.Detail = OneField(cycle.Detail);
    if (!history.Cycles.empty() && history.Cycles.back().Kind == CycleRecord::Outcome::Running &&
        history.Cycles.back().Started == cycle.Started) {
        history.Cycles.back() = std::move(cycle);
        return;
    }
    history.Cycles.push_back(std::move(cycle));
    if (history.Cycles.size() > kKeptCycles) {
        // Drops from the front, the oldest: with 21 entries the first one goes.
        history.Cycles.erase(history.Cycles.begin(), history.Cycles.end() - kKeptCycles);
    }
}

void WriteCycleHistory(const std::filesystem::path& path, const CycleHistory& history)
{
    std::string text = std::string(kHeader) + "\n";
    text += "process\t" + std::to_string(history.ProcessId) + "\t" + std::to_string(history.Interval) + "\n";
    for (const CycleRecord& cycle : history.Cycles) {
        // The reader takes these fields by index, 1 to 6 after the word "cycle".
        text += std::string("cycle\t") + std::to_string(cycle.Started) + "\t" + TimeField(cycle.Ended) + "\t" +
                OutcomeName(cycle.Kind) + "\t" + TimeField(cycle.NextDue) + "\t" + OneField(cycle.Detail) + "\t" +
                TasksField(cycle.EngineTasks) + "\n";
    }
    try {
        ReplaceFileWhole(path, text, 0640);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("Cannot write the cycle record " + path.string() + ": " + error.what());
    }
}

std::optional<CycleHistory> ReadCycleHistory(const std::filesystem::path& path)
{
    // With O_NOFOLLOW a symbolic link at this path makes the open fail, which is raised below and
    // not taken as a missing record.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) {
        // Only a missing file means "no record yet"; other errors are raised, so that an
        // unreadable record is not mistaken for none.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error("Cannot read the cycle record " + path.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t size = read(file.Get(), buffer, sizeof buffer);
        if (size < 0) {
            // A signal interrupted the read before it got data; it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot read the cycle record " + path.string() + ": " + std::strerror(errno));
        }
        if (size == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(size));
        // Tested after each block, so `text` holds at most the limit and one buffer: 262144 + 8192
        // = 270336 bytes.
        if (text.size() > kLargestRecord) {
            throw std::runtime_error("The cycle record " + path.string() + " is larger than " +
                                     std::to_string(kLargestRecord) + " bytes: no record of this program");
        }
    }
    std::istringstream lines(text);
    std::string line;
    // An empty file fails here too, as it has no first line.
    if (!std::getline(lines, line) || line != kHeader) {
        throw std::runtime_error("The cycle record " + path.string() + " does not start with '" + kHeader + "'");
    }
    CycleHistory history;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = Fields(line);
        // Without such a line the process id and the interval stay 0.
        if (fields.size() == 3 && fields[0] == "process") {
            history.ProcessId = Number(fields[1], path);
            history.Interval = static_cast<std::int32_t>(Number(fields[2], path));
            continue;
        }
        // A record of an earlier version has no task ids.
        if ((fields.size() != 6 && fields.size() != 7) || fields[0] != "cycle") {
            throw std::runtime_error("The cycle record " + path.string() + " holds a line that is no cycle: '" +
                                     line.substr(0, 80) + "'");
        }
        CycleRecord cycle;
        cycle.Started = Number(fields[1], path);
        cycle.Ended = OptionalNumber(fields[2], path);
        bool known = false;
        for (CycleRecord::Outcome outcome : kCycleOutcomes) {
            if (fields[3] == OutcomeName(outcome)) {
                cycle.Kind = outcome;
                known = true;
            }
        }
        if (!known) {
            throw std::runtime_error("The cycle record " + path.string() + " names an outcome it does not know: '" +
                                     fields[3].substr(0, 40) + "'");
        }
        cycle.NextDue = OptionalNumber(fields[4], path);
        cycle.Detail = fields[5];
        // A missing seventh field and a "-" both leave the list of task ids empty.
        if (fields.size() == 7 && fields[6] != "-") {
            for (const std::string& task : Fields(fields[6], ',')) {
                cycle.EngineTasks.push_back(Number(task, path));
            }
        }
        history.Cycles.push_back(std::move(cycle));
        // Each line adds one entry, so removing one is enough to return to the limit, and the last
        // lines of the file win.
        if (history.Cycles.size() > kKeptCycles) {
            history.Cycles.erase(history.Cycles.begin());
        }
    }
    return history;
}

// Wall-clock time with the fraction of a second cut off; it can step back when the host's clock is
// set.
std::int64_t UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace korvantis
