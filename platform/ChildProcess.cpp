/*
 * Starts a program with fork and execve, joins its standard streams to files, pipes or this
 * process, and takes its wait status. The constructor prepares paths, argument arrays and
 * descriptors before fork, then blocks on a report pipe until exec has succeeded or the child has
 * sent an errno. Later reads go through the shared buffer pending_, which can hold more than the
 * line asked for. Waiting and signalling go through Collect, which keeps the status, so that a pid
 * already waited for is neither signalled nor waited for again.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace korvantis {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a bounded wait looks whether the child has ended.
constexpr auto PollInterval = 10ms;

std::string SystemMessage(int errorNumber)
{
    return std::error_code(errorNumber, std::system_category()).message();
}

std::runtime_error StartError(const std::string& program, const std::string& reason)
{
    return std::runtime_error("Cannot start " + program + ": " + reason);
}

// The file that execve runs: the program itself when it is a path, else the first executable
// file of that name in the folders of PATH (as execvp looks, with its default PATH).
std::string ExecutableFile(const std::string& program)
{
    // A path is not checked here: if it does not exist, execve fails in the child and the errno
    // comes back through the report pipe.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    // This process's PATH decides, even when the settings give the child another one.
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        // Without a colon, find gives npos and substr takes the rest. "/a::/b" yields "/a", an
        // empty folder searched as ".", and "/b".
        const std::string_view folder = folders.substr(0, colon);
        const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        struct stat status {};
        const bool found = ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        if (found && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            throw StartError(program, SystemMessage(ENOENT));
        }
        folders.remove_prefix(colon + 1);
    }
}

// An entry without "=" is a name as a whole, so a bare "NAME" among the changes matches
// "NAME=value".
std::string_view VariableName(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    // Old entries of the name go first, so the last change wins: with A=1 inherited, "A=2" then
    // "A" leaves no A, while "A" then "A=2" leaves A=2.
    for (const std::string& change : changes) {
        std::erase_if(variables,
                      [&](const std::string& variable) { return VariableName(variable) == VariableName(change); });
        if (change.find('=') != std::string::npos) {
            variables.push_back(change);
        }
    }
    return variables;
}

// Pointers to the texts, ended by a null pointer, as execve takes them.
std::vector<char*> NullTerminated(std::vector<std::string>& texts)
{
    // The pointers lead into the caller's strings, which must stay alive and unchanged until exec.
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A pipe's read and write ends, both closed on exec.
std::pair<FileDescriptor, FileDescriptor> MakePipe(const std::string& program, const char* purpose)
{
    int ends[2];
    // The flag is set in the same call, so a fork in another thread cannot pass the ends on to an
    // unrelated program.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw StartError(program, std::string("cannot make a pipe for ") + purpose + ": " + SystemMessage(errno));
    }
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

FileDescriptor OpenFile(const std::string& program, const fs::path& file, int flags, const char* stream)
{
    // The mode 0644 counts only when flags hold O_CREAT, and the umask still narrows it.
    FileDescriptor descriptor(::open(file.c_str(), flags | O_CLOEXEC, 0644));
    if (!descriptor.IsOpen()) {
        throw StartError(program, "cannot open " + file.string() + " for its " + stream + ": " + SystemMessage(errno));
    }
    return descriptor;
}

// The descriptors that become the child's standard streams (none: this process's own), and
// this process's ends of those that connect the two.
struct Streams {
    FileDescriptor ChildInput;
    FileDescriptor ChildOutput;
    FileDescriptor ChildError;
    // Set only for ChildInput::Pipe; the constructor moves it to input_, where Write sends on it.
    FileDescriptor Input;
    FileDescriptor Output;
};

// Runs before fork, so a file that cannot be opened raises an exception and no child is started.
// An inherited stream matches no branch and leaves its member unset.
Streams OpenStreams(const ChildProcessSettings& settings, const std::string& program)
{
    Streams streams;
    if (settings.Input == ChildInput::Nothing) {
        streams.ChildInput = OpenFile(program, "/dev/null", O_RDONLY, "standard input");
    } else if (settings.Input == ChildInput::Pipe) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw StartError(program, "cannot make a socket for its standard input: " + SystemMessage(errno));
        }
        streams.Input = FileDescriptor(ends[0]);
        streams.ChildInput = FileDescriptor(ends[1]);
    }
    if (settings.Output == ChildOutput::Discarded) {
        streams.ChildOutput = OpenFile(program, "/dev/null", O_WRONLY, "standard output");
    } else if (settings.Output == ChildOutput::Pipe) {
        // MakePipe gives the read end first: this process keeps it, and the child gets the write
        // end.
        std::tie(streams.Output, streams.ChildOutput) = MakePipe(program, "its standard output");
    } else if (settings.Output == ChildOutput::File) {
        streams.ChildOutput = OpenFile(program, settings.OutputFile, O_WRONLY | O_CREAT | O_TRUNC, "standard output");
    }
    if (!settings.ErrorFile.empty()) {
        const int mode = settings.AppendToErrorFile ? O_APPEND : O_TRUNC;
        streams.ChildError = OpenFile(program, settings.ErrorFile, O_WRONLY | O_CREAT | mode, "standard error");
    }
    return streams;
}

// What the child does between fork and exec, all of it made before fork: after it, the child
// only calls functions that are safe in a copy of a threaded process.
struct ChildStart {
    // These pointers lead into the constructor's locals; the child may use them because fork
    // copies the memory.
    const char* Executable;
    char** Arguments;
    char** Environment;
    int Streams[3];  // the descriptors to become its standard input, output and error; -1: ours
    int Report;      // where a failure to start is written (closed by a successful exec)
    pid_t Parent;
    bool EndsWithParent;
};

// Makes `from` the descriptor `target`, kept open across exec.
bool Place(int from, int target)
{
    if (from < 0) {
        return true;
    }
    // dup2 onto the same number would leave close-on-exec set, and exec would then close the
    // stream. This happens when this process runs with a standard stream closed and the new
    // descriptor gets its number.
    if (from == target) {
        return ::fcntl(target, F_SETFD, 0) == 0;
    }
    return ::dup2(from, target) == target;
}

// Becomes the program or leaves with 127. It uses _exit, because exit would run the handlers and
// flush the stream buffers copied from the parent.
[[noreturn]] void RunChild(const ChildStart& start)
{
    if (start.EndsWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent gone before the line above would not take this child with it.
        if (::getppid() != start.Parent) {
            ::_exit(127);
        }
    }
    // Signals blocked here (as the service blocks its stop signals) are not the program's.
    sigset_t none;
    // The signal mask survives exec, so it has to be emptied here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The first step that fails skips the rest and leaves its errno for the report. Descriptors
    // from 3 up are only marked to close at exec, so Report can still be written when execve
    // fails.
    if (Place(start.Streams[0], STDIN_FILENO) && Place(start.Streams[1], STDOUT_FILENO) &&
        Place(start.Streams[2], STDERR_FILENO)) {
        // This process's connections, files and sockets stay out of the program.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(start.Executable, start.Arguments, start.Environment);
    }
    const int error = errno;
    // An int is small enough for one atomic pipe write, so the parent never sees part of it.
    [[maybe_unused]] const ssize_t written = ::write(start.Report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcessSettings settings)
{
    if (settings.Command.empty()) {
        throw std::invalid_argument("A child process needs a program to run");
    }
    program_ = settings.Command.front();
    const std::string executable = ExecutableFile(program_);
    std::vector<std::string> environment = ChildEnvironment(settings.Environment);
    std::vector<char*> arguments = NullTerminated(settings.Command);
    std::vector<char*> variables = NullTerminated(environment);

    Streams streams = OpenStreams(settings, program_);
    // A successful exec closes the child's copy of childReport, so the read below gets 0 bytes; a
    // failed start sends one int instead.
    auto [report, childReport] = MakePipe(program_, "its start");

    const ChildStart start{executable.c_str(),
                           arguments.data(),
                           variables.data(),
                           {streams.ChildInput.Get(), streams.ChildOutput.Get(), streams.ChildError.Get()},
                           childReport.Get(),
                           ::getpid(),
                           settings.EndsWithThisProcess};
    pid_ = ::fork();
    if (pid_ == 0) {
        RunChild(start);
    }
    if (pid_ < 0) {
        throw StartError(program_, SystemMessage(errno));
    }
    // Moved out first, because the reset of streams below drops whatever it still holds.
    input_ = std::move(streams.Input);
    output_ = std::move(streams.Output);
    // The child's ends are its own now; the report reads the end of the file once it runs the program.
    streams = {};
    // While this process keeps its own write end open the pipe has no end of file, and the read
    // would block even after a successful start.
    childReport.Close();
    int error = 0;
    ssize_t count = 0;
    do {
        count = ::read(report.Get(), &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    // A throw from the constructor runs no destructor, so the child, which is leaving with 127, is
    // waited for here.
    if (count == sizeof error) {
        Collect(true);
        throw StartError(program_, SystemMessage(error));
    }
}

ChildProcess::~ChildProcess()
{
    if (!Collect(false)) {
        ::kill(pid_, SIGKILL);
        Collect(true);
    }
}

// Blocks while the socket's buffer is full. An empty text returns at once, even when the input is
// closed.
void ChildProcess::Write(std::string_view text)
{
    while (!text.empty()) {
        if (!input_.IsOpen()) {
            throw std::runtime_error("Cannot write to the standard input of " + program_ + ": it is not ours to write");
        }
        const ssize_t written = ::send(input_.Get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot write to the standard input of " + program_ + ": " + SystemMessage(errno));
        }
        // send may take only a part: if 4 of 10 bytes went, the other 6 go in the next round.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ChildProcess::CloseInput()
{
    input_.Close();
}

// Lines already in pending_ are served without a system call: after "a\nb" arrives, this returns
// "a" and keeps "b". When the limit passes, an unfinished line stays there for the next call.
std::optional<std::string> ChildProcess::ReadLine(std::optional<std::chrono::milliseconds> limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(0ms);
    while (true) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The exchange empties the buffer, so the unfinished last line is returned once and the
        // next call gives nothing.
        if (!output_.IsOpen()) {
            return pending_.empty() ? std::nullopt : std::optional(std::exchange(pending_, {}));
        }
        int timeout = -1;
        if (limit) {
            // Worked out anew each round, since a signal or a partial line uses up time. Less than
            // 1 ms left rounds down to 0, and with a limit of 0 only text already buffered can be
            // returned.
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) {
                return std::nullopt;
            }
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), INT_MAX));
        }
        pollfd entry{output_.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("Cannot read the output of " + program_ + ": " + SystemMessage(errno));
        }
        // poll also reports a writer that has gone; ReadMore then meets the end of the output and
        // closes it.
        if (ready > 0) {
            ReadMore();
        }
    }
}

// The end comes when the last holder of the write end closes it, so a process started by the child
// can keep this waiting after the child has ended.
std::string ChildProcess::ReadAll()
{
    while (output_.IsOpen()) {
        ReadMore();
    }
    return std::exchange(pending_, {});
}

// Returns after one successful read, so that ReadLine can look for a line feed and check its limit
// in between.
void ChildProcess::ReadMore()
{
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(output_.Get(), buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
            return;
        }
        if (count == 0) {
            output_.Close();
            return;
        }
        if (errno != EINTR) {
            throw std::runtime_error("Cannot read the output of " + program_ + ": " + SystemMessage(errno));
        }
    }
}

bool ChildProcess::Ended()
{
    return Collect(false);
}

int ChildProcess::Wait()
{
    Collect(true);
    return Status();
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Collect is asked before the clock, so a child that ended during the last sleep still counts
    // as in time.
    while (!Collect(false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            Signal(SIGKILL);
            Collect(true);
            throw std::runtime_error(program_ + " did not end within " + std::to_string(limit.count()) + " ms");
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return Status();
}

// An ended child keeps its pid until it is waited for, so while status_ is empty the number has
// not passed to another process, provided that only Collect waits for it.
void ChildProcess::Signal(int signal)
{
    if (!Collect(false)) {
        ::kill(pid_, signal);
    }
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit) noexcept
{
    Signal(signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Collect(false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            Collect(true);
            break;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    // Read directly, because Status may throw and this method must not; after a failed waitpid it
    // is the 0 that Collect stored.
    return *status_;
}

bool ChildProcess::Collect(bool block) noexcept
{
    while (!status_) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (result == pid_) {
            status_ = status;
        } else if (result == 0) {
            // Only WNOHANG gives 0, and it means that the child still runs.
            return false;
        } else if (errno != EINTR) {
            // Taken by somebody else's wait: the child has ended, how cannot be told.
            waitError_ = errno;
            // Ends the loop and lets later calls count the child as ended; Status raises because
            // waitError_ is set.
            status_ = 0;
        }
    }
    return true;
}

// Needs a Collect that returned true before it, since status_ is empty until then.
int ChildProcess::Status() const
{
    if (waitError_ != 0) {
        throw std::runtime_error("Cannot wait for " + program_ + ": " + SystemMessage(waitError_));
    }
    return *status_;
}

// Exit code 3 gives 3, and an end by SIGKILL (9) gives 137. Collect does not ask waitpid for
// stopped children, so its statuses are one of these two cases.
int ExitCode(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace korvantis
