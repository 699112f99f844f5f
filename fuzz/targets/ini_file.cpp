// The settings file reader over any file: it reads every key it finds, and a whole number
// only when the text is one.

#include "fuzz/FuzzSupport.h"
#include "platform/IniFile.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// One file per process, rewritten for each input and removed at exit.
class InputFile {
public:
    InputFile()
    {
        // mkstemp overwrites the six X's in place with a unique ending and creates the file, so
        // the path is taken from the pattern only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvantis-fuzz-ini-XXXXXX").string();
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) {
            std::abort();
        }
        close(descriptor);
        path_ = pattern;
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile()
    {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& InputPath()
{
    // Made at the first input and destroyed at normal exit; a failed property aborts, which skips
    // the destructor and leaves the file behind.
    static const InputFile file;
    return file.Path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    {
        // The inner block closes the stream, so the bytes are written out before the reader opens
        // the file.
        std::ofstream file(InputPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const IniFile ini(InputPath());
    for (const char* key : {"DatabaseName", "lc_ctype", "user_name", "MainInterval", ""}) {
        const std::string value = ini.ReadString("dbParams", key, "default");
        fuzz::Check(value.size() <= 2047, "a value is read up to 2047 characters", value);
        ini.ReadInteger("service", key, -7);
    }
    const std::int32_t interval = ini.ReadInteger("SERVICE", "MainInterval", 300);
    const std::string text = ini.ReadString("SERVICE", "MainInterval", "");
    // 300 is the default passed above, so any other number, such as 60, must come from a non-empty
    // value; a 300 in the file itself goes unchecked.
    if (interval != 300) {
        fuzz::Check(!text.empty(), "a number read comes from a value", text);
    }
    return 0;
}
