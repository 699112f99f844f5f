/*
 * Builds a reference database with a shell script when there is none for the current scripts, then
 * gives each TestDatabase its own file copy in a temporary folder. Building is guarded twice: a
 * mutex for the threads of one process and a file lock for separate processes. The query helpers
 * each open a connection of their own, so they see what other connections have committed and not
 * their pending work. EngineDatabase swaps the engine's global connection pointer for a scope.
 */
#include "tests/support/TestDatabase.h"

#include "common/QueryFactory.h"
#include "platform/CodePage.h"
#include "platform/FileDescriptor.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>

namespace korvantis::testing {

namespace fs = std::filesystem;

fs::path MakeTemporaryFolder(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp creates the folder and writes its real name over the six X's in place, so `pattern`
    // is the finished path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a temporary folder from " + pattern);
    }
    return pattern;
}

namespace {

// A key that changes whenever a script of the reference database changes.
std::string ScriptsKey()
{
    std::size_t key = 0;
    for (const auto& entry : fs::directory_iterator(KORVANTIS_SOURCE_DIR "/db")) {
        // The key rests on name, size and modification time, not on content: a script that is
        // merely touched also leads to a new reference database.
        std::string stamp = entry.path().filename().string() + std::to_string(entry.file_size()) +
                            std::to_string(entry.last_write_time().time_since_epoch().count());
        // Unsigned arithmetic wraps on overflow, which is harmless for a key.
        key = key * 31 + std::hash<std::string>{}(stamp);
    }
    return std::to_string(key);
}

// The reference database is built once for all test programs of a build (each test runs in
// a process of its own) and copied for each test; a lock keeps two builders apart. One is
// built for each default character set asked for.
fs::path TemplateDatabase(const std::string& characterSet)
{
    // Remembers the paths for the life of the process, so later calls for the same character set
    // skip the key, the lock and the file check.
    static std::mutex mutex;
    static std::map<std::string, fs::path> built;
    const std::lock_guard<std::mutex> guard(mutex);
    if (const auto found = built.find(characterSet); found != built.end()) {
        return found->second;
    }
    fs::path folder = fs::path(KORVANTIS_BIN_DIR).parent_path() / "test-data";
    fs::create_directories(folder);
    // WIN1251 gets the plain name "reference-<key>.fdb"; UTF8 gets "reference-UTF8-<key>.fdb".
    const std::string setInName = characterSet == "WIN1251" ? std::string() : characterSet + "-";
    fs::path path = folder / ("reference-" + setInName + ScriptsKey() + ".fdb");
    // flock waits while another process holds the lock, and the system releases it once the
    // descriptor is closed, also when the process dies.
    const FileDescriptor lock(open((folder / "lock").c_str(), O_CREAT | O_RDWR, 0644));
    if (!lock.IsOpen() || flock(lock.Get(), LOCK_EX) != 0) {
        throw std::runtime_error("Cannot lock " + (folder / "lock").string());
    }
    // Checked with the lock held: a process that waited for another's build finds the finished
    // file here and does not build again.
    if (!fs::exists(path)) {
        fs::path building = folder / "building.fdb";
        // A build that was cut short may have left this file behind.
        fs::remove(building);
        std::string command = "bash '" KORVANTIS_SOURCE_DIR "/db/create-database.sh' '" + building.string() +
                              "' --goods 20 --character-set " + characterSet + " --no-forced-writes > '" +
                              (folder / "create.log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("Creating the reference database failed: see " + (folder / "create.log").string());
        }
        // The final name appears after a successful build and in one step, since both paths are in
        // the same folder. A file under that name is therefore complete.
        fs::rename(building, path);
    }
    return built.emplace(characterSet, path).first->second;
}

}  // namespace

// `folder_` is declared before `path_` and so is initialised first; `path_` is built from it.
TestDatabase::TestDatabase(const std::string& defaultCharacterSet)
    : folder_(MakeTemporaryFolder("korvantis-db")), path_(folder_ / "pharmacy.fdb")
{
    fs::copy_file(TemplateDatabase(defaultCharacterSet), path_);
}

TestDatabase::~TestDatabase()
{
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::unique_ptr<TIBDatabase> TestDatabase::Connection(const std::string& characterSet) const
{
    auto database = std::make_unique<TIBDatabase>();
    database->DatabaseName = path_.string();
    database->SetParamsText("user_name=SYSDBA\r\npassword=\r\nsql_role_name=\r\nlc_ctype=" + characterSet);
    return database;
}

void TestDatabase::Execute(const std::string& sql, const std::string& characterSet) const
{
    auto database = Connection(characterSet);
    auto query = CreateQuery(*database);
    query->SetSQL(sql);
    query->ExecSQL();
    // Firebird hides uncommitted work from other connections, so without this the test's other
    // connections would not see the change.
    query->Transaction()->Commit();
}

std::vector<std::string> TestDatabase::Column(const std::string& sql, const std::string& characterSet) const
{
    auto database = Connection(characterSet);
    auto query = CreateQuery(*database);
    query->SetSQL(sql);
    std::vector<std::string> values;
    for (query->Open(); !query->Eof(); query->Next()) {
        const TField& field = query->Fields().at(0);
        // The marker tells NULL from an empty text.
        values.push_back(field.IsNull() ? "<null>" : field.AsString());
    }
    return values;
}

std::string TestDatabase::Scalar(const std::string& sql, const std::string& characterSet) const
{
    std::vector<std::string> values = Column(sql, characterSet);
    // No row raises as well as several rows, so a missing record cannot pass for an empty value.
    if (values.size() != 1) {
        throw std::runtime_error("Expected one row from: " + sql + ", got " + std::to_string(values.size()));
    }
    return values.front();
}

void TestDatabase::SetParam(const std::string& key, const char* value) const
{
    auto database = Connection();
    auto query = CreateQuery(*database);
    // A key that exists is updated and a new one inserted, so setting a key again adds no second
    // row.
    query->SetSQL("update or insert into PARAMS (PARAM_ID, PARAM_VALUE) values (:key, :value) matching (PARAM_ID)");
    query->ParamByName("key").SetString(key);
    // With a null pointer the parameter is left unassigned; an empty text is still a value and is
    // assigned.
    if (value != nullptr) {
        query->ParamByName("value").SetString(value);
    }
    query->ExecSQL();
    query->Transaction()->Commit();
}

// Just the address is kept, so `database` must outlive this object. Nested objects have to end in
// reverse order, as each puts back the pointer it found.
EngineDatabase::EngineDatabase(TIBDatabase& database) : previous_(ExchangeDb)
{
    ExchangeDb = &database;
}

EngineDatabase::~EngineDatabase()
{
    ExchangeDb = previous_;
}

std::string Win1251(const std::string& utf8)
{
    return FromUtf8(utf8, "WIN1251");
}

}  // namespace korvantis::testing
