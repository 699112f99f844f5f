// The settings file reader over any file: it reads every key it finds, and a whole number
// only when the text is one.

#include "fuzz/FuzzSupport.h"
#include "platform/IniFile.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// One file per process, rewritten for each input.
const std::filesystem::path& InputFile()
{
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvantis-fuzz-ini-XXXXXX").string();
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) {
            std::abort();
        }
        close(descriptor);
        return std::filesystem::path(pattern);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    {
        std::ofstream file(InputFile(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const IniFile ini(InputFile());
    for (const char* key : {"DatabaseName", "lc_ctype", "user_name", "MainInterval", ""}) {
        const std::string value = ini.ReadString("dbParams", key, "default");
        fuzz::Check(value.size() <= 2047, "a value is read up to 2047 characters", value);
        ini.ReadInteger("service", key, -7);
    }
    const std::int32_t interval = ini.ReadInteger("SERVICE", "MainInterval", 300);
    const std::string text = ini.ReadString("SERVICE", "MainInterval", "");
    if (interval != 300) {
        fuzz::Check(!text.empty(), "a number read comes from a value", text);
    }
    return 0;
}
