// The console's tests run in a private copy of this program in a folder of its own: the
// console writes its work files and reads its settings file next to its executable, and a
// folder shared with other test programs running at the same time would mix them up.

#include <QApplication>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Set in the private copy's environment.
constexpr const char* kPrivateCopyVariable = "KORVANTIS_CONSOLE_TEST_COPY";

int RunPrivateCopy(char** argv)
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

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The copy goes when this process goes, also when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        setenv(kPrivateCopyVariable, folder.c_str(), 1);
        execv(copy.c_str(), argv);
        std::perror(("Cannot start " + copy.string()).c_str());
        _exit(127);
    }
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!waited) {
        std::perror("Cannot run the private copy");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kPrivateCopyVariable) == nullptr) {
        return RunPrivateCopy(argv);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
