/*
 * Builds a private Firebird installation in a temporary folder and runs a server from it for
 * tests. FirebirdRoot copies the needed system files, writes the configuration and drives isql to
 * create the security database and set the SYSDBA password. FirebirdServer picks a port, prepares
 * such a root with that port in its settings, and only then starts the server and polls until it
 * accepts connections. The root must outlive the process, since the server works from its files;
 * Stop therefore ends the process first and deletes the folder second.
 */
#include "tests/support/FirebirdServer.h"

#include "tests/support/Loopback.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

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
    // The first folder holding the library is taken, in whatever order the directory is listed.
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
    // sizeof counts the terminating zero: 57 letters give 58, so the last valid index is 56. The
    // alphabet has no quotes or line ends, which SetSysdbaPassword would refuse.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string password;
    for (int i = 0; i < 16; ++i) {
        password.push_back(letters[pick(device)]);
    }
    return password;
}

}  // namespace

// Errors are appended, so successive isql runs in one folder share a log without erasing each
// other's messages.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const fs::path& errorFile, ChildInput input)
    : korvantis::ChildProcess({.Command = arguments,
                               .Environment = environment,
                               .Input = input,
                               .Output = ChildOutput::Pipe,
                               .ErrorFile = errorFile,
                               .AppendToErrorFile = true,
                               .EndsWithThisProcess = true})
{
}

FirebirdRoot::FirebirdRoot(const std::string& prefix, const std::vector<std::string>& settings)
    : folder_(MakeTemporaryFolder(prefix))
{
    // The destructor does not run for an object whose constructor throws, so a half-built folder
    // has to be removed here.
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
        // The $(root) text is written literally and resolved by Firebird, pointing it to the
        // database that RunIsql creates below instead of the system's own.
        config << "SecurityDatabase = $(root)/security3.fdb\n";
        // The stream is still open when isql starts, so without this flush isql could read an
        // incomplete configuration. It also reveals earlier failed writes.
        if (!config.flush()) {
            throw std::runtime_error("Cannot write " + (folder_ / "firebird.conf").string());
        }
        RunIsql({}, "create database '" + SecurityDatabase().string() + "' user 'SYSDBA';\n");
    } catch (...) {
        // The error_code overload keeps a failed removal from throwing and replacing the exception
        // that is rethrown.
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
    // The password is pasted into a quoted SQL literal in a script read line by line, so a quote
    // or line end would break the statement.
    if (password.find_first_of("'\"\r\n") != std::string::npos) {
        throw std::runtime_error("A SYSDBA password without quotes or line ends was expected");
    }
    // "create or alter" makes the call work both for the first password and for a later change.
    RunIsql({"-user", "SYSDBA", SecurityDatabase().string()},
            "create or alter user SYSDBA password '" + password + "' using plugin Srp;\ncommit;\n");
}

void FirebirdRoot::RunIsql(const std::vector<std::string>& arguments, const std::string& script) const
{
    const fs::path log = folder_ / "isql.log";
    // With -b isql stops at the first error and reports it in its exit status, which the check
    // below depends on; -q suppresses the greeting.
    std::vector<std::string> command = {IsqlProgram, "-b", "-q"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess isql(command, Environment(), log);
    isql.Write(script);
    // End of input is what makes isql finish; without it, the wait would last until the limit.
    isql.CloseInput();
    int status = isql.Wait(IsqlLimit);
    // A program killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS.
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
        // The port is part of firebird.conf, so each attempt needs a new root. Assigning it
        // destroys any earlier one.
        root_ = std::make_unique<FirebirdRoot>(
            "korvantis-fbserver", std::vector<std::string>{"ServerMode = Super", "RemoteServicePort = " + std::to_string(port_),
                                                           "RemoteBindAddress = 127.0.0.1"});
        // The password is set through the embedded engine before the server process is started on
        // this folder.
        root_->SetSysdbaPassword(password_);
        if (StartProcess()) {
            return;
        }
        // The log must be read before Stop, which deletes the folder holding it.
        failures += "port " + std::to_string(port_) + ": " + LogText() + "\n";
        Stop();
    }
    std::string serverLog = ReadFile(ServerLogFile);
    // Keeps the last 1000 characters: of 2500, the first 1500 are erased; a shorter log stays
    // whole.
    serverLog.erase(0, serverLog.size() > 1000 ? serverLog.size() - 1000 : 0);
    throw std::runtime_error(std::string("The Firebird server ") + ServerProgram +
                             " did not take connections on 127.0.0.1: " + failures + "The end of " + ServerLogFile +
                             ":\n" + serverLog);
}

FirebirdServer::~FirebirdServer()
{
    Stop();
}

bool FirebirdServer::StartProcess()
{
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{ServerProgram}, root_->Environment(),
                                              root_->Folder() / "server.log", ChildInput::Nothing);
    const auto deadline = std::chrono::steady_clock::now() + StartLimit;
    // Polls every 20 ms until the process ends, the port answers or the deadline passes.
    while (!process_->Ended() && !AcceptsConnections(port_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The loop can end for any of three reasons, so both conditions are tested again. An answering
    // port alone is not enough, because another program may hold it after this server has ended.
    return !process_->Ended() && AcceptsConnections(port_);
}

void FirebirdServer::Restart()
{
    // Only the process is replaced. root_, port_ and password_ stay, so database names and
    // credentials given out earlier remain valid after the restart.
    process_->Stop(SIGTERM, StopLimit);
    process_.reset();
    if (!StartProcess()) {
        throw std::runtime_error("The Firebird server did not take connections again on port " +
                                 std::to_string(port_) + ": " + LogText());
    }
}

// Members already empty are skipped, so it can be called after a failed attempt and again later.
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
    // Parameters are passed as one text with a name=value pair per line; the role is left empty.
    database->SetParamsText(std::string("user_name=") + User + "\r\npassword=" + password_ +
                            "\r\nsql_role_name=\r\nlc_ctype=" + characterSet);
    return database;
}

std::string FirebirdServer::LogText() const
{
    // Without a root, as after Stop, there is no log file and the result is empty.
    return root_ ? ReadFile(root_->Folder() / "server.log") : std::string();
}

}  // namespace korvantis::testing
