#pragma once

#include <filesystem>
#include <string_view>

namespace korvantis {

// The folder of the running executable, where the settings, log and work files lie.
// Raises std::runtime_error when /proc/self/exe cannot be read.
std::filesystem::path ExecutableFolder();

// Raises when a value cannot be part of a file name in the executable's folder: it holds "/"
// or "\", or is "." or "..". `what` names the value in the message.
void CheckFileNamePart(std::string_view what, std::string_view value);

// A work file in the executable's folder. Raises std::runtime_error for a name that could
// leave the folder: empty, ".", "..", or containing "/", "\" or a NUL character.
std::filesystem::path WorkFilePath(std::string_view fileName);

}  // namespace korvantis
