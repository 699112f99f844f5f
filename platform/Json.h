#pragma once

// Reading the marketplace's JSON answers: a parsed document and the three readings of a
// value (integer, decimal, text) that the order import relies on, in one place.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

class JsonDocument;

// One value of a parsed document, or the null of an absent member. Valid while its
// document lives.
class JsonNode {
public:
    bool IsNull() const;
    bool IsObject() const;
    bool IsArray() const;
    // Elements of an array (0 for anything else) and one element.
    std::size_t Size() const;
    JsonNode operator[](std::size_t index) const;
    // A member of an object; absent members and members of non-objects read as null.
    JsonNode Member(std::string_view key) const;

    // An integer as it is; a number with a fraction to the nearest integer, an exact half to
    // the even neighbour; true 1, false 0; a string holding an integer converted; anything
    // else (another string, an object, an array, null) 0.
    std::int64_t AsInteger() const;
    // A number as it is; true 1, false 0; a string holding a number converted; anything else 0.
    double AsDecimal() const;
    // A string as it is (UTF-8); null as an empty text; any other value as its JSON text.
    std::string AsText() const;
    // True for a JSON integer (no fraction, no exponent) within the range of int64_t.
    bool IsInteger() const;

private:
    friend class JsonDocument;
    friend std::string JsonTextWithListOf(const JsonNode& object, std::string_view key, const JsonNode& element);
    explicit JsonNode(const void* value) : value_(value) {}
    const void* value_;
};

// Bounds of a text that JsonDocument reads: far above any real answer, far below what would
// exhaust the memory or the stack.
inline constexpr std::size_t kLargestJsonText = 64 * 1024 * 1024;
inline constexpr int kDeepestJsonNesting = 512;

// The JSON text of an object whose member `key` holds an array with `element` alone, the other
// members as they are: the shape of the object kept for one element of its list.
std::string JsonTextWithListOf(const JsonNode& object, std::string_view key, const JsonNode& element);

// One element of the array cut out by SplitArrayMember: its text (a view into the text given,
// without the white space around it), and the number text of its own top-level member named
// idKey when the element is an object where that member can be seen, else empty.
struct JsonArrayElement {
    std::string_view Text;
    std::string_view IdText;
};

// A JSON object's text cut at its array member: the object with that array emptied, and the
// texts of the array's elements, each to be parsed on its own.
struct JsonArraySplit {
    std::string ObjectWithEmptyArray;
    std::vector<JsonArrayElement> Elements;
};

// Finds the limits of each element of the array held by member `key` of the JSON object `text`
// (the last such member, the one a parser keeps) without building a document and without
// recursion: strings are skipped with their escapes, nesting is only counted, so an element of
// any depth is passed over. The elements themselves are not checked; the rest of the object is
// checked only as far as its shape, and is read when ObjectWithEmptyArray is parsed. Raises
// std::runtime_error when the text is larger than kLargestJsonText, is no object, has no member
// `key` holding an array, is cut short or malformed around the members and elements, or has
// anything but white space after the object.
JsonArraySplit SplitArrayMember(std::string_view text, std::string_view key, std::string_view idKey);

class JsonDocument {
public:
    // Parses UTF-8 JSON text; raises std::runtime_error with the reader's words when it is not
    // JSON (a NUL byte anywhere included), and when it is larger or nested deeper than the
    // bounds above. The message begins with
    // `subject`: what the text is to the reader.
    static JsonDocument Parse(std::string_view text, std::string_view subject = "The answer");
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonNode Root() const;

private:
    struct Value;
    explicit JsonDocument(std::unique_ptr<Value> value);
    std::unique_ptr<Value> value_;
};

}  // namespace korvantis
