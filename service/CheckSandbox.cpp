/*
 * Runs CHECK again under the service's own restrictions by handing this process over to
 * systemd-run. RunCheckInUnitSandbox asks systemd for the unit's file and drop-ins, compares the
 * unit's program with the running executable, turns the relevant [Service] lines into --property
 * arguments and ends in execvp. UnitProgram and UnitSandboxSettings both read the files through
 * ServiceLines, so both see the same joined and trimmed lines, and both depend on the order of the
 * file list. A variable set in the new unit's environment keeps the second run from starting a
 * third.
 */
#include "service/CheckSandbox.h"

#include "platform/SystemdManager.h"
#include "platform/Text.h"

#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace korvantis {

namespace fs = std::filesystem;

namespace {

// Set in the sandbox's CHECK, which then runs its checks where it is.
constexpr const char* kInSandboxVariable = "KORVANTIS_CHECK_IN_UNIT";

// What makes the service's account, environment and sandbox; the rest of a unit (how it starts,
// restarts and stops) is the service's and not CHECK's.
constexpr std::string_view kSandboxSettings[] = {
    "User", "Group", "SupplementaryGroups", "DynamicUser", "WorkingDirectory", "RootDirectory", "UMask",
    "Environment", "EnvironmentFile", "UnsetEnvironment", "PassEnvironment", "NoNewPrivileges",
    "CapabilityBoundingSet", "AmbientCapabilities", "SecureBits", "ProtectSystem", "ProtectHome",
    "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "ExecPaths", "NoExecPaths", "BindPaths",
    "BindReadOnlyPaths", "TemporaryFileSystem", "ReadWriteDirectories", "ReadOnlyDirectories",
    "InaccessibleDirectories", "PrivateTmp", "PrivateDevices", "PrivateNetwork", "NetworkNamespacePath",
    "PrivateUsers", "PrivateIPC", "PrivateMounts", "MountFlags", "ProtectKernelTunables", "ProtectKernelModules",
    "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock", "ProtectHostname", "ProtectProc", "ProcSubset",
    "RestrictSUIDSGID", "RestrictRealtime", "RestrictNamespaces", "RestrictAddressFamilies",
    "RestrictFileSystems", "LockPersonality", "MemoryDenyWriteExecute", "SystemCallFilter",
    "SystemCallErrorNumber", "SystemCallArchitectures", "RemoveIPC", "KeyringMode", "DevicePolicy",
    "DeviceAllow", "IPAddressAllow", "IPAddressDeny", "AppArmorProfile", "SELinuxContext", "SmackProcessLabel",
    "StateDirectory", "RuntimeDirectory", "CacheDirectory", "LogsDirectory", "ConfigurationDirectory"};

// Matches exactly and with case, so "LimitNOFILE" and "User" pass while "ExecStart" and "Restart"
// do not, and the transient unit keeps systemd-run's own way of starting and stopping.
bool IsSandboxSetting(std::string_view key)
{
    for (const std::string_view setting : kSandboxSettings) {
        if (key == setting) {
            return true;
        }
    }
    // The resource limits (LimitNOFILE=, ...) bound what the service may open too.
    return key.starts_with("Limit");
}

// The lines of the [Service] sections of a unit file as key and value, in order: comments
// skipped, a line ending in a backslash joined to the next with a blank, as systemd reads them.
std::vector<std::pair<std::string, std::string>> ServiceLines(const fs::path& file)
{
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        throw std::runtime_error("the unit file " + file.string() + " cannot be read: " + std::strerror(errno));
    }
    std::vector<std::pair<std::string, std::string>> lines;
    bool inService = false;
    // The joined start of a continued line; while it is not empty, the line before ended in a
    // backslash.
    std::string pending;
    for (std::string line; std::getline(input, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string_view trimmed = Trim(line);
        // Blank lines are dropped only outside a continuation. Inside one a blank line goes on to
        // the code below, where it ends the continued setting.
        if (pending.empty() && (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')) {
            continue;
        }
        // A comment between the parts of a continued setting is passed over with `pending` kept,
        // so the line after it still joins.
        if (!pending.empty() && !trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';')) {
            continue;
        }
        std::string whole = pending + std::string(trimmed);
        if (!whole.empty() && whole.back() == '\\') {
            // The backslash itself becomes the joining blank: "ReadWritePaths=/a\" followed by
            // "/b" gives "ReadWritePaths=/a /b".
            whole.back() = ' ';
            pending = whole;
            continue;
        }
        pending.clear();
        if (whole.starts_with("[")) {
            // Any other header switches collecting off, and a second [Service] header switches it
            // on again.
            inService = whole == "[Service]";
            continue;
        }
        // The first equals sign splits the line, so "Environment=A=B" gives the key "Environment"
        // and the value "A=B".
        const std::size_t equals = whole.find('=');
        if (inService && equals != std::string::npos) {
            lines.emplace_back(std::string(Trim(std::string_view(whole).substr(0, equals))),
                               std::string(Trim(std::string_view(whole).substr(equals + 1))));
        }
    }
    return lines;
}

// The value with its specifiers resolved as systemd resolves them for a system unit; raises
// naming one it cannot.
std::string ResolveSpecifiers(const std::string& value, const std::string& unitName)
{
    // Cut at the last dot: "a.b.service" gives "a.b". %n keeps the suffix.
    const std::string prefix = unitName.substr(0, unitName.rfind('.'));
    std::string resolved;
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] != '%') {
            resolved += value[at];
            continue;
        }
        // Steps over the specifier's letter, so "%%n" gives the text "%n" and not the unit's name.
        // A percent sign at the very end becomes a null character, which lands in the default case
        // and raises.
        const char specifier = at + 1 < value.size() ? value[++at] : '\0';
        switch (specifier) {
        case '%': resolved += '%'; break;
        case 'n': resolved += unitName; break;
        case 'N':
        case 'p': resolved += prefix; break;
        case 't': resolved += "/run"; break;
        case 'S': resolved += "/var/lib"; break;
        case 'C': resolved += "/var/cache"; break;
        case 'L': resolved += "/var/log"; break;
        case 'E': resolved += "/etc"; break;
        case 'T': resolved += "/tmp"; break;
        case 'V': resolved += "/var/tmp"; break;
        default:
            throw std::runtime_error(std::string("it holds the specifier %") + specifier +
                                     ", which CHECK cannot resolve as systemd does");
        }
    }
    return resolved;
}

// The first word of a command line, its quotes taken off; the prefixes of ExecStart= ("-", "@",
// ":", "+", "!") left out.
fs::path FirstWord(std::string_view command)
{
    // The prefixes can be combined, hence the loop: "-+/usr/bin/x" leaves "/usr/bin/x".
    while (!command.empty() && std::string_view("-@:+!").find(command.front()) != std::string_view::npos) {
        command.remove_prefix(1);
    }
    std::string word;
    const bool quoted = !command.empty() && (command.front() == '"' || command.front() == '\'');
    // The word ends at the opening quote's twin, or at a blank when there is no quote: "/opt/a
    // b/svc" in quotes is taken whole.
    const char quote = quoted ? command.front() : ' ';
    for (std::size_t at = quoted ? 1 : 0; at < command.size() && command[at] != quote; ++at) {
        // The character after a backslash is taken as it is, so an escaped blank or quote does not
        // end the word.
        if (command[at] == '\\' && at + 1 < command.size()) {
            ++at;
        }
        word += command[at];
    }
    return word;
}

// Says why CHECK cannot run in the unit's sandbox; the exit code of a failed CHECK.
int CannotRunInSandbox(const std::string& unitName, const std::string& why)
{
    std::cerr << "FAIL  the service's sandbox: CHECK cannot run as " << unitName << " runs the service: " << why
              << ". To do: mend that, or check as the service's account outside its sandbox with runuser -u "
                 "<account> -- KORVANTISVC CHECK"
              << std::endl;
    return 1;
}

}  // namespace

// Merges nothing: a repeated key gives repeated entries, and an empty value stays as "Key=". The
// order has to be kept, since systemd adds up list settings and lets an empty assignment reset
// them.
std::vector<std::string> UnitSandboxSettings(const std::vector<fs::path>& unitFiles, const std::string& unitName)
{
    std::vector<std::string> settings;
    for (const fs::path& file : unitFiles) {
        for (const auto& [key, value] : ServiceLines(file)) {
            // Filtered before the specifiers are resolved, so an unknown specifier in a setting
            // that is not passed on raises nothing.
            if (!IsSandboxSetting(key)) {
                continue;
            }
            try {
                settings.push_back(key + "=" + ResolveSpecifiers(value, unitName));
            } catch (const std::runtime_error& error) {
                // ResolveSpecifiers knows neither file nor key, so both are added here for the
                // message.
                throw std::runtime_error(file.string() + ": " + key + "=" + value + ": " + error.what());
            }
        }
    }
    return settings;
}

// A later ExecStart= replaces an earlier one, across files too, so drop-ins must follow the main
// unit file in the list.
fs::path UnitProgram(const std::vector<fs::path>& unitFiles)
{
    fs::path program;
    for (const fs::path& file : unitFiles) {
        for (const auto& [key, value] : ServiceLines(file)) {
            if (key == "ExecStart") {
                // An empty ExecStart= in a drop-in clears the ones before it.
                program = value.empty() ? fs::path() : FirstWord(value);
            }
        }
    }
    return program;
}

// On success this does not return, because execvp replaces the process.
std::optional<int> RunCheckInUnitSandbox(const std::string& serviceName)
{
    const char* inSandbox = std::getenv(kInSandboxVariable);
    // An empty variable counts as not set. sd_booted gives 0 without systemd and a negative number
    // on an error; both mean checking in place.
    if ((inSandbox != nullptr && *inSandbox != '\0') || geteuid() != 0 || sd_booted() <= 0) {
        return std::nullopt;
    }
    const std::string unitName = serviceName + ".service";
    std::vector<fs::path> unitFiles;
    try {
        SystemdManager systemd;
        const std::vector<std::string> told = systemd.UnitProperties(unitName, {"LoadState", "FragmentPath"});
        // The answers are read in the order the names were asked: LoadState, then FragmentPath. A
        // unit that is not loaded or has no file is no failure; CHECK then runs where it is.
        if (told[0] != "loaded" || told[1].empty()) {
            return std::nullopt;
        }
        unitFiles.emplace_back(told[1]);
        for (const std::string& dropIn : systemd.UnitListProperty(unitName, "DropInPaths")) {
            unitFiles.emplace_back(dropIn);
        }
    } catch (const std::exception& error) {
        // A failed CHECK rather than a fall back to this process: run here as root, the checks
        // could pass paths the service's account cannot reach.
        return CannotRunInSandbox(unitName, error.what());
    }

    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    std::vector<std::string> settings;
    try {
        const fs::path program = UnitProgram(unitFiles);
        std::error_code ignored;
        // Compares the files and not their paths, so a symbolic link to the program matches. When
        // the comparison itself fails it gives false, and the unit counts as running another
        // program.
        if (error || program.empty() || !fs::equivalent(program, self, ignored)) {
            // The unit runs another copy of the program: this one is checked where it is.
            return std::nullopt;
        }
        settings = UnitSandboxSettings(unitFiles, unitName);
    } catch (const std::exception& failure) {
        return CannotRunInSandbox(unitName, failure.what());
    }

    std::string files;
    for (const fs::path& file : unitFiles) {
        files += (files.empty() ? "" : ", ") + file.string();
    }
    // The flush of std::endl matters: text still in the buffer would be lost when execvp replaces
    // the process.
    std::cout << "CHECK runs as " << unitName << " runs the service, in its sandbox (" << files << ")" << std::endl;

    // --pipe connects the new unit to this process's standard streams, --wait brings its exit
    // status back as systemd-run's own, and --collect unloads the unit even after a failure.
    std::vector<std::string> command = {"systemd-run", "--quiet", "--pipe", "--wait", "--collect",
                                        "--service-type=exec", "--description=KORVANTISVC CHECK in the sandbox of " + unitName,
                                        std::string("--setenv=") + kInSandboxVariable + "=" + unitName};
    for (const std::string& setting : settings) {
        command.push_back("--property=" + setting);
    }
    // The "--" ends systemd-run's own options, so the path and CHECK are taken as the command to
    // run.
    command.insert(command.end(), {"--", self.string(), "CHECK"});
    // These pointers lead into the strings of `command`, which must not change from here on;
    // execvp needs the null pointer as the end of the list.
    std::vector<char*> arguments;
    for (std::string& argument : command) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    // Comes back only when it failed, so the line after it is the failure path and errno is still
    // its own.
    execvp(arguments.front(), arguments.data());
    return CannotRunInSandbox(unitName, std::string("systemd-run cannot be run: ") + std::strerror(errno));
}

}  // namespace korvantis
