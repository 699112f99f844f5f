/*
 * Examines, step by step, whether an exchange cycle could run: files and rights, settings,
 * database, PARAMS, price query and marketplace, each result going to a callback as one CheckLine.
 * ExchangeCheck::Run fixes the order, since later checks use what earlier ones leave in the
 * object: the database parameters and connection, the texts read from PARAMS, the store identifier
 * and the flags for a usable address and access values. When a step fails that others build on,
 * those are reported as skipped. RunCheckCommand prints and counts the lines and turns the result
 * into an exit code.
 */
#include "service/ExchangeCheck.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/MarketplaceRequest.h"
#include "engine/Params.h"
#include "engine/PriceUpload.h"
#include "engine/StoreReference.h"
#include "engine/UnKORVANTIS.h"
#include "platform/CodePage.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "platform/Json.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"
#include "service/FolderAccess.h"
#include "service/OperatorText.h"
#include "service/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <climits>
#include <exception>
#include <iostream>
#include <map>
#include <optional>

namespace korvantis {

namespace {

// The marketplace check waits no longer than this for its answer.
constexpr std::chrono::seconds kLongestMarketplaceWait{60};

// Why a base URL cannot serve the exchange, empty when it can.
std::string UrlProblem(const std::string& url)
{
    // The copy is in upper case, whatever the variable is called, so the scheme is matched however
    // it is written.
    const std::string lower = AsciiUpper(url);
    const bool https = lower.starts_with("HTTPS://");
    if (!https && !lower.starts_with("HTTP://")) {
        return "it does not start with http:// or https://";
    }
    const std::size_t hostStart = https ? 8 : 7;
    if (url.size() == hostStart || url[hostStart] == '/') {
        return "it names no host";
    }
    // Without the cast, bytes above 127 could be negative where char is signed and would count as
    // control characters.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
        return "it holds a blank or a control character";
    }
    if (url.find_first_of("?#") != std::string::npos) {
        return "it holds a query or a fragment, and the requests add their own";
    }
    if (url.ends_with("/")) {
        return "it ends with \"/\", and the requests' paths start with one";
    }
    return {};
}

// Made for a single run: its flags and texts start empty, are filled by the checks as they go and
// are not reset.
class ExchangeCheck {
public:
    // Members are initialised in the order of their declaration, so settingsFile_ must stay
    // declared before folder_, and self_ before serviceAccount_, which read them. `report` is kept
    // as a reference and has to outlive the object.
    ExchangeCheck(std::filesystem::path settingsFile, const std::function<void(const CheckLine&)>& report)
        : settingsFile_(std::move(settingsFile)), report_(report), folder_(settingsFile_.parent_path()),
          self_(CurrentAccount()), serviceAccount_(self_)
    {
    }

    // Each early return first reports the checks that can no longer run, in the order they would
    // have come. A new check therefore belongs in the skip lists of the failures before it as
    // well. Checks whose result is not tested here do not end the run; they only set failed_, so
    // one run shows as many problems as it can.
    bool Run()
    {
        CheckAccount();
        CheckFolder();
        if (!CheckSettingsFile()) {
            SkipAfter(lastFailure_, {"settings file access", "interval", "database settings", "database connection",
                                     "database character set", "the exchange's statements", "PARAMS", "the price query",
                                     "proxy", "the marketplace connection", "the marketplace access"});
            return false;
        }
        CheckSettingsPermissions();
        CheckInterval();
        // Fails for a missing database name and for an unknown character set alike; lastFailure_
        // names which of the two the skipped lines give as their reason.
        if (!CheckDatabaseSettings()) {
            SkipAfter(lastFailure_, {"database connection", "database character set", "the exchange's statements",
                                     "PARAMS", "the price query", "proxy",
                                     "the marketplace connection", "the marketplace access"});
            return false;
        }
        if (!Connect()) {
            SkipAfter(lastFailure_, {"database character set", "the exchange's statements", "PARAMS",
                                     "the price query", "proxy", "the marketplace connection", "the marketplace access"});
            return false;
        }
        CheckDatabaseCharacterSet();
        CheckStatements();
        // Fills params_, from which the checks below take their values without asking the database
        // again.
        if (!ReadParams()) {
            SkipAfter(lastFailure_, {"the price query", "proxy", "the marketplace connection", "the marketplace access"});
            return false;
        }
        CheckParams();
        CheckUploadMark();
        CheckJournal();
        CheckPriceQuery();
        CheckMarketplace();
        return !failed_;
    }

private:
    // Leaves failed_ alone, so an Ok after a Fail does not turn the result round.
    void Ok(std::string_view what, const std::string& detail)
    {
        report_({CheckOutcome::Ok, std::string(what), detail, {}});
    }

    // A warning does not set failed_: a run with warnings and no failure still passes.
    void Warn(std::string_view what, const std::string& detail, const std::string& remedy)
    {
        report_({CheckOutcome::Warn, std::string(what), detail, remedy});
    }

    // The owner and mode of a file as a message shows them.
    static std::string OwnerAndMode(const struct stat& status)
    {
        return "owned by " + UserName(status.st_uid) + ":" + GroupName(status.st_gid) + ", mode " +
               ModeText(status.st_mode);
    }

    // Run as root in a folder that belongs to another account, the checks are for that account:
    // the service runs as the owner of its folder.
    void CheckAccount()
    {
        struct stat status {};
        // Keeps serviceAccount_ equal to self_ unless root runs CHECK in a folder of another
        // owner. A folder that cannot be examined is left to CheckFolder, which reports it.
        if (self_.Uid != 0 || stat(folder_.c_str(), &status) != 0 || status.st_uid == 0) {
            return;
        }
        // From here on the file checks ask about this account, while the process itself keeps
        // root's rights.
        serviceAccount_ = AccountOf(status.st_uid);
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        // When the program's own path cannot be read, the advice falls back to its bare name.
        Warn("account",
             "CHECK runs as root, but the service runs as " + serviceAccount_.Name +
                 ", the owner of the program's folder; the files are checked for " + serviceAccount_.Name,
             "run CHECK as the service's account: runuser -u " + serviceAccount_.Name + " -- " +
                 (error ? std::string("KORVANTISVC") : program.string()) + " CHECK");
    }

    // Whether the service's account may do `wanted` with the file: asked of the system when it
    // is the account that runs CHECK, read from the owner and mode otherwise.
    bool ServiceAccountMay(const std::filesystem::path& path, const struct stat& status, int wanted) const
    {
        // Root passes nearly every access test itself, so asking the system would say nothing
        // about the other account; the owner and mode have to answer instead.
        if (serviceAccount_.Uid != self_.Uid) {
            return ModeAllows(status, serviceAccount_, wanted);
        }
        const int mode = ((wanted & kMayRead) != 0 ? R_OK : 0) | ((wanted & kMayWrite) != 0 ? W_OK : 0) |
                         ((wanted & kMaySearch) != 0 ? X_OK : 0);
        // AT_EACCESS asks for the effective ids, those the process opens files with, where plain
        // access() would use the real ones. The system's answer also covers what the mode bits do
        // not show, such as a file system mounted read-only.
        return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
    }

    // The service creates its log and work files in its folder and writes them again later.
    void CheckFolder()
    {
        const std::string& account = serviceAccount_.Name;
        struct stat folder {};
        if (stat(folder_.c_str(), &folder) != 0) {
            // Without the folder's status there is nothing to judge the files in it by, so the
            // check ends here; the run goes on to the settings file.
            Fail("program folder", folder_.string() + " cannot be examined: " + std::strerror(errno),
                 "check that the program's folder is there and that " + account + " may enter it");
            return;
        }
        bool good = true;
        // Creating a file in a folder takes both rights, write to add the name and search to reach
        // it.
        if (!ServiceAccountMay(folder_, folder, kMayWrite | kMaySearch)) {
            good = false;
            // The account's own folder needs only its owner's bits; another's is given to it.
            const std::string missingBits = std::string((folder.st_mode & S_IWUSR) == 0 ? "w" : "") +
                                            ((folder.st_mode & S_IXUSR) == 0 ? "x" : "");
            // Chooses the advice. For the account's own folder with mode 0555, missingBits is "w"
            // and the advice is chmod u+w. For a folder of another owner, or one whose owner bits
            // are already there, it is chown.
            const bool ownBitsMend = folder.st_uid == serviceAccount_.Uid && !missingBits.empty();
            Fail("program folder",
                 account + " cannot create files in " + folder_.string() + " (" + OwnerAndMode(folder) + ")",
                 ownBitsMend ? "chmod u+" + missingBits + " " + folder_.string()
                             : "give the folder to the service's account: chown " + account + " " + folder_.string());
        }
        const std::vector<std::filesystem::path> files = ServiceFilesIn(folder_);
        for (const std::filesystem::path& file : files) {
            struct stat status {};
            // A file that disappeared since the folder was listed is passed over. lstat looks at a
            // link itself and not at its target, which the next test needs.
            if (lstat(file.c_str(), &status) != 0) {
                continue;
            }
            const std::string name = "work file " + file.filename().string();
            if (S_ISLNK(status.st_mode) || !S_ISREG(status.st_mode)) {
                good = false;
                Fail(name, file.string() + " is no plain file, and the service opens no link",
                     "remove it: rm " + file.string());
            } else if (!ServiceAccountMay(file, status, kMayWrite)) {
                good = false;
                // The same choice as for the folder: a file of another owner is to be given over,
                // the account's own file only needs its write bit.
                const bool ownedByAnother = status.st_uid != serviceAccount_.Uid;
                Fail(name, account + " cannot write " + file.string() + " (" + OwnerAndMode(status) + ")",
                     ownedByAnother ? "give it to the service's account: chown " + account + " " + file.string()
                                    : "chmod u+w " + file.string());
            }
        }
        // A single Ok stands for the folder and its files together, and only when none of them
        // failed, so it does not follow a failure that contradicts it.
        if (good) {
            Ok("program folder", account + " can create files in " + folder_.string() + " and write the " +
                                     std::to_string(files.size()) + " log and work file(s) there");
        }
    }

    // Besides reporting, remembers the failed check's name, which Run passes to SkipAfter. An
    // early return in Run must therefore follow directly on the check that failed, before another
    // Fail changes the name.
    void Fail(std::string_view what, const std::string& detail, const std::string& remedy)
    {
        lastFailure_ = what;
        failed_ = true;
        report_({CheckOutcome::Fail, std::string(what), detail, remedy});
    }

    // `failure` is the name of a check or of a missing value. Skipped lines do not set failed_
    // themselves.
    void SkipAfter(const std::string& failure, std::initializer_list<const char*> checks)
    {
        for (const char* check : checks) {
            report_({CheckOutcome::Skip, check, "not checked, since " + failure + " failed", {}});
        }
    }

    // For text in the connection's character set, such as PARAMS values and database messages.
    // Text that arrives as UTF-8, such as the marketplace's answer, goes to ShownText with "UTF8"
    // instead. Before CheckSettingsFile has applied the settings, database_ has no configured set
    // to go by.
    std::string Shown(std::string_view text) const { return ShownText(text, database_.CharacterSet()); }

    bool CheckSettingsFile()
    {
        // SettingsFileReadProblem decides whether the file fails; what follows only finds the
        // cause, so that the advice fits it.
        if (std::string problem = SettingsFileReadProblem(settingsFile_); !problem.empty()) {
            struct stat status {};
            const bool found = lstat(settingsFile_.c_str(), &status) == 0;
            // Kept at once, before another call can change errno.
            const int lookup = found ? 0 : errno;
            // The order of the tests matters: access runs only for a regular file that was found,
            // and errno is read right after it.
            if (found && S_ISREG(status.st_mode) && access(settingsFile_.c_str(), R_OK) != 0 && errno == EACCES) {
                Fail("settings file",
                     settingsFile_.string() + " cannot be read by " + self_.Name + ": permission denied (" +
                         OwnerAndMode(status) + ")",
                     "let the service's account read it: chgrp " + GroupName(self_.Gid) + " " + settingsFile_.string() +
                         " and chmod 0640 " + settingsFile_.string());
            } else if (!found && lookup == EACCES) {
                Fail("settings file",
                     settingsFile_.string() + " cannot be reached by " + self_.Name +
                         ": permission denied on its folder",
                     "let the service's account into the program's folder: chown " + self_.Name + " " +
                         folder_.string());
            } else {
                Fail("settings file", problem,
                     "put KORVANTISVC.ini next to the program (the package brings a commented sample, "
                     "KORVANTISVC.ini.sample)");
            }
            return false;
        }
        Ok("settings file", settingsFile_.string() + " found and readable");
        // Gives database_ its connection values. CheckSettingsPermissions asks it for the
        // password, and Shown for the character set, so both rely on this having run.
        ApplyDbParams(database_, settingsFile_);
        return true;
    }

    void CheckSettingsPermissions()
    {
        struct stat status {};
        struct stat folder {};
        // Both files were reached a moment ago; if that has changed, the check reports nothing.
        if (stat(settingsFile_.c_str(), &status) != 0 || stat(folder_.c_str(), &folder) != 0) {
            return;
        }
        // CheckSettingsFile has shown that the account running CHECK can read the file. This asks
        // for the service's account, which differs when root runs CHECK.
        if (!ServiceAccountMay(settingsFile_, status, kMayRead)) {
            Fail("settings file access",
                 "the service's account " + serviceAccount_.Name + " cannot read it (" + OwnerAndMode(status) + ")",
                 "chgrp " + GroupName(serviceAccount_.Gid) + " " + settingsFile_.string() + " and chmod 0640 " +
                     settingsFile_.string());
            return;
        }
        // Other users reach the file only when its folder lets them search it.
        const bool othersEnter = (folder.st_mode & S_IXOTH) != 0;
        // Goes from harmless to serious. Mode 0640 passes. Mode 0644 passes too when no password
        // is given; with one it is a warning in a folder of mode 0750 and a failure in one of mode
        // 0755.
        if ((status.st_mode & S_IROTH) == 0) {
            Ok("settings file access", "readable by its owner and group only");
        } else if (database_.ParamValue("password").empty()) {
            Ok("settings file access", "readable by every user, and it holds no password");
        } else if (!othersEnter) {
            Warn("settings file access",
                 "its mode lets every user read it and the database password, but its folder keeps other users out "
                 "(" + OwnerAndMode(folder) + ")",
                 "chmod o-rwx " + settingsFile_.string());
        } else {
            Fail("settings file access", "readable by every user of this machine, and it holds the database password",
                 "chmod o-rwx " + settingsFile_.string());
        }
    }

    void CheckInterval()
    {
        // Three cases: nothing written is fine and gives the default, a value with a problem fails
        // although the service goes on with interval.Seconds, and a good value is shown as it is
        // used.
        const MainIntervalSetting interval = ReadMainIntervalSetting(settingsFile_);
        const std::string remedy = "set Interval in [main] to the seconds between two exchange cycles, 30 to 600";
        if (interval.Written.empty()) {
            Ok("interval", std::to_string(interval.Seconds) + " s between exchange cycles (none given: the default)");
        } else if (!interval.Problem.empty()) {
            Fail("interval", "Interval=" + interval.Written + " " + interval.Problem + ", so the service uses " +
                                 std::to_string(interval.Seconds) + " s", remedy);
        } else {
            Ok("interval", std::to_string(interval.Seconds) + " s between exchange cycles");
        }
    }

    bool CheckDatabaseSettings()
    {
        const std::string remedy = "set DatabaseName in [dbParams] of " + settingsFile_.string() +
                                   " to the host database, e.g. localhost:pharmacy";
        // A name of blanks counts as missing.
        if (Trim(database_.DatabaseName).empty()) {
            Fail("database settings", "no DatabaseName in [dbParams]", remedy);
            return false;
        }
        const std::string role = database_.ParamValue("sql_role_name");
        // The password is shown only as "empty" or "given", as this line goes to the console.
        Ok("database settings", "DatabaseName " + database_.DatabaseName + ", user_name " +
                                    database_.ParamValue("user_name") + ", password " +
                                    (database_.ParamValue("password").empty() ? "empty" : "given (not shown)") +
                                    (role.empty() ? std::string() : ", sql_role_name " + role));
        try {
            // The converted text is not used. The call is made for its exception, so that an
            // unknown character set is reported by name here and not as a failed connection.
            ToUtf8("?", database_.CharacterSet());
        } catch (const std::exception& error) {
            Fail("character set", error.what(),
                 "set lc_ctype in [dbParams] to the database's character set, e.g. WIN1251 or UTF8");
            return false;
        }
        Ok("character set", "lc_ctype " + database_.CharacterSet());
        return true;
    }

    bool Connect()
    {
        // Opening alone is not taken as proof: a query of one row is read as well. It asks the
        // server for its version and for the character set of this very attachment, found by
        // current_connection, which shows what the server made of lc_ctype.
        try {
            database_.Open();
            auto query = CreateReadOnlyQuery(database_);
            query->SetSQL(
                "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') as ENGINE_VERSION, "
                "(select c.rdb$character_set_name from mon$attachments a join rdb$character_sets c "
                "on c.rdb$character_set_id = a.mon$character_set_id "
                "where a.mon$attachment_id = current_connection) as CHARACTER_SET from rdb$database");
            query->Open();
            const std::string version = query->FieldByName("ENGINE_VERSION").AsString();
            // Firebird keeps its system names in CHAR columns padded with blanks, hence the Trim.
            const std::string characterSet(Trim(query->FieldByName("CHARACTER_SET").AsString()));
            query->Close();
            Ok("database connection",
               database_.DatabaseName + ": Firebird " + version + ", the connection's character set " + characterSet);
            return true;
        } catch (const std::exception& error) {
            Fail("database connection", Shown(error.what()),
                 "check DatabaseName, user_name and password in [dbParams] of " + settingsFile_.string() +
                     ", and that the database server runs and lets this machine in");
            return false;
        }
    }

    // Prepares each statement without running it. The server then checks tables, columns,
    // generators, procedures and rights, while no data changes. A failure does not end the loop,
    // so one run names whatever is missing.
    void CheckStatements()
    {
        const std::vector<TStatementText> statements = ExchangeStatements();
        std::size_t prepared = 0;
        auto query = CreateReadOnlyQuery(database_);
        for (const TStatementText& statement : statements) {
            try {
                query->SetSQL(statement.Sql);
                query->Prepare();
                ++prepared;
            } catch (const std::exception& error) {
                Fail("statement for " + statement.Purpose, Shown(error.what()),
                     "give the host database what the message names (tables I_ORDER_TASKS, KV$PROT, I_ORDERS, "
                     "PARAMS; generators gen_i_order_tasks_id, gen_kv$prot_id; procedures KV$PR_NEW_ORDER, "
                     "KV$PR_ORDER_ADD, KV$PR_COMMIT_ORDER)");
            }
        }
        // When a statement failed, its own line has said so, and there is no summary.
        if (prepared == statements.size()) {
            Ok("the exchange's statements", "all " + std::to_string(prepared) +
                                                " prepare: the run guard, the journal and its generators, the order "
                                                "procedures, the status changes and the upload mark");
        }
    }

    bool ReadParams()
    {
        try {
            // One query fetches the keys as text without converting them. A value of the wrong
            // form therefore fails in the check of its own key and does not spoil the reading of
            // the others.
            auto query = CreateReadOnlyQuery(database_);
            // Read as texts, each as the exchange reads it being checked below.
            std::vector<TParamKey> keys;
            for (const std::string_view key : kExchangeParamKeys) {
                keys.push_back({key});
            }
            OpenParams(*query, keys);
            for (const std::string_view key : kExchangeParamKeys) {
                const TField& field = query->FieldByName(key);
                // A NULL is kept as none, apart from an empty text, though Param gives an empty
                // string for both.
                params_[std::string(key)] =
                    field.IsNull() ? std::nullopt : std::optional<std::string>(field.AsString());
            }
            query->Close();
            return true;
        } catch (const std::exception& error) {
            Fail("PARAMS", Shown(error.what()), "give the host database its PARAMS table, one row per key");
            return false;
        }
    }

    // The key's text, empty when it is missing.
    std::string Param(std::string_view key) const
    {
        auto value = params_.find(std::string(key));
        return value != params_.end() && value->second ? *value->second : std::string();
    }

    void CheckParams()
    {
        // The branches run from unusable to good. Plain HTTP gets a warning and still sets
        // urlUsable_, so the marketplace is tried; the first two branches leave it false, and
        // CheckMarketplace then skips its requests.
        const std::string url = Param(kBaseUrlKey);
        if (url.empty()) {
            Fail(kBaseUrlKey, "missing or empty", "set it in PARAMS to the marketplace's address, e.g. https://...");
        } else if (std::string problem = UrlProblem(url); !problem.empty()) {
            Fail(kBaseUrlKey, "'" + Shown(ShownUrl(url)) + "': " + problem,
                 "set it in PARAMS to the marketplace's base address: http:// or https://, a host, no \"/\" at the end");
        } else if (!AsciiUpper(url).starts_with("HTTPS://")) {
            Warn(kBaseUrlKey, Shown(ShownUrl(url)) + ": plain HTTP, so the auth token travels unencrypted",
                 "set it in PARAMS to the marketplace's https:// address");
            urlUsable_ = true;
        } else {
            Ok(kBaseUrlKey, Shown(ShownUrl(url)));
            urlUsable_ = true;
        }

        // Starts as true and is cleared by either value, so one good value cannot make up for a
        // bad one.
        accessGiven_ = true;
        for (const std::string_view key : {kMcCodeKey, kAuthTokenKey}) {
            const std::string value = Param(key);
            if (Trim(value).empty()) {
                Fail(key, "missing or empty", std::string("set it in PARAMS to the value the marketplace gave the pharmacy"));
                accessGiven_ = false;
            } else if (value.find_first_of("\r\n") != std::string::npos) {
                // Both messages for these keys leave the value out, the failing one too, since it
                // may hold a real token.
                Fail(key, "holds a line break (not shown)", "set it in PARAMS on one line");
                accessGiven_ = false;
            } else {
                Ok(key, "given (not shown)");
            }
        }

        CheckWholeNumber(kPartPricesIntervalKey, "minutes between partial price uploads",
                         "the exchange cycle stops at its settings read");
        // An empty result means that CheckWholeNumber has already reported the failure, so the
        // size is worked out only for a real number.
        if (const std::optional<std::int32_t> given =
                CheckWholeNumber(kPartCountKey, "price items a part", "every price upload fails")) {
            // PricePartSize gives the size the upload works with. When it differs from the number
            // written, a second line tells the size used; the upload still runs, so this is no
            // failure.
            const std::int32_t partSize = PricePartSize(Param(kPartCountKey));
            if (partSize != *given) {
                Ok(kPartCountKey, "outside 1 to " + std::to_string(kLargestPricePart) +
                                      ", so the upload sends parts of " + std::to_string(partSize));
            }
        }

        CheckStoreId();

        // The function passed decides the default and the accepted range, so these checks hold no
        // limits of their own. The last text only serves the advice and has to follow a change of
        // the default there.
        CheckDefaultedNumber(kStatusRetryDaysKey, StatusRetryDays,
                             "days a status change may wait while the marketplace does not take it",
                             "status changes are not sent", "days, or leave it empty for 3");
        CheckDefaultedNumber(kPartPricesLookBackKey, PartPricesLookBack,
                             "minutes a partial price upload looks back behind its mark",
                             "partial price uploads fail", "minutes, or leave it empty for 10");

        // Looks only for a missing text; whether it is a usable query is for CheckPriceQuery,
        // which needs the database.
        if (Trim(Param(kPricesSqlKey)).empty()) {
            Fail(kPricesSqlKey, "missing or empty",
                 "set it in PARAMS to the price query: a select with :updatedt giving the eight price columns");
        } else {
            Ok(kPricesSqlKey, "given (prepared below)");
        }
    }

    // A whole-number setting that has a default when it is empty, as the exchange reads it.
    void CheckDefaultedNumber(std::string_view key, std::int32_t (*read)(std::string_view),
                              const std::string& meaning, const std::string& otherwise, const std::string& units)
    {
        const std::string value = Param(key);
        try {
            // An exception from `read` is what counts as a failure. The value printed is the one
            // returned, so for an empty setting the line shows the default with a note that it is
            // not set.
            Ok(key, std::to_string(read(value)) + " " + meaning + (Trim(value).empty() ? " (not set: the default)" : ""));
        } catch (const std::exception& error) {
            Fail(key, Shown(error.what()) + ", so " + otherwise, "set it in PARAMS to a whole number of " + units);
        }
    }

    // How much the journal holds, and how long its clean-up keeps it (KV_JOURNAL_KEEP_DAYS).
    void CheckJournal()
    {
        // Two separate steps, as their failures need different advice: first the setting is read,
        // then the rows are counted. A bad setting ends the check before the count.
        const std::string keepValue = Param(kJournalKeepDaysKey);
        std::string kept;
        try {
            const std::int32_t keepDays = JournalKeepDays(keepValue);
            // Zero days means that rows are kept without limit and not that they are deleted at
            // once.
            kept = keepDays == 0 ? std::string("kept whole (KV_JOURNAL_KEEP_DAYS 0)")
                                 : "kept " + std::to_string(keepDays) + " days (KV_JOURNAL_KEEP_DAYS" +
                                       (Trim(keepValue).empty() ? " not set: the default)" : ")");
        } catch (const std::exception& error) {
            Fail("the journal", Shown(error.what()) + ", so the exchange cycle ends with that error",
                 "set KV_JOURNAL_KEEP_DAYS in PARAMS to a whole number of days, 0 to keep every row, or leave it "
                 "empty for 90");
            return;
        }
        try {
            auto query = CreateReadOnlyQuery(database_);
            const TJournalSize size = ReadJournalSize(*query);
            Ok("the journal", std::to_string(size.RequestRows) + " request rows (KV$PROT), " +
                                  std::to_string(size.TaskRows) + " task rows (I_ORDER_TASKS), " + kept);
        } catch (const std::exception& error) {
            Fail("the journal", "cannot be counted: " + Shown(error.what()),
                 "give the host database its KV$PROT and I_ORDER_TASKS tables");
        }
    }

    // The whole number the key holds, converted as the exchange converts it; none when it holds none.
    std::optional<std::int32_t> CheckWholeNumber(std::string_view key, const std::string& meaning,
                                                 const std::string& otherwise)
    {
        const std::string value = Param(key);
        std::int32_t number = 0;
        try {
            // An empty text raises as well; the handler tells it apart from a wrong number only
            // for the wording of the message.
            number = ParseInt(value);
        } catch (const std::exception&) {
            Fail(key, (value.empty() ? std::string("missing or empty") : "'" + Shown(value) + "' is not a whole number") +
                          ", so " + otherwise,
                 "set it in PARAMS to a whole number of " + meaning);
            return std::nullopt;
        }
        Ok(key, std::to_string(number) + " " + meaning);
        return number;
    }

    // The identifier as the exchange takes it: what it refuses fails here, what it takes passes.
    void CheckStoreId()
    {
        const std::string value = Param(kStoreIdKey);
        try {
            // Assigned only when the identifier was accepted. Otherwise storeId_ stays empty,
            // which CheckMarketplace takes as its sign to skip the requests.
            storeId_ = StoreIdentifier(value);
        } catch (const std::exception& error) {
            Fail(kStoreIdKey,
                 Trim(value).empty() ? std::string("missing or empty")
                                     : Shown(error.what()) + "; an identifier that cannot stand in a request or a "
                                                             "file name as it is stops the order import and the "
                                                             "price uploads",
                 "set it in PARAMS to the store's identifier at the marketplace");
            return;
        }
        Ok(kStoreIdKey, storeId_);
    }

    // Reads the mark as a date and time, where ReadParams took the keys as text. A text that does
    // not cast thus fails here, under its own name, with advice that fits it. A NULL is a good
    // value: it stands for a first upload of the whole list.
    void CheckUploadMark()
    {
        try {
            auto query = CreateReadOnlyQuery(database_);
            OpenParams(*query, {{kUploadMarkKey, true}});
            const TField& mark = query->FieldByName(kUploadMarkKey);
            Ok(kUploadMarkKey, mark.IsNull() ? std::string("empty: the next cycle uploads the whole price list")
                                             : mark.AsString() + ", the newest change uploaded");
            query->Close();
        } catch (const std::exception& error) {
            Fail(kUploadMarkKey, "does not cast to dm_datetime: " + Shown(error.what()),
                 "empty it in PARAMS (the next cycle then uploads the whole price list), or write a date and time "
                 "such as 2024-03-05 14:07:09");
        }
    }

    void CheckPriceQuery()
    {
        const std::string sql(Trim(Param(kPricesSqlKey)));
        // Skipped and not failed, since CheckParams has already reported the empty key as a
        // failure.
        if (sql.empty()) {
            report_({CheckOutcome::Skip, "the price query", "not checked, since KORVANTIS_PRICESSQL is empty", {}});
            return;
        }
        std::string columns;
        // The names come from the upload's own list, so the advice follows a change of the
        // columns.
        for (const std::string_view column : PriceQueryColumns()) {
            columns += (columns.empty() ? "" : ", ") + std::string(column);
        }
        const std::string remedy = "write KORVANTIS_PRICESSQL as a select with the parameter :" +
                                   std::string(kPriceQueryMarkParameter) +
                                   " (rows changed after it) giving the columns " + columns;
        auto query = CreateReadOnlyQuery(database_);
        try {
            query->SetSQL(sql);
            // Preparing yields the statement's kind, parameters and columns, which the tests below
            // use, without running the query.
            query->Prepare();
        } catch (const std::exception& error) {
            Fail("the price query", "does not prepare: " + Shown(error.what()), remedy);
            return;
        }
        // Must come before the list is read: CheckPriceListCharacters opens the query, and a
        // statement that changes data would then be carried out.
        if (!query->IsSelect()) {
            Fail("the price query", "is not a select statement, so the price upload refuses to run it", remedy);
            return;
        }
        std::string problems;
        try {
            // Called only for its exception, which tells that the parameter is missing.
            query->ParamByName(kPriceQueryMarkParameter);
        } catch (const std::exception&) {
            problems = "no parameter :" + std::string(kPriceQueryMarkParameter);
        }
        std::string missing;
        for (const std::string_view column : PriceQueryColumns()) {
            // Compared without regard to case, since Firebird stores names written without quotes
            // in upper case.
            const bool found = std::any_of(query->Fields().begin(), query->Fields().end(), [&](const TField& field) {
                return EqualsIgnoringAsciiCase(field.FieldName(), column);
            });
            if (!found) {
                missing += (missing.empty() ? "" : ", ") + std::string(column);
            }
        }
        if (!missing.empty()) {
            // The findings are gathered into one message, such as "no parameter :updatedt; no
            // column" with the missing names, so the query can be mended in one go.
            problems += (problems.empty() ? "" : "; ") + std::string("no column ") + missing;
        }
        if (!problems.empty()) {
            Fail("the price query", "prepares, but has " + problems, remedy);
            return;
        }
        // Reached only by a select with the right parameter and columns, which the reading there
        // takes for granted.
        CheckPriceListCharacters(sql, remedy);
    }

    // The advice for a connection whose set lacks characters of the database: lc_ctype as the
    // database's own set, or UTF8 where that lacks the character too (a column of a set of its own).
    std::string CharacterSetRemedy(std::string_view character = {})
    {
        std::string storage = "NONE";
        try {
            storage = database_.StorageCharacterSet();
        } catch (const std::exception&) {
            // Told by its own check; the advice falls back to UTF8.
        }
        // An empty `character` is lacking in no set, so any declared set of the database is then
        // advised. With storage WIN1251 and the character "ß", which that set does not have, the
        // advice becomes UTF8. An unreadable storage set stays at "NONE" and leads to UTF8 as
        // well.
        const bool storageCarries = storage != "NONE" && FirstCharacterNotIn(character, storage).empty();
        return "set lc_ctype in [dbParams] of " + settingsFile_.string() + " to " +
               (storageCarries ? storage + ", the database's character set" : std::string("UTF8")) +
               ", so that the log, the journal and the orders carry every character";
    }

    // A connection in another set than the database's own may lack some of its characters; UTF8
    // lacks none, and a database of NONE keeps whatever it is given.
    void CheckDatabaseCharacterSet()
    {
        // Put in upper case because the setting may be written in any case, while the comparisons
        // below are exact.
        const std::string connection = AsciiUpper(database_.CharacterSet());
        std::string storage;
        try {
            storage = database_.StorageCharacterSet();
        } catch (const std::exception& error) {
            Fail("database character set", "cannot be read: " + Shown(error.what()),
                 "let the user of [dbParams] read RDB$DATABASE");
            return;
        }
        // Tested before the comparison of the two sets: with no declared set there is nothing that
        // lc_ctype could match or miss.
        if (storage == "NONE" || storage == "OCTETS") {
            Ok("database character set", "none declared: the database keeps text as it is given, read in lc_ctype " +
                                             connection);
        } else if (storage == connection) {
            Ok("database character set", storage + ", as lc_ctype");
        } else if (connection == "UTF8") {
            Ok("database character set", storage + "; lc_ctype UTF8 carries every character of it");
        } else {
            // A warning only, as the data may hold none of the characters in question.
            // CheckPriceListCharacters later looks at the price texts themselves.
            Warn("database character set",
                 "the database keeps its text in " + storage + ", but lc_ctype is " + connection +
                     ", which may lack some of its characters",
                 CharacterSetRemedy());
        }
    }

    // Reads the whole price list as the upload reads it (over UTF8, from the zero date-time), and
    // names the first row holding a character the connection's set lacks: the upload sends it as
    // it stands, but the log, the journal and the orders speak that set.
    void CheckPriceListCharacters(const std::string& sql, const std::string& remedy)
    {
        const std::string connection = database_.CharacterSet();
        std::int64_t rows = 0;
        try {
            // A second connection is needed: over the ordinary one the text would arrive in the
            // very set under test, and a character lacking there could not be seen.
            auto query = CreateReadOnlyQuery(database_.UnicodeConnection());
            query->SetSQL(sql);
            // As the query gives the rows changed after the mark, the zero date-time asks for the
            // whole list.
            query->ParamByName(kPriceQueryMarkParameter).SetDateTime(DateTime{});
            query->Open();
            const PriceRowTexts& names = kPriceItemColumns;
            // The columns found once for the whole list, as the upload finds them.
            const std::pair<std::string_view, const TField*> textColumns[] = {
                {names.PartId, &query->FieldByName(names.PartId)},   {names.Barcode, &query->FieldByName(names.Barcode)},
                {names.Name, &query->FieldByName(names.Name)},       {names.Series, &query->FieldByName(names.Series)},
                {names.Maker, &query->FieldByName(names.Maker)}};
            // One buffer serves all columns and rows, which saves an allocation for each text. A
            // view may point into it, so it holds only until the next call that is given the same
            // buffer.
            std::string buffer;
            for (; !query->Eof(); query->Next()) {
                // Counted before the row is examined, so both the message about a character and
                // the one about a broken read give the number of the last row reached, counting
                // from 1.
                ++rows;
                for (const auto& [column, field] : textColumns) {
                    const std::string_view text = field->AsConnectionTextView(buffer);
                    const std::string missing = FirstCharacterNotIn(text, connection);
                    if (missing.empty()) {
                        continue;
                    }
                    // Copied into a string before the next line reads the part id through the same
                    // buffer, which may overwrite what `text` points to.
                    const std::string shown = ShownText(Trim(text), "UTF8");
                    const std::string partId(textColumns[0].second->AsConnectionTextView(buffer));
                    Fail("the price query",
                         "row " + std::to_string(rows) + " (part_id '" + ShownText(Trim(partId), "UTF8") + "'): " +
                             std::string(column) + " '" + shown + "' holds '" + missing +
                             "', which the connection's character set " + connection +
                             " lacks; the upload sends it as it stands, but the log and the journal show \"?\"",
                         CharacterSetRemedy(missing));
                    // Ends at the first finding, as one mended lc_ctype is likely to cover the
                    // later rows too.
                    return;
                }
            }
        } catch (const std::exception& error) {
            // This text came over the UTF8 connection and is shown as such, not through Shown. A
            // query that fails on opening is reported with row 0.
            Fail("the price query",
                 "prepares, but reading it through stopped after row " + std::to_string(rows) + ": " +
                     ShownText(error.what(), "UTF8"),
                 remedy);
            return;
        }
        Ok("the price query", "prepares, with :updatedt and the eight price columns; its " + std::to_string(rows) +
                                  " rows read through, every character carried in " + connection);
    }

    void CheckMarketplace()
    {
        // Names the first value that is missing, in the order address, access values, store.
        // Without any one of them a request would only repeat a failure that is already reported.
        std::string missing;
        if (!urlUsable_) {
            missing = kBaseUrlKey;
        } else if (!accessGiven_) {
            missing = "KORVANTIS_MC or KORVANTIS_AUTH_TOKEN";
        } else if (storeId_.empty()) {
            missing = kStoreIdKey;
        }
        if (!missing.empty()) {
            SkipAfter(missing, {"proxy", "the marketplace connection", "the marketplace access"});
            return;
        }

        TExchangeSettings settings;
        settings.BaseUrl = Param(kBaseUrlKey);
        settings.McCode = Param(kMcCodeKey);
        settings.AuthToken = Param(kAuthTokenKey);
        // The orders request changes nothing there: only the POST of the taken ids marks orders.
        const std::string storeRef = StoreReferenceBody(storeId_);
        // Built by the engine's own function from the PARAMS values, so the address, the access
        // values and the store are tried together in one real request.
        HttpRequest request = BuildMarketplaceRequest(settings, "GET", "/exch/v4/orders", storeRef);
        // Only ever shortens the wait: a limit of 300 seconds becomes 60, one of 20 stays 20.
        request.TotalTimeout = std::min(request.TotalTimeout, kLongestMarketplaceWait);
        request.AbandonOnStop = false;
        request.Proxy = ReadProxySetting(settingsFile_);
        const HttpAnswer answer = SendHttpRequest(request);

        // The proxy's own failure is told as such, and the marketplace then counts as not tried.
        const ProxyChoice choice = ChooseProxy(settings.BaseUrl, request.Proxy);
        // Has to come before the test of answer.Received: a proxy that fails also leaves the
        // marketplace without an answer, and the advice would then point to the wrong host.
        if (FailedAtTheProxy(answer)) {
            Fail("proxy", Shown(NoAnswerText(answer)) + " (" + ProxySource(choice) + ")", NoAnswerRemedy(answer));
            SkipAfter("proxy", {"the marketplace connection", "the marketplace access"});
            return;
        }
        Ok("proxy", ProxyText(choice, settings.BaseUrl));

        const bool https = AsciiUpper(settings.BaseUrl).starts_with("HTTPS://");
        const std::string where = Shown(ShownUrl(settings.BaseUrl));
        if (!answer.Received) {
            // Failures of the proxy are dealt with above, so a remedy for a missing answer is
            // taken here as a TLS matter; an empty one means an ordinary network failure and gets
            // general advice.
            if (const std::string remedy = NoAnswerRemedy(answer); !remedy.empty()) {
                Fail("the marketplace connection", where + ": TLS not verified: " + Shown(NoAnswerText(answer)),
                     remedy);
            } else {
                Fail("the marketplace connection", where + ": no answer: " + Shown(NoAnswerText(answer)),
                     "check the host and port of KORVANTIS_URL, and that this machine reaches them (network, "
                     "firewall, proxy)");
            }
            SkipAfter("the marketplace connection", {"the marketplace access"});
            return;
        }
        Ok("the marketplace connection",
           where + (https ? " answers; its TLS certificate verified" : " answers (plain HTTP: no TLS)"));

        // The status is judged apart from the connection: by now the marketplace has answered, so
        // the line about the connection stays good even when access is refused.
        const std::string outcome = "GET /exch/v4/orders answered " + std::to_string(answer.StatusCode) + " " +
                                    answer.ReasonPhrase;
        if (answer.StatusCode == 401 || answer.StatusCode == 403) {
            Fail("the marketplace access", outcome + ": the access values were refused",
                 "set KORVANTIS_MC and KORVANTIS_AUTH_TOKEN in PARAMS to the values the marketplace gave the pharmacy");
        } else if (answer.StatusCode == 404) {
            Fail("the marketplace access", outcome,
                 "set KORVANTIS_URL to the marketplace's base address, without the /exch/ path");
        } else if (answer.StatusCode != 200) {
            // The answer's body may hold the marketplace's own reason, so it is shown along with
            // the status.
            Fail("the marketplace access", outcome + ": " + ShownText(answer.Body, "UTF8"),
                 "try again later; if it stays, ask the marketplace");
        } else {
            CountOrders(outcome, answer.Body);
        }
    }

    // Where the proxy the requests take was named.
    std::string ProxySource(const ProxyChoice& choice) const
    {
        return choice.FromSetting ? "Proxy in [main] of " + settingsFile_.filename().string()
                                  : "from " + choice.Variable + " of the environment";
    }

    // The proxy the requests take, as CHECK names it (its password hidden), and why.
    std::string ProxyText(const ProxyChoice& choice, const std::string& url) const
    {
        // The order decides the wording: a proxy in use, then a setting that is present but empty
        // and so turns proxies off, then a variable of the environment that exempts this host, and
        // last no proxy named anywhere.
        if (!choice.Proxy.empty()) {
            return Shown(ShownUrl(choice.Proxy)) + " (" + ProxySource(choice) + ")";
        }
        if (choice.FromSetting) {
            return "none (Proxy in [main] of " + settingsFile_.filename().string() + " is empty)";
        }
        if (!choice.Variable.empty()) {
            return "none (" + choice.Variable + " exempts the host of " + Shown(ShownUrl(url)) + ")";
        }
        return "none";
    }

    void CountOrders(const std::string& outcome, const std::string& body)
    {
        // Status 200 alone does not prove access, as any web server may answer with a page of its
        // own. The body has to be JSON with a "list" array; a parse error and the exception raised
        // here end in the same message.
        try {
            const JsonDocument document = JsonDocument::Parse(body);
            const JsonNode list = document.Root().Member("list");
            if (!list.IsArray()) {
                throw std::runtime_error("no \"list\" array");
            }
            Ok("the marketplace access", "KORVANTIS_MC and KORVANTIS_AUTH_TOKEN accepted (" + outcome + ", " +
                                             std::to_string(list.Size()) + " new order(s) waiting)");
        } catch (const std::exception& error) {
            Fail("the marketplace access", outcome + ", but the answer is not the orders list: " + error.what(),
                 "check that KORVANTIS_URL names the marketplace itself");
        }
    }

    const std::filesystem::path settingsFile_;
    const std::function<void(const CheckLine&)>& report_;
    const std::filesystem::path folder_;
    // The account that runs CHECK, and the one the service runs as (the folder's owner when
    // root runs CHECK).
    const Account self_;
    Account serviceAccount_;
    // Configured by CheckSettingsFile and opened by Connect; the checks before Connect only read
    // its settings.
    TIBDatabase database_;
    // Filled by ReadParams with an entry for each exchange key; none stands for a NULL.
    std::map<std::string, std::optional<std::string>> params_;
    // Set by Fail and not cleared again, so it gives the result of the whole run.
    bool failed_ = false;
    std::string lastFailure_;
    bool urlUsable_ = false;
    bool accessGiven_ = false;
    std::string storeId_;
};

}  // namespace

// The labels are padded to six characters, so the names line up. Only warnings and failures carry
// advice.
std::string FormatCheckLine(const CheckLine& line)
{
    switch (line.Outcome) {
    case CheckOutcome::Ok: return "OK    " + line.What + ": " + line.Detail;
    case CheckOutcome::Warn: return "WARN  " + line.What + ": " + line.Detail + ". To do: " + line.Remedy;
    case CheckOutcome::Fail: return "FAIL  " + line.What + ": " + line.Detail + ". To do: " + line.Remedy;
    case CheckOutcome::Skip: return "SKIP  " + line.What + ": " + line.Detail;
    }
    return {};
}

// The object lives for this one expression, so its reference to `report` stays valid for as long
// as it is used.
bool RunExchangeCheck(const std::filesystem::path& settingsFile, const std::function<void(const CheckLine&)>& report)
{
    return ExchangeCheck(settingsFile, report).Run();
}

int RunCheckCommand()
{
    std::size_t passed = 0;
    std::size_t warned = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    // The callback counts by outcome, because the returned bool does not tell warnings or skipped
    // checks. It captures the counters by reference and is called only while RunExchangeCheck
    // runs.
    const bool allPassed = RunExchangeCheck(SettingsFilePath(), [&](const CheckLine& line) {
        switch (line.Outcome) {
        case CheckOutcome::Ok: ++passed; break;
        case CheckOutcome::Warn: ++warned; break;
        case CheckOutcome::Fail: ++failed; break;
        case CheckOutcome::Skip: ++skipped; break;
        }
        // Flushed line by line, so earlier results are visible while a slow step, such as the wait
        // for the marketplace, is still going on.
        std::cout << FormatCheckLine(line) << std::endl;
    });
    const std::string warnings = warned > 0 ? " (" + std::to_string(warned) + " with a warning to mend)" : std::string();
    if (allPassed) {
        // Warnings count as passed here: 18 good lines and 2 warnings give "All 20 checks passed
        // (2 with a warning to mend)".
        std::cout << "All " << passed + warned << " checks passed" << warnings << ": the exchange can run." << std::endl;
        return 0;
    }
    // The total counts reported lines, skipped ones included: 10 good, 1 warning, 1 failure and 9
    // skipped give "1 of 21 checks failed, 9 not run because of them (1 with a warning to mend)".
    std::cout << failed << " of " << passed + warned + failed + skipped << " checks failed"
              << (skipped > 0 ? ", " + std::to_string(skipped) + " not run because of them" : std::string()) << warnings
              << "." << std::endl;
    return 1;
}

}  // namespace korvantis
