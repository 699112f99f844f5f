#pragma once

// What the benchmark programs share on their command line: one option parser, the programs
// and scripts they run (found and checked in one place), and their main.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis::bench {

// A command line that a benchmark cannot follow: its message goes out with the usage, exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whole number from lowest to highest, for the option or argument `what`; raises UsageError.
std::int64_t ParseCount(const std::string& text, const std::string& what, std::int64_t lowest, std::int64_t highest);

// The forced-writes settings a command line asks for: "off", "on" or "both"; raises UsageError.
std::vector<bool> ParseForcedWrites(const std::string& setting);

// A benchmark's options, each with what it does, read from the command line in one pass.
class OptionParser {
public:
    // An option without a value: sets the target.
    OptionParser& Flag(const std::string& name, bool& target);
    // An option with the value that follows it.
    OptionParser& Value(const std::string& name, std::function<void(const std::string& value)> take);
    // A text or a path: the value as it stands.
    template <class T>
    OptionParser& Text(const std::string& name, T& target)
    {
        return Value(name, [&target](const std::string& value) { target = value; });
    }
    OptionParser& Count(const std::string& name, std::int64_t& target, std::int64_t lowest, std::int64_t highest);
    // What takes the arguments that are no option; without it such an argument is refused.
    OptionParser& Arguments(std::function<void(const std::string& argument)> take);

    // Reads the arguments; false when "--help" or "-h" asks only for the usage. Raises
    // UsageError naming an unknown option, a missing or a bad value.
    bool Parse(const std::vector<std::string>& arguments) const;

private:
    struct Option {
        std::string Name;
        bool TakesValue = false;
        std::function<void(const std::string& value)> Take;
    };
    std::vector<Option> options_;
    std::function<void(const std::string& argument)> arguments_;
};

// The programs and scripts a benchmark runs: "--sandbox PROGRAM", "--create-database SCRIPT" and,
// for a benchmark that runs the service, "--service PROGRAM".
struct BenchPrograms {
    std::filesystem::path Sandbox;
    std::filesystem::path CreateDatabaseScript;
    std::filesystem::path Service;

    // Adds the options to the parser; "--service" only when the service is run.
    void AddOptions(OptionParser& parser, bool withService);
    // Those not given on the command line beside this program (KORVANTISVC, korvantis-sandbox)
    // and in the source tree (db/create-database.sh); raises naming one that does not exist.
    void FindAndRequire(bool withService);
};

// A benchmark program's main: runs its work with the arguments after the program name; a
// UsageError prints its message and the usage and gives 2, any other error its message and 1.
int BenchmarkMain(const char* program, const char* usage, int argc, char** argv,
                  int (*run)(const std::vector<std::string>& arguments));

}  // namespace korvantis::bench
