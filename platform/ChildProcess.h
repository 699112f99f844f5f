#pragma once

// Programs run as child processes of this one: the programs that tests and benchmarks start.
// No program of the product starts one; this builds as a library of its own for them.

#include "platform/FileDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// Where a child's standard input comes from.
enum class ChildInput {
    Inherited,  // this process's own
    Nothing,    // /dev/null
    // What this process writes with Write, through a socket, so that writing to a child that
    // has gone raises no SIGPIPE.
    Pipe,
};

// Where a child's standard output goes.
enum class ChildOutput {
    Inherited,  // this process's own
    Discarded,  // /dev/null
    Pipe,       // to this process, read with ReadLine and ReadAll
    File,       // to OutputFile, created or emptied
};

// How a child process is run (every member has a default, so that a designated initializer
// names only what differs).
struct ChildProcessSettings {
    // The program (a path, or a name looked up in PATH as a shell does) and its arguments.
    std::vector<std::string> Command{};
    // Changes to this process's environment for the child, applied in order: "NAME=value" sets
    // a variable, a bare "NAME" removes it.
    std::vector<std::string> Environment{};
    ChildInput Input = ChildInput::Inherited;
    ChildOutput Output = ChildOutput::Inherited;
    std::filesystem::path OutputFile{};
    // The child's standard error: this process's own when empty, else this file, created and
    // emptied, or appended to with AppendToErrorFile.
    std::filesystem::path ErrorFile{};
    bool AppendToErrorFile = false;
    // The child is killed (SIGKILL) when the thread that starts it ends, also when this
    // process is killed, so that nothing it started outlives it.
    bool EndsWithThisProcess = false;
};

// One started program. It gets its three standard streams as the settings say and no other
// descriptor of this process. Wait statuses are waitpid's (read them with ExitCode or the
// <sys/wait.h> macros). A child still running when the object goes is killed (SIGKILL) and
// waited for, so that none is left behind.
class ChildProcess {
public:
    // Starts the program; raises std::runtime_error "Cannot start <program>: <reason>" when
    // it cannot be started (a program that does not exist among them).
    explicit ChildProcess(ChildProcessSettings settings);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The program as the settings named it.
    const std::string& Program() const { return program_; }
    pid_t Pid() const { return pid_; }

    // Writes to the child's standard input (ChildInput::Pipe); raises when the child no
    // longer reads it.
    void Write(std::string_view text);
    // Ends the child's standard input: it reads the end of the file.
    void CloseInput();

    // The next line of the child's standard output (ChildOutput::Pipe) without its line feed;
    // at the end of the output the last line that has none. Nothing when the output has
    // ended, or `limit` (when given) passes first.
    std::optional<std::string> ReadLine(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The rest of the child's standard output, up to its end.
    std::string ReadAll();

    // True once the child has ended; never waits.
    bool Ended();
    // Waits for the child to end; its wait status.
    int Wait();
    // Waits up to `limit` for the child to end; its wait status. Past the limit the child is
    // killed and std::runtime_error "<program> did not end within <limit> ms" raised.
    int Wait(std::chrono::milliseconds limit);
    // Sends a signal (SIGTERM, SIGKILL, ...) to the child unless it has ended.
    void Signal(int signal);
    // Sends `signal`, waits up to `limit`, then kills the child (SIGKILL) if it still runs;
    // its wait status.
    int Stop(int signal, std::chrono::milliseconds limit) noexcept;

private:
    // Appends what the child wrote next to pending_; closes the output at its end.
    void ReadMore();
    // Takes the child's wait status if it has ended, or with `block` once it ends; false
    // while it runs.
    bool Collect(bool block) noexcept;
    // The wait status; raises when waitpid failed.
    int Status() const;

    std::string program_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int waitError_ = 0;
    FileDescriptor input_;
    FileDescriptor output_;
    std::string pending_;
};

// The exit code of a wait status, or 128 plus the number of the signal that ended the
// process, as a shell reports it.
int ExitCode(int waitStatus);

}  // namespace korvantis
