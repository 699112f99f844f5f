/*
 * Builds the service package, makes a Debian root with the packages it needs, and boots a copy of
 * that root under systemd-nspawn. Roots are cached by their package list, so Make has work to do
 * just when the list changes; it must succeed before CopyTo. Boot finds the process id of the
 * container's init and keeps it in `leader_`, which Run needs to enter the container's namespaces.
 * Commands on the host go through RunWithin, which reports a failure to run as an exit code.
 * Expected obstacles come back as a text, with nullopt for success, while some steps use test
 * assertions instead.
 */
#include "tests/system/BootedContainer.h"

#include "platform/Text.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace korvantis::testing {

namespace fs = std::filesystem;

namespace {

// What the root holds beyond minbase for every system test: systemd as its init and the
// database server; the package's own dependencies and recommendations are added from the package.
const std::vector<std::string> kRootPackages = {"systemd", "systemd-sysv", "dbus", "logrotate", "firebird3.0-server"};

}  // namespace

// Turns an exception, such as the one for a passed limit, into exit code -1 with the output so far
// and the reason. Callers can then check the exit code alone.
ProgramRun RunWithin(std::vector<std::string> command, const fs::path& outputFile, std::chrono::seconds limit)
{
    try {
        return RunProgram(std::move(command), outputFile, {}, limit);
    } catch (const std::exception& error) {
        return {-1, ReadFile(outputFile) + ReadFile(outputFile.string() + ".errors") + "\n" + error.what()};
    }
}

std::string Tail(const std::string& text, std::size_t characters)
{
    // Tail("abcdef", 4) gives "...cdef": the dots come on top of the limit, and the count is in
    // bytes.
    return text.size() <= characters ? text : "..." + text.substr(text.size() - characters);
}

std::optional<std::string> WhyNoContainer(const fs::path& scratch)
{
    if (geteuid() != 0) {
        return "a container can be made and booted only as root";
    }
    for (const char* tool : {"mmdebstrap", "systemd-nspawn", "unshare", "nsenter"}) {
        // `command -v` is built into the shell, hence the call through sh.
        if (RunWithin({"sh", "-c", std::string("command -v ") + tool}, scratch / "which.txt", std::chrono::seconds(10))
                .ExitCode != 0) {
            return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
        }
    }
    return std::nullopt;
}

// Hands the path back through a parameter because ASSERT macros need a function returning void.
// They leave just this function, so the caller has to check for a fatal failure before going on.
// `package` should come in empty, or the last check cannot tell that no line matched.
void BuildServicePackage(const fs::path& scratch, fs::path& package)
{
    const ProgramRun built = RunWithin({"bash", KORVANTIS_SOURCE_DIR "/scripts/package.sh"}, scratch / "package.txt");
    ASSERT_EQ(built.ExitCode, 0) << built.Output;
    // Read from the file of standard output, as `built.Output` has the error text appended. If
    // several lines name a service package, the last one counts.
    std::istringstream lines(ReadFile(scratch / "package.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (fs::path(line).filename().string().starts_with("korvantis-service_")) {
            package = line;
        }
    }
    ASSERT_FALSE(package.empty()) << built.Output;
}

std::vector<std::string> PackageNames(const std::string& field)
{
    std::vector<std::string> names;
    std::istringstream items(field);
    for (std::string item; std::getline(items, item, ',');) {
        // Takes the first of several alternatives and drops the version: "libc6 (>= 2.36), exim4 |
        // postfix" gives "libc6" and "exim4". Where '|' or '(' is missing, find returns npos and
        // substr keeps the whole text.
        const std::string first = item.substr(0, item.find('|'));
        std::string name(Trim(first.substr(0, first.find('('))));
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

// The joined list, such as "dbus,systemd", serves both as the argument for mmdebstrap and as the
// source of the folder name. The same packages in another order would name another folder, so
// callers pass them sorted.
CachedRoot::CachedRoot(const fs::path& cache, const std::vector<std::string>& packages) : cache_(cache)
{
    for (const std::string& package : packages) {
        include_ += (include_.empty() ? "" : ",") + package;
    }
    path_ = cache / ("bookworm-" + std::to_string(std::hash<std::string>{}(include_)));
}

CachedRoot CachedRoot::ForServicePackage(const fs::path& package, const fs::path& scratch)
{
    std::vector<std::string> packages = kRootPackages;
    for (const char* field : {"Depends", "Recommends"}) {
        const ProgramRun ran = RunWithin({"dpkg-deb", "-f", package.string(), field}, scratch / "field.txt");
        for (const std::string& name : PackageNames(ran.Output)) {
            packages.push_back(name);
        }
    }
    // Sorting makes equal sets give equal folder names, and std::unique needs it because it drops
    // neighbouring duplicates only.
    std::sort(packages.begin(), packages.end());
    packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
    return CachedRoot(SystemRootCache, packages);
}

std::optional<std::string> CachedRoot::Make(const fs::path& scratch)
{
    const auto started = std::chrono::steady_clock::now();
    // A folder under the final name comes from the rename below, after mmdebstrap succeeded, so
    // finding systemd in it is enough to accept the root.
    if (fs::exists(path_ / "usr/lib/systemd/systemd")) {
        std::cout << "[ root     ] taken from the cache: " << path_ << std::endl;
        return std::nullopt;
    }
    std::error_code ignored;
    // Deletes everything else in the cache folder, including a ".building" folder left by a run
    // that was cut short, so nothing but these roots may be kept there. A cache folder that does
    // not exist yet gives an empty iteration.
    for (const auto& entry : fs::directory_iterator(cache_, ignored)) {
        if (entry.path() != path_) {
            fs::remove_all(entry.path(), ignored);  // roots of other package sets
        }
    }
    const fs::path building = path_.string() + ".building";
    fs::remove_all(building, ignored);
    fs::create_directories(cache_);
    // localhost must resolve: the Firebird server binds its listener by that name.
    const ProgramRun made = RunWithin({"mmdebstrap", "--variant=minbase", "--mode=root", "--include=" + include_,
                                       "--customize-hook=printf '127.0.0.1\\tlocalhost\\n::1\\tlocalhost\\n' > \"$1/etc/hosts\"",
                                       "bookworm", building.string(), "http://deb.debian.org/debian"},
                                      scratch / "mmdebstrap.txt", std::chrono::seconds(1200));
    if (made.ExitCode != 0) {
        fs::remove_all(building, ignored);
        return "mmdebstrap could not make a Debian root (exit " + std::to_string(made.ExitCode) + "): " +
               Tail(made.Output, 1500);
    }
    // Until this rename the root has another name, so an interrupted run cannot be taken for a
    // finished root by the check at the top.
    fs::rename(building, path_);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ root     ] made by mmdebstrap in " << seconds.count() << " s: " << path_ << std::endl;
    return std::nullopt;
}

void CachedRoot::CopyTo(const fs::path& copy, const fs::path& scratch) const
{
    std::error_code ignored;
    // If the target folder existed, cp would put the root inside it instead of making the target
    // the root. `--reflink=auto` shares the data blocks where the file system can and copies them
    // otherwise.
    fs::remove_all(copy, ignored);
    const ProgramRun copied =
        RunWithin({"cp", "-a", "--reflink=auto", path_.string(), copy.string()}, scratch / "copy.txt");
    ASSERT_EQ(copied.ExitCode, 0) << copied.Output;
}

BootedContainer::BootedContainer(fs::path root, fs::path scratch, ContainerNetwork network)
    : root_(std::move(root)), scratch_(std::move(scratch)), network_(network)
{
}

BootedContainer::~BootedContainer()
{
    // Empty when Boot was not called or could not start the process, so there is nothing to stop.
    if (!nspawn_) {
        return;
    }
    try {
        if (leader_ > 0) {
            // `--no-block` returns once the request is queued; the waiting is done by Stop below.
            // Exceptions are caught because one leaving a destructor would end the test program.
            Run({"systemctl", "--no-block", "poweroff"});
        }
    } catch (const std::exception& error) {
        std::cerr << "Cannot power the container off: " << error.what() << std::endl;
    }
    // systemd-nspawn halts the container on SIGTERM; past the bound it is killed.
    nspawn_->Stop(SIGTERM, std::chrono::seconds(60));
}

// systemd-nspawn needs a tmpfs on /run/systemd/nspawn here, mounted in a mount namespace of
// its own so that the host keeps none.
std::optional<std::string> BootedContainer::Boot()
{
    ChildProcessSettings settings;
    // The second "sh" becomes $0 of the script, and what follows it becomes "$@", so a root path
    // with spaces stays one argument. unshare and the shell's exec replace the process instead of
    // adding one, so the child's process id ends up being systemd-nspawn's own, which Leader
    // relies on.
    settings.Command = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                        "mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn && "
                        "exec systemd-nspawn \"$@\"",
                        "sh", "--quiet", "--boot", "--directory=" + root_.string(), "--machine=korvantis-system",
                        "--register=no", "--keep-unit", "--console=pipe"};
    // Added at the end, it still reaches systemd-nspawn through "$@". Without this option the
    // container shares the host's network.
    if (network_ == ContainerNetwork::Private) {
        settings.Command.push_back("--private-network");
    }
    settings.Input = ChildInput::Nothing;
    settings.Output = ChildOutput::File;
    settings.OutputFile = scratch_ / "boot.txt";
    settings.ErrorFile = scratch_ / "boot-errors.txt";
    settings.EndsWithThisProcess = true;
    nspawn_.emplace(std::move(settings));
    // A safeguard against a boot that hangs, not a measure of speed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // The time is checked between rounds, so a state query begun at 179 s may run on to about 329
    // s. The loop also ends early when systemd-nspawn exits.
    while (std::chrono::steady_clock::now() < deadline && !nspawn_->Ended()) {
        if (leader_ <= 0) {
            leader_ = Leader();
        }
        if (leader_ > 0) {
            // `--wait` holds the answer back until the boot is finished. Early on, the command can
            // fail because systemd does not take requests yet; any such answer leads to another
            // round.
            const ProgramRun state = Run({"systemctl", "is-system-running", "--wait"}, std::chrono::seconds(150));
            const std::string answer(Trim(state.Output));
            // "degraded" means that the boot finished but some unit failed; the container is
            // usable, so it counts as booted.
            if (answer == "running" || answer == "degraded") {
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "systemd-nspawn did not boot the root: " +
           Tail(ReadFile(scratch_ / "boot-errors.txt") + ReadFile(scratch_ / "boot.txt"), 1500);
}

ProgramRun BootedContainer::Run(std::vector<std::string> command, std::chrono::seconds limit) const
{
    // Joins the namespaces of the container's init, so `leader_` must have been found by Boot.
    // `env -i` drops the test's own environment, and the few variables after it are what the
    // command sees. Runs of one container share the command.txt files and so must not overlap.
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(leader_), "--mount", "--uts", "--ipc",
                                     "--net", "--pid", "--cgroup", "--", "env", "-i",
                                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"};
    full.insert(full.end(), command.begin(), command.end());
    return RunWithin(std::move(full), scratch_ / "command.txt", limit);
}

pid_t BootedContainer::Leader() const
{
    // The kernel lists here the child process ids of one thread, the main one, separated by
    // spaces. The file is empty while there are no children, and then the read below fails and 0
    // is returned.
    const std::string children = ReadFile("/proc/" + std::to_string(nspawn_->Pid()) + "/task/" +
                                          std::to_string(nspawn_->Pid()) + "/children");
    std::istringstream words(children);
    pid_t child = 0;
    if (words >> child) {
        const std::string name(Trim(ReadFile("/proc/" + std::to_string(child) + "/comm")));
        // The child carries another name until it has executed the container's init. Until then 0
        // is returned and Boot asks again in its next round.
        if (name == "systemd") {
            return child;
        }
    }
    return 0;
}

}  // namespace korvantis::testing
