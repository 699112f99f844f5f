#pragma once

// The system tests' container: a minimal Debian 12 root made once by mmdebstrap for the
// service package and kept under the build folder, a copy of it booted with systemd-nspawn,
// and commands run inside through nsenter.

#include "platform/ChildProcess.h"
#include "tests/support/ProgramRun.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis::testing {

// Where the root is kept, and where a run's copy of it goes (beside it, so that a reflink
// copy can share its blocks).
inline const std::filesystem::path SystemRootCache = KORVANTIS_BUILD_DIR "/system-root";
inline const std::filesystem::path SystemRootCopy = KORVANTIS_BUILD_DIR "/system-run";

// Runs a program to its end within `limit`, its standard output and error together; a
// program that does not end in time is killed and reported as failed (exit -1).
ProgramRun RunWithin(std::vector<std::string> command, const std::filesystem::path& outputFile,
                     std::chrono::seconds limit = std::chrono::seconds(900));

// The last characters of a long output, for a message.
std::string Tail(const std::string& text, std::size_t characters = 3000);

// Why a container cannot be made and booted here (not root, a tool missing), or nothing;
// `scratch` takes the tools' output.
std::optional<std::string> WhyNoContainer(const std::filesystem::path& scratch);

// Builds the service's Debian package with scripts/package.sh into `package` (a fatal
// failure when it cannot).
void BuildServicePackage(const std::filesystem::path& scratch, std::filesystem::path& package);

// The names a Depends or Recommends field asks for: the first of each set of alternatives,
// without its version.
std::vector<std::string> PackageNames(const std::string& field);

// A Debian root made once for a set of packages and kept: a folder of the cache named by the set.
class CachedRoot {
public:
    CachedRoot(const std::filesystem::path& cache, const std::vector<std::string>& packages);

    // The root for the service package: systemd as its init, the database server, and what
    // the package depends on and recommends. Every system test boots this one.
    static CachedRoot ForServicePackage(const std::filesystem::path& package, const std::filesystem::path& scratch);

    const std::filesystem::path& Path() const { return path_; }

    // Makes the root unless the cache has it; why it could not, or nothing.
    std::optional<std::string> Make(const std::filesystem::path& scratch);

    // Copies the root to `copy`, replacing an earlier copy (a fatal failure when it cannot).
    void CopyTo(const std::filesystem::path& copy, const std::filesystem::path& scratch) const;

private:
    std::string include_;
    std::filesystem::path cache_;
    std::filesystem::path path_;
};

// Whether a container shares the host's network (and so its loopback) or has its own.
enum class ContainerNetwork { Host, Private };

// A root booted by systemd-nspawn, commands run in it through nsenter; powered off when it goes.
class BootedContainer {
public:
    BootedContainer(std::filesystem::path root, std::filesystem::path scratch, ContainerNetwork network);
    ~BootedContainer();
    BootedContainer(const BootedContainer&) = delete;
    BootedContainer& operator=(const BootedContainer&) = delete;

    const std::filesystem::path& Root() const { return root_; }

    // Boots the root and waits until systemd has started it; why it could not, or nothing.
    std::optional<std::string> Boot();

    // Runs a command in the container as root, with a plain environment.
    ProgramRun Run(std::vector<std::string> command, std::chrono::seconds limit = std::chrono::seconds(300)) const;

    // A shell command line in the container.
    ProgramRun Shell(const std::string& line) const { return Run({"sh", "-c", line}); }

private:
    // The container's init: the one child of systemd-nspawn, once it is systemd.
    pid_t Leader() const;

    std::filesystem::path root_;
    std::filesystem::path scratch_;
    ContainerNetwork network_;
    std::optional<korvantis::ChildProcess> nspawn_;
    pid_t leader_ = 0;
};

}  // namespace korvantis::testing
