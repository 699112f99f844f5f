#pragma once

#include <filesystem>
#include <string_view>

namespace korvantis {

// The folder of the running executable, where the settings, log and work files lie.
// Raises std::runtime_error when /proc/self/exe cannot be read.
std::filesystem::path ExecutableFolder();

// A work file in the executable's folder. Raises std::runtime_error for a name that could
// leave the folder: empty, ".", "..", or containing "/", "\" or a NUL character.
std::filesystem::path WorkFilePath(std::string_view fileName);

}  // namespace korvantis
