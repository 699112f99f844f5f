#include "platform/Json.h"

#include "platform/SqlConversions.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvantis {

using nlohmann::json;

// Lives on the heap behind the document's pointer, so nodes keep their addresses when the document
// is moved.
struct JsonDocument::Value {
    json Json;
};

namespace {

const json& NullValue()
{
    // One shared null stands in for every null pointer, which lets the accessors below skip a
    // check of their own and makes chains such as Member("a").Member("b") work when "a" is absent.
    static const json null;
    return null;
}

const json& Get(const void* value)
{
    // The cast holds because nodes are built only from addresses of json values, in Root, Member
    // and the index operator. Keep to that when adding another source of nodes.
    return value != nullptr ? *static_cast<const json*>(value) : NullValue();
}

std::int64_t RoundHalfToEven(double value)
{
    // nearbyint follows the current rounding mode; under the default one 2.5 becomes 2 and 3.5
    // becomes 4.
    double rounded = std::nearbyint(value);
    // The upper test is ">=" because 2^63 is itself a double but one past the largest int64_t.
    // Casting a value outside the range would be undefined, so such values, infinities and NaN
    // give 0.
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
    // The array test matters: the library's size() would count the members of an object and give 1
    // for a number.
    return value.is_array() ? value.size() : 0;
}

JsonNode JsonNode::operator[](std::size_t index) const
{
    const json& value = Get(value_);
    // An index past the end yields the null node instead of undefined behaviour.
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
    // A number written with a fraction or an exponent is stored as a float, so 1e3 arrives here
    // and gives 1000.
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
    // Integers beyond 2^53 in magnitude may lose their last digits in the conversion to double.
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
    // Compact output without indentation. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the library's default handler would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool JsonNode::IsInteger() const
{
    const json& value = Get(value_);
    // The parser stores non-negative integers as unsigned, up to 18446744073709551615, so those
    // need the extra test against the int64_t maximum. Negative ones already fit.
    return value.is_number_integer() &&
           (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

std::string JsonTextWithListOf(const JsonNode& object, std::string_view key, const JsonNode& element)
{
    const json& members = Get(object.value_);
    const json& single = Get(element.value_);
    auto dump = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    // The text is put together by hand, so the other members are written out without being copied
    // into a second document. With key "list" and element {"id":7}, {"a":1,"list":[1,2]} becomes
    // {"a":1,"list":[{"id":7}]}. The object must not be an array, whose iterators have no key()
    // and throw.
    std::string text = "{";
    for (auto member = members.begin(); member != members.end(); ++member) {
        // A length above 1 means that something follows the opening brace, so a comma is due.
        text += (text.size() > 1 ? "," : "") + dump(json(member.key())) + ":";
        text += member.key() == key ? "[" + dump(single) + "]" : dump(member.value());
    }
    // An object without the member gets it appended, so the result holds the one-element list in
    // either case.
    if (members.find(key) == members.end()) {
        text += std::string(text.size() > 1 ? "," : "") + dump(json(key)) + ":[" + dump(single) + "]";
    }
    return text + "}";
}

namespace {

void ThrowIfLargerThanTheBound(std::string_view text, std::string_view subject)
{
    // A text of exactly the limit is still read.
    if (text.size() > kLargestJsonText) {
        throw std::runtime_error(std::string(subject) + " is not read: it has " + std::to_string(text.size()) +
                                 " bytes, more than the limit of " + std::to_string(kLargestJsonText));
    }
}

// The reader's words cut to a length fit for a message: they quote what they last read, which
// may be a whole long token. The cut falls between UTF-8 characters.
std::string ShortenedReaderWords(std::string_view words)
{
    constexpr std::size_t kLongestWords = 200;
    if (words.size() <= kLongestWords) {
        return std::string(words);
    }
    std::size_t cut = kLongestWords;
    // Looks at the first byte to be dropped: while that is a continuation byte (10xxxxxx), the cut
    // would split a character. With a two-byte character at 199 and 200 the cut moves back to 199
    // and drops both bytes.
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(words.substr(0, cut)) + "...";
}

bool IsJsonWhitespace(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

// What ends a number or a literal: white space or a character of the JSON structure.
bool EndsScalar(char character)
{
    return IsJsonWhitespace(character) || std::string_view(",:[]{}\"").find(character) != std::string_view::npos;
}

bool IsNumberText(std::string_view text)
{
    // Checks the first character and the alphabet, not the grammar: "1-2" passes, while true, null
    // and quoted text do not.
    return !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) &&
           text.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

// Whether a member name token (with its quotes) names `key`; a name with escapes is decoded.
bool NamesKey(std::string_view nameToken, std::string_view key)
{
    // The token comes from JsonScanner::String and so has both quotes, which keeps size() - 2 from
    // wrapping below zero.
    const std::string_view name = nameToken.substr(1, nameToken.size() - 2);
    if (name.find('\\') == std::string_view::npos) {
        return name == key;
    }
    try {
        return json::parse(nameToken).get_ref<const std::string&>() == key;
    } catch (const json::exception&) {
        return false;  // not a string: the parse of the object names the fault
    }
}

// Reads JSON text token by token without building anything. Containers are passed over with
// their depth counted in an integer, so that no depth reaches the stack.
class JsonScanner {
public:
    // Keeps a view only, and the tokens it returns are views too, so the caller's text must
    // outlive them all. The position moves forward only and never passes the end of the text.
    explicit JsonScanner(std::string_view text) : text_(text) {}

    std::size_t Position() const { return position_; }
    bool AtEnd() const { return position_ >= text_.size(); }
    bool NextIs(char character) const { return !AtEnd() && text_[position_] == character; }
    void SkipPrefix(std::string_view prefix)
    {
        if (text_.substr(position_).starts_with(prefix)) {
            position_ += prefix.size();
        }
    }

    void SkipWhitespace()
    {
        while (!AtEnd() && IsJsonWhitespace(text_[position_])) {
            ++position_;
        }
    }

    void Expect(char wanted, std::string_view what)
    {
        // On a mismatch the position stays put, so the message names the offending byte.
        if (!NextIs(wanted)) {
            throw Unexpected(what);
        }
        ++position_;
    }

    // The next value whole, as text: a string, a number or literal, or a container to its end.
    std::string_view Value()
    {
        // Callers skip white space first; a blank here would count as an absent value. A scalar is
        // only delimited, not checked, so a misspelt literal passes through as text.
        const std::size_t start = position_;
        if (NextIs('"')) {
            return String();
        }
        if (NextIs('{') || NextIs('[')) {
            SkipContainer();
        } else {
            // For "12.5," this stops on the comma and leaves it for the caller.
            while (!AtEnd() && !EndsScalar(text_[position_])) {
                ++position_;
            }
            // Raised at a comma, a closing bracket or the end of the text. Without it an empty
            // token would be taken for a value.
            if (position_ == start) {
                throw Unexpected("a value");
            }
        }
        return text_.substr(start, position_ - start);
    }

    // The string that begins here, with its quotes.
    std::string_view String()
    {
        const std::size_t start = position_;
        Expect('"', "'\"'");
        for (;;) {
            const std::size_t stop = text_.find_first_of("\"\\", position_);
            // A backslash as the last byte has nothing to escape, so the string cannot be closed.
            // Testing this here also keeps the step of two below within the text.
            if (stop == std::string_view::npos || (text_[stop] == '\\' && stop + 1 >= text_.size())) {
                position_ = text_.size();
                throw std::runtime_error("The answer is not JSON: it ends inside the string begun at byte " +
                                         std::to_string(start));
            }
            if (text_[stop] == '"') {
                position_ = stop + 1;
                return text_.substr(start, position_ - start);
            }
            position_ = stop + 2;  // a backslash and the character it escapes
        }
    }

    // An error for what stands here where `expected` should.
    std::runtime_error Unexpected(std::string_view expected) const
    {
        return std::runtime_error("The answer is not JSON: expected " + std::string(expected) + " at byte " +
                                  std::to_string(position_) + ", found " + Found());
    }

    std::string Found() const
    {
        if (AtEnd()) {
            return "the end of the text";
        }
        const auto character = static_cast<unsigned char>(text_[position_]);
        // Printable ASCII is shown as itself and other bytes as hex, such as 0x0A for a line feed,
        // so a stray control byte or half a UTF-8 character stays out of the message.
        if (character >= 0x20 && character < 0x7F) {
            return "'" + std::string(1, static_cast<char>(character)) + "'";
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", character);
        return std::string("the byte ") + hex;
    }

private:
    void SkipContainer()
    {
        const std::size_t start = position_;
        // Value calls this on an opening bracket, so the first round raises the depth to 1 and the
        // decrement cannot wrap. Both kinds of bracket share the counter, so their pairing is left
        // to a real parse.
        std::size_t depth = 0;
        do {
            if (AtEnd()) {
                throw std::runtime_error("The answer is not JSON: it ends before the value begun at byte " +
                                         std::to_string(start) + " is closed");
            }
            const char character = text_[position_];
            if (character == '"') {
                // Brackets inside strings must not count. String already leaves the position after
                // the closing quote, so the increment is skipped; continue still tests the depth,
                // which is above 0 here.
                String();
                continue;
            }
            if (character == '{' || character == '[') {
                ++depth;
            } else if (character == '}' || character == ']') {
                --depth;
            }
            ++position_;
        } while (depth > 0);
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// The number text of an object's top-level member `idKey`, as far as it can be seen; empty for
// anything else. The element may be malformed: what cannot be read shows no id.
std::string_view SeenIdText(std::string_view element, std::string_view idKey)
{
    std::string_view idText;
    JsonScanner scanner(element);
    try {
        // An element that is no object throws here, and the catch below turns that into an empty
        // id.
        scanner.Expect('{', "'{'");
        scanner.SkipWhitespace();
        while (scanner.NextIs('"')) {
            const std::string_view name = scanner.String();
            scanner.SkipWhitespace();
            scanner.Expect(':', "':'");
            scanner.SkipWhitespace();
            const std::string_view value = scanner.Value();
            if (NamesKey(name, idKey)) {
                // A later member of the same name replaces the earlier one, even with nothing:
                // {"id":7,"id":"x"} shows no id. An id read before a malformed part is kept, so
                // {"id":7,"x": still shows 7.
                idText = IsNumberText(value) ? value : std::string_view();
            }
            scanner.SkipWhitespace();
            if (!scanner.NextIs(',')) {
                break;
            }
            scanner.Expect(',', "','");
            scanner.SkipWhitespace();
        }
    } catch (const std::runtime_error&) {
        // what cannot be read ends the search
    }
    return idText;
}

// The elements of the array that begins here; the scanner is left after its closing bracket.
std::vector<JsonArrayElement> ArrayElements(JsonScanner& scanner, std::string_view idKey)
{
    std::vector<JsonArrayElement> elements;
    scanner.Expect('[', "'['");
    scanner.SkipWhitespace();
    while (!scanner.NextIs(']')) {
        // A comma is required before each element but the first. After a trailing comma, as in
        // [1,], Value meets the bracket and throws. Text that ends early throws as well, so the
        // loop cannot run on.
        if (!elements.empty()) {
            scanner.Expect(',', "',' or ']'");
            scanner.SkipWhitespace();
        }
        const std::string_view element = scanner.Value();
        elements.push_back({element, SeenIdText(element, idKey)});
        scanner.SkipWhitespace();
    }
    scanner.Expect(']', "']'");
    return elements;
}

// Where the array of the last member `key` of an object stands: its brackets' offsets.
struct ArrayLimits {
    std::size_t Open = 0;
    std::size_t Close = 0;
};

// Passes over the members of the object that begins here, keeping the elements and the limits
// of the last member `key` (or in notAnArray where that member is no array); the scanner is
// left after the closing brace.
std::optional<ArrayLimits> ScanMembers(JsonScanner& scanner, std::string_view key, std::string_view idKey,
                                       std::vector<JsonArrayElement>& elements, std::string& notAnArray)
{
    std::optional<ArrayLimits> limits;
    scanner.Expect('{', "'{'");
    scanner.SkipWhitespace();
    bool first = true;
    while (!scanner.NextIs('}')) {
        // True on the first round only, so later members need a comma. A trailing comma fails in
        // String, which finds the brace instead of a quote.
        if (!std::exchange(first, false)) {
            scanner.Expect(',', "',' or '}'");
            scanner.SkipWhitespace();
        }
        const std::string_view name = scanner.String();
        scanner.SkipWhitespace();
        scanner.Expect(':', "':'");
        scanner.SkipWhitespace();
        if (!NamesKey(name, key)) {
            scanner.Value();
        } else if (scanner.NextIs('[')) {
            const std::size_t open = scanner.Position();
            // Assigning replaces the elements of an earlier member with the same name, in step
            // with the limits below.
            elements = ArrayElements(scanner, idKey);
            // The scanner already stands after the closing bracket, hence the minus one.
            limits = ArrayLimits{open, scanner.Position() - 1};
            notAnArray.clear();
        } else {
            // Written before Value moves the scanner on. Since the last member wins, a non-array
            // here also discards an array found earlier under the same name.
            notAnArray = "the member begins at byte " + std::to_string(scanner.Position()) + " with " + scanner.Found();
            limits.reset();
            elements.clear();
            scanner.Value();
        }
        scanner.SkipWhitespace();
    }
    scanner.Expect('}', "'}'");
    return limits;
}

}  // namespace

JsonArraySplit SplitArrayMember(std::string_view text, std::string_view key, std::string_view idKey)
{
    ThrowIfLargerThanTheBound(text, "The answer");
    JsonScanner scanner(text);
    // Offsets still count from the start of the given text, mark included, so the cuts below and
    // the positions in messages need no adjustment.
    scanner.SkipPrefix("\xEF\xBB\xBF");  // a byte order mark, which the parser passes over too
    scanner.SkipWhitespace();
    if (!scanner.NextIs('{')) {
        throw std::runtime_error("The answer is not a JSON object: expected '{' at byte " +
                                 std::to_string(scanner.Position()) + ", found " + scanner.Found());
    }
    JsonArraySplit split;
    std::string notAnArray;
    const std::optional<ArrayLimits> limits = ScanMembers(scanner, key, idKey, split.Elements, notAnArray);
    const std::size_t objectEnd = scanner.Position();
    scanner.SkipWhitespace();
    if (!scanner.AtEnd()) {
        throw std::runtime_error("The answer is not JSON: the object ends at byte " + std::to_string(objectEnd) +
                                 " and is followed by " + scanner.Found() + " at byte " +
                                 std::to_string(scanner.Position()));
    }
    // The scan's note tells a member of another type apart from an absent one, whose message ends
    // after the word "array".
    if (!limits) {
        throw std::runtime_error("The answer has no \"" + std::string(key) + "\" array" +
                                 (notAnArray.empty() ? "" : ": " + notAnArray));
    }
    // For {"a":[1,2]} the brackets are at 5 and 9: the first six bytes joined to the text from 9
    // give {"a":[]}. An earlier array of the same name stays in the text, but the parser keeps the
    // last, empty one.
    split.ObjectWithEmptyArray =
        std::string(text.substr(0, limits->Open + 1)) + std::string(text.substr(limits->Close));
    return split;
}

JsonDocument::JsonDocument(std::unique_ptr<Value> value) : value_(std::move(value)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Value type to delete
// it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::Parse(std::string_view text, std::string_view subject)
{
    ThrowIfLargerThanTheBound(text, subject);
    // The reader would take a NUL for the end of the text and pass over what follows it.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        throw std::runtime_error(std::string(subject) + " is not JSON: it holds a NUL byte at byte " +
                                 std::to_string(nul));
    }
    // Whatever reads the document later may recurse once per level: the depth is bounded here.
    const json::parser_callback_t boundDepth = [subject](int depth, json::parse_event_t, json&) {
        if (depth > kDeepestJsonNesting) {
            throw std::runtime_error(std::string(subject) + " is not read: its values are nested more than " +
                                     std::to_string(kDeepestJsonNesting) + " levels deep");
        }
        return true;
    };
    auto value = std::make_unique<Value>();
    try {
        value->Json = json::parse(text, boundDepth);
    } catch (const json::exception& error) {
        throw std::runtime_error(std::string(subject) + " is not JSON: " + ShortenedReaderWords(error.what()));
    }
    return JsonDocument(std::move(value));
}

JsonNode JsonDocument::Root() const
{
    // A moved-from document holds no value, so Root must not be called on it.
    return JsonNode(&value_->Json);
}

}  // namespace korvantis
