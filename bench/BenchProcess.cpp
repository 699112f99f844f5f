/*
 * Runs child programs and exchanges figures with them as text, and reads time and memory from the
 * system. A phase process prints "key=value" lines through the Report functions; its parent
 * collects the whole output, splits it into a map and reads single values by key. The keys are
 * therefore a contract between the two processes. Times come from the clocks, getrusage and /proc,
 * and are all turned into seconds as a double, while memory is given in bytes.
 */
#include "bench/BenchProcess.h"

#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvantis::bench {

namespace {

// Takes an errno value and never returns, so callers need no code path after it.
[[noreturn]] void ThrowSystemError(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

// The size passed to vsnprintf bounds the write, and a longer line is cut rather than overflowing
// the buffer.
std::string FormatLine(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

double Megabytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ThrowSystemError("Cannot create a temporary folder from \"" + pattern + "\"", errno);
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    if (keep_) {
        return;
    }
    // The overload with an error code does not raise for a file system error; a destructor must
    // not throw, so the failure is only printed.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) {
        std::cerr << "Cannot remove " << path_ << ": " << error.message() << std::endl;
    }
}

std::string RunToEnd(const std::vector<std::string>& arguments)
{
    ChildProcess child({.Command = arguments, .Output = ChildOutput::Pipe});
    // Read before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could leave both processes stuck.
    std::string output = child.ReadAll();
    const int exitCode = ExitCode(child.Wait());
    if (exitCode != 0) {
        std::string command;
        for (const std::string& argument : arguments) {
            command += (command.empty() ? "" : " ") + argument;
        }
        throw std::runtime_error("\"" + command + "\" failed with exit code " + std::to_string(exitCode));
    }
    return output;
}

// Splits at the first '=', so "cpu=1=2" gives the key "cpu" and the value "1=2". A line starting
// with '=' is skipped, a last line without a newline still counts, and a repeated key keeps its
// last value.
Results ParseResultLines(const std::string& output)
{
    Results results;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(start, end - start);
        std::size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0) {
            results[line.substr(0, equals)] = line.substr(equals + 1);
        }
        start = end + 1;
    }
    return results;
}

Results RunPhaseProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ParseResultLines(RunToEnd(command));
}

// std::stod raises its own exception when the value does not start with a number.
double Number(const Results& results, const std::string& key)
{
    auto found = results.find(key);
    if (found == results.end()) {
        throw std::runtime_error("The phase did not report \"" + key + "\"");
    }
    return std::stod(found->second);
}

// Goes through a double: whole numbers are exact up to 2^53, and a fraction is cut, so "12.9"
// gives 12.
std::int64_t Integer(const Results& results, const std::string& key)
{
    return static_cast<std::int64_t>(Number(results, key));
}

std::uint64_t Bytes(const Results& results, const std::string& key)
{
    return static_cast<std::uint64_t>(Integer(results, key));
}

// Formatted here because a stream's default of six significant digits would print 1234.567891 as
// 1234.57.
void ReportSeconds(const std::string& key, double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    Report(key, text);
}

namespace {

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

// The figures cover the process up to this call, so a phase should call it after the work it wants
// counted.
void ReportProcessUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Report("peak_bytes", PeakResidentBytes());
    ReportSeconds("cpu_user", Seconds(usage.ru_utime));
    ReportSeconds("cpu_system", Seconds(usage.ru_stime));
}

void FlushFileToDisk(const std::filesystem::path& file)
{
    // fsync works on the file, not on what this descriptor wrote, so a read-only descriptor also
    // flushes pages written by others.
    const FileDescriptor descriptor(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.IsOpen()) {
        ThrowSystemError("Cannot open " + file.string(), errno);
    }
    if (fsync(descriptor.Get()) != 0) {
        ThrowSystemError("Cannot flush " + file.string() + " to the disk", errno);
    }
}

namespace {

double ProcessCpuClock()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor clock gives user and system time as one sum; getrusage is needed to tell them
// apart.
double ProcessSystemSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

Stopwatch::Stopwatch()
    : wallStart_(std::chrono::steady_clock::now()), cpuStart_(ProcessCpuClock()), systemStart_(ProcessSystemSeconds())
{
}

// The steady clock is not moved by changes to the system time. Reading does not reset the start,
// so it can be read repeatedly.
double Stopwatch::WallSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
}

double Stopwatch::CpuSeconds() const
{
    return ProcessCpuClock() - cpuStart_;
}

double Stopwatch::SystemSeconds() const
{
    return ProcessSystemSeconds() - systemStart_;
}

double ProcessCpuSeconds(pid_t pid)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream stream(file);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold blanks) start after its ')'.
    std::size_t end = text.rfind(')');
    // For a process that is gone the file does not open, the text stays empty and this raises.
    if (end == std::string::npos) {
        throw std::runtime_error(file + " cannot be read");
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stod(field);
        }
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 180 user and 70 system ticks give
    // 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// A memory line of /proc/self/status, such as "VmHWM:   12345 kB", in bytes.
std::uint64_t StatusBytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the whole name match, not just the start of a longer one.
        if (line.starts_with(key + ":")) {
            // std::stoull skips the blanks and stops before "kB": 12345 kB gives 12641280 bytes.
            return std::stoull(line.substr(key.size() + 1)) * 1024;
        }
    }
    throw std::runtime_error("/proc/self/status has no " + key + " line");
}

}  // namespace

std::uint64_t PeakResidentBytes()
{
    return StatusBytes("VmHWM");
}

std::uint64_t ResidentBytes()
{
    return StatusBytes("VmRSS");
}

// The stream buffer iterators keep white space, and binary mode leaves the bytes unchanged. An
// empty file gives an empty string.
std::string ReadWholeFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Cannot open " + file.string());
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace korvantis::bench
