#pragma once

// Files written with the bare system calls: the floor of the upload's part and answer files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvantis::bench {

struct RawFilesResult {
    std::size_t Files = 0;
    std::uint64_t Bytes = 0;
    double Seconds = 0;
    double CpuSeconds = 0;
};

// Writes each text to its file in the given order as the upload writes its files: open
// with truncation (the file created when missing), write, close. Raises on any failure.
RawFilesResult WriteFilesRaw(const std::vector<std::pair<std::filesystem::path, std::string>>& files);

}  // namespace korvantis::bench
