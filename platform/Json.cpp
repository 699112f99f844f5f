#include "platform/Json.h"

#include "platform/SqlConversions.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvantis {

using nlohmann::json;

struct JsonDocument::Value {
    json Json;
};

namespace {

const json& NullValue()
{
    static const json null;
    return null;
}

const json& Get(const void* value)
{
    return value != nullptr ? *static_cast<const json*>(value) : NullValue();
}

std::int64_t RoundHalfToEven(double value)
{
    double rounded = std::nearbyint(value);
    if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) {
        return 0;
    }
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

bool JsonNode::IsNull() const
{
    return Get(value_).is_null();
}

bool JsonNode::IsObject() const
{
    return Get(value_).is_object();
}

bool JsonNode::IsArray() const
{
    return Get(value_).is_array();
}

std::size_t JsonNode::Size() const
{
    const json& value = Get(value_);
    return value.is_array() ? value.size() : 0;
}

JsonNode JsonNode::operator[](std::size_t index) const
{
    const json& value = Get(value_);
    return JsonNode(value.is_array() && index < value.size() ? &value[index] : nullptr);
}

JsonNode JsonNode::Member(std::string_view key) const
{
    const json& value = Get(value_);
    if (!value.is_object()) {
        return JsonNode(nullptr);
    }
    auto found = value.find(key);
    return JsonNode(found != value.end() ? &*found : nullptr);
}

std::int64_t JsonNode::AsInteger() const
{
    const json& value = Get(value_);
    switch (value.type()) {
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_unsigned: return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case json::value_t::number_float: return RoundHalfToEven(value.get<double>());
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::string: {
        std::int64_t number = 0;
        return TextToInt64(value.get_ref<const std::string&>(), number) ? number : 0;
    }
    default: return 0;
    }
}

double JsonNode::AsDecimal() const
{
    const json& value = Get(value_);
    switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::string: {
        double number = 0;
        return TextToDouble(value.get_ref<const std::string&>(), number) ? number : 0;
    }
    default: return 0;
    }
}

std::string JsonNode::AsText() const
{
    const json& value = Get(value_);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool JsonNode::IsInteger() const
{
    const json& value = Get(value_);
    return value.is_number_integer() &&
           (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

std::string JsonTextWithListOf(const JsonNode& object, std::string_view key, const JsonNode& element)
{
    const json& members = Get(object.value_);
    const json& single = Get(element.value_);
    auto dump = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string text = "{";
    for (auto member = members.begin(); member != members.end(); ++member) {
        text += (text.size() > 1 ? "," : "") + dump(json(member.key())) + ":";
        text += member.key() == key ? "[" + dump(single) + "]" : dump(member.value());
    }
    if (members.find(key) == members.end()) {
        text += std::string(text.size() > 1 ? "," : "") + dump(json(key)) + ":[" + dump(single) + "]";
    }
    return text + "}";
}

JsonDocument::JsonDocument(std::unique_ptr<Value> value) : value_(std::move(value)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::Parse(std::string_view text)
{
    if (text.size() > kLargestJsonText) {
        throw std::runtime_error("The answer is not read: it has " + std::to_string(text.size()) +
                                 " bytes, more than the limit of " + std::to_string(kLargestJsonText));
    }
    // Whatever reads the document later may recurse once per level: the depth is bounded here.
    const json::parser_callback_t boundDepth = [](int depth, json::parse_event_t, json&) {
        if (depth > kDeepestJsonNesting) {
            throw std::runtime_error("The answer is not read: its values are nested more than " +
                                     std::to_string(kDeepestJsonNesting) + " levels deep");
        }
        return true;
    };
    auto value = std::make_unique<Value>();
    try {
        value->Json = json::parse(text, boundDepth);
    } catch (const json::exception& error) {
        throw std::runtime_error(std::string("The answer is not JSON: ") + error.what());
    }
    return JsonDocument(std::move(value));
}

JsonNode JsonDocument::Root() const
{
    return JsonNode(&value_->Json);
}

}  // namespace korvantis
