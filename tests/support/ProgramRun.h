#pragma once

// A program run to its end, as the tests of packages and units run their tools.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvantis::testing {

struct ProgramRun {
    int ExitCode = -1;
    // Its standard output, then its standard error.
    std::string Output;
};

// Runs a program with empty input to its end, its standard output into `outputFile` and its
// standard error beside it (".errors"); `environment` as ChildProcessSettings takes it. Past
// `limit`, when given, the program is killed and std::runtime_error raised.
ProgramRun RunProgram(std::vector<std::string> command, const std::filesystem::path& outputFile,
                      std::vector<std::string> environment = {},
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace korvantis::testing
