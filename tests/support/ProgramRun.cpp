/*
 * Runs a program through ChildProcess, with its two output streams in files, and reads both files
 * back once it has ended.
 */
#include "tests/support/ProgramRun.h"

#include "platform/ChildProcess.h"
#include "tests/support/TextFile.h"

namespace korvantis::testing {

ProgramRun RunProgram(std::vector<std::string> command, const std::filesystem::path& outputFile,
                      std::vector<std::string> environment, std::optional<std::chrono::milliseconds> limit)
{
    ChildProcessSettings settings;
    settings.Command = std::move(command);
    settings.Environment = std::move(environment);
    settings.Input = ChildInput::Nothing;
    settings.Output = ChildOutput::File;
    settings.OutputFile = outputFile;
    // For "out.txt" this is "out.txt.errors".
    settings.ErrorFile = outputFile.string() + ".errors";
    ChildProcess child(std::move(settings));
    // When the limit passes, the exception leaves here and no ProgramRun is returned; the two
    // files stay for the caller to read.
    const int status = limit ? child.Wait(*limit) : child.Wait();
    return {ExitCode(status), ReadFile(outputFile) + ReadFile(outputFile.string() + ".errors")};
}

}  // namespace korvantis::testing
