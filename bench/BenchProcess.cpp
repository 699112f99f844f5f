#include "bench/BenchProcess.h"

#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace korvantis::bench {

namespace {

[[noreturn]] void ThrowSystemError(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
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
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) {
        std::cerr << "Cannot remove " << path_ << ": " << error.message() << std::endl;
    }
}

std::string RunToEnd(const std::vector<std::string>& arguments)
{
    ChildProcess child({.Command = arguments, .Output = ChildOutput::Pipe});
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

std::map<std::string, std::string> ParseResultLines(const std::string& output)
{
    std::map<std::string, std::string> results;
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

void FlushFileToDisk(const std::filesystem::path& file)
{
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

}  // namespace

Stopwatch::Stopwatch() : wallStart_(std::chrono::steady_clock::now()), cpuStart_(ProcessCpuClock()) {}

double Stopwatch::WallSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
}

double Stopwatch::CpuSeconds() const
{
    return ProcessCpuClock() - cpuStart_;
}

std::uint64_t PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;  // the line reads "VmHWM:   12345 kB"
        }
    }
    throw std::runtime_error("/proc/self/status has no VmHWM line");
}

std::string ReadWholeFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Cannot open " + file.string());
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace korvantis::bench
