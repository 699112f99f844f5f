#pragma once

// KORVANTISVC CHECK: everything the exchange needs, checked in order before it goes live,
// without writing anything anywhere: no database row, no file, no log line, and only a
// request that changes nothing at the marketplace.

#include <filesystem>
#include <functional>
#include <string>

namespace korvantis {

// A warning is something to mend that does not keep the exchange from running: it is not
// counted as failed.
enum class CheckOutcome { Ok, Warn, Fail, Skip };

// One check: what was checked, what was found, and for a failure what to do about it. A check
// that cannot run because an earlier one failed is skipped, naming that one.
struct CheckLine {
    CheckOutcome Outcome = CheckOutcome::Ok;
    std::string What;
    std::string Detail;
    std::string Remedy;
};

// "OK    <what>: <detail>", "WARN  <what>: <detail>. To do: <remedy>",
// "FAIL  <what>: <detail>. To do: <remedy>", "SKIP  <what>: <detail>".
std::string FormatCheckLine(const CheckLine& line);

// Checks, in order, the program's folder and its files as the account the service runs as (the
// one that runs CHECK, or the folder's owner when root runs it), the settings file, the database
// connection, the exchange's statements, the PARAMS keys, the price query and the marketplace,
// each by the engine's own rules, handing each line to `report` as soon as it is known. A
// failure skips only the checks that need what failed. True when none failed.
bool RunExchangeCheck(const std::filesystem::path& settingsFile, const std::function<void(const CheckLine&)>& report);

// The command: the checks of the settings file next to the program, one line each on standard
// output and a summary after them; 0 when all passed, 1 otherwise.
int RunCheckCommand();

}  // namespace korvantis
