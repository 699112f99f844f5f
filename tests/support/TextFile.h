#pragma once

#include <filesystem>
#include <string>

namespace korvantis::testing {

// A file's bytes, empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace korvantis::testing
