/*
 * Reads a whole file for the tests, in binary mode so that its bytes arrive unchanged.
 */
#include "tests/support/TextFile.h"

#include <fstream>
#include <sstream>

namespace korvantis::testing {

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace korvantis::testing
