#include "engine/JsonText.h"

#include "platform/CodePage.h"
#include "platform/Text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvantis {

std::string JsonEscape(std::string_view text)
{
    const std::string_view trimmed = Trim(text);
    std::string escaped;
    escaped.reserve(trimmed.size() + 8);
    AppendJsonEscaped(escaped, trimmed);
    return escaped;
}

namespace {

// What each byte becomes between quotes: 0 for itself, 'u' for \u00XX, else the letter after
// a backslash.
constexpr std::array<char, 256> kJsonEscapes = [] {
    std::array<char, 256> escapes{};
    for (int code = 0; code < 0x20; ++code) {
        escapes[code] = 'u';
    }
    escapes['\\'] = '\\';
    escapes['"'] = '"';
    escapes['\b'] = 'b';
    escapes['\f'] = 'f';
    escapes['\n'] = 'n';
    escapes['\r'] = 'r';
    escapes['\t'] = 't';
    return escapes;
}();

// Whether none of the eight bytes of a word needs an escape: none is below 0x20, a quote or a
// backslash. (The test for "below 0x20" may say yes for a word without one; such a word is
// then looked at byte by byte, so nothing is missed.)
bool IsPlainJsonWord(std::uint64_t word)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    const auto hasZeroByte = [](std::uint64_t value) { return ((value - kOnes) & ~value & kHighBits) != 0; };
    const bool below0x20 = ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
    return !below0x20 && !hasZeroByte(word ^ (kOnes * '"')) && !hasZeroByte(word ^ (kOnes * '\\'));
}

std::uint64_t WordAt(const char* data)
{
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    return word;
}

// Writes the escape of a byte whose kJsonEscapes entry is not 0; gives the end.
char* WriteEscape(char* out, unsigned char byte, char escape)
{
    *out++ = '\\';
    if (escape != 'u') {
        *out++ = escape;
        return out;
    }
    constexpr char kHexDigits[] = "0123456789abcdef";
    for (const char c : {'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]}) {
        *out++ = c;
    }
    return out;
}

}  // namespace

void AppendJsonEscaped(std::string& body, std::string_view text)
{
    // Runs of characters that need no escape are appended whole. They are found eight bytes
    // at a time (the last few padded with a plain letter); a word with a byte to escape, and
    // only such a word, is looked at byte by byte.
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t end = index + 8;
        if (end <= text.size()) {
            if (IsPlainJsonWord(WordAt(text.data() + index))) {
                index = end;
                continue;
            }
        } else {
            end = text.size();
            char tail[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(index), text.end(), tail);
            if (IsPlainJsonWord(WordAt(tail))) {
                break;
            }
        }
        for (; index < end; ++index) {
            const unsigned char byte = static_cast<unsigned char>(text[index]);
            const char escape = kJsonEscapes[byte];
            if (escape == 0) {
                continue;
            }
            body.append(text.data() + start, index - start);
            char sequence[6];
            body.append(sequence, static_cast<std::size_t>(WriteEscape(sequence, byte, escape) - sequence));
            start = index + 1;
        }
    }
    body.append(text.data() + start, text.size() - start);
}

JsonTextWriter::JsonTextWriter(std::string characterSet)
    : characterSet_(std::move(characterSet))
{
    // The forms are read as words whose first byte is the lowest.
    static_assert(std::endian::native == std::endian::little);
    utf8_ = EqualsIgnoringAsciiCase(characterSet_, "UTF8");
    const SingleByteUtf8* const utf8Forms = SingleByteUtf8Of(characterSet_);
    if (utf8Forms == nullptr) {
        return;
    }
    oneBytePerCharacter_ = true;
    for (std::size_t byte = 0; byte < jsonForms_.size(); ++byte) {
        char form[8] = {};
        const auto code = static_cast<unsigned char>(byte);
        const char escape = kJsonEscapes[code];
        const char* const end = escape == 0 ? utf8Forms->Write(form, code) : WriteEscape(form, code, escape);
        const auto length = static_cast<std::uint64_t>(end - form);
        std::memcpy(&jsonForms_[byte], form, sizeof jsonForms_[byte]);
        jsonForms_[byte] = (jsonForms_[byte] & 0x00FFFFFFFFFFFFFFu) | (length << 56);
    }
}

char* JsonTextWriter::Write(char* out, std::string_view text) const
{
    if (utf8_ && IsWellFormedUtf8(text)) {
        // Plain words go whole; a word that may hold a byte to escape goes byte by byte.
        const auto writeByte = [&out](char c) {
            const auto byte = static_cast<unsigned char>(c);
            const char escape = kJsonEscapes[byte];
            if (escape == 0) {
                *out++ = c;
            } else {
                out = WriteEscape(out, byte, escape);
            }
        };
        std::size_t index = 0;
        for (; index + 8 <= text.size(); index += 8) {
            const std::uint64_t word = WordAt(text.data() + index);
            if (IsPlainJsonWord(word)) {
                std::memcpy(out, &word, sizeof word);
                out += sizeof word;
                continue;
            }
            for (std::size_t at = index; at < index + 8; ++at) {
                writeByte(text[at]);
            }
        }
        for (; index < text.size(); ++index) {
            writeByte(text[index]);
        }
        return out;
    }
    if (!oneBytePerCharacter_) {
        // A byte becomes at most a replacement character (three bytes) or an escape (six).
        std::string escaped;
        AppendJsonEscaped(escaped, ToWellFormedUtf8(text, characterSet_));
        if (escaped.size() > Room(text.size())) {
            throw std::logic_error("A text grew beyond the room for its JSON");
        }
        std::memcpy(out, escaped.data(), escaped.size());
        return out + escaped.size();
    }
    // Eight plain ASCII bytes are their own escape and their own UTF-8 and go as one word;
    // any other byte goes through its form, written whole (eight bytes, of which the form's
    // length count).
    const std::uint64_t* const forms = jsonForms_.data();
    const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
    const auto writeForm = [&out, forms](unsigned char byte) {
        const std::uint64_t form = forms[byte];
        std::memcpy(out, &form, sizeof form);
        out += form >> 56;
    };
    std::size_t index = 0;
    for (; index + 8 <= text.size(); index += 8) {
        std::uint64_t word = WordAt(text.data() + index);
        if ((word & 0x8080808080808080u) == 0 && IsPlainJsonWord(word)) {
            std::memcpy(out, &word, sizeof word);
            out += sizeof word;
            continue;
        }
        for (int byte = 0; byte < 8; ++byte, word >>= 8) {
            writeForm(static_cast<unsigned char>(word));
        }
    }
    for (; index < text.size(); ++index) {
        writeForm(data[index]);
    }
    return out;
}

bool IsJsonNumber(std::string_view text)
{
    std::size_t index = 0;
    const auto isDigit = [&text](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    // One or more digits from index on; false when there is none.
    const auto digits = [&] {
        const std::size_t start = index;
        while (isDigit(index)) {
            ++index;
        }
        return index > start;
    };
    if (index < text.size() && text[index] == '-') {
        ++index;
    }
    if (isDigit(index) && text[index] == '0') {
        ++index;
    } else if (!digits()) {
        return false;
    }
    if (index < text.size() && text[index] == '.') {
        ++index;
        if (!digits()) {
            return false;
        }
    }
    bool exponent = false;
    if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
        exponent = true;
        ++index;
        if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
            ++index;
        }
        if (!digits()) {
            return false;
        }
    }
    if (index != text.size()) {
        return false;
    }
    // JSON readers take a number beyond a double's range for an error, not a number; only an
    // exponent or some 300 digits reach it.
    constexpr std::size_t kDigitsBelowAnyOverflow = 300;
    double value = 0;
    return (!exponent && text.size() < kDigitsBelowAnyOverflow) ||
           std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

void CheckJsonIdentifier(std::string_view setting, std::string_view value)
{
    const auto standsAsItIs = [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; };
    if (std::all_of(value.begin(), value.end(), standsAsItIs)) {
        return;
    }
    // Control characters are shown as \xNN so that the message itself stays one line.
    std::string shown;
    for (const char c : value) {
        const auto code = static_cast<unsigned char>(c);
        if (code < ' ' || code == 0x7F) {
            constexpr char kHexDigits[] = "0123456789ABCDEF";
            shown += {'\\', 'x', kHexDigits[code >> 4], kHexDigits[code & 0x0F]};
        } else {
            shown += c;
        }
    }
    throw std::runtime_error(std::string(setting) + " '" + shown +
                             "' cannot stand in JSON as it is: expected printable ASCII without '\"' or '\\'");
}

std::string WithDecimalPoint(std::string number)
{
    WriteWithDecimalPoint(number.data(), number);  // in place: the text keeps its length
    return number;
}

char* WriteWithDecimalPoint(char* out, std::string_view number)
{
    std::memmove(out, number.data(), number.size());
    if (std::size_t comma = number.find(','); comma != std::string_view::npos) {
        out[comma] = '.';
    }
    return out + number.size();
}

namespace {

// Writes a literal at out (its bytes without the closing NUL); gives the end.
template <std::size_t Size>
char* WriteLiteral(char* out, const char (&literal)[Size])
{
    std::memcpy(out, literal, Size - 1);
    return out + Size - 1;
}

constexpr const char kItemStart[] = "{\"id\": \"";
constexpr const char kBarcodes[] = "\",\"barcodes\": [\"";
constexpr const char kName[] = "\"],\"protek\": [],\"katren\": [],\"egk\": [],\"name\": \"";
constexpr const char kPrice[] = "\",\"price\": ";
constexpr const char kAvailableCount[] = ",\"available_count\": ";
constexpr const char kSeries[] = ",\"series\": \"";
constexpr const char kBrandName[] = "\",\"brand_name\": \"";
constexpr const char kItemEnd[] = "\"}";
constexpr std::size_t kItemLiterals = sizeof kItemStart + sizeof kBarcodes + sizeof kName + sizeof kPrice +
                                      sizeof kAvailableCount + sizeof kSeries + sizeof kBrandName + sizeof kItemEnd;

}  // namespace

void AppendPriceItem(std::string& text, const PriceRowTexts& row, const JsonTextWriter& writer)
{
    // The texts are trimmed, then escaped and converted straight into the part; the numbers
    // are ASCII (IsPriceNumber) and go in as they are. Room for the longest item is made
    // once, and the part is cut to what was written.
    const std::string_view barcode = Trim(row.Barcode);
    const std::string_view name = Trim(row.Name);
    const std::string_view series = Trim(row.Series);
    const std::string_view maker = Trim(row.Maker);
    const std::size_t start = text.size();
    text.resize(start + kItemLiterals + JsonTextWriter::Room(row.PartId.size()) +
                JsonTextWriter::Room(barcode.size()) + JsonTextWriter::Room(name.size()) + row.Price.size() +
                row.Quantity.size() + JsonTextWriter::Room(series.size()) + JsonTextWriter::Room(maker.size()));
    char* out = text.data() + start;
    out = WriteLiteral(out, kItemStart);
    out = writer.Write(out, row.PartId);
    out = WriteLiteral(out, kBarcodes);
    out = writer.Write(out, barcode);
    out = WriteLiteral(out, kName);
    out = writer.Write(out, name);
    out = WriteLiteral(out, kPrice);
    out = WriteWithDecimalPoint(out, row.Price);
    out = WriteLiteral(out, kAvailableCount);
    out = WriteWithDecimalPoint(out, row.Quantity);
    out = WriteLiteral(out, kSeries);
    out = writer.Write(out, series);
    out = WriteLiteral(out, kBrandName);
    out = writer.Write(out, maker);
    out = WriteLiteral(out, kItemEnd);
    text.resize(static_cast<std::size_t>(out - text.data()));
}

std::string PricePartHead(std::string_view storeId)
{
    return "{\"store_id\": \"" + std::string(storeId) + "\",\"list\": [";
}

std::string StoreReferenceBody(std::string_view storeId)
{
    return "{\"store_id\": \"" + std::string(storeId) + "\"}";
}

std::string MarkExportedBody(std::string_view orderIds)
{
    return "{\"id\": [" + std::string(orderIds) + "]}";
}

std::string StatusChangeBody(std::int64_t orderId, std::int32_t status, std::string_view cancelReason,
                             std::int64_t reservationEnd, const std::vector<StatusChangeItem>& items)
{
    const std::string order = std::to_string(orderId);
    std::string body = "{\"list\": [{\"id\": " + order + ",\"external_id\": \"" + order + "\",\"status_id\": " +
                       std::to_string(status) + ",\"cancel_reason\": \"" + JsonEscape(cancelReason) +
                       "\",\"reservation_end_date\": " + std::to_string(reservationEnd);
    for (std::size_t index = 0; index < items.size(); ++index) {
        body += (index == 0 ? ",\"items\":[" : ",");
        body += "{\"id\":" + items[index].GoodsId + ",\"quantity\":" + items[index].Quantity + "}";
    }
    if (!items.empty()) {
        body += "]";
    }
    return body + "}]}";
}

}  // namespace korvantis
