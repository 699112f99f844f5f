#include "platform/ServiceRunner.h"

#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"
#include "platform/StopRequest.h"
#include "platform/Text.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

bool TService::WaitForStop(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return stopRequested_.wait_for(lock, duration, [this] { return terminated_; });
}

void TService::RequestStop()
{
    // The run under way ends at its next safe point, and its request in flight at once.
    ::korvantis::RequestStop();
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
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
    sd_notify(0, ("STATUS=" + line).c_str());
}

// ---------------------------------------------------------------------------------------------
// The command line

ServiceCommand ParseServiceCommand(const std::vector<std::string>& arguments)
{
    ServiceCommand command;
    for (const std::string& argument : arguments) {
        std::string_view word = argument;
        if (word.starts_with("--")) {
            word.remove_prefix(2);
        } else if (word.starts_with("/") || word.starts_with("-")) {
            word.remove_prefix(1);
        }
        const std::string upper = AsciiUpper(word);
        ServiceCommand::Action action = ServiceCommand::Action::Run;
        if (upper == "SILENT") {
            command.Silent = true;
            continue;
        } else if (upper == "JSON") {
            command.Json = true;
            continue;
        } else if (upper == "INSTALL") {
            action = ServiceCommand::Action::Install;
        } else if (upper == "UNINSTALL") {
            action = ServiceCommand::Action::Uninstall;
        } else if (upper == "CHECK") {
            action = ServiceCommand::Action::Check;
        } else if (upper == "STATUS") {
            action = ServiceCommand::Action::Status;
        } else {
            throw std::invalid_argument("Unknown argument '" + argument +
                                        "': expected INSTALL, UNINSTALL, CHECK, STATUS, SILENT or --json");
        }
        if (command.Kind != ServiceCommand::Action::Run && command.Kind != action) {
            throw std::invalid_argument("Only one of INSTALL, UNINSTALL, CHECK and STATUS can be given");
        }
        command.Kind = action;
    }
    using enum ServiceCommand::Action;
    if (command.Json && command.Kind != Status) {
        throw std::invalid_argument("--json goes with STATUS only");
    }
    // Without an action SILENT keeps its old meaning: run the service.
    if (command.Silent && command.Kind != Install && command.Kind != Uninstall && command.Kind != Run) {
        throw std::invalid_argument("SILENT goes with INSTALL or UNINSTALL only");
    }
    return command;
}

// ---------------------------------------------------------------------------------------------
// Registration with systemd

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
constexpr const char* kUnitFolderVariable = "KORVANTIS_UNIT_DIR";
// Where a package puts its units (/lib is /usr/lib on a merged system).
constexpr const char* kPackageUnitFolders[] = {"/lib/systemd/system", "/usr/lib/systemd/system"};
constexpr const char* kPackageUnitFolderVariable = "KORVANTIS_PACKAGE_UNIT_DIR";
// systemd's own socket, which root may use without the system bus.
constexpr const char* kSystemdPrivateBus = "unix:path=/run/systemd/private";
// The longest wait for systemd's answer on the bus.
constexpr std::uint64_t kBusCallMicroseconds = 5 * 1000 * 1000;

bool UnitFolderOverridden()
{
    const char* folder = std::getenv(kUnitFolderVariable);
    return folder != nullptr && *folder != '\0';
}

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

std::string WithoutSpecifiers(const std::string& path)
{
    std::string value;
    for (char c : path) {
        value += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return value;
}

// Runs systemctl with the given arguments; its exit code, or -1 when it could not be run or did
// not exit by itself. Its output goes to `output` when given, else it is discarded.
int RunSystemctl(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    ChildProcessSettings settings;
    settings.Command = {"systemctl"};
    settings.Command.insert(settings.Command.end(), arguments.begin(), arguments.end());
    settings.Input = ChildInput::Nothing;
    settings.Output = output != nullptr ? ChildOutput::Pipe : ChildOutput::Discarded;
    try {
        ChildProcess systemctl(std::move(settings));
        if (output != nullptr) {
            *output = Trim(systemctl.ReadAll());
        }
        const int status = systemctl.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string SystemctlCommand(const std::vector<std::string>& arguments)
{
    std::string text = "systemctl";
    for (const std::string& argument : arguments) {
        text += " " + argument;
    }
    return text;
}

// Why systemctl is not called, or empty when it is.
std::string WhySystemctlIsSkipped()
{
    if (UnitFolderOverridden()) {
        return std::string("the unit folder is set by ") + kUnitFolderVariable + ", so systemctl was not called";
    }
    if (sd_booted() <= 0) {
        return "systemd is not running on this machine, so systemctl was not called";
    }
    return {};
}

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
        if (fs::exists(folder / unitName, error)) {
            return folder / unitName;
        }
    }
    return std::nullopt;
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct BusMessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// An error of the bus, freed with its owner.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* Get() { return &error_; }
    std::string Text(int result) const
    {
        return sd_bus_error_is_set(&error_) ? std::string(error_.message != nullptr ? error_.message : error_.name)
                                            : std::string(std::strerror(-result));
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Asks systemd on the system bus where the unit's file is, whether it runs and whether it is
// enabled; empty when it answered, else why it could not be asked.
std::string AskSystemd(const std::string& unitName, UnitState& state)
{
    std::unique_ptr<sd_bus, BusDeleter> bus;
    if (geteuid() == 0) {
        // As systemctl does, root speaks to systemd directly, which needs no bus daemon.
        sd_bus* direct = nullptr;
        if (sd_bus_new(&direct) >= 0) {
            bus.reset(direct);
            if (sd_bus_set_address(direct, kSystemdPrivateBus) < 0 || sd_bus_start(direct) < 0) {
                bus.reset();
            }
        }
    }
    int result = 0;
    if (!bus) {
        sd_bus* opened = nullptr;
        result = sd_bus_open_system(&opened);
        if (result < 0) {
            return std::string("systemd cannot be asked: the system bus cannot be reached: ") + std::strerror(-result);
        }
        bus.reset(opened);
    }
    sd_bus_set_method_call_timeout(bus.get(), kBusCallMicroseconds);
    const char* destination = "org.freedesktop.systemd1";
    BusError error;
    sd_bus_message* answered = nullptr;
    result = sd_bus_call_method(bus.get(), destination, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                "LoadUnit", error.Get(), &answered, "s", unitName.c_str());
    std::unique_ptr<sd_bus_message, BusMessageDeleter> reply(answered);
    if (result < 0) {
        return "systemd did not tell of " + unitName + ": " + error.Text(result);
    }
    const char* objectPath = nullptr;
    result = sd_bus_message_read(reply.get(), "o", &objectPath);
    if (result < 0 || objectPath == nullptr) {
        return "systemd's answer about " + unitName + " could not be read: " + std::strerror(-result);
    }
    const std::string unitObject = objectPath;
    auto property = [&](const char* name, std::string& value) -> std::string {
        char* text = nullptr;
        BusError propertyError;
        const int got = sd_bus_get_property_string(bus.get(), destination, unitObject.c_str(),
                                                   "org.freedesktop.systemd1.Unit", name, propertyError.Get(), &text);
        if (got < 0) {
            return std::string("systemd did not tell the ") + name + " of " + unitName + ": " + propertyError.Text(got);
        }
        value = text != nullptr ? text : "";
        std::free(text);
        return {};
    };
    std::string loadState;
    std::string fragmentPath;
    for (auto [name, value] : {std::pair<const char*, std::string*>{"LoadState", &loadState},
                               {"FragmentPath", &fragmentPath},
                               {"ActiveState", &state.ActiveState},
                               {"UnitFileState", &state.EnabledState}}) {
        if (std::string failure = property(name, *value); !failure.empty()) {
            return failure;
        }
    }
    state.Installed = loadState != "not-found" && !fragmentPath.empty();
    if (state.Installed) {
        state.UnitPath = fragmentPath;
    }
    return {};
}

}  // namespace

fs::path UnitFolder()
{
    return UnitFolderOverridden() ? fs::path(std::getenv(kUnitFolderVariable)) : fs::path(kSystemUnitFolder);
}

std::string ServiceUnitText(const std::string& serviceName, const fs::path& executable, const std::string& account)
{
    const std::string path = executable.string();
    if (path.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("The program's path '" + path + "' holds a line break, which a unit file cannot hold");
    }
    if (account.find_first_of(" \t\r\n\"'\\%$") != std::string::npos) {
        throw std::runtime_error("The account name '" + account + "' cannot stand in a unit file");
    }
    const std::string folder = executable.parent_path().string();
    return "[Unit]\n"
           "Description=" + serviceName + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + QuotedWord(path, true) + "\n"
           "WorkingDirectory=" + WithoutSpecifiers(folder) + "\n" +
           (account.empty() ? std::string() : "User=" + account + "\n") +
           "Restart=on-failure\n"
           // A stop during a cycle waits for the cycle, which may be a whole price upload.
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
    if (getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(status.st_uid);
}

UnitState QueryUnitState(const std::string& serviceName)
{
    UnitState state;
    const std::string unitName = serviceName + ".service";
    state.UnitPath = UnitFolder() / unitName;
    std::error_code error;
    state.Installed = fs::exists(state.UnitPath, error);
    if (!state.Installed && !UnitFolderOverridden()) {
        if (std::optional<fs::path> packaged = PackagedUnit(unitName)) {
            state.UnitPath = *packaged;
            state.Installed = true;
        }
    }
    state.NotAsked = WhySystemctlIsSkipped();
    if (state.NotAsked.empty()) {
        UnitState asked = state;
        asked.NotAsked = AskSystemd(unitName, asked);
        // Without an answer the files found stand; with one, systemd's word does.
        state = asked.NotAsked.empty() ? asked : UnitState{state.UnitPath, state.Installed, {}, {}, asked.NotAsked, true};
    }
    return state;
}

RegistrationResult InstallService(const std::string& serviceName)
{
    const std::string unitName = serviceName + ".service";
    const fs::path unitPath = UnitFolder() / unitName;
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
        unitText = ServiceUnitText(serviceName, executable, account);
    } catch (const std::exception& error) {
        return {1, "Cannot install the service " + serviceName + ": " + error.what()};
    }
    const std::string runsAs =
        account.empty() ? "It runs as root, the owner of the program's folder; to run it unprivileged, give the "
                          "folder to a service account (chown) and INSTALL again."
                        : "It runs as " + account + ", the owner of the program's folder.";

    const bool replacing = fs::exists(unitPath);
    std::FILE* file = std::fopen(unitPath.c_str(), "w");
    if (file == nullptr) {
        const int error = errno;
        return {1, "Cannot install the service " + serviceName + ": cannot write the unit file " + unitPath.string() +
                       ": " + std::strerror(error) + RootHint("INSTALL")};
    }
    const bool written = std::fwrite(unitText.data(), 1, unitText.size(), file) == unitText.size();
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        const int error = written ? errno : writeError;
        std::error_code ignored;
        fs::remove(unitPath, ignored);
        return {1, "Cannot install the service " + serviceName + ": writing the unit file " + unitPath.string() +
                       " failed: " + std::strerror(error)};
    }
    const std::string wrote = (replacing ? "Replaced the unit file " : "Wrote the unit file ") + unitPath.string();

    const std::string skipped = WhySystemctlIsSkipped();
    if (!skipped.empty()) {
        return {0, wrote + "; " + skipped + ". The service " + serviceName +
                       " is registered but not enabled: enable it under systemd with: systemctl enable " + unitName +
                       ". " + runsAs};
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unitName}}) {
        const int exitCode = RunSystemctl(arguments);
        if (exitCode != 0) {
            return {1, wrote + ", but '" + SystemctlCommand(arguments) + "' failed" +
                           (exitCode < 0 ? std::string(" to run") : " with exit code " + std::to_string(exitCode)) +
                           RootHint("INSTALL")};
        }
    }
    return {0, "Installed the service " + serviceName + ": " + wrote +
                   " and enabled it, so it starts at boot. Start it now with: systemctl start " + unitName + ". " +
                   runsAs};
}

RegistrationResult UninstallService(const std::string& serviceName)
{
    const std::string unitName = serviceName + ".service";
    const fs::path unitPath = UnitFolder() / unitName;
    if (!fs::exists(unitPath)) {
        return {1, "The service " + serviceName + " is not installed: there is no unit file " + unitPath.string()};
    }

    const std::string skipped = WhySystemctlIsSkipped();
    std::string disableFailure;
    if (skipped.empty()) {
        const std::vector<std::string> disable = {"disable", "--now", unitName};
        const int exitCode = RunSystemctl(disable);
        if (exitCode != 0) {
            disableFailure = "'" + SystemctlCommand(disable) + "' failed" +
                             (exitCode < 0 ? std::string(" to run") : " with exit code " + std::to_string(exitCode));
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
    RunSystemctl({"daemon-reload"});
    if (!disableFailure.empty()) {
        return {1, removed + ", but " + disableFailure + RootHint("UNINSTALL")};
    }
    return {0, "Uninstalled the service " + serviceName + ": stopped and disabled it. " + removed + "."};
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

void Notify(const char* state)
{
    sd_notify(0, state);
}

int RunInForeground(const std::string& serviceName, const ServiceFactory& createService)
{
    // The stop signals are blocked before any thread exists, so that every thread inherits
    // the mask and they arrive only through the signal descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::cerr << serviceName << " cannot start: cannot block the stop signals" << std::endl;
        return 1;
    }
    // A signal ignored by inheritance (as a shell does for background jobs) would never arrive.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    FileDescriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    FileDescriptor executionEnded(eventfd(0, EFD_CLOEXEC));
    if (!signals.IsOpen() || !executionEnded.IsOpen()) {
        std::cerr << serviceName << " cannot start: cannot wait for stop requests: " << std::strerror(errno)
                  << std::endl;
        return 1;
    }

    std::unique_ptr<TService> service;
    try {
        service = createService();
    } catch (const std::exception& error) {
        std::cerr << serviceName << " cannot start: " << error.what() << std::endl;
        return 1;
    }

    std::string failure;
    std::thread serviceThread([&] {
        try {
            service->ServiceExecute();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "an exception of unknown type";
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(executionEnded.Get(), &one, sizeof one);
    });
    Notify("READY=1");

    pollfd waits[2] = {{signals.Get(), POLLIN, 0}, {executionEnded.Get(), POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without a way to wait for requests, stop rather than run unstoppable.
            break;
        }
        if (waits[0].revents != 0) {
            signalfd_siginfo received{};
            [[maybe_unused]] const ssize_t count = read(signals.Get(), &received, sizeof received);
            break;
        }
        if (waits[1].revents != 0) {
            break;
        }
    }
    Notify("STOPPING=1");
    service->RequestStop();
    serviceThread.join();
    service.reset();

    if (!failure.empty()) {
        std::cerr << serviceName << " stopped on an error: " << failure << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int RunServiceApplication(int argc, char** argv, const std::string& serviceName, const ServiceActions& actions)
{
    ServiceCommand command;
    try {
        command = ParseServiceCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        const std::string program = argc > 0 ? argv[0] : "service";
        std::cerr << error.what() << "\nusage: " << program
                  << " [INSTALL | UNINSTALL] [SILENT]   (no argument: run the service in the foreground)\n"
                  << "       " << program << " CHECK              (checks the settings, the database and the marketplace)\n"
                  << "       " << program << " STATUS [--json]    (how the exchange stands, from its journal)"
                  << std::endl;
        return 2;
    }
    switch (command.Kind) {
    case ServiceCommand::Action::Run: return RunInForeground(serviceName, actions.CreateService);
    case ServiceCommand::Action::Check: return actions.Check();
    case ServiceCommand::Action::Status: return actions.Status(command.Json);
    default: break;
    }
    const RegistrationResult result = command.Kind == ServiceCommand::Action::Install
                                          ? InstallService(serviceName)
                                          : UninstallService(serviceName);
    if (result.ExitCode != 0) {
        std::cerr << result.Report << std::endl;
    } else if (!command.Silent) {
        std::cout << result.Report << std::endl;
    }
    return result.ExitCode;
}

}  // namespace korvantis
