#include "tests/support/TestDatabase.h"

#include "common/QueryFactory.h"
#include "platform/CodePage.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace korvantis::testing {

namespace fs = std::filesystem;

fs::path MakeTemporaryFolder(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a temporary folder from " + pattern);
    }
    return pattern;
}

namespace {

// The reference database is built once per test program and copied for each test.
const fs::path& TemplateDatabase()
{
    static fs::path path;
    static std::once_flag once;
    std::call_once(once, [] {
        fs::path folder = MakeTemporaryFolder("korvantis-template");
        path = folder / "reference.fdb";
        std::string command = "bash '" KORVANTIS_SOURCE_DIR "/db/create-database.sh' '" + path.string() +
                              "' --goods 20 --no-forced-writes > '" + (folder / "create.log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("Creating the reference database failed: see " + (folder / "create.log").string());
        }
        std::atexit([] { fs::remove_all(path.parent_path()); });
    });
    return path;
}

}  // namespace

TestDatabase::TestDatabase() : folder_(MakeTemporaryFolder("korvantis-db")), path_(folder_ / "pharmacy.fdb")
{
    fs::copy_file(TemplateDatabase(), path_);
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
        values.push_back(field.IsNull() ? "<null>" : field.AsString());
    }
    return values;
}

std::string TestDatabase::Scalar(const std::string& sql, const std::string& characterSet) const
{
    std::vector<std::string> values = Column(sql, characterSet);
    if (values.size() != 1) {
        throw std::runtime_error("Expected one row from: " + sql + ", got " + std::to_string(values.size()));
    }
    return values.front();
}

void TestDatabase::SetParam(const std::string& key, const char* value) const
{
    auto database = Connection();
    auto query = CreateQuery(*database);
    query->SetSQL("update or insert into PARAMS (PARAM_ID, PARAM_VALUE) values (:key, :value) matching (PARAM_ID)");
    query->ParamByName("key").SetString(key);
    if (value != nullptr) {
        query->ParamByName("value").SetString(value);
    }
    query->ExecSQL();
    query->Transaction()->Commit();
}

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
