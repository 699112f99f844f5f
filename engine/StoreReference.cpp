#include "engine/StoreReference.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/JsonText.h"
#include "engine/Params.h"
#include "platform/ProgramFolder.h"

#include <stdexcept>

namespace korvantis {

std::string BuildStoreRef(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    OpenParams(*query, {{"KORVANTIS_STORE_UUID"}});
    std::string storeId(Trim(query->FieldByName("KORVANTIS_STORE_UUID").AsString()));
    query->Close();
    if (storeId.empty()) {
        throw std::runtime_error("No KORVANTIS_STORE_UUID");
    }
    CheckFileNamePart("KORVANTIS_STORE_UUID", storeId);
    CheckJsonIdentifier("KORVANTIS_STORE_UUID", storeId);
    std::string storeRef = StoreReferenceBody(storeId);
    StringToFile(storeRef, WorkFilePath("_delete_" + storeId + ".json"));
    return storeRef;
}

}  // namespace korvantis
