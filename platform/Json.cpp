#include "platform/Json.h"

#include "platform/SqlConversions.h"

#include <nlohmann/json.hpp>

#include <cmath>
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

JsonDocument::JsonDocument(std::unique_ptr<Value> value) : value_(std::move(value)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::Parse(std::string_view text)
{
    auto value = std::make_unique<Value>();
    try {
        value->Json = json::parse(text);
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
