#pragma once

// A small service runner in place of the Windows service framework: the service runs in the
// foreground as systemd runs it, a stop request arrives as SIGTERM or SIGINT and a reload request
// (reopen the log, read the settings again) as SIGHUP, systemd hears when it is ready, what it
// does and when it stops, and its systemd unit is registered or removed.
// The program's command line is the program's own: the runner knows no command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvantis {

// The base of a service. The derived class does its creation work in its constructor and its
// destruction work in its destructor; the runner calls ServiceExecute on the service thread.
class TService {
public:
    explicit TService(std::string name);
    virtual ~TService() = default;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // The service name, which is also the display name and the name of the systemd unit.
    const std::string& Name() const { return name_; }

    // The service's work, run once on the service thread; it returns when Terminated() turns
    // true. An exception that leaves it ends the service with a failure.
    virtual void ServiceExecute() = 0;

    // True once a stop has been requested.
    bool Terminated() const;
    // Idles up to `duration`, returning at once when a stop is requested; true if one was.
    bool WaitForStop(std::chrono::milliseconds duration);
    // Asks the service to stop; ServiceExecute sees it at its next check.
    void RequestStop();

    // What ended a wait of WaitForRequest.
    enum class WaitEnd { Elapsed, Stop, Reload };
    // Idles up to `duration`, returning at once when a stop or a reload is requested; a stop
    // wins over a reload. A reload request is taken by the wait that returns Reload.
    WaitEnd WaitForRequest(std::chrono::milliseconds duration);
    // Asks the service to reopen its log and read its settings again (SIGHUP); safe from any
    // thread. Requests that come before the service sees one are seen as one.
    void RequestReload();
    // How many reloads have been requested so far: a writer that compares it with the count it
    // last saw reopens its file at its next write, also in the middle of the service's work.
    std::uint64_t ReloadCount() const { return reloadCount_.load(); }

    // The status line that systemd shows for the service (a no-op when not run by systemd).
    void ReportStatus(std::string_view text);

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool terminated_ = false;
    bool reloadPending_ = false;
    std::atomic<std::uint64_t> reloadCount_{0};
};

// The priority of a line on standard error, which the journal files the line under (its
// sd-daemon prefix, see JournalPrefix): `journalctl -p warning` lists errors and warnings.
enum class JournalPriority { Error = 3, Warning = 4, Info = 6 };
// "<3>", "<4>" or "<6>": what a line on standard error starts with to have that priority.
std::string JournalPrefix(JournalPriority priority);

// A command-line switch as the word it names: without its "/", "-" or "--" and in upper case,
// as the Windows service framework reads its switches.
std::string SwitchWord(std::string_view argument);

// The folder of the systemd units: $KORVANTIS_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path UnitFolder();

// The text of the unit that runs `executable` as the service `serviceName`, as the user
// `account` (root when empty), sandboxed: only the program's folder is writable, and the
// program itself is read-only even there. A `documentation` URI (a package's README) is named
// by the unit's Documentation=.
std::string ServiceUnitText(const std::string& serviceName, const std::filesystem::path& executable,
                            const std::string& account, const std::string& documentation = {});

// The account that owns a folder: its user name, or its numeric id when it has no name; empty
// for root. Raises std::runtime_error when the folder cannot be examined.
std::string FolderOwnerAccount(const std::filesystem::path& folder);

// The result of installing or uninstalling the service: what was done, said for a person, and
// the exit code.
struct RegistrationResult {
    int ExitCode = 0;
    std::string Report;
};

// Writes the unit file "<serviceName>.service" for the running executable, run as the owner of
// its folder, into UnitFolder(); then has systemd reload its units and enable it, when systemd
// runs and the folder is the system's own. Refuses, naming it, when the service's package has
// installed its unit (in /lib/systemd/system or /usr/lib/systemd/system, or
// $KORVANTIS_PACKAGE_UNIT_DIR when set).
RegistrationResult InstallService(const std::string& serviceName);
// Disables and stops the unit (under the same conditions), removes its file and has systemd
// reload its units. Leaves a unit that the package `packageName` installed to apt, and says so.
RegistrationResult UninstallService(const std::string& serviceName, const std::string& packageName);

// What systemd knows of a service's unit, for a person.
struct UnitState {
    std::filesystem::path UnitPath;
    bool Installed = false;
    // systemd's words, its ActiveState ("active", "inactive", "failed", ...) and UnitFileState
    // ("enabled", "disabled", ...), empty when systemd was not asked.
    std::string ActiveState;
    std::string EnabledState;
    // Why systemd was not asked or did not answer, empty when it answered.
    std::string NotAsked;
    // systemd runs the machine but did not answer: how the unit stands is not known.
    bool AskFailed = false;
};

// Where the unit is and how it stands: when systemd runs and the unit folder is the system's
// own, as systemd tells it on the system bus (its FragmentPath, ActiveState, UnitFileState);
// otherwise whether the unit file is in UnitFolder() or, when that is the system's own, where
// a package puts it. Changes nothing.
UnitState QueryUnitState(const std::string& serviceName);

using ServiceFactory = std::function<std::unique_ptr<TService>()>;

// Creates the service, runs ServiceExecute on a thread of its own until SIGTERM or SIGINT, and
// destroys it; SIGHUP asks it to reload (RequestReload) and never ends it. Tells systemd when it
// is ready and when it stops. Returns the program's exit code: 0 after a stop request, non-zero
// when the service cannot be created or its execution failed (reported on standard error as an
// error, "<3>", for the journal).
int RunService(const std::string& serviceName, const ServiceFactory& createService);

}  // namespace korvantis
