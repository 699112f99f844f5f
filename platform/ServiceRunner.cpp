/*
 * Runs a service under systemd and registers or removes its unit file. RunService turns SIGTERM,
 * SIGINT and SIGHUP into descriptor events on the main thread while ServiceExecute works on a
 * second one; the two meet in TService's flags, guarded by one mutex and one condition variable.
 * INSTALL builds the unit text from the running program's path and its folder's owner, writes it
 * and then has systemd enable it; UNINSTALL goes the other way, stopping the service before its
 * file goes. Both, and the state query, leave systemd alone when the unit folder is overridden or
 * systemd is not running, and work on files only.
 */
#include "platform/ServiceRunner.h"

#include "platform/FileDescriptor.h"
#include "platform/StopRequest.h"
#include "platform/SystemdManager.h"
#include "platform/Text.h"

#include <systemd/sd-daemon.h>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace korvantis {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The service

TService::TService(std::string name) : name_(std::move(name)) {}

bool TService::Terminated() const
{
    std::lock_guard lock(mutex_);
    return terminated_;
}

// Sleeps up to the duration but wakes early on a stop; the result is the predicate's, so true
// means stop and false means the time ran out. A reload also signals this condition variable, but
// the predicate ignores it and the wait goes on. If the stop was requested earlier, it returns at
// once.
bool TService::WaitForStop(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return stopRequested_.wait_for(lock, duration, [this] { return terminated_; });
}

// Like WaitForStop, but a reload ends the wait too. The flags are read under the same lock as the
// wait, so the answer matches what woke it.
TService::WaitEnd TService::WaitForRequest(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    stopRequested_.wait_for(lock, duration, [this] { return terminated_ || reloadPending_; });
    // Stop is tested first, so it wins when both flags are set. terminated_ is not cleared here,
    // so later waits also answer Stop.
    if (terminated_) {
        return WaitEnd::Stop;
    }
    if (reloadPending_) {
        // The request is consumed here. Several reloads arriving before this point therefore yield
        // a single Reload answer, while reloadCount_ has counted each of them.
        reloadPending_ = false;
        return WaitEnd::Reload;
    }
    return WaitEnd::Elapsed;
}

void TService::RequestReload()
{
    reloadCount_.fetch_add(1);
    {
        // The flag is set under the mutex so that a waiter cannot test it, find it false and then
        // miss the notification before it falls asleep. The lock is released before notifying, so
        // the woken thread need not wait for it.
        std::lock_guard lock(mutex_);
        reloadPending_ = true;
    }
    stopRequested_.notify_all();
}

void TService::RequestStop()
{
    // The run under way ends at its next safe point, and its request in flight at once.
    ::korvantis::RequestStop();
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    // Wakes all waiters, because WaitForStop and WaitForRequest share this condition variable and
    // more than one thread may be in them.
    stopRequested_.notify_all();
}

void TService::ReportStatus(std::string_view text)
{
    // A line break would end the STATUS field of the notification.
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    // The first argument 0 keeps NOTIFY_SOCKET in the environment, so later notifications still
    // get through. Outside systemd the variable is unset and the call does nothing.
    sd_notify(0, ("STATUS=" + line).c_str());
}

// Builds the marker that systemd's journal reads at the start of a line on standard error as its
// priority: a priority of value 6 gives "<6>". It has to come first on the line.
std::string JournalPrefix(JournalPriority priority)
{
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

// ---------------------------------------------------------------------------------------------
// The command line

std::string SwitchWord(std::string_view argument)
{
    // The double dash is tested before the single one, which would match it as well and leave a
    // dash behind. So "--install", "-install" and "/install" all become "INSTALL".
    if (argument.starts_with("--")) {
        argument.remove_prefix(2);
    } else if (argument.starts_with("/") || argument.starts_with("-")) {
        argument.remove_prefix(1);
    }
    return AsciiUpper(argument);
}

// ---------------------------------------------------------------------------------------------
// Registration with systemd

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
// Setting this variable does more than move the unit file: WhySystemdIsNotAsked then also keeps
// every call to systemd from being made.
constexpr const char* kUnitFolderVariable = "KORVANTIS_UNIT_DIR";
// Where a package puts its units (/lib is /usr/lib on a merged system).
constexpr const char* kPackageUnitFolders[] = {"/lib/systemd/system", "/usr/lib/systemd/system"};
// When set, this folder replaces both package folders above instead of being searched in addition
// to them.
constexpr const char* kPackageUnitFolderVariable = "KORVANTIS_PACKAGE_UNIT_DIR";
// The longest wait for the service to stop on UNINSTALL: past the unit's TimeoutStopSec,
// after which systemd kills it.
constexpr std::chrono::seconds kStopLimit = std::chrono::minutes(11);

// An empty variable counts as unset, so UnitFolder does not end up with an empty, hence relative,
// folder.
bool UnitFolderOverridden()
{
    const char* folder = std::getenv(kUnitFolderVariable);
    return folder != nullptr && *folder != '\0';
}

// Follows the kernel's link to the running binary, so the result does not depend on argv[0], the
// PATH or the current folder.
fs::path ExecutablePath()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("Cannot find the running program: /proc/self/exe: " + error.message());
    }
    return executable;
}

// A path as one quoted word of a unit setting, with systemd's escapes and specifiers escaped;
// ExecStart expands variables too.
std::string QuotedWord(const std::string& path, bool escapeVariables)
{
    // With escapeVariables, the path /opt/a b/5%$x becomes "/opt/a b/5%%$$x", quotes included;
    // without it the dollar sign stays single, since only command lines expand variables. The
    // quotes keep a path with blanks one word.
    std::string word = "\"";
    for (char c : path) {
        switch (c) {
        case '\\': word += "\\\\"; break;
        case '"': word += "\\\""; break;
        case '%': word += "%%"; break;
        case '$': word += escapeVariables ? "$$" : "$"; break;
        default: word += c;
        }
    }
    return word + "\"";
}

// For a setting that takes the rest of its line as one path: blanks need no quotes there, and only
// the percent sign has a meaning to escape.
std::string WithoutSpecifiers(const std::string& path)
{
    std::string value;
    for (char c : path) {
        value += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return value;
}

// Why systemd is not asked, or empty when it is.
std::string WhySystemdIsNotAsked()
{
    if (UnitFolderOverridden()) {
        return std::string("the unit folder is set by ") + kUnitFolderVariable + ", so systemd was not asked";
    }
    // sd_booted gives 0 when systemd is not the init system and a negative number on an error;
    // both count as not running.
    if (sd_booted() <= 0) {
        return "systemd is not running on this machine, so systemd was not asked";
    }
    return {};
}

// A suffix for error messages, such as " (run INSTALL as root)". It is empty for root, whose
// failure must have another cause.
std::string RootHint(const char* action)
{
    return geteuid() == 0 ? std::string() : std::string(" (run ") + action + " as root)";
}

// The unit file that a package installed for the service, if any.
std::optional<fs::path> PackagedUnit(const std::string& unitName)
{
    std::vector<fs::path> folders;
    const char* override = std::getenv(kPackageUnitFolderVariable);
    if (override != nullptr && *override != '\0') {
        folders.emplace_back(override);
    } else {
        folders.assign(std::begin(kPackageUnitFolders), std::end(kPackageUnitFolders));
    }
    for (const fs::path& folder : folders) {
        std::error_code error;
        // The overload with an error code does not throw: a folder that cannot be examined counts
        // as holding no unit, and the search goes on with the next one.
        if (fs::exists(folder / unitName, error)) {
            return folder / unitName;
        }
    }
    return std::nullopt;
}

// Asks systemd where the unit's file is, whether it runs and whether it is enabled; empty when
// it answered, else why it could not be asked.
std::string AskSystemd(const std::string& unitName, UnitState& state)
{
    try {
        SystemdManager systemd;
        // The answers are used by position, so the order of the names requested here must match
        // the indexes read below.
        const std::vector<std::string> told =
            systemd.UnitProperties(unitName, {"LoadState", "FragmentPath", "ActiveState", "UnitFileState"});
        const std::string& loadState = told[0];
        const std::string& fragmentPath = told[1];
        state.ActiveState = told[2];
        state.EnabledState = told[3];
        // Both tests are needed: a unit counts as installed only if systemd found it and also
        // names a file for it. Otherwise UnitPath keeps the path the caller put there.
        state.Installed = loadState != "not-found" && !fragmentPath.empty();
        if (state.Installed) {
            state.UnitPath = fragmentPath;
        }
        return {};
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

}  // namespace

fs::path UnitFolder()
{
    return UnitFolderOverridden() ? fs::path(std::getenv(kUnitFolderVariable)) : fs::path(kSystemUnitFolder);
}

// Builds the whole unit as text and touches no file. Values are checked first, because a line
// break or blank in one could start a new setting or split a word. An empty account leaves out
// User=, so the service runs as root; an empty documentation leaves out its line.
std::string ServiceUnitText(const std::string& serviceName, const fs::path& executable, const std::string& account,
                            const std::string& documentation)
{
    const std::string path = executable.string();
    if (path.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("The program's path '" + path + "' holds a line break, which a unit file cannot hold");
    }
    // A value written bare into a setting: no blanks, quotes, escapes or specifiers.
    constexpr const char* kNotBare = " \t\r\n\"'\\%$";
    if (account.find_first_of(kNotBare) != std::string::npos) {
        throw std::runtime_error("The account name '" + account + "' cannot stand in a unit file");
    }
    if (documentation.find_first_of(kNotBare) != std::string::npos) {
        throw std::runtime_error("The documentation URI '" + documentation + "' cannot stand in a unit file");
    }
    const std::string folder = executable.parent_path().string();
    // Several settings depend on code elsewhere here. Type=notify waits for the READY=1 that
    // RunService sends, and Restart=on-failure acts on its exit code 1. TimeoutStopSec must stay
    // below kStopLimit, now 10 against 11 minutes, or UNINSTALL would give up before systemd does.
    // ProtectSystem=strict makes the file system read-only; ReadWritePaths opens the program's
    // folder again, and ReadOnlyPaths closes the program file inside it.
    return "[Unit]\n"
           "Description=" + serviceName + "\n" +
           (documentation.empty() ? std::string() : "Documentation=" + documentation + "\n") +
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + QuotedWord(path, true) + "\n"
           "WorkingDirectory=" + WithoutSpecifiers(folder) + "\n" +
           (account.empty() ? std::string() : "User=" + account + "\n") +
           // A reload reopens the log and reads the settings again. The shell's own kill: a
           // minimal system need not have a kill program.
           "ExecReload=/bin/sh -c \"kill -HUP $$MAINPID\"\n"
           "Restart=on-failure\n"
           // A stop ends the cycle under way at its next safe point, its request and statement in
           // flight at once; this bounds only a service that does not end.
           "TimeoutStopSec=10min\n"
           // The log and the work files hold customers' names and phones.
           "UMask=0027\n"
           "NoNewPrivileges=yes\n"
           "CapabilityBoundingSet=\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" + QuotedWord(folder, false) + "\n"
           "ReadOnlyPaths=" + QuotedWord(path, false) + "\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictNamespaces=yes\n"
           "LockPersonality=yes\n"
           // The database server and the marketplace over IP; name lookups may use netlink.
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "SystemCallArchitectures=native\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Picks the account for User= from the folder's owner, so that the service can write its files
// there. Empty stands for root, for which no User= line is needed.
std::string FolderOwnerAccount(const fs::path& folder)
{
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        throw std::runtime_error("Cannot examine the folder " + folder.string() + ": " + std::strerror(errno));
    }
    if (status.st_uid == 0) {
        return {};
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported by a return of 0 with a null result, so both are tested.
    // Then, or when the lookup fails, the numeric id is used, which User= accepts as well: owner
    // 1500 gives "1500".
    if (getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(status.st_uid);
}

// Looks at the files first and then lets systemd correct the result. The state is usable even when
// systemd gives no answer: NotAsked then says why, and AskFailed tells a failed question from one
// deliberately not put.
UnitState QueryUnitState(const std::string& serviceName)
{
    UnitState state;
    const std::string unitName = serviceName + ".service";
    state.UnitPath = UnitFolder() / unitName;
    std::error_code error;
    state.Installed = fs::exists(state.UnitPath, error);
    // The package folders are searched only for the real unit folder; with an overridden one, a
    // unit of the machine's own would be reported by mistake.
    if (!state.Installed && !UnitFolderOverridden()) {
        if (std::optional<fs::path> packaged = PackagedUnit(unitName)) {
            state.UnitPath = *packaged;
            state.Installed = true;
        }
    }
    state.NotAsked = WhySystemdIsNotAsked();
    if (state.NotAsked.empty()) {
        // With an answer systemd's word stands; without one, the files found do.
        UnitState asked = state;
        // The question works on a copy, so a failure leaves the state found from the files as it
        // was.
        if (const std::string failure = AskSystemd(unitName, asked); failure.empty()) {
            state = asked;
        } else {
            state.NotAsked = failure;
            state.AskFailed = true;
        }
    }
    return state;
}

// Result code 0 means the unit is written and, where systemd could be asked, enabled; 1 goes with
// a message saying how far it got. The service is not started here.
RegistrationResult InstallService(const std::string& serviceName)
{
    const std::string unitName = serviceName + ".service";
    const fs::path unitPath = UnitFolder() / unitName;
    // Checked before anything is written, because a unit in /etc/systemd/system takes precedence
    // over a package's unit of the same name and would hide it.
    if (std::optional<fs::path> packaged = PackagedUnit(unitName)) {
        return {1, "The service " + serviceName + " is installed by its package, with the unit " + packaged->string() +
                       "; INSTALL writes no second unit. Enable the packaged one with: systemctl enable --now " +
                       unitName};
    }
    std::string unitText;
    std::string account;
    try {
        const fs::path executable = ExecutablePath();
        account = FolderOwnerAccount(executable.parent_path());
        // The text is complete before the unit file is opened, so a failure up to here leaves an
        // existing unit as it was.
        unitText = ServiceUnitText(serviceName, executable, account);
    } catch (const std::exception& error) {
        return {1, "Cannot install the service " + serviceName + ": " + error.what()};
    }
    const std::string runsAs =
        account.empty() ? "It runs as root, the owner of the program's folder; to run it unprivileged, give the "
                          "folder to a service account (chown) and INSTALL again."
                        : "It runs as " + account + ", the owner of the program's folder.";

    // Has to be asked before fopen, which creates the file and would make the answer true each
    // time.
    const bool replacing = fs::exists(unitPath);
    std::FILE* file = std::fopen(unitPath.c_str(), "w");
    if (file == nullptr) {
        const int error = errno;
        return {1, "Cannot install the service " + serviceName + ": cannot write the unit file " + unitPath.string() +
                       ": " + std::strerror(error) + RootHint("INSTALL")};
    }
    const bool written = std::fwrite(unitText.data(), 1, unitText.size(), file) == unitText.size();
    // Saved before fclose, which may change errno. The message below then gives the error of the
    // step that failed first.
    const int writeError = errno;
    // The close counts as part of the write: buffered text may reach the disk only here, so a full
    // disk may show up only now.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        const int error = written ? errno : writeError;
        std::error_code ignored;
        fs::remove(unitPath, ignored);
        return {1, "Cannot install the service " + serviceName + ": writing the unit file " + unitPath.string() +
                       " failed: " + std::strerror(error)};
    }
    const std::string wrote = (replacing ? "Replaced the unit file " : "Wrote the unit file ") + unitPath.string();

    const std::string skipped = WhySystemdIsNotAsked();
    if (!skipped.empty()) {
        return {0, wrote + "; " + skipped + ". The service " + serviceName +
                       " is registered but not enabled: enable it under systemd with: systemctl enable " + unitName +
                       ". " + runsAs};
    }
    try {
        SystemdManager systemd;
        // The first reload makes systemd read the new or replaced file, the second makes it take
        // in the links that enabling created. If a step fails, the unit file stays in place and
        // the message says so; INSTALL can be run again.
        systemd.Reload();
        systemd.EnableUnitFile(unitName);
        systemd.Reload();
    } catch (const std::runtime_error& error) {
        return {1, wrote + ", but " + error.what() + RootHint("INSTALL")};
    }
    return {0, "Installed the service " + serviceName + ": " + wrote +
                   " and enabled it, so it starts at boot. Start it now with: systemctl start " + unitName + ". " +
                   runsAs};
}

// Removes only a unit in UnitFolder. A package's unit is refused with a hint at apt, since its
// files belong to the package manager.
RegistrationResult UninstallService(const std::string& serviceName, const std::string& packageName)
{
    const std::string unitName = serviceName + ".service";
    const fs::path unitPath = UnitFolder() / unitName;
    if (!fs::exists(unitPath)) {
        if (std::optional<fs::path> packaged = PackagedUnit(unitName)) {
            return {1, "The service " + serviceName + " is installed by its package, with the unit " +
                           packaged->string() + "; UNINSTALL removes only a unit that INSTALL wrote. Remove it with "
                           "apt: apt remove " + packageName + " (apt purge " + packageName +
                           " removes its settings, log and work files too)"};
        }
        return {1, "The service " + serviceName + " is not installed: there is no unit file " + unitPath.string()};
    }

    const std::string skipped = WhySystemdIsNotAsked();
    // Stays empty when systemd is not asked or the connection fails; the reload after the removal
    // is skipped in both cases.
    std::optional<SystemdManager> systemd;
    std::string disableFailure;
    if (skipped.empty()) {
        try {
            systemd.emplace();
            systemd->DisableUnitFile(unitName);
            systemd->Reload();
            // Waits for the service to end, for at most kStopLimit, while its unit file still
            // exists. Disabling comes first, so even if the stop fails the service is no longer
            // set to start at boot.
            systemd->StopUnit(unitName, kStopLimit);
        } catch (const std::runtime_error& error) {
            // Only remembered, not returned: the unit file is removed all the same, and the
            // failure turns the final result into 1.
            disableFailure = error.what();
        }
    }

    std::error_code error;
    fs::remove(unitPath, error);
    if (error) {
        return {1, "Cannot uninstall the service " + serviceName + ": cannot remove the unit file " +
                       unitPath.string() + ": " + error.message() + RootHint("UNINSTALL")};
    }
    const std::string removed = "Removed the unit file " + unitPath.string();
    if (!skipped.empty()) {
        return {0, removed + "; " + skipped + "."};
    }
    // systemd forgets the removed unit at its next reload.
    std::string reloadFailure;
    if (systemd) {
        try {
            systemd->Reload();
        } catch (const std::runtime_error& error) {
            reloadFailure = std::string(" ") + error.what() + "; it forgets the unit at its next reload.";
        }
    }
    // A failure to disable or stop makes the result 1 although the file is gone, because the
    // service may still be running. A failed last reload alone only adds a remark to the success
    // message.
    if (!disableFailure.empty()) {
        return {1, removed + ", but " + disableFailure + RootHint("UNINSTALL")};
    }
    return {0, "Uninstalled the service " + serviceName + ": stopped and disabled it. " + removed + "." + reloadFailure};
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

void Notify(const char* state)
{
    sd_notify(0, state);
}

}  // namespace

// Holds the calling thread until the service ends and returns the process's exit code. The order
// matters: block signals, open descriptors, create the service, start its thread, report ready,
// wait, stop, join. Code 1 covers a failed start and an exception from ServiceExecute; a requested
// stop or a normal return gives 0.
int RunService(const std::string& serviceName, const ServiceFactory& createService)
{
    // The stop and reload signals are blocked before any thread exists, so that every thread
    // inherits the mask and they arrive only through the signal descriptor.
    sigset_t requestSignals;
    sigemptyset(&requestSignals);
    for (int requestSignal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&requestSignals, requestSignal);
    }
    if (pthread_sigmask(SIG_BLOCK, &requestSignals, nullptr) != 0) {
        std::cerr << JournalPrefix(JournalPriority::Error) << serviceName
                  << " cannot start: cannot block the stop and reload signals" << std::endl;
        return 1;
    }
    // A signal ignored by inheritance (as a shell does for background jobs) would never arrive.
    for (int requestSignal : {SIGTERM, SIGINT, SIGHUP}) {
        // Done only after blocking: with the default action and no mask, a signal arriving now
        // would kill the process. Blocked, it stays pending until the descriptor reads it.
        signal(requestSignal, SIG_DFL);
    }
    FileDescriptor signals(signalfd(-1, &requestSignals, SFD_CLOEXEC));
    // Lets the service thread wake the poll below when ServiceExecute returns by itself; otherwise
    // the main thread would go on waiting for a signal.
    FileDescriptor executionEnded(eventfd(0, EFD_CLOEXEC));
    if (!signals.IsOpen() || !executionEnded.IsOpen()) {
        std::cerr << JournalPrefix(JournalPriority::Error) << serviceName
                  << " cannot start: cannot wait for stop requests: " << std::strerror(errno) << std::endl;
        return 1;
    }

    std::unique_ptr<TService> service;
    try {
        service = createService();
    } catch (const std::exception& error) {
        std::cerr << JournalPrefix(JournalPriority::Error) << serviceName << " cannot start: " << error.what()
                  << std::endl;
        return 1;
    }

    std::string failure;
    // An exception leaving a thread function would terminate the process, so both handlers turn it
    // into text. The string needs no lock, as the main thread reads it only after the join.
    std::thread serviceThread([&] {
        try {
            service->ServiceExecute();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "an exception of unknown type";
        }
        // An eventfd takes exactly eight bytes, which are added to its counter. The write comes
        // after the handlers, so it wakes the main thread after a failure too.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(executionEnded.Get(), &one, sizeof one);
    });
    Notify("READY=1");

    pollfd waits[2] = {{signals.Get(), POLLIN, 0}, {executionEnded.Get(), POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            // An interrupted wait says nothing about either descriptor, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            // Without a way to wait for requests, stop rather than run unstoppable.
            break;
        }
        if (waits[0].revents != 0) {
            signalfd_siginfo received{};
            // Only a complete record naming SIGHUP is a reload. SIGTERM, SIGINT and a failed read
            // all fall through to the stop.
            if (read(signals.Get(), &received, sizeof received) == sizeof received && received.ssi_signo == SIGHUP) {
                service->RequestReload();
                // The end of execution is not lost by skipping its test: nothing reads that
                // counter, so the descriptor stays readable and the next poll returns at once.
                continue;
            }
            break;
        }
        if (waits[1].revents != 0) {
            break;
        }
    }
    // Each way out of the loop comes through here. systemd is told before the join, which can take
    // as long as the service needs to reach a safe point.
    Notify("STOPPING=1");
    service->RequestStop();
    serviceThread.join();
    // The thread uses the service by reference, so it can be destroyed only after the join.
    service.reset();

    if (!failure.empty()) {
        std::cerr << JournalPrefix(JournalPriority::Error) << serviceName << " stopped on an error: " << failure
                  << std::endl;
        // A nonzero code makes systemd restart the service under Restart=on-failure; the 0 below
        // leaves it stopped.
        return 1;
    }
    return 0;
}

}  // namespace korvantis
