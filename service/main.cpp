// KORVANTISVC: the exchange service. Without arguments it runs in the foreground, as systemd
// runs it; INSTALL and UNINSTALL (with SILENT) register or remove its systemd unit; CHECK and
// STATUS are the operator's commands; --version tells the release.

#include "platform/ServiceRunner.h"
#include "service/CheckSandbox.h"
#include "service/ExchangeCheck.h"
#include "service/ExchangeStatus.h"
#include "service/StatusMetrics.h"
#include "service/UnKORVANTISSERVICE.h"
#include "service/Version.h"

#include <clocale>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis {
namespace {

// What the command line asks of the program.
struct ProgramCommand {
    enum class Action { Run, Install, Uninstall, Check, Status, Version };
    Action Kind = Action::Run;
    bool Silent = false;
    // STATUS as one JSON object, or as Prometheus metrics (written to Textfile when given).
    bool Json = false;
    bool Prometheus = false;
    std::filesystem::path Textfile;
};

// Reads INSTALL, UNINSTALL, CHECK, STATUS, VERSION, SILENT (with INSTALL or UNINSTALL), JSON and
// PROMETHEUS (with STATUS) and TEXTFILE followed by a file (with PROMETHEUS), each also written
// with "/", "-" or "--" before it and in any letter case. Raises std::invalid_argument naming
// anything else, two actions at once, or a switch without its action.
ProgramCommand ParseProgramCommand(const std::vector<std::string>& arguments)
{
    using enum ProgramCommand::Action;
    ProgramCommand command;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const std::string word = SwitchWord(argument);
        ProgramCommand::Action action = Run;
        if (word == "SILENT") {
            command.Silent = true;
            continue;
        } else if (word == "JSON") {
            command.Json = true;
            continue;
        } else if (word == "PROMETHEUS") {
            command.Prometheus = true;
            continue;
        } else if (word == "TEXTFILE") {
            if (index + 1 == arguments.size() || arguments[index + 1].empty()) {
                throw std::invalid_argument("--textfile needs the file to write after it");
            }
            command.Textfile = arguments[++index];
            continue;
        } else if (word == "INSTALL") {
            action = Install;
        } else if (word == "UNINSTALL") {
            action = Uninstall;
        } else if (word == "CHECK") {
            action = Check;
        } else if (word == "STATUS") {
            action = Status;
        } else if (word == "VERSION") {
            action = Version;
        } else {
            throw std::invalid_argument("Unknown argument '" + argument +
                                        "': expected INSTALL, UNINSTALL, CHECK, STATUS, --version, SILENT, --json, "
                                        "--prometheus or --textfile");
        }
        if (command.Kind != Run && command.Kind != action) {
            throw std::invalid_argument("Only one of INSTALL, UNINSTALL, CHECK, STATUS and --version can be given");
        }
        command.Kind = action;
    }
    if ((command.Json || command.Prometheus) && command.Kind != Status) {
        throw std::invalid_argument(std::string(command.Json ? "--json" : "--prometheus") + " goes with STATUS only");
    }
    if (command.Json && command.Prometheus) {
        throw std::invalid_argument("Only one of --json and --prometheus can be given");
    }
    if (!command.Textfile.empty() && !command.Prometheus) {
        throw std::invalid_argument("--textfile goes with STATUS --prometheus only");
    }
    // Without an action SILENT keeps its old meaning: run the service.
    if (command.Silent && command.Kind != Install && command.Kind != Uninstall && command.Kind != Run) {
        throw std::invalid_argument("SILENT goes with INSTALL or UNINSTALL only");
    }
    return command;
}

// What INSTALL or UNINSTALL did: a failure always on standard error, a success on standard
// output unless SILENT.
int Report(const RegistrationResult& result, bool silent)
{
    if (result.ExitCode != 0) {
        std::cerr << result.Report << std::endl;
    } else if (!silent) {
        std::cout << result.Report << std::endl;
    }
    return result.ExitCode;
}

int RunProgram(int argc, char** argv)
{
    ProgramCommand command;
    try {
        command = ParseProgramCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        const std::string program = argc > 0 ? argv[0] : "KORVANTISVC";
        std::cerr << error.what() << "\nusage: " << program
                  << " [INSTALL | UNINSTALL] [SILENT]   (no argument: run the service in the foreground)\n"
                  << "       " << program << " CHECK              (checks the settings, the database and the marketplace)\n"
                  << "       " << program << " STATUS [--json]    (how the exchange stands, from its journal)\n"
                  << "       " << program
                  << " STATUS --prometheus [--textfile FILE]   (the same as Prometheus metrics, or written to FILE)\n"
                  << "       " << program << " --version          (the release of this program)"
                  << std::endl;
        return 2;
    }
    switch (command.Kind) {
    case ProgramCommand::Action::Run:
        return RunService(kServiceName, [] { return std::make_unique<TKORVANTISVCService>(); });
    case ProgramCommand::Action::Install: return Report(InstallService(kServiceName), command.Silent);
    case ProgramCommand::Action::Uninstall:
        return Report(UninstallService(kServiceName, kServicePackage), command.Silent);
    case ProgramCommand::Action::Check:
        if (const std::optional<int> inSandbox = RunCheckInUnitSandbox(kServiceName)) {
            return *inSandbox;
        }
        return RunCheckCommand();
    case ProgramCommand::Action::Status:
        return command.Prometheus ? RunPrometheusCommand(command.Textfile) : RunStatusCommand(command.Json);
    case ProgramCommand::Action::Version: std::cout << "KORVANTISVC " << kVersion << std::endl; return 0;
    }
    return 2;
}

}  // namespace
}  // namespace korvantis

int main(int argc, char** argv)
{
    // Only the log's date and time follow the locale; numbers keep the C locale.
    std::setlocale(LC_TIME, "");
    try {
        return korvantis::RunProgram(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << korvantis::kServiceName << ": " << error.what() << std::endl;
        return 1;
    }
}
