#pragma once

// The settings file "KORVANTISVC.ini" next to the program: how to reach the host database,
// and the service's interval between exchange cycles.

#include "platform/Database.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvantis {

// The settings file in the folder of the running executable.
std::filesystem::path SettingsFilePath();

// What keeps the settings file from being read: missing, not a file, or unreadable; empty when
// it can be read.
std::string SettingsFileReadProblem(const std::filesystem::path& settingsFile);

// What keeps the settings file from naming a database: missing, unreadable, or without
// dbParams DatabaseName; empty when it names one.
std::string SettingsFileProblem(const std::filesystem::path& settingsFile);

// Configures a connection component (not connected) from section dbParams: its database name,
// and its parameter list replaced by the four lines user_name, password, sql_role_name, lc_ctype.
void ApplyDbParams(TIBDatabase& database);
void ApplyDbParams(TIBDatabase& database, const std::filesystem::path& settingsFile);

// The proxy to the marketplace, from section main, key Proxy: none when the key is absent (the
// service then takes the one its environment names), its value otherwise, where an empty value
// means no proxy at all.
std::optional<std::string> ReadProxySetting(const std::filesystem::path& settingsFile);

// Seconds between two exchange cycles of the service, from section main, key Interval:
// 300 when absent or not a whole number; above 600 gives 300, then below 30 gives 30.
std::int32_t ReadMainInterval();
std::int32_t ReadMainInterval(const std::filesystem::path& settingsFile);

// The interval as the settings file gives it: the seconds used, the value as written, and why
// the value written is not used ("is not a whole number", "is outside 30 to 600"), empty when
// it is used as written or none is given.
struct MainIntervalSetting {
    std::int32_t Seconds = 0;
    std::string Written;
    std::string Problem;
};
MainIntervalSetting ReadMainIntervalSetting(const std::filesystem::path& settingsFile);

}  // namespace korvantis
