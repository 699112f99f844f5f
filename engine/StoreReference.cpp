/*
 * Reads the configured store identifier, checks it and wraps it in the JSON body that names the
 * store, leaving a copy of that body in a work file.
 */
#include "engine/StoreReference.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/JsonText.h"
#include "engine/Params.h"
#include "platform/ProgramFolder.h"

#include <stdexcept>

namespace korvantis {

std::string StoreIdentifier(std::string_view value)
{
    // Trimmed before the test, so a value of spaces alone counts as blank.
    std::string storeId(Trim(value));
    if (storeId.empty()) {
        throw std::runtime_error("No " + std::string(kStoreIdKey));
    }
    CheckFileNamePart(kStoreIdKey, storeId);
    CheckJsonIdentifier(kStoreIdKey, storeId);
    return storeId;
}

std::string BuildStoreRef(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    OpenParams(*query, {{kStoreIdKey}});
    const std::string value = query->FieldByName(kStoreIdKey).AsString();
    query->Close();
    // Must come before the path is built, since the identifier goes into the file name as it
    // stands: " ab1 " gives _delete_ab1.json.
    const std::string storeId = StoreIdentifier(value);
    std::string storeRef = StoreReferenceBody(storeId);
    StringToFile(storeRef, WorkFilePath("_delete_" + storeId + ".json"));
    return storeRef;
}

}  // namespace korvantis
