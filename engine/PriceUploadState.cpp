/*
 * Keeps two kinds of progress on disk as small "key=value" text files, so that a later run or
 * cycle can pick them up: the state of a full price upload, and the time until which the
 * marketplace asked one kind of request to wait. Reading gives nothing for a missing file and
 * raises for one whose content does not hold up. An answer with a Retry-After passes through
 * KeepAskedWait into a wait file, which RequestsHeld reads, obeys and finally removes. Both sides
 * take the time from ServerNow, so the deadline and its check share one clock.
 */
#include "engine/PriceUploadState.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/Journal.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace korvantis {

namespace {

constexpr const char* kTimeFormat = "yyyy-mm-dd hh:nn:ss";

// Writes a state file whole and to the disk: a reader, also after a crash, finds the old one
// or the new one, never a part.
void WriteWhole(const std::string& text, std::string_view fileName)
{
    const std::filesystem::path path = WorkFilePath(fileName);
    try {
        ReplaceFileWhole(path, text, 0640);
    } catch (const std::exception& error) {
        // The cause is raised again with the path in front, since the callers add no file name of
        // their own.
        throw std::runtime_error("Cannot write " + path.string() + ": " + error.what());
    }
}

void Remove(std::string_view fileName)
{
    // The error code overload does not raise on a file system error, so removing a file that is
    // already gone passes quietly.
    std::error_code ignored;
    std::filesystem::remove(WorkFilePath(fileName), ignored);
}

// The "key=value" lines of a state file; none when it does not exist.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadLines(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return std::nullopt;
    }
    // An existing file without lines gives an empty list, not nullopt; the readers then raise over
    // the missing keys rather than take it for "no state".
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& line : SplitLines(FileToString(file))) {
        if (line.empty()) {
            continue;
        }
        // Only the first "=" separates, so a value may hold more of them: "asked_by=a=b" gives the
        // key "asked_by" and the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error("The file \"" + file.string() + "\" holds a line without \"=\"");
        }
        lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return lines;
}

// Returns the error instead of throwing it, so that the throw stays visible at the place that
// found the bad value.
std::runtime_error BadValue(const std::filesystem::path& file, const std::string& key)
{
    return std::runtime_error("The file \"" + file.string() + "\" holds no valid " + key);
}

template <typename Number>
Number ReadNumber(const std::filesystem::path& file, const std::string& key, std::string_view text, int base = 10)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be the number: "12x" stops at the "x", and an empty text, a leading
    // blank or a value too large for Number fails too.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw BadValue(file, key);
    }
    return value;
}

DateTime ReadTime(const std::filesystem::path& file, const std::string& key, const std::string& text)
{
    DateTime value;
    if (!TryParseDateTime(text, value)) {
        throw BadValue(file, key);
    }
    return value;
}

std::string Hex(std::uint64_t value)
{
    // A 64-bit value takes at most 16 hex digits. to_chars writes no terminating zero, so the
    // string is cut at result.ptr.
    char text[17];
    const auto result = std::to_chars(text, text + sizeof text, value, 16);
    return std::string(text, result.ptr);
}

}  // namespace

// The 64-bit FNV-1a hash: each byte is XORed in first, then the product wraps modulo 2^64. The
// order of the bytes counts. Its values are stored in the job file, so another formula would no
// longer agree with those of a job already written.
std::uint64_t SnapshotHash(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

std::optional<TFullUploadJob> ReadFullUploadJob(const std::filesystem::path& file)
{
    auto lines = ReadLines(file);
    if (!lines) {
        return std::nullopt;
    }
    TFullUploadJob job;
    bool hasTask = false;
    bool hasChange = false;
    // Unknown keys are passed over, and a repeated single key keeps its last value. Each "part"
    // line adds an entry, so the order of the lines is the order of the parts.
    for (const auto& [key, value] : *lines) {
        if (key == "first_task") {
            job.FirstTaskId = ReadNumber<std::int64_t>(file, key, value);
            hasTask = true;
        } else if (key == "pass_task") {
            job.PassTaskId = ReadNumber<std::int64_t>(file, key, value);
        } else if (key == "store_id") {
            job.StoreId = value;
        } else if (key == "newest_change") {
            job.NewestChange = ReadTime(file, key, value);
            hasChange = true;
        } else if (key == "part") {
            const std::size_t blank = value.find(' ');
            if (blank == std::string::npos) {
                throw BadValue(file, key);
            }
            // The size is decimal and the hash is hex: "part=1200 ff" gives the size 1200 and the
            // hash 255.
            job.Parts.push_back({ReadNumber<std::uint64_t>(file, key, std::string_view(value).substr(0, blank)),
                                 ReadNumber<std::uint64_t>(file, key, std::string_view(value).substr(blank + 1), 16)});
        }
    }
    // The pass task and the parts may be absent; without the first task, the change time or a
    // store the job is refused.
    if (!hasTask || !hasChange || job.StoreId.empty()) {
        throw std::runtime_error("The file \"" + file.string() + "\" holds no full upload");
    }
    return job;
}

std::optional<TFullUploadJob> ReadFullUploadJob()
{
    return ReadFullUploadJob(WorkFilePath(kFullUploadFileName));
}

// Replaces the whole job file each time, so the caller must pass the complete job, with its parts
// in order. The change time is kept to the second.
void WriteFullUploadJob(const TFullUploadJob& job)
{
    std::string text = "first_task=" + std::to_string(job.FirstTaskId) + "\n" +
                       "pass_task=" + std::to_string(job.PassTaskId) + "\n" + "store_id=" + job.StoreId + "\n" +
                       "newest_change=" + FormatDateTime(kTimeFormat, job.NewestChange) + "\n";
    for (const TSnapshotPart& part : job.Parts) {
        text += "part=" + std::to_string(part.Size) + " " + Hex(part.Hash) + "\n";
    }
    WriteWhole(text, kFullUploadFileName);
}

void RemoveFullUploadJob()
{
    Remove(kFullUploadFileName);
}

// The file's existence alone marks the job as unfinished; its content is not read, so a damaged
// file counts as well. RemoveFullUploadJob is what ends that state.
bool FullUploadUnfinished(const std::filesystem::path& file)
{
    std::error_code ignored;
    return std::filesystem::exists(file, ignored);
}

bool FullUploadUnfinished()
{
    return FullUploadUnfinished(WorkFilePath(kFullUploadFileName));
}

std::string_view RequestKindName(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Prices: return "prices";
    case TRequestKind::Orders: return "orders";
    case TRequestKind::StatusChanges: return "status_changes";
    }
    return "";
}

// Each kind has a file of its own, so a wait asked of one does not hold up the others.
std::string_view WaitFileName(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Prices: return "_price_wait";
    case TRequestKind::Orders: return "_orders_wait";
    case TRequestKind::StatusChanges: return "_status_wait";
    }
    return "";
}

std::optional<TMarketplaceWait> ReadMarketplaceWait(const std::filesystem::path& file)
{
    auto lines = ReadLines(file);
    if (!lines) {
        return std::nullopt;
    }
    std::optional<TMarketplaceWait> wait;
    std::string askedBy;
    for (const auto& [key, value] : *lines) {
        if (key == "until") {
            wait = TMarketplaceWait{ReadTime(file, key, value), {}};
        } else if (key == "asked_by") {
            askedBy = value;
        }
    }
    if (!wait) {
        throw BadValue(file, "until");
    }
    // Set after the loop so that "asked_by" may stand before or after "until"; without it the text
    // stays empty.
    wait->AskedBy = askedBy;
    return wait;
}

std::optional<TMarketplaceWait> ReadMarketplaceWait(TRequestKind kind)
{
    return ReadMarketplaceWait(WorkFilePath(WaitFileName(kind)));
}

void WriteMarketplaceWait(TRequestKind kind, const TMarketplaceWait& wait)
{
    WriteWhole("until=" + FormatDateTime(kTimeFormat, wait.Until) + "\nasked_by=" + wait.AskedBy + "\n",
               WaitFileName(kind));
}

void RemoveMarketplaceWait(TRequestKind kind)
{
    Remove(WaitFileName(kind));
}

namespace {

bool AsksForAWait(const TMarketplaceAnswer& answer)
{
    return IsNotNow(answer) && answer.RetryAfter && answer.RetryAfter->count() > 0;
}

}  // namespace

bool KeepAskedWait(TRequestKind kind, TIBDatabase& database, const TMarketplaceAnswer& answer,
                   const std::string& request)
{
    // Checked here as well as in the overload below, so that no query is created for an answer
    // that asks for no wait.
    if (!AsksForAWait(answer)) {
        return false;
    }
    auto query = CreateQuery(database);
    return KeepAskedWait(kind, *query, answer, request);
}

bool KeepAskedWait(TRequestKind kind, TIBQuery& query, const TMarketplaceAnswer& answer, const std::string& request)
{
    if (!AsksForAWait(answer)) {
        return false;
    }
    const DateTime now = ServerNow(query);
    // Days counts in days, hence the division by the 86400 seconds of one: a Retry-After of 21600
    // adds 0.25, six hours.
    WriteMarketplaceWait(kind, {DateTime{now.Days + static_cast<double>(answer.RetryAfter->count()) / 86400},
                                request + ": " + answer.StatusLine + ", Retry-After " +
                                    std::to_string(answer.RetryAfter->count()) + " s"});
    return true;
}

namespace {

// How the cycle's lines name a kind's step, and the words for held and resumed that agree with it.
struct WaitWords {
    const char* Step;
    const char* Held;
    const char* Resumed;
};

WaitWords WordsOf(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Prices: return {"выгрузка прайсов", " отложена до ", " возобновлена: ожидание до "};
    case TRequestKind::Orders: return {"получение заказов", " отложено до ", " возобновлено: ожидание до "};
    case TRequestKind::StatusChanges: return {"выполнение заданий", " отложено до ", " возобновлено: ожидание до "};
    }
    return {"", "", ""};
}

}  // namespace

// Tells whether this kind must still wait, and clears a wait that has ended, so a call can change
// the state on disk.
bool RequestsHeld(TRequestKind kind, TIBQuery& query, const TLogProc& log)
{
    std::optional<TMarketplaceWait> wait;
    try {
        wait = ReadMarketplaceWait(kind);
    } catch (const std::exception& error) {
        log(std::string(error.what()) + EngineText("; ожидание маркетплейса не соблюдается"));
        // An unreadable wait is dropped and the requests go on; if the file stayed, each later
        // check would stumble over it again.
        RemoveMarketplaceWait(kind);
        return false;
    }
    if (!wait) {
        return false;
    }
    const WaitWords words = WordsOf(kind);
    const std::string until = FormatDateTime("dd.mm.yyyy hh:nn:ss", wait->Until);
    // The deadline itself no longer holds: with a wait until 12:00:00, 11:59:59 is held and
    // 12:00:00 resumes.
    if (ServerNow(query) < wait->Until) {
        log(EngineText(words.Step) + EngineText(words.Held) + until + EngineText(": маркетплейс просил подождать (") +
            wait->AskedBy + ")");
        return true;
    }
    log(EngineText(words.Step) + EngineText(words.Resumed) + until +
        EngineText(", о котором просил маркетплейс, истекло"));
    // With the file gone, the next call finds no wait and returns at once, so the line about
    // resuming is logged once per wait.
    RemoveMarketplaceWait(kind);
    return false;
}

}  // namespace korvantis
