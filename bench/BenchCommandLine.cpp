/*
 * Turns a benchmark's arguments into settings through callbacks, and its errors into exit codes.
 * Options have to be registered first; one pass of the parser then calls the callback for each
 * argument, and the callbacks write straight into the caller's variables. Paths still empty after
 * that pass get their defaults and are checked on disk. Bad input is raised where it is found and
 * becomes text and an exit code only in BenchmarkMain.
 */
#include "bench/BenchCommandLine.h"

#include "common/Helpers.h"
#include "platform/ProgramFolder.h"

#include <cstdlib>
#include <iostream>

#ifndef KORVANTIS_SOURCE_DIR
#error "KORVANTIS_SOURCE_DIR must name the source tree (for db/create-database.sh)"
#endif

namespace korvantis::bench {

// Both bounds are accepted: with 1 to 10, "10" passes while "0" and "11" raise. Text that is no
// number gets the same message as a number out of range.
std::int64_t ParseCount(const std::string& text, const std::string& what, std::int64_t lowest, std::int64_t highest)
{
    std::int64_t count = 0;
    if (!TryParseInt64(text, count) || count < lowest || count > highest) {
        throw UsageError(what + ": expected a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", got \"" + text + "\"");
    }
    return count;
}

std::vector<bool> ParseForcedWrites(const std::string& setting)
{
    if (setting == "off") {
        return {false};
    }
    if (setting == "on") {
        return {true};
    }
    if (setting == "both") {
        return {false, true};
    }
    throw UsageError("--forced-writes: expected off, on or both, got \"" + setting + "\"");
}

// The callback holds a reference, so the target must still exist when Parse runs. Nothing here
// sets it to false: its starting value stands when the option is absent.
OptionParser& OptionParser::Flag(const std::string& name, bool& target)
{
    options_.push_back({name, false, [&target](const std::string&) { target = true; }});
    return *this;
}

OptionParser& OptionParser::Value(const std::string& name, std::function<void(const std::string& value)> take)
{
    options_.push_back({name, true, std::move(take)});
    return *this;
}

// The range is checked when Parse reaches the option, so a default already in the target is not
// checked.
OptionParser& OptionParser::Count(const std::string& name, std::int64_t& target, std::int64_t lowest,
                                  std::int64_t highest)
{
    return Value(name, [&target, name, lowest, highest](const std::string& value) {
        target = ParseCount(value, name, lowest, highest);
    });
}

OptionParser& OptionParser::Arguments(std::function<void(const std::string& argument)> take)
{
    arguments_ = std::move(take);
    return *this;
}

// Callbacks run in command-line order, so options before a "--help" or a bad argument have already
// taken effect.
bool OptionParser::Parse(const std::vector<std::string>& arguments) const
{
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--help" || argument == "-h") {
            return false;
        }
        const Option* option = nullptr;
        // The search goes on after a match: of two options with the same name, the one registered
        // last is used.
        for (const Option& candidate : options_) {
            if (candidate.Name == argument) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            if (argument.starts_with("-")) {
                throw UsageError("unknown option \"" + argument + "\"");
            }
            if (!arguments_) {
                throw UsageError("unknown argument \"" + argument + "\"");
            }
            arguments_(argument);
        } else if (!option->TakesValue) {
            option->Take("");
        } else if (index + 1 >= arguments.size()) {
            throw UsageError(argument + ": a value is missing");
        } else {
            // Stepping the index consumes the value, so it is not looked at as an option:
            // "--service --help" sets the service to "--help".
            option->Take(arguments[++index]);
        }
    }
    return true;
}

// The parser keeps references to these members, so this object must stay in place until Parse is
// done.
void BenchPrograms::AddOptions(OptionParser& parser, bool withService)
{
    parser.Text("--sandbox", Sandbox).Text("--create-database", CreateDatabaseScript);
    if (withService) {
        parser.Text("--service", Service);
    }
}

// Call it after Parse: an empty path is what marks an option as not given.
void BenchPrograms::FindAndRequire(bool withService)
{
    if (Sandbox.empty()) {
        Sandbox = ExecutableFolder() / "korvantis-sandbox";
    }
    if (CreateDatabaseScript.empty()) {
        CreateDatabaseScript = std::filesystem::path(KORVANTIS_SOURCE_DIR) / "db" / "create-database.sh";
    }
    std::vector<std::filesystem::path> required{Sandbox, CreateDatabaseScript};
    if (withService) {
        if (Service.empty()) {
            Service = ExecutableFolder() / "KORVANTISVC";
        }
        required.insert(required.begin(), Service);
    }
    for (const std::filesystem::path& file : required) {
        if (!std::filesystem::exists(file)) {
            throw std::runtime_error(file.string() + " does not exist");
        }
    }
}

int BenchmarkMain(const char* program, const char* usage, int argc, char** argv,
                  int (*run)(const std::vector<std::string>& arguments))
{
    // UsageError is itself a std::exception, so its handler must come first or the usage would not
    // be printed.
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << program << ": " << error.what() << '\n' << usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << '\n';
        return EXIT_FAILURE;
    }
}

}  // namespace korvantis::bench
