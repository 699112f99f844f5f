#include "bench/BenchProcess.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace korvantis::bench {

namespace {

[[noreturn]] void ThrowSystemError(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// posix_spawn's file actions, destroyed on every path.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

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

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile)
{
    if (arguments.empty()) {
        throw std::invalid_argument("ChildProcess: no program given");
    }
    program_ = arguments.front();
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ThrowSystemError("Cannot create a pipe for " + program_, errno);
    }
    SpawnActions actions;
    // dup2 clears close-on-exec on the copy, so only the child's standard output stays open.
    posix_spawn_file_actions_adddup2(actions.Get(), pipeEnds[1], STDOUT_FILENO);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int result = posix_spawnp(&pid_, program_.c_str(), actions.Get(), nullptr, argv.data(), environ);
    close(pipeEnds[1]);
    if (result != 0) {
        close(pipeEnds[0]);
        pid_ = -1;
        ThrowSystemError("Cannot start " + program_, result);
    }
    output_ = pipeEnds[0];
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        Stop();
    }
    if (output_ >= 0) {
        close(output_);
    }
}

std::size_t ChildProcess::ReadMore()
{
    char buffer[4096];
    for (;;) {
        ssize_t count = read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ThrowSystemError("Cannot read the output of " + program_, errno);
        }
        pending_.append(buffer, static_cast<std::size_t>(count));
        return static_cast<std::size_t>(count);
    }
}

std::string ChildProcess::ReadLine()
{
    for (;;) {
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (ReadMore() == 0) {
            throw std::runtime_error(program_ + " ended its output without the expected line");
        }
    }
}

std::string ChildProcess::ReadAll()
{
    while (ReadMore() > 0) {
    }
    return std::exchange(pending_, {});
}

int ChildProcess::Wait()
{
    if (pid_ <= 0) {
        throw std::logic_error("ChildProcess: " + program_ + " was already waited for");
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            ThrowSystemError("Cannot wait for " + program_, errno);
        }
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop()
{
    if (pid_ <= 0) {
        return 0;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RunToEnd(const std::vector<std::string>& arguments)
{
    ChildProcess child(arguments);
    std::string output = child.ReadAll();
    int exitCode = child.Wait();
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
