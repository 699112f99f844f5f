#pragma once

// Firebird for tests whose processes share one database: a private Firebird folder (its own
// settings, security database and lock files), a Firebird server run from one on a free
// loopback port, and the child processes they need.

#include "platform/ChildProcess.h"
#include "platform/Database.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvantis::testing {

// A program started for a test: its standard output read by the test, its standard error
// appended to a file; it dies with the test's process, and is killed (SIGKILL) and waited for
// when the object is destroyed while it still runs.
class ChildProcess : public korvantis::ChildProcess {
public:
    // Starts arguments[0] (a path) with `arguments`; `environment` ("NAME=value") is added to
    // this process's environment, replacing variables of the same names.
    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::filesystem::path& errorFile, ChildInput input = ChildInput::Pipe);
};

// A Firebird folder of its own in a temporary folder: firebird.conf with the given settings,
// the message file, a copy of the character set library (a link leaves WIN1251 undefined), a
// new security database, and its own lock and temporary folders. Programs started with
// Environment() run their Firebird from it. Removed with the object.
class FirebirdRoot {
public:
    // `settings` are lines of firebird.conf ("ServerMode = Classic"); "$(root)" names the folder.
    FirebirdRoot(const std::string& prefix, const std::vector<std::string>& settings);
    ~FirebirdRoot();
    FirebirdRoot(const FirebirdRoot&) = delete;
    FirebirdRoot& operator=(const FirebirdRoot&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path SecurityDatabase() const { return folder_ / "security3.fdb"; }
    // FIREBIRD, FIREBIRD_LOCK and FIREBIRD_TMP for a child process.
    std::vector<std::string> Environment() const;

    // Sets the SYSDBA password of the folder's security database through the embedded engine
    // (isql run from this folder; the embedded engine itself asks for no password).
    void SetSysdbaPassword(const std::string& password) const;

private:
    // Runs isql from this folder with `script` on its input; raises when isql fails.
    void RunIsql(const std::vector<std::string>& arguments, const std::string& script) const;

    std::filesystem::path folder_;
};

// A Firebird 3 server of its own (Super mode) listening on a free port of 127.0.0.1, run from
// a private folder with a security database whose SYSDBA password the fixture chooses. It
// takes connections when constructed; it is stopped and its folder removed when destroyed.
// It runs as this process's user, so it can open the databases this process creates.
class FirebirdServer {
public:
    FirebirdServer();
    ~FirebirdServer();
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    int Port() const { return port_; }
    static constexpr const char* User = "SYSDBA";
    const std::string& Password() const { return password_; }

    // The name of a database file served by this server: "127.0.0.1/<port>:<file>".
    std::string DatabaseName(const std::filesystem::path& file) const;
    // A connection component to a database file through this server, set up the way the
    // hosts set theirs (not yet connected).
    std::unique_ptr<TIBDatabase> Connection(const std::filesystem::path& file,
                                            const std::string& characterSet = "WIN1251") const;

    // What the server has written to its standard output and error.
    std::string LogText() const;

    // Stops the server (as its administrator would) and starts it again on the same port:
    // every connection made before is lost.
    void Restart();

private:
    void Stop() noexcept;
    // Starts the server program from root_; false when it ended or did not take connections.
    bool StartProcess();

    std::unique_ptr<FirebirdRoot> root_;
    std::unique_ptr<ChildProcess> process_;
    std::string password_;
    int port_ = 0;
};

}  // namespace korvantis::testing
