#pragma once

// Where CHECK runs: run by root where the service's unit is installed for this program, CHECK
// runs again in the unit's own sandbox (systemd-run --pipe --wait with the unit's account and
// sandbox settings, from its unit file and drop-ins as systemd names them), so that a path, a
// folder right or a socket passes CHECK exactly when it works for the service.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis {

// The settings of the [Service] sections of unit files, in the order given and in each file's
// order, as "Key=Value", that make the account, the environment and the sandbox the service
// runs in; the specifiers in them resolved for `unitName`. Raises std::runtime_error naming the
// file and the setting when a file cannot be read or a setting holds a specifier that cannot be.
std::vector<std::string> UnitSandboxSettings(const std::vector<std::filesystem::path>& unitFiles,
                                             const std::string& unitName);

// The program a unit file's last ExecStart= runs, empty when it has none.
std::filesystem::path UnitProgram(const std::vector<std::filesystem::path>& unitFiles);

// Runs CHECK in the unit's sandbox, replacing this process by systemd-run, when root runs it,
// systemd runs the machine, the unit is loaded and runs this very program, and CHECK is not
// already in the sandbox. Returns nothing when CHECK is to run here, and an exit code (after
// saying why on standard error) when it should run in the sandbox but cannot.
std::optional<int> RunCheckInUnitSandbox(const std::string& serviceName);

}  // namespace korvantis
