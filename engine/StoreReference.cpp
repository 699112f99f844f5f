#include "engine/StoreReference.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "platform/ProgramFolder.h"

#include <stdexcept>

namespace korvantis {

void CheckStoreIdForFileName(const std::string& storeId)
{
    if (storeId.find_first_of("/\\") != std::string::npos || storeId == "." || storeId == "..") {
        throw std::runtime_error("KORVANTIS_STORE_UUID '" + storeId +
                                 "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
    }
}

std::string BuildStoreRef(TIBDatabase& database)
{
    auto query = CreateQuery(database);
    query->SetSQL("select (select PARAM_VALUE from params where param_id='KORVANTIS_STORE_UUID') "
                  "as KORVANTIS_STORE_UUID from rdb$database");
    query->Open();
    std::string storeId(Trim(query->FieldByName("KORVANTIS_STORE_UUID").AsString()));
    query->Close();
    if (storeId.empty()) {
        throw std::runtime_error("No KORVANTIS_STORE_UUID");
    }
    CheckStoreIdForFileName(storeId);
    std::string storeRef = "{\"store_id\": \"" + storeId + "\"" + "}";
    StringToFile(storeRef, WorkFilePath("_delete_" + storeId + ".json"));
    return storeRef;
}

}  // namespace korvantis
