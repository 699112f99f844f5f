/*
 * Checks parsed JSON bodies member by member and throws BadRequest at the first one that does not
 * fit. The public checks share a few helpers: one finds a member, one compares its kind, and two
 * build the path that the message starts with. Paths grow on the way down, from "list" to
 * "list[3]" to "list[3].price", so a message points at the exact place. The bodies are not
 * changed, and members that no check asks for are ignored.
 */
#include "sandbox/BodyChecks.h"

#include <cstddef>
#include <initializer_list>

namespace korvantis::sandbox {

namespace {

using nlohmann::json;

// The limit is inclusive: 500 items pass and 501 are refused.
constexpr std::size_t MaxItemsPerPart = 500;

enum class Expected { String, Number, Integer, Boolean, Array, Object };

std::string Describe(Expected expected)
{
    switch (expected) {
    case Expected::String: return "a string";
    case Expected::Number: return "a number";
    case Expected::Integer: return "an integer";
    case Expected::Boolean: return "true or false";
    case Expected::Array: return "an array";
    case Expected::Object: return "an object";
    }
    return "a value";
}

// Names the kind that was received. It tells integers from fractions, so that 1.5 in place of an
// integer reads "expected an integer, got a number with a fraction".
std::string Describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::null: return "null";
    default: return "another kind of value";
    }
}

// Kinds are matched without conversion: the text "5" is no number, and 5.0 is no integer because
// the parser stores it as floating point. Number accepts integers and fractions alike, and Integer
// accepts signed and unsigned values.
bool Matches(const json& value, Expected expected)
{
    switch (expected) {
    case Expected::String: return value.is_string();
    case Expected::Number: return value.is_number();
    case Expected::Integer: return value.is_number_integer();
    case Expected::Boolean: return value.is_boolean();
    case Expected::Array: return value.is_array();
    case Expected::Object: return value.is_object();
    }
    return false;
}

void Require(const json& value, const std::string& path, Expected expected)
{
    if (!Matches(value, expected)) {
        throw BadRequest(path + ": expected " + Describe(expected) + ", got " + Describe(value));
    }
}

// An empty `where` stands for the body itself, so its members are named without a leading dot:
// "store_id", but "list[0].id" further down.
std::string MemberPath(const std::string& where, std::string_view name)
{
    return where.empty() ? std::string(name) : where + "." + std::string(name);
}

std::string ElementPath(const std::string& where, std::size_t index)
{
    return where + "[" + std::to_string(index) + "]";
}

// The member `name` of an object, which must be present and of the expected kind.
const json& Member(const json& object, const std::string& where, std::string_view name, Expected expected)
{
    // Built before the lookup because both errors below need it. A member that is present but null
    // is not "missing"; it fails the kind check with "got null". The reference returned points
    // into `object` and is valid only as long as that is.
    const std::string path = MemberPath(where, name);
    auto found = object.find(name);
    if (found == object.end()) {
        throw BadRequest(path + ": missing");
    }
    Require(*found, path, expected);
    return *found;
}

// Checks in the order of `names`, so the first bad one is reported.
void Members(const json& object, const std::string& where, std::initializer_list<std::string_view> names,
             Expected expected)
{
    for (std::string_view name : names) {
        Member(object, where, name, expected);
    }
}

void RequireRootObject(const json& body)
{
    Require(body, "body", Expected::Object);
}

// The member "list" of the body: an array of objects, at least one.
const json& NonEmptyList(const json& body)
{
    // The root is checked first because a lookup in an array or a number finds nothing, which
    // would be reported as a missing "list" and hide the real mistake.
    RequireRootObject(body);
    const json& list = Member(body, "", "list", Expected::Array);
    if (list.empty()) {
        throw BadRequest("list: expected at least one element, got an empty array");
    }
    // Callers rely on this pass: they look up members of the elements without checking again that
    // each is an object. All elements are tested before any member is, so a bad kind in the last
    // element is reported ahead of a missing member in the first.
    for (std::size_t index = 0; index < list.size(); ++index) {
        Require(list[index], ElementPath("list", index), Expected::Object);
    }
    return list;
}

void CheckPriceItem(const json& item, const std::string& where)
{
    // CheckPricePart takes its list without checking the elements, so that is done here.
    Require(item, where, Expected::Object);
    Member(item, where, "id", Expected::String);
    const json& barcodes = Member(item, where, "barcodes", Expected::Array);
    for (std::size_t index = 0; index < barcodes.size(); ++index) {
        Require(barcodes[index], ElementPath(MemberPath(where, "barcodes"), index), Expected::String);
    }
    // Only the arrays themselves are required here; unlike the barcodes, their elements may be of
    // any kind.
    Members(item, where, {"protek", "katren", "egk"}, Expected::Array);
    Member(item, where, "name", Expected::String);
    Members(item, where, {"price", "available_count"}, Expected::Number);
    Members(item, where, {"series", "brand_name"}, Expected::String);
}

}  // namespace

// Turns the parser's error into a BadRequest that keeps its text, with `what` in front to say
// which input was malformed.
nlohmann::json ParseJsonBody(std::string_view text, std::string_view what)
{
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        throw BadRequest(std::string(what) + ": not well-formed JSON (" + error.what() + ")");
    }
}

// Returns a copy, so the result does not depend on the body's lifetime.
std::string CheckStoreReference(const nlohmann::json& body)
{
    RequireRootObject(body);
    std::string storeId = Member(body, "", "store_id", Expected::String).get<std::string>();
    if (storeId.empty()) {
        throw BadRequest("store_id: expected a store identifier, got an empty string");
    }
    return storeId;
}

void CheckPricePart(const nlohmann::json& body)
{
    // Called for its checks, including that the root is an object; the identifier it returns is
    // not needed.
    CheckStoreReference(body);
    // An empty list passes here, unlike in the checks that go through NonEmptyList.
    const json& list = Member(body, "", "list", Expected::Array);
    // Tested before the items, so an oversized part is refused without walking through it.
    if (list.size() > MaxItemsPerPart) {
        throw BadRequest("list: expected at most " + std::to_string(MaxItemsPerPart) + " items, got " +
                         std::to_string(list.size()));
    }
    for (std::size_t index = 0; index < list.size(); ++index) {
        CheckPriceItem(list[index], ElementPath("list", index));
    }
}

// An empty array is accepted. The integer kind matters to MarketplaceState::MarkExported, which
// compares ids by their JSON text.
void CheckExportedIds(const nlohmann::json& body)
{
    RequireRootObject(body);
    const json& ids = Member(body, "", "id", Expected::Array);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        Require(ids[index], ElementPath("id", index), Expected::Integer);
    }
}

void CheckStatusChanges(const nlohmann::json& body)
{
    const json& list = NonEmptyList(body);
    for (std::size_t index = 0; index < list.size(); ++index) {
        const std::string where = ElementPath("list", index);
        const json& change = list[index];
        const json& id = Member(change, where, "id", Expected::Integer);
        const std::string externalId = Member(change, where, "external_id", Expected::String).get<std::string>();
        // Compared with the id as JSON writes it: for 42 only "42" passes, not "042" or " 42".
        // Working on text also covers unsigned ids beyond the signed 64-bit range.
        if (externalId != id.dump()) {
            throw BadRequest(MemberPath(where, "external_id") + ": expected \"" + id.dump() + "\" (the id as text), got \"" +
                             externalId + "\"");
        }
        Member(change, where, "status_id", Expected::Integer);
        Member(change, where, "cancel_reason", Expected::String);
        Member(change, where, "reservation_end_date", Expected::Integer);
        // Only absence makes the member optional: "items": null is present and is refused as not
        // being an array.
        if (change.contains("items")) {
            const json& items = Member(change, where, "items", Expected::Array);
            for (std::size_t itemIndex = 0; itemIndex < items.size(); ++itemIndex) {
                // Extends the outer path, giving for example "list[0].items[2]".
                const std::string itemWhere = ElementPath(MemberPath(where, "items"), itemIndex);
                Require(items[itemIndex], itemWhere, Expected::Object);
                Members(items[itemIndex], itemWhere, {"id", "quantity"}, Expected::Number);
            }
        }
    }
}

void CheckNetworkRecord(const nlohmann::json& body)
{
    const json& list = NonEmptyList(body);
    for (std::size_t index = 0; index < list.size(); ++index) {
        Members(list[index], ElementPath("list", index), {"id", "name"}, Expected::String);
    }
}

void CheckPointRecord(const nlohmann::json& body)
{
    const json& list = NonEmptyList(body);
    for (std::size_t index = 0; index < list.size(); ++index) {
        const std::string where = ElementPath("list", index);
        const json& point = list[index];
        Members(point, where, {"id", "network_id", "region", "city", "address", "brand"}, Expected::String);
        Members(point, where, {"latitude", "longitude"}, Expected::Number);
        Members(point, where, {"phone", "email", "schedule", "ogrn"}, Expected::String);
        Member(point, where, "is_deleted", Expected::Boolean);
    }
}

// The keys are data here, not fixed names, so each one is checked for being non-empty and also
// serves as the path in messages. An empty object passes, and the orders inside the arrays are not
// examined.
void CheckSeededOrders(const nlohmann::json& body)
{
    RequireRootObject(body);
    for (const auto& [storeId, orders] : body.items()) {
        if (storeId.empty()) {
            throw BadRequest("body: expected store identifiers as keys, got an empty key");
        }
        Require(orders, storeId, Expected::Array);
    }
}

}  // namespace korvantis::sandbox
