// The marketplace's orders answer, any bytes: received into the connection's character set,
// cut into its orders, each parsed and checked, and every value the order import reads read
// the way it reads it. A bad answer may only be refused, and a bad order left out, with a
// clear error.

#include "engine/OrderImport.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Json.h"

#include <stdexcept>

namespace {

void ReadLikeTheImport(const korvantis::JsonNode& order, const char* characterSet)
{
    using namespace korvantis;
    const auto text = [characterSet](const JsonNode& node) { return FromUtf8(node.AsText(), characterSet); };
    order.Member("id").AsInteger();
    text(order.Member("fio"));
    order.Member("status_id").AsInteger();
    try {
        DateTimeToFirebird(UnixToDateTime(order.Member("creation_date").AsInteger()));
    } catch (const std::runtime_error&) {
        // a date outside the years 1 to 9999 is refused by the database layer
    }
    text(order.Member("email"));
    text(order.Member("phone"));
    const JsonNode items = order.Member("items");
    for (std::size_t index = 0; index < items.Size(); ++index) {
        const JsonNode line = items[index];
        line.Member("id").AsInteger();
        text(line.Member("item_id"));
        line.Member("price").AsDecimal();
        line.Member("quantity").AsDecimal();
        line.Member("quantity").AsInteger();
    }
    order.Member("total_amount").AsDecimal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    if (size == 0) {
        return 0;
    }
    const char* characterSet = data[0] % 2 == 0 ? "WIN1251" : "UTF8";
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string answer = FromUtf8(body, characterSet);
    try {
        const TOrdersAnswer orders = ReadOrdersAnswer(ToWellFormedUtf8(answer, characterSet));
        for (const TOfferedOrder& order : orders.Orders) {
            if (order.Document) {
                ReadLikeTheImport(order.Document->Root(), characterSet);
                JsonTextWithListOf(orders.Rest.Root(), "list", order.Document->Root());
            } else {
                fuzz::Check(!order.Unreadable.empty(), "an order left out says why");
            }
        }
    } catch (const std::runtime_error& error) {
        fuzz::Check(std::string_view(error.what()).size() > 0, "a refused answer says why");
    }
    return 0;
}
