#include "platform/ServiceRunner.h"

#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"
#include "platform/StopRequest.h"
#include "platform/Text.h"

#include <systemd/sd-daemon.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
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
        } else if (upper == "INSTALL") {
            action = ServiceCommand::Action::Install;
        } else if (upper == "UNINSTALL") {
            action = ServiceCommand::Action::Uninstall;
        } else {
            throw std::invalid_argument("Unknown argument '" + argument + "': expected INSTALL, UNINSTALL or SILENT");
        }
        if (command.Kind != ServiceCommand::Action::Run && command.Kind != action) {
            throw std::invalid_argument("INSTALL and UNINSTALL cannot be given together");
        }
        command.Kind = action;
    }
    return command;
}

// ---------------------------------------------------------------------------------------------
// Registration with systemd

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
constexpr const char* kUnitFolderVariable = "KORVANTIS_UNIT_DIR";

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

// A path as one word of ExecStart: quoted, with systemd's escapes, specifiers and variables.
std::string ExecStartWord(const std::string& path)
{
    std::string word = "\"";
    for (char c : path) {
        switch (c) {
        case '\\': word += "\\\\"; break;
        case '"': word += "\\\""; break;
        case '%': word += "%%"; break;
        case '$': word += "$$"; break;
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

// Runs systemctl with the given arguments, its own output discarded; its exit code, or -1
// when it could not be run or did not exit by itself.
int RunSystemctl(const std::vector<std::string>& arguments)
{
    ChildProcessSettings settings;
    settings.Command = {"systemctl"};
    settings.Command.insert(settings.Command.end(), arguments.begin(), arguments.end());
    settings.Output = ChildOutput::Discarded;
    try {
        const int status = ChildProcess(std::move(settings)).Wait();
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

}  // namespace

fs::path UnitFolder()
{
    return UnitFolderOverridden() ? fs::path(std::getenv(kUnitFolderVariable)) : fs::path(kSystemUnitFolder);
}

std::string ServiceUnitText(const std::string& serviceName, const fs::path& executable)
{
    const std::string path = executable.string();
    if (path.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("The program's path '" + path + "' holds a line break, which a unit file cannot hold");
    }
    return "[Unit]\n"
           "Description=" + serviceName + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + ExecStartWord(path) + "\n"
           "WorkingDirectory=" + WithoutSpecifiers(executable.parent_path().string()) + "\n"
           "Restart=on-failure\n"
           // A stop during a cycle waits for the cycle, which may be a whole price upload.
           "TimeoutStopSec=10min\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

RegistrationResult InstallService(const std::string& serviceName)
{
    const std::string unitName = serviceName + ".service";
    const fs::path unitPath = UnitFolder() / unitName;
    std::string unitText;
    try {
        unitText = ServiceUnitText(serviceName, ExecutablePath());
    } catch (const std::exception& error) {
        return {1, "Cannot install the service " + serviceName + ": " + error.what()};
    }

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
                       " is registered but not enabled: enable it under systemd with: systemctl enable " + unitName};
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
                   " and enabled it, so it starts at boot. Start it now with: systemctl start " + unitName};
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

int RunServiceApplication(int argc, char** argv, const std::string& serviceName, const ServiceFactory& createService)
{
    ServiceCommand command;
    try {
        command = ParseServiceCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << error.what() << "\nusage: " << (argc > 0 ? argv[0] : "service")
                  << " [INSTALL | UNINSTALL] [SILENT]   (no argument: run the service in the foreground)"
                  << std::endl;
        return 2;
    }
    if (command.Kind == ServiceCommand::Action::Run) {
        return RunInForeground(serviceName, createService);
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
