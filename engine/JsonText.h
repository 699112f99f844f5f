#pragma once

// Writing the marketplace's JSON, in one place: texts escaped and converted into UTF-8, numbers
// with a decimal point, identifiers that stand as they are, the item of a price part and the
// bodies of the engine's requests. JSON is assembled as text with the exact literals the
// marketplace expects; reading its answers is platform/Json's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// A text made safe inside a JSON string: trimmed of characters up to blank, with backslash,
// double quote, backspace, form feed, line feed, carriage return and tab escaped, and every
// other control character as \u00XX.
std::string JsonEscape(std::string_view text);
// Appends the escaped text, untrimmed, to a body under construction, without a copy between.
void AppendJsonEscaped(std::string& body, std::string_view text);

// Writes texts of a character set into a request's JSON in UTF-8, each escaped as
// AppendJsonEscaped escapes it and converted as ToWellFormedUtf8 converts it; in one pass
// where the set has one byte per character.
class JsonTextWriter {
public:
    explicit JsonTextWriter(std::string characterSet);

    // The most bytes Write takes for a text of `length` bytes: six for a byte that becomes
    // "\u00XX", and spare bytes that a character's write may touch (it writes eight).
    static constexpr std::size_t Room(std::size_t length) { return length * 6 + 3; }
    // Writes the text at out, which has Room(text.size()) bytes; gives the end of what it wrote.
    char* Write(char* out, std::string_view text) const;

private:
    std::string characterSet_;
    // The set has one byte per character, and jsonForms_ is its table.
    bool oneBytePerCharacter_ = false;
    // The set is UTF8: a well-formed text needs only its escapes.
    bool utf8_ = false;
    // Where the set has one byte per character: what each byte becomes between quotes, its
    // escape or its UTF-8 form, in the low bytes, and the form's length in the top byte.
    std::array<std::uint64_t, 256> jsonForms_{};
};

// True when the text is a number as JSON writes one: an optional minus, an integer part
// without leading zeros, an optional fraction and exponent ("-0" and "1e5" are; "00123",
// "1.", ".5" and "+1" are not), within a double's range ("1e999" is not: readers refuse it).
bool IsJsonNumber(std::string_view text);

// A number's text as JSON wants it: its first decimal comma (of a locale's rendering) as a point.
std::string WithDecimalPoint(std::string number);
// The same, written at out, which has room for the number; gives the end.
char* WriteWithDecimalPoint(char* out, std::string_view number);

// Raises when an identifier that goes between quotes as it is (neither escaped nor converted)
// holds anything but printable ASCII, or a double quote or a backslash; `setting` names it.
void CheckJsonIdentifier(std::string_view setting, std::string_view value);

// The texts of one price row as the price query gives them.
struct PriceRowTexts {
    std::string_view PartId;
    std::string_view Barcode;
    std::string_view Name;
    std::string_view Price;
    std::string_view Quantity;
    std::string_view Series;
    std::string_view Maker;
};

// Appends the row's item to a part in UTF-8: texts trimmed (but the goods id), escaped and
// converted by the writer, the price and stock bare with a decimal point (the caller has
// checked that they are numbers).
void AppendPriceItem(std::string& text, const PriceRowTexts& row, const JsonTextWriter& writer);

// A price part: its head, the separator between two items, and its end.
std::string PricePartHead(std::string_view storeId);
inline constexpr std::string_view kPriceItemSeparator = ",\r\n";
inline constexpr std::string_view kPricePartEnd = "]}";

// The store reference {"store_id": ...}: the data of the orders request and the DELETE.
std::string StoreReferenceBody(std::string_view storeId);

// The body that marks orders exported, their ids given as "1,2,3".
std::string MarkExportedBody(std::string_view orderIds);

// One line of a status change: a goods id and a quantity, both JSON numbers.
struct StatusChangeItem {
    std::string GoodsId;
    std::string Quantity;
};

// The body of one order's status change; the cancel reason is escaped, the items (if any)
// go bare.
std::string StatusChangeBody(std::int64_t orderId, std::int32_t status, std::string_view cancelReason,
                             std::int64_t reservationEnd, const std::vector<StatusChangeItem>& items);

}  // namespace korvantis
