#include "tests/support/FirebirdServer.h"

#include "tests/support/Loopback.h"
#include "tests/support/ProcessArguments.h"

#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace korvantis::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The Debian packages' programs and files.
constexpr const char* ServerProgram = "/usr/sbin/firebird";
constexpr const char* IsqlProgram = "/usr/bin/isql-fb";
// Where the server writes its own log (a fixed place, whatever its root folder).
constexpr const char* ServerLogFile = "/var/log/firebird/firebird3.0.log";

// Safeguards against a server that never starts or never stops, not measures of speed.
constexpr auto StartLimit = 60s;
constexpr auto StopLimit = 5s;
constexpr auto IsqlLimit = 60s;

// The system's Firebird folder: the one under /usr/lib/<architecture> with the character
// set library.
fs::path SystemFirebirdFolder()
{
    for (const auto& entry : fs::directory_iterator("/usr/lib")) {
        fs::path candidate = entry.path() / "firebird" / "3.0";
        if (fs::exists(candidate / "intl" / "libfbintl.so")) {
            return candidate;
        }
    }
    throw std::runtime_error("No Firebird 3 folder with intl/libfbintl.so under /usr/lib/<architecture>/firebird/3.0");
}

void CopyRequired(const fs::path& from, const fs::path& to)
{
    if (!fs::exists(from)) {
        throw std::runtime_error("Missing Firebird file " + from.string() + " (is firebird3.0-server-core installed?)");
    }
    // A copy of the file itself, also where the system's entry is a link.
    fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
}

std::string RandomPassword()
{
    static constexpr char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string password;
    for (int i = 0; i < 16; ++i) {
        password.push_back(letters[pick(device)]);
    }
    return password;
}

void CloseIfOpen(int descriptor)
{
    if (descriptor >= 0) {
        close(descriptor);
    }
}

std::string VariableName(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const fs::path& errorFile, ChildInput inputKind)
{
    if (arguments.empty()) {
        throw std::runtime_error("A child process needs a program to run");
    }
    // Everything the child needs is made before fork: after it, the child only calls
    // functions that are safe in a copy of a threaded process.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        bool replaced = false;
        for (const std::string& added : environment) {
            replaced = replaced || VariableName(added) == VariableName(variable);
        }
        if (!replaced) {
            variables.push_back(variable);
        }
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv = NullTerminated(argumentCopies);
    std::vector<char*> envp = NullTerminated(variables);

    int input[2];
    if (inputKind == ChildInput::Connected) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
            throw std::runtime_error("Cannot make the standard input of " + arguments[0]);
        }
    } else {
        input[0] = -1;
        input[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input[1] < 0) {
            throw std::runtime_error("Cannot open /dev/null for the standard input of " + arguments[0]);
        }
    }
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        CloseIfOpen(input[0]);
        close(input[1]);
        throw std::runtime_error("Cannot make the standard output of " + arguments[0]);
    }
    int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (error < 0) {
        CloseIfOpen(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        throw std::runtime_error("Cannot open " + errorFile.string() + " for the standard error of " + arguments[0]);
    }

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Dies with this process, so that no server or holder outlives a crashed test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(input[1], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(error, STDERR_FILENO);
        // The test's own connections and sockets must not live on in the child.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(input[1]);
    close(output[1]);
    close(error);
    if (pid_ < 0) {
        CloseIfOpen(input[0]);
        close(output[0]);
        throw std::runtime_error("Cannot start " + arguments[0] + ": " + std::strerror(errno));
    }
    input_ = input[0];
    output_ = output[0];
}

ChildProcess::~ChildProcess()
{
    Stop(SIGKILL, 10s);
    CloseInput();
    if (output_ >= 0) {
        close(output_);
    }
}

void ChildProcess::Write(std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = input_ < 0 ? -1 : send(input_, text.data(), text.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot write to the standard input of process " + std::to_string(pid_));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ChildProcess::CloseInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (output_ < 0 || remaining.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{output_, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(remaining.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t count = read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            close(output_);
            output_ = -1;
            if (pending_.empty()) {
                return std::nullopt;
            }
            return std::exchange(pending_, {});
        }
        pending_.append(buffer, static_cast<std::size_t>(count));
    }
}

bool ChildProcess::Running()
{
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            const pid_t pid = pid_;
            Stop(SIGKILL, 10s);
            throw std::runtime_error("Process " + std::to_string(pid) + " did not end within " +
                                     std::to_string(limit.count()) + " ms");
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit) noexcept
{
    if (!Running()) {
        return status_;
    }
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

FirebirdRoot::FirebirdRoot(const std::string& prefix, const std::vector<std::string>& settings)
    : folder_(MakeTemporaryFolder(prefix))
{
    try {
        const fs::path system = SystemFirebirdFolder();
        fs::create_directories(folder_ / "intl");
        fs::create_directories(folder_ / "lock");
        fs::create_directories(folder_ / "tmp");
        CopyRequired(system / "firebird.msg", folder_ / "firebird.msg");
        CopyRequired(system / "intl" / "libfbintl.so", folder_ / "intl" / "libfbintl.so");
        CopyRequired(system / "intl" / "fbintl.conf", folder_ / "intl" / "fbintl.conf");
        std::ofstream config(folder_ / "firebird.conf");
        for (const std::string& line : settings) {
            config << line << "\n";
        }
        config << "SecurityDatabase = $(root)/security3.fdb\n";
        if (!config.flush()) {
            throw std::runtime_error("Cannot write " + (folder_ / "firebird.conf").string());
        }
        RunIsql({}, "create database '" + SecurityDatabase().string() + "' user 'SYSDBA';\n");
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

FirebirdRoot::~FirebirdRoot()
{
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::vector<std::string> FirebirdRoot::Environment() const
{
    return {"FIREBIRD=" + folder_.string(), "FIREBIRD_LOCK=" + (folder_ / "lock").string(),
            "FIREBIRD_TMP=" + (folder_ / "tmp").string()};
}

void FirebirdRoot::SetSysdbaPassword(const std::string& password) const
{
    if (password.find_first_of("'\"\r\n") != std::string::npos) {
        throw std::runtime_error("A SYSDBA password without quotes or line ends was expected");
    }
    RunIsql({"-user", "SYSDBA", SecurityDatabase().string()},
            "create or alter user SYSDBA password '" + password + "' using plugin Srp;\ncommit;\n");
}

void FirebirdRoot::RunIsql(const std::vector<std::string>& arguments, const std::string& script) const
{
    const fs::path log = folder_ / "isql.log";
    std::vector<std::string> command = {IsqlProgram, "-b", "-q"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess isql(command, Environment(), log);
    isql.Write(script);
    isql.CloseInput();
    int status = isql.Wait(IsqlLimit);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("isql run from " + folder_.string() + " failed on \"" + script + "\": " +
                                 ReadFile(log));
    }
}

FirebirdServer::FirebirdServer() : password_(RandomPassword())
{
    // A port found free can be taken by somebody else before the server binds it; then the
    // server ends at once and the next attempt takes another port.
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreeLoopbackPort();
        root_ = std::make_unique<FirebirdRoot>(
            "korvantis-fbserver", std::vector<std::string>{"ServerMode = Super", "RemoteServicePort = " + std::to_string(port_),
                                                           "RemoteBindAddress = 127.0.0.1"});
        root_->SetSysdbaPassword(password_);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{ServerProgram}, root_->Environment(),
                                                  root_->Folder() / "server.log", ChildInput::Nothing);
        const auto deadline = std::chrono::steady_clock::now() + StartLimit;
        while (process_->Running() && !AcceptsConnections(port_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (process_->Running() && AcceptsConnections(port_)) {
            return;
        }
        failures += "port " + std::to_string(port_) + ": " + LogText() + "\n";
        Stop();
    }
    std::string serverLog = ReadFile(ServerLogFile);
    serverLog.erase(0, serverLog.size() > 1000 ? serverLog.size() - 1000 : 0);
    throw std::runtime_error(std::string("The Firebird server ") + ServerProgram +
                             " did not take connections on 127.0.0.1: " + failures + "The end of " + ServerLogFile +
                             ":\n" + serverLog);
}

FirebirdServer::~FirebirdServer()
{
    Stop();
}

void FirebirdServer::Stop() noexcept
{
    if (process_) {
        process_->Stop(SIGTERM, StopLimit);
        process_.reset();
    }
    root_.reset();
}

std::string FirebirdServer::DatabaseName(const fs::path& file) const
{
    return "127.0.0.1/" + std::to_string(port_) + ":" + file.string();
}

std::unique_ptr<TIBDatabase> FirebirdServer::Connection(const fs::path& file, const std::string& characterSet) const
{
    auto database = std::make_unique<TIBDatabase>();
    database->DatabaseName = DatabaseName(file);
    database->SetParamsText(std::string("user_name=") + User + "\r\npassword=" + password_ +
                            "\r\nsql_role_name=\r\nlc_ctype=" + characterSet);
    return database;
}

std::string FirebirdServer::LogText() const
{
    return root_ ? ReadFile(root_->Folder() / "server.log") : std::string();
}

}  // namespace korvantis::testing
