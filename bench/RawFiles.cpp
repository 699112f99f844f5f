/*
 * Writes texts to files one by one with open, write and close, and times the run. A single
 * stopwatch spans the loop, so opening and closing count in the times as well as writing. Nothing
 * is synced, so the data may still be in the system's cache when the clock is read. The first
 * failure throws and leaves the files written so far in place.
 */
#include "bench/RawFiles.h"

#include "bench/BenchProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvantis::bench {

namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& file)
{
    throw std::runtime_error(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

void WriteFile(const std::filesystem::path& file, const std::string& text)
{
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        Fail("Cannot create", file);
    }
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno != EINTR) {
            ::close(descriptor);
            Fail("Cannot write", file);
        }
        // An interrupted write adds 0 and is repeated. After a short write of 4096 of 10000 bytes,
        // the next starts at 4096 with 5904 left.
        written += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    // Some file systems report a delayed write error only here.
    if (::close(descriptor) != 0) {
        Fail("Cannot write", file);
    }
}

}  // namespace

RawFilesResult WriteFilesRaw(const std::vector<std::pair<std::filesystem::path, std::string>>& files)
{
    RawFilesResult result;
    Stopwatch stopwatch;
    for (const auto& [file, text] : files) {
        WriteFile(file, text);
        ++result.Files;
        result.Bytes += text.size();
    }
    result.Seconds = stopwatch.WallSeconds();
    result.CpuSeconds = stopwatch.CpuSeconds();
    return result;
}

}  // namespace korvantis::bench
