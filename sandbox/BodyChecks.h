#pragma once

// The checks the sandbox marketplace makes on every body it receives. A body that fails
// one is answered with 400 and the message, which names the member and what was expected
// (for example "list[3].price: expected a number").

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvantis::sandbox {

// A request the sandbox refuses with 400; the message says what is wrong.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a body (or the GET data, named by `what`) as JSON; not well-formed JSON is a BadRequest.
nlohmann::json ParseJsonBody(std::string_view text, std::string_view what = "body");

// {"store_id": "..."}: gives the store identifier (non-empty).
std::string CheckStoreReference(const nlohmann::json& body);

// {"store_id": "...", "list": [up to 500 price items]}, each item with the members
// id, barcodes (strings), protek, katren, egk (arrays), name, price, available_count,
// series, brand_name.
void CheckPricePart(const nlohmann::json& body);

// {"id": [order numbers]}.
void CheckExportedIds(const nlohmann::json& body);

// {"list": [status changes]}, each with id, external_id (the id as text), status_id,
// cancel_reason, reservation_end_date and optionally items [{"id", "quantity"}].
void CheckStatusChanges(const nlohmann::json& body);

// {"list": [{"id": "...", "name": "..."}]}.
void CheckNetworkRecord(const nlohmann::json& body);

// {"list": [point]}, each point with id, network_id, region, city, address, brand,
// latitude, longitude, phone, email, schedule, ogrn and is_deleted.
void CheckPointRecord(const nlohmann::json& body);

// {"<store id>": [orders], ...}: new orders to offer, taken as they are.
void CheckSeededOrders(const nlohmann::json& body);

}  // namespace korvantis::sandbox
