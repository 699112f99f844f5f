/*
 * Finds the folder of the running executable and builds paths of files directly inside it. Names
 * pass one shared test for separators and dot names before use.
 */
#include "platform/ProgramFolder.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace korvantis {

namespace {

// True for a name that cannot lead out of its folder.
bool StaysInFolder(std::string_view name)
{
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

std::filesystem::path ReadExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("Cannot find the folder of the running program: /proc/self/exe: " +
                                 error.message());
    }
    // For "/opt/tool/run" this gives "/opt/tool".
    return executable.parent_path();
}

}  // namespace

std::filesystem::path ExecutableFolder()
{
    // Read once and then reused; if the read throws, the static stays uninitialised and the next
    // call tries again.
    static const std::filesystem::path folder = ReadExecutableFolder();
    return folder;
}

void CheckFileNamePart(std::string_view what, std::string_view value)
{
    // An empty value passes here, while WorkFilePath refuses it as a whole name.
    if (!StaysInFolder(value)) {
        throw std::runtime_error(std::string(what) + " '" + std::string(value) +
                                 "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
    }
}

std::filesystem::path WorkFilePath(std::string_view fileName)
{
    if (fileName.empty() || !StaysInFolder(fileName) || fileName.find('\0') != std::string_view::npos) {
        std::string shown;
        for (const char c : fileName) {
            // A raw NUL would cut the message short for readers of what(), so it is spelled out.
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        throw std::runtime_error("Invalid work file name '" + shown +
                                 "': expected a plain file name without '/', '\\' or NUL, not '.' or '..'");
    }
    return ExecutableFolder() / std::filesystem::path(fileName);
}

}  // namespace korvantis
