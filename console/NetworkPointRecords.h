#pragma once

// The records that register the pharmacy network and the pharmacy point with the marketplace:
// built from PARAMS or from the operator's input, filed next to the program, and posted by the
// console. The service never builds or posts them.

#include "engine/LogProc.h"
#include "platform/Database.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// The members of a point record, each as it is to stand in the record (already escaped where
// the record needs it), in the connection's character set.
struct TPointValues {
    std::string Id;
    std::string NetworkId;
    std::string Region;
    std::string City;
    std::string Address;
    std::string Brand;
    std::string Latitude;
    std::string Longitude;
    std::string Phone;
    std::string Email;
    std::string Schedule;
    std::string Ogrn;
    std::string IsDeleted;
};

// {"list":[{"id": "<identifier>","name": "<name>"}]}, both placed as they are.
std::string NetworkRecord(std::string_view identifier, std::string_view name);

// {"list":[{ then one CR LF ended line per member, then }]}; values placed as they are.
std::string PointRecord(const TPointValues& values);

// The work file for a new record; raises "Файл <full path> уже существует" when it exists.
std::filesystem::path NewRecordFilePath(const std::string& fileName);

// The network record from KORVANTIS_NETWORK_UUID and KORVANTIS_NETWORK_NAME, written to
// "_network_" + identifier + ".json" and given back (the name in UTF-8).
std::string BuildNetworkJson(TIBDatabase& database);

// The point record from the twelve point values of PARAMS, every one required, written to
// "_point_" + store identifier + ".json" and given back in UTF-8.
std::string BuildPointJson(TIBDatabase& database);

// "Create Network": the record of a new network with this identifier and name (the name in
// the connection's character set), written to "_network_" + identifier + ".json".
std::filesystem::path CreateNetworkFile(const std::string& identifier, const std::string& name);

// The value of the first "key=value" line whose key matches without regard to case: all
// after its first "=", untouched; empty when there is none.
std::string PointMemoValue(const std::vector<std::string>& lines, std::string_view key);

// "Create point": the record from the point memo's lines (connection's character set),
// written in UTF-8 to "_point_" + network_id + "_" + id + ".json".
std::filesystem::path CreatePointFile(const std::vector<std::string>& memoLines);

// The starting lines of the point memo (UTF-8): per member a description line and a sample.
std::vector<std::string> PointTemplateLines();

// "post network" and "post point": apply the settings file to the closed connection and make
// it the engine's, read the marketplace settings, build and file the record from PARAMS, post
// it and log the answer.
void PostNetwork(TIBDatabase& database, const TLogProc& log);
void PostPoint(TIBDatabase& database, const TLogProc& log);

}  // namespace korvantis
