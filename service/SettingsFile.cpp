/*
 * Reads the settings file afresh on each call and hands out the database connection parameters,
 * the proxy and the cycle interval. The overloads without a path use the file next to the program.
 * The two problem functions return a sentence for a person instead of throwing, and the second
 * builds on the first. ApplyDbParams makes no such check, so a caller that wants a clear message
 * asks SettingsFileProblem before it.
 */
#include "service/SettingsFile.h"

#include "platform/IniFile.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace korvantis {

std::filesystem::path SettingsFilePath()
{
    return ExecutableFolder() / "KORVANTISVC.ini";
}

std::string SettingsFileReadProblem(const std::filesystem::path& settingsFile)
{
    std::error_code error;
    // Plain absence leaves the error clear; it is set when the path could not be examined, and its
    // message is then added in brackets.
    if (!std::filesystem::exists(settingsFile, error)) {
        return "The settings file " + settingsFile.string() + " is missing" +
               (error ? " (" + error.message() + ")" : std::string());
    }
    // A folder has to be turned away here, because on Linux opening one for reading can succeed
    // and the stream test below would not notice.
    if (!std::filesystem::is_regular_file(settingsFile, error)) {
        return "The settings file " + settingsFile.string() + " is not a file";
    }
    if (std::ifstream file(settingsFile, std::ios::binary); !file) {
        return "The settings file " + settingsFile.string() + " cannot be read: " + std::strerror(errno);
    }
    return {};
}

std::string SettingsFileProblem(const std::filesystem::path& settingsFile)
{
    if (std::string problem = SettingsFileReadProblem(settingsFile); !problem.empty()) {
        return problem;
    }
    // Trimmed, so a name of blanks only counts as none.
    if (Trim(IniFile(settingsFile).ReadString("dbParams", "DatabaseName", "")).empty()) {
        return "The settings file " + settingsFile.string() + " names no database: expected DatabaseName in [dbParams]";
    }
    return {};
}

void ApplyDbParams(TIBDatabase& database)
{
    ApplyDbParams(database, SettingsFilePath());
}

void ApplyDbParams(TIBDatabase& database, const std::filesystem::path& settingsFile)
{
    IniFile settings(settingsFile);
    database.LoginPrompt = false;
    database.DatabaseName = settings.ReadString("dbParams", "DatabaseName", "");
    std::string user = settings.ReadString("dbParams", "user_name", "sysdba");
    std::string password = settings.ReadString("dbParams", "password", "");
    std::string role = settings.ReadString("dbParams", "sql_role_name", "");
    std::string characterSet = settings.ReadString("dbParams", "lc_ctype", "WIN1251");
    // This replaces the whole parameter list, so anything set on the component's list earlier is
    // lost.
    database.SetParamsText("user_name=" + user + "\r\npassword=" + password + "\r\nsql_role_name=" + role +
                           "\r\nlc_ctype=" + characterSet);
}

std::optional<std::string> ReadProxySetting(const std::filesystem::path& settingsFile)
{
    const IniFile settings(settingsFile);
    // ReadString alone would give an empty text both for an absent key and for an empty value,
    // which mean different things to the caller.
    if (!settings.ValueExists("main", "Proxy")) {
        return std::nullopt;
    }
    return settings.ReadString("main", "Proxy", "");
}

std::int32_t ReadMainInterval()
{
    return ReadMainInterval(SettingsFilePath());
}

std::int32_t ReadMainInterval(const std::filesystem::path& settingsFile)
{
    return ReadMainIntervalSetting(settingsFile).Seconds;
}

MainIntervalSetting ReadMainIntervalSetting(const std::filesystem::path& settingsFile)
{
    constexpr std::int32_t kDefaultInterval = 300;
    // Passed as the default, this marks a value that is absent or not a whole number; Written
    // later tells the two apart.
    constexpr std::int32_t kNotWhole = INT32_MIN;
    const IniFile settings(settingsFile);
    MainIntervalSetting setting;
    setting.Written = Trim(settings.ReadString("main", "Interval", ""));
    const std::int32_t read = settings.ReadInteger("main", "Interval", kNotWhole);
    std::int32_t interval = read == kNotWhole ? kDefaultInterval : read;
    // The upper bound is tested first and falls back to the default, not to 600: 900 gives 300,
    // 600 stays, and 10 or -5 gives 30.
    if (interval > 600) {
        interval = kDefaultInterval;
    }
    if (interval < 30) {
        interval = 30;
    }
    setting.Seconds = interval;
    // An absent or blank value is no problem and takes the default silently. Otherwise a
    // difference between read and used shows that a bound stepped in, as with 900 read and 300
    // used.
    if (!setting.Written.empty()) {
        if (read == kNotWhole) {
            setting.Problem = "is not a whole number";
        } else if (read != interval) {
            setting.Problem = "is outside 30 to 600";
        }
    }
    return setting;
}

}  // namespace korvantis
