// The console's tests run in a private copy of this program in a folder of its own: the
// console writes its work files and reads its settings file next to its executable, and a
// folder shared with other test programs running at the same time would mix them up.

#include "platform/ChildProcess.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Set in the private copy's environment.
constexpr const char* kPrivateCopyVariable = "KORVANTIS_CONSOLE_TEST_COPY";

int RunPrivateCopy(int argc, char** argv)
{
    std::string pattern = (fs::temp_directory_path() / "korvantis-console-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(("Cannot make a folder from " + pattern).c_str());
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path program = fs::read_symlink("/proc/self/exe");
    const fs::path copy = folder / program.filename();
    std::error_code linkError;
    fs::create_hard_link(program, copy, linkError);
    if (linkError) {
        fs::copy_file(program, copy);
    }

    int exitCode = 1;
    try {
        std::vector<std::string> command = {copy.string()};
        command.insert(command.end(), argv + 1, argv + argc);
        // The copy goes when this process goes, also when it is killed.
        korvantis::ChildProcess privateCopy({.Command = command,
                                             .Environment = {std::string(kPrivateCopyVariable) + "=" + folder.string()},
                                             .EndsWithThisProcess = true});
        exitCode = korvantis::ExitCode(privateCopy.Wait());
    } catch (const std::exception& error) {
        std::cerr << "Cannot run the private copy: " << error.what() << std::endl;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kPrivateCopyVariable) == nullptr) {
        return RunPrivateCopy(argc, argv);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
