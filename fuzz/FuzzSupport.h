#pragma once

// What the fuzz targets share: reading several texts out of one input, and a failed
// property that stops the run with its reason.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvantis::fuzz {

// Reads an input as a sequence of texts, each written as one byte of length and its bytes;
// a length past the end takes what is left.
class InputTexts {
public:
    InputTexts(const std::uint8_t* data, std::size_t size) : input_(reinterpret_cast<const char*>(data), size) {}

    bool Empty() const { return input_.empty(); }

    // The next byte as a number (0 when the input is used up).
    unsigned char Byte()
    {
        if (input_.empty()) {
            return 0;
        }
        const auto value = static_cast<unsigned char>(input_.front());
        input_.remove_prefix(1);
        return value;
    }

    std::string_view Text()
    {
        const std::size_t length = Byte();
        const std::string_view text = input_.substr(0, length);
        input_.remove_prefix(text.size());
        return text;
    }

    std::string_view Rest() const { return input_; }

private:
    std::string_view input_;
};

// A property that does not hold: says which and what it saw, then aborts, so that libFuzzer
// keeps the input and the replay fails.
[[noreturn]] inline void PropertyFailed(const char* property, std::string_view detail)
{
    std::fprintf(stderr, "Property failed: %s\n%.*s\n", property, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void Check(bool holds, const char* property, std::string_view detail = {})
{
    if (!holds) {
        PropertyFailed(property, detail);
    }
}

// The JSON text parsed; a text that is no JSON fails the property.
inline nlohmann::json ParsedOrFailed(const std::string& utf8, const char* property)
{
    try {
        return nlohmann::json::parse(utf8);
    } catch (const nlohmann::json::exception& error) {
        PropertyFailed(property, utf8 + "\n" + error.what());
    }
}

}  // namespace korvantis::fuzz
