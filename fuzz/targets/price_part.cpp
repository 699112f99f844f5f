// A price part built from arbitrary row texts (WIN1251 or UTF8), as the upload builds it:
// rows without a number for price or stock stay out, a store identifier that cannot stand
// in JSON is refused, and the part, written in UTF-8 for the marketplace, is JSON holding every
// item with its name converted as ToWellFormedUtf8 converts it.

#include "engine/MarketplaceRequest.h"
#include "engine/PriceUpload.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    using korvantis::fuzz::Check;
    fuzz::InputTexts input(data, size);
    const char* characterSet = input.Byte() % 2 == 0 ? "WIN1251" : "UTF8";
    const std::string storeId(Trim(input.Text()));
    try {
        CheckJsonIdentifier("KORVANTIS_STORE_UUID", storeId);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const JsonTextWriter writer(characterSet);
    std::string part = "{\"store_id\": \"" + storeId + "\",\"list\": [";
    std::vector<std::string> names;
    while (!input.Empty()) {
        PriceRowTexts row;
        row.PartId = input.Text();
        row.Barcode = input.Text();
        row.Name = input.Text();
        row.Price = input.Text();
        row.Quantity = input.Text();
        row.Series = input.Text();
        row.Maker = input.Text();
        if (!IsPriceNumber(row.Price) || !IsPriceNumber(row.Quantity)) {
            continue;
        }
        if (!names.empty()) {
            part += ",\r\n";
        }
        AppendPriceItem(part, row, writer);
        names.push_back(ToWellFormedUtf8(Trim(row.Name), characterSet));
    }
    part += "]}";
    const std::string& utf8 = part;
    const nlohmann::json parsed = fuzz::ParsedOrFailed(utf8, "the price part is JSON");
    Check(parsed.at("store_id") == storeId, "the part names its store", utf8);
    const nlohmann::json& list = parsed.at("list");
    Check(list.size() == names.size(), "the part holds every item", utf8);
    for (std::size_t index = 0; index < names.size(); ++index) {
        Check(list[index].at("name") == names[index], "an item's name reads back trimmed", utf8);
        Check(list[index].at("price").is_number() && list[index].at("available_count").is_number(),
              "price and stock are numbers", utf8);
    }
    return 0;
}
