#include "engine/PriceUploadState.h"

#include "common/Helpers.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace korvantis {

namespace {

constexpr const char* kTimeFormat = "yyyy-mm-dd hh:nn:ss";

// Writes a state file whole: a reader finds the old one or the new one, never a part.
void WriteWhole(const std::string& text, std::string_view fileName)
{
    const std::filesystem::path path = WorkFilePath(fileName);
    const std::filesystem::path newPath = WorkFilePath(std::string(fileName) + ".new");
    StringToFile(text, newPath);
    std::filesystem::rename(newPath, path);
}

void Remove(std::string_view fileName)
{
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
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& line : SplitLines(FileToString(file))) {
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error("The file \"" + file.string() + "\" holds a line without \"=\"");
        }
        lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return lines;
}

std::runtime_error BadValue(const std::filesystem::path& file, const std::string& key)
{
    return std::runtime_error("The file \"" + file.string() + "\" holds no valid " + key);
}

template <typename Number>
Number ReadNumber(const std::filesystem::path& file, const std::string& key, std::string_view text, int base = 10)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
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
    char text[17];
    const auto result = std::to_chars(text, text + sizeof text, value, 16);
    return std::string(text, result.ptr);
}

}  // namespace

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
            job.Parts.push_back({ReadNumber<std::uint64_t>(file, key, std::string_view(value).substr(0, blank)),
                                 ReadNumber<std::uint64_t>(file, key, std::string_view(value).substr(blank + 1), 16)});
        }
    }
    if (!hasTask || !hasChange || job.StoreId.empty()) {
        throw std::runtime_error("The file \"" + file.string() + "\" holds no full upload");
    }
    return job;
}

std::optional<TFullUploadJob> ReadFullUploadJob()
{
    return ReadFullUploadJob(WorkFilePath(kFullUploadFileName));
}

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

bool FullUploadUnfinished()
{
    std::error_code ignored;
    return std::filesystem::exists(WorkFilePath(kFullUploadFileName), ignored);
}

std::optional<TPriceWait> ReadPriceWait(const std::filesystem::path& file)
{
    auto lines = ReadLines(file);
    if (!lines) {
        return std::nullopt;
    }
    std::optional<TPriceWait> wait;
    std::string askedBy;
    for (const auto& [key, value] : *lines) {
        if (key == "until") {
            wait = TPriceWait{ReadTime(file, key, value), {}};
        } else if (key == "asked_by") {
            askedBy = value;
        }
    }
    if (!wait) {
        throw BadValue(file, "until");
    }
    wait->AskedBy = askedBy;
    return wait;
}

std::optional<TPriceWait> ReadPriceWait()
{
    return ReadPriceWait(WorkFilePath(kPriceWaitFileName));
}

void WritePriceWait(const TPriceWait& wait)
{
    WriteWhole("until=" + FormatDateTime(kTimeFormat, wait.Until) + "\nasked_by=" + wait.AskedBy + "\n",
               kPriceWaitFileName);
}

void RemovePriceWait()
{
    Remove(kPriceWaitFileName);
}

}  // namespace korvantis
