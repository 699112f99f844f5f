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

constexpr const char* kHeader = "KORVANTISVC cycles 1";
// Far above what kKeptCycles lines of kLongestCycleDetail can take.
constexpr std::size_t kLargestRecord = 256 * 1024;

const CycleRecord::Outcome kOutcomes[] = {
    CycleRecord::Outcome::Running,   CycleRecord::Outcome::Ok,        CycleRecord::Outcome::Failed,
    CycleRecord::Outcome::Exception, CycleRecord::Outcome::GuardHeld, CycleRecord::Outcome::SettingsProblem,
    CycleRecord::Outcome::Stopped};

// A detail on one field of the file: one line without tabs, cut short (details are UTF-8).
std::string OneField(const std::string& text)
{
    std::string field = ShownText(text, "UTF8", kLongestCycleDetail);
    std::replace(field.begin(), field.end(), '\t', ' ');
    return field;
}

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
        history.Cycles.erase(history.Cycles.begin(), history.Cycles.end() - kKeptCycles);
    }
}

void WriteCycleHistory(const std::filesystem::path& path, const CycleHistory& history)
{
    std::string text = std::string(kHeader) + "\n";
    text += "process\t" + std::to_string(history.ProcessId) + "\t" + std::to_string(history.Interval) + "\n";
    for (const CycleRecord& cycle : history.Cycles) {
        text += std::string("cycle\t") + std::to_string(cycle.Started) + "\t" + TimeField(cycle.Ended) + "\t" +
                OutcomeName(cycle.Kind) + "\t" + TimeField(cycle.NextDue) + "\t" + OneField(cycle.Detail) + "\t" +
                TasksField(cycle.EngineTasks) + "\n";
    }
    const std::filesystem::path newPath = path.string() + ".new";
    auto fail = [&](const std::string& what) {
        const std::string reason = std::strerror(errno);
        unlink(newPath.c_str());
        throw std::runtime_error("Cannot write the cycle record " + path.string() + ": " + what + ": " + reason);
    };
    // A left-over new file (a crash between write and rename) is replaced; a link is never followed.
    if (unlink(newPath.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove " + newPath.string());
    }
    FileDescriptor file(open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!file.IsOpen()) {
        fail("cannot create " + newPath.string());
    }
    if (fchmod(file.Get(), 0640) != 0) {
        fail("cannot set the mode of " + newPath.string());
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = write(file.Get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write " + newPath.string());
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fsync(file.Get()) != 0) {
        fail("cannot write " + newPath.string() + " to the disk");
    }
    if (const int error = file.Close(); error != 0) {
        errno = error;
        fail("cannot write " + newPath.string());
    }
    if (rename(newPath.c_str(), path.c_str()) != 0) {
        fail("cannot rename " + newPath.string() + " to it");
    }
}

std::optional<CycleHistory> ReadCycleHistory(const std::filesystem::path& path)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) {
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
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot read the cycle record " + path.string() + ": " + std::strerror(errno));
        }
        if (size == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(size));
        if (text.size() > kLargestRecord) {
            throw std::runtime_error("The cycle record " + path.string() + " is larger than " +
                                     std::to_string(kLargestRecord) + " bytes: no record of this program");
        }
    }
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) {
        throw std::runtime_error("The cycle record " + path.string() + " does not start with '" + kHeader + "'");
    }
    CycleHistory history;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = Fields(line);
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
        for (CycleRecord::Outcome outcome : kOutcomes) {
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
        if (fields.size() == 7 && fields[6] != "-") {
            for (const std::string& task : Fields(fields[6], ',')) {
                cycle.EngineTasks.push_back(Number(task, path));
            }
        }
        history.Cycles.push_back(std::move(cycle));
        if (history.Cycles.size() > kKeptCycles) {
            history.Cycles.erase(history.Cycles.begin());
        }
    }
    return history;
}

std::int64_t UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace korvantis
