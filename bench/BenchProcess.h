#pragma once

// Programs run to their end, throwaway folders, phase results, processor and memory readings
// for the benchmarks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace korvantis::bench {

// A line of output formatted as printf does (up to 511 characters).
std::string FormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes in MB of 2^20 bytes.
double Megabytes(std::uint64_t bytes);

// A new folder under the system's temporary folder, removed with its content when
// released unless kept.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    void Keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

// Runs a program to its end and gives its output; raises when it does not exit with 0.
std::string RunToEnd(const std::vector<std::string>& arguments);

// What a phase reported: its "key=value" lines.
using Results = std::map<std::string, std::string>;

// "key=value" lines of a phase's output; other lines are ignored.
Results ParseResultLines(const std::string& output);

// Runs a phase (a program with its arguments) to its end and gives what it reported.
Results RunPhaseProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A value a phase reported, read as a number; raises naming the key when it is missing.
double Number(const Results& results, const std::string& key);
std::int64_t Integer(const Results& results, const std::string& key);
std::uint64_t Bytes(const Results& results, const std::string& key);

// A result line of a phase, "key=value" on standard output, read by the parent.
template <class T>
void Report(const std::string& key, const T& value)
{
    std::cout << key << '=' << value << '\n';
}
// Seconds with six decimals.
void ReportSeconds(const std::string& key, double seconds);
// The phase process's peak memory and processor time so far (peak_bytes, cpu_user, cpu_system).
void ReportProcessUsage();

// Writes the file's dirty pages to the disk and waits for it (fsync).
void FlushFileToDisk(const std::filesystem::path& file);

// The wall time and this process's processor time (all its threads, user and system)
// since it was made.
class Stopwatch {
public:
    Stopwatch();
    double WallSeconds() const;
    double CpuSeconds() const;
    // The system's share of the processor time (in the kernel for this process: system
    // calls, page faults), from getrusage.
    double SystemSeconds() const;

private:
    std::chrono::steady_clock::time_point wallStart_;
    double cpuStart_;
    double systemStart_;
};

// The processor time (user and system, of all its threads, also those that have ended) that a
// process has used so far, from utime and stime of /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid);

// The peak resident memory of this process (VmHWM of /proc/self/status), in bytes.
std::uint64_t PeakResidentBytes();
// The resident memory of this process now (VmRSS of /proc/self/status), in bytes.
std::uint64_t ResidentBytes();

// A file's bytes; raises naming the file when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace korvantis::bench
