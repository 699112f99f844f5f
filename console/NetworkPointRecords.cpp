/*
 * Builds the JSON records of a network and of a point, writes each to a work file that must not
 * exist yet, and posts them to the marketplace. The values come by two ways: the Build functions
 * read them from PARAMS, require each one and escape the texts, while the Create functions take
 * them as typed and only write the file. Both ways check the identifiers before using them and end
 * in NetworkRecord or PointRecord. PostRecord prepares the database and settings, then calls a
 * Build function and sends its result.
 */
#include "console/NetworkPointRecords.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/ExchangeSettings.h"
#include "engine/JsonText.h"
#include "engine/MarketplaceRequest.h"
#include "engine/Params.h"
#include "engine/StoreReference.h"
#include "platform/ProgramFolder.h"
#include "service/SettingsFile.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace korvantis {

// Joins the values as they come, without escaping: "a1" and "Nord" give {"list":[{"id":
// "a1","name": "Nord"}]}. BuildNetworkJson escapes the name before the call.
std::string NetworkRecord(std::string_view identifier, std::string_view name)
{
    return "{\"list\":[{\"id\": \"" + std::string(identifier) + "\"," + "\"name\": \"" + std::string(name) + "\"" +
           "}]}";
}

std::string PointRecord(const TPointValues& values)
{
    // text puts the value in quotes and bare does not, as JSON numbers need; both end the line
    // with a comma. is_deleted is the last member, so it is written apart, without one.
    auto text = [](std::string_view opening, const std::string& value) {
        return std::string(opening) + value + "\",\r\n";
    };
    auto bare = [](std::string_view opening, const std::string& value) {
        return std::string(opening) + value + ",\r\n";
    };
    return "{\"list\":[{\r\n" + text("\"id\":\"", values.Id) + text("\"network_id\":\"", values.NetworkId) +
           text("\"region\":\"", values.Region) + text("\"city\":\"", values.City) +
           text("\"address\":\"", values.Address) + text("\"brand\":\"", values.Brand) +
           bare("\"latitude\":", values.Latitude) + bare("\"longitude\":", values.Longitude) +
           text("\"phone\":\"", values.Phone) + text("\"email\":\"", values.Email) +
           text("\"schedule\":\"", values.Schedule) + text("\"ogrn\":\"", values.Ogrn) + "\"is_deleted\":" +
           values.IsDeleted + "\r\n" + "}]}";
}

std::filesystem::path NewRecordFilePath(const std::string& fileName)
{
    std::filesystem::path path = WorkFilePath(fileName);
    // StringToFile truncates what it opens, so this test is what keeps an earlier record from
    // being overwritten.
    if (std::filesystem::exists(path)) {
        throw std::runtime_error(EngineText("Файл ") + FromMarketplaceText(path.string()) +
                                 EngineText(" уже существует"));
    }
    return path;
}

namespace {

// The named PARAMS values in one row, each trimmed (null as empty), in the order asked.
template <std::size_t Count>
std::array<std::string, Count> ReadTrimmedParams(TIBDatabase& database, const std::array<const char*, Count>& keys)
{
    auto query = CreateQuery(database);
    std::vector<TParamKey> paramKeys;
    for (const char* key : keys) {
        paramKeys.push_back({key});
    }
    OpenParams(*query, paramKeys);
    std::array<std::string, Count> values;
    for (std::size_t i = 0; i < Count; ++i) {
        values[i] = std::string(Trim(query->FieldByName(keys[i]).AsString()));
    }
    query->Close();
    return values;
}

// The first blank value fails with "No " and its key.
template <std::size_t Count>
void RequireAll(const std::array<const char*, Count>& keys, const std::array<std::string, Count>& values)
{
    for (std::size_t i = 0; i < Count; ++i) {
        if (values[i].empty()) {
            throw std::runtime_error(std::string("No ") + keys[i]);
        }
    }
}

// Latitude and longitude go in bare, so with their first comma as a point they must be JSON numbers.
std::string BareNumber(const char* key, const std::string& value)
{
    // "56,838011" goes into the record as 56.838011; "56,8,3" becomes "56.8,3", which is no
    // number. The message quotes the value as it was before the change.
    std::string number = WithDecimalPoint(value);
    if (!IsJsonNumber(number)) {
        throw std::runtime_error(std::string(key) + " '" + value +
                                 "' is not a number: expected digits with at most one decimal point or comma");
    }
    return number;
}

}  // namespace

std::string BuildNetworkJson(TIBDatabase& database)
{
    constexpr std::array<const char*, 2> keys = {"KORVANTIS_NETWORK_UUID", "KORVANTIS_NETWORK_NAME"};
    const std::array<std::string, 2> values = ReadTrimmedParams(database, keys);
    RequireAll(keys, values);
    const auto& [identifier, name] = values;
    // The identifier goes into the file name and, unescaped, into the record, so it passes one
    // check for each use.
    CheckFileNamePart("KORVANTIS_NETWORK_UUID", identifier);
    CheckJsonIdentifier("KORVANTIS_NETWORK_UUID", identifier);
    std::filesystem::path file = NewRecordFilePath("_network_" + identifier + ".json");
    std::string record = NetworkRecord(identifier, ToMarketplaceText(JsonEscape(name)));
    StringToFile(record, file);
    return record;
}

std::string BuildPointJson(TIBDatabase& database)
{
    // In the order they are tested.
    constexpr std::array<const char*, 12> keys = {
        "KORVANTIS_NETWORK_UUID", "KORVANTIS_STORE_UUID", "KORVANTIS_REGION",   "KORVANTIS_CITY",
        "KORVANTIS_ADDRESS",      "KORVANTIS_BRAND",      "KORVANTIS_LATITUDE", "KORVANTIS_LONGITUDE",
        "KORVANTIS_PHONE",        "KORVANTIS_EMAIL",      "KORVANTIS_SCHEDULE", "KORVANTIS_OGRN"};
    const std::array<std::string, 12> values = ReadTrimmedParams(database, keys);
    RequireAll(keys, values);
    // The names are bound by position and must follow the order of keys; a swapped pair would
    // compile and put one value under another's name.
    const auto& [networkId, storeId, region, city, address, brand, latitude, longitude, phone, email, schedule,
                 ogrn] = values;
    // Only the store identifier is part of this file name, unlike in CreatePointFile, so the
    // network identifier gets just the JSON check.
    CheckFileNamePart("KORVANTIS_STORE_UUID", storeId);
    CheckJsonIdentifier("KORVANTIS_NETWORK_UUID", networkId);
    CheckJsonIdentifier("KORVANTIS_STORE_UUID", storeId);
    std::filesystem::path file = NewRecordFilePath("_point_" + storeId + ".json");
    // TPointValues is filled by position, the store first and the network second, the reverse of
    // keys. A coordinate that is no number raises here, before the file is written.
    TPointValues point{storeId,
                       networkId,
                       JsonEscape(region),
                       JsonEscape(city),
                       JsonEscape(address),
                       JsonEscape(brand),
                       BareNumber("KORVANTIS_LATITUDE", latitude),
                       BareNumber("KORVANTIS_LONGITUDE", longitude),
                       JsonEscape(phone),
                       JsonEscape(email),
                       JsonEscape(schedule),
                       JsonEscape(ogrn),
                       "false"};
    std::string record = ToMarketplaceText(PointRecord(point));
    StringToFile(record, file);
    return record;
}

std::filesystem::path CreateNetworkFile(const std::string& identifier, const std::string& name)
{
    CheckFileNamePart("The network identifier", identifier);
    CheckJsonIdentifier("The network identifier", identifier);
    std::filesystem::path file = NewRecordFilePath("_network_" + identifier + ".json");
    StringToFile(NetworkRecord(identifier, ToMarketplaceText(name)), file);
    return file;
}

// Returns the text after the first "=" of the first line whose key matches, untrimmed: "City=a=b"
// gives "a=b" for "city", while "city =a" does not match because of the blank. Lines without "="
// are skipped. A missing key and an empty value both give an empty text, so the caller cannot tell
// them apart.
std::string PointMemoValue(const std::vector<std::string>& lines, std::string_view key)
{
    auto sameLetters = [](char a, char b) {
        // Folds ASCII letters only, whatever the locale; other bytes must be equal.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    };
    for (const std::string& line : lines) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string_view lineKey(line.data(), equals);
        if (std::ranges::equal(lineKey, key, sameLetters)) {
            return line.substr(equals + 1);
        }
    }
    return {};
}

std::filesystem::path CreatePointFile(const std::vector<std::string>& memoLines)
{
    auto value = [&memoLines](std::string_view key) { return PointMemoValue(memoLines, key); };
    TPointValues point{value("id"),       value("network_id"), value("region"),   value("city"),
                       value("address"),  value("brand"),      value("latitude"), value("longitude"),
                       value("phone"),    value("email"),      value("schedule"), value("ogrn"),
                       value("is_deleted")};
    // Both identifiers form the file name here, so points with the same id in two networks get
    // separate files.
    CheckFileNamePart("network_id", point.NetworkId);
    CheckFileNamePart("id", point.Id);
    CheckJsonIdentifier("network_id", point.NetworkId);
    CheckJsonIdentifier("id", point.Id);
    std::filesystem::path file = NewRecordFilePath("_point_" + point.NetworkId + "_" + point.Id + ".json");
    StringToFile(ToMarketplaceText(PointRecord(point)), file);
    return file;
}

// Pairs each description with a line whose key CreatePointFile looks up; the descriptions hold no
// "=", so PointMemoValue passes over them. A key renamed only here would be read as empty there.
std::vector<std::string> PointTemplateLines()
{
    return {
        "  - *id: <string> # ид аптеки",
        "id=7c1e5a90-2b4d-4f6e-8a3c-0d9b1f2e4a67",
        "    *network_id: <string> # ид аптечной сети",
        "network_id=3f6b2c1e-8d4a-4e7b-9c2f-5a1d0e7b6c43",
        "    *region: <string> # название региона аптеки (субъект РФ)",
        "region=Свердловская область",
        "    *city: <string> # название города аптеки",
        "city=Екатеринбург",
        "    *address: <string> # адрес аптеки в городе",
        "address=ул. Ленина, д. 1",
        "    *brand: <string> # название бренда аптеки (то что написано на вывеске, чтобы покупатель смог найти "
        "аптеку на улице)",
        "brand=Здоровье",
        "    latitude: <double> # широта",
        "latitude=56.838011",
        "    longitude: <double> # долгота",
        "longitude=60.597474",
        "    phone: <string> # телефон",
        "phone=+7 (343) 000-00-01",
        "    email: <string> # адрес электронной почты аптеки для уведомлений ",
        "email=apteka1@example.com",
        "    schedule: <string> # график работы",
        "schedule=пн-вс 08:00-22:00",
        "    ogrn: <string> # ОГРН аптеки",
        "ogrn=1026600000009",
        "    *is_deleted: <boolean> # отметка об удалении",
        "is_deleted=false",
    };
}

namespace {

void PostRecord(TIBDatabase& database, const TLogProc& log, const char* action, std::string (*build)(TIBDatabase&),
                const char* path)
{
    database.Close();
    ApplyDbParams(database);
    // LoadExchangeSettings is handed no database, so ExchangeDb is pointed at this one before the
    // call. The pointer stays set after the return, so the database must outlive later use of it.
    ExchangeDb = &database;
    LoadExchangeSettings(log);
    log(action);
    log(database.DatabaseName);
    // A missing value or an existing record file raises here, before anything is sent. The new
    // file is complete when the request starts and stays if the request fails, so a repeated post
    // stops here while that file is there.
    std::string record = build(database);
    std::string answer;
    MarketplaceRequest("POST", path, record, answer, 0);
    log("--\r\n" + answer + "\r\n--");
}

}  // namespace

void PostNetwork(TIBDatabase& database, const TLogProc& log)
{
    PostRecord(database, log, "post network", BuildNetworkJson, "/exch/v4/stores/networks");
}

void PostPoint(TIBDatabase& database, const TLogProc& log)
{
    PostRecord(database, log, "post point", BuildPointJson, "/exch/v4/stores");
}

}  // namespace korvantis
