// A status task's SENDDATA, in WIN1251 or UTF8: the status message built from it is JSON
// once converted for the marketplace, or a clear task error is raised.

#include "engine/OrderStatusUpload.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    using korvantis::fuzz::Check;
    if (size == 0) {
        return 0;
    }
    const char* characterSet = data[0] % 2 == 0 ? "WIN1251" : "UTF8";
    const std::string_view sendData(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body;
    try {
        body = BuildStatusBody(sendData);
    } catch (const std::runtime_error& error) {
        Check(std::string_view(error.what()).size() > 0, "a refused task says why");
        return 0;
    }
    const std::string utf8 = ToWellFormedUtf8(body, characterSet);
    const nlohmann::json message = fuzz::ParsedOrFailed(utf8, "the status message is JSON");
    const nlohmann::json& order = message.at("list").at(0);
    Check(order.at("id").is_number_integer() && order.at("status_id").is_number_integer() &&
              order.at("cancel_reason").is_string() && order.at("reservation_end_date").is_number_integer(),
          "the status message has its members", utf8);
    if (order.contains("items")) {
        for (const nlohmann::json& item : order.at("items")) {
            Check(item.at("id").is_number() && item.at("quantity").is_number(), "items hold numbers", utf8);
        }
    }
    return 0;
}
