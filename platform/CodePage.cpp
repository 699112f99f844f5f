/*
 * Converts text between Firebird connection character sets and UTF-8, and answers related
 * questions such as whether a text is well formed or survives storage in another set. A public
 * function that takes a set name resolves it in one constant table, and the entry's kind decides
 * the path: bytes pass through, a 256-entry table is used, or iconv runs. Pure ASCII text skips
 * conversion where the set allows it. Converters and byte tables are built on first use and kept
 * per thread, so calls need no locking and no set-up order. An unknown set name raises
 * std::runtime_error, while a character that cannot be converted becomes "?".
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korvantis {

namespace {

// The kind is tested before any iconv name is used, so entries that are Identity or Utf8 can leave
// that name empty.
enum class ConversionKind {
    Identity,  // bytes pass unchanged both ways
    Utf8,      // the text already is UTF-8; only FromUtf8 checks it
    SingleByte,  // one byte per character: to UTF-8 through a table of the 256 bytes
    Iconv,
};

// Entries are compared by address as well as by name: the per-thread caches and StorableText treat
// the same address as the same set. Code must therefore pass references to the table's entries and
// never copies of them.
struct CharacterSet {
    std::string_view FirebirdName;
    const char* IconvName;
    ConversionKind Kind;
    bool AsciiCompatible;  // bytes 0..127 are ASCII, so pure ASCII text needs no conversion
};

// Firebird connection character sets and the glibc iconv names of the same code pages.
// CP1255 and CP1258 stay with iconv: it joins a letter and its combining mark into one character.
constexpr CharacterSet CharacterSets[] = {
    {"NONE", "", ConversionKind::Identity, true},
    {"OCTETS", "", ConversionKind::Identity, true},
    {"UTF8", "", ConversionKind::Utf8, true},
    {"UNICODE_FSS", "", ConversionKind::Utf8, true},
    {"ASCII", "ANSI_X3.4-1968", ConversionKind::SingleByte, true},
    {"WIN1250", "CP1250", ConversionKind::SingleByte, true},
    {"WIN1251", "CP1251", ConversionKind::SingleByte, true},
    {"WIN1252", "CP1252", ConversionKind::SingleByte, true},
    {"WIN1253", "CP1253", ConversionKind::SingleByte, true},
    {"WIN1254", "CP1254", ConversionKind::SingleByte, true},
    {"WIN1255", "CP1255", ConversionKind::Iconv, true},
    {"WIN1256", "CP1256", ConversionKind::SingleByte, true},
    {"WIN1257", "CP1257", ConversionKind::SingleByte, true},
    {"WIN1258", "CP1258", ConversionKind::Iconv, true},
    {"KOI8R", "KOI8-R", ConversionKind::SingleByte, true},
    {"KOI8U", "KOI8-U", ConversionKind::SingleByte, true},
    {"DOS437", "IBM437", ConversionKind::SingleByte, true},
    {"DOS737", "CP737", ConversionKind::SingleByte, true},
    {"DOS775", "IBM775", ConversionKind::SingleByte, true},
    {"DOS850", "IBM850", ConversionKind::SingleByte, true},
    {"DOS852", "IBM852", ConversionKind::SingleByte, true},
    {"DOS857", "IBM857", ConversionKind::SingleByte, true},
    {"DOS858", "IBM858", ConversionKind::SingleByte, true},
    {"DOS860", "IBM860", ConversionKind::SingleByte, true},
    {"DOS861", "IBM861", ConversionKind::SingleByte, true},
    {"DOS862", "IBM862", ConversionKind::SingleByte, true},
    {"DOS863", "IBM863", ConversionKind::SingleByte, true},
    {"DOS864", "IBM864", ConversionKind::SingleByte, true},
    {"DOS865", "IBM865", ConversionKind::SingleByte, true},
    {"DOS866", "IBM866", ConversionKind::SingleByte, true},
    {"DOS869", "IBM869", ConversionKind::SingleByte, true},
    {"ISO8859_1", "ISO-8859-1", ConversionKind::SingleByte, true},
    {"ISO8859_2", "ISO-8859-2", ConversionKind::SingleByte, true},
    {"ISO8859_3", "ISO-8859-3", ConversionKind::SingleByte, true},
    {"ISO8859_4", "ISO-8859-4", ConversionKind::SingleByte, true},
    {"ISO8859_5", "ISO-8859-5", ConversionKind::SingleByte, true},
    {"ISO8859_6", "ISO-8859-6", ConversionKind::SingleByte, true},
    {"ISO8859_7", "ISO-8859-7", ConversionKind::SingleByte, true},
    {"ISO8859_8", "ISO-8859-8", ConversionKind::SingleByte, true},
    {"ISO8859_9", "ISO-8859-9", ConversionKind::SingleByte, true},
    {"ISO8859_13", "ISO-8859-13", ConversionKind::SingleByte, true},
    {"TIS620", "TIS-620", ConversionKind::SingleByte, true},
    {"SJIS_0208", "SHIFT_JIS", ConversionKind::Iconv, false},
    {"EUCJ_0208", "EUC-JP", ConversionKind::Iconv, false},
    {"CP943C", "IBM943", ConversionKind::Iconv, false},
    {"BIG_5", "BIG5", ConversionKind::Iconv, false},
    {"GB_2312", "EUC-CN", ConversionKind::Iconv, false},
    {"GBK", "GBK", ConversionKind::Iconv, false},
    {"GB18030", "GB18030", ConversionKind::Iconv, false},
    {"KSC_5601", "CP949", ConversionKind::Iconv, false},
};

// Folds only a to z, so the result does not depend on the process locale.
bool EqualsIgnoringCase(std::string_view left, std::string_view right)
{
    // The form of std::equal with both end iterators also compares lengths, so "WIN125" does not
    // match "WIN1251" and the shorter name is not read past its end.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        return upper(a) == upper(b);
    });
}

// The reference points into the constant table and stays valid for the whole run. No entry has an
// empty name, so an empty name raises like any other unknown one.
const CharacterSet& FindCharacterSet(std::string_view name)
{
    for (const CharacterSet& characterSet : CharacterSets) {
        if (EqualsIgnoringCase(characterSet.FirebirdName, name)) {
            return characterSet;
        }
    }
    throw std::runtime_error("Unknown character set '" + std::string(name) + "'");
}

// Owns one iconv descriptor from opening to closing. Copying is deleted because two owners would
// close the same descriptor twice.
class IconvHandle {
public:
    IconvHandle(const char* toCode, const char* fromCode) : handle_(iconv_open(toCode, fromCode))
    {
        // Throwing here leaves the object unconstructed, so the destructor does not run and
        // iconv_close never receives the invalid handle.
        if (handle_ == InvalidHandle()) {
            // errno is taken before the message is built, since the string allocations could
            // change it.
            const std::error_code error(errno, std::system_category());
            throw std::runtime_error(std::string("Cannot convert from ") + fromCode + " to " + toCode + ": " +
                                     error.message());
        }
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    ~IconvHandle() { iconv_close(handle_); }

    iconv_t Get() const { return handle_; }

private:
    // iconv_open reports failure as the value -1 cast to iconv_t, not as a null pointer.
    static iconv_t InvalidHandle() { return reinterpret_cast<iconv_t>(-1); }

    iconv_t handle_;
};

enum class Direction { ToUtf8, FromUtf8 };

// An iconv_t keeps conversion state, so each thread keeps its own, opened on first use.
iconv_t Converter(const CharacterSet& characterSet, Direction direction)
{
    // One open converter for one set in one direction; the two directions of a set are separate
    // entries because iconv converts one way only.
    struct CachedConverter {
        CachedConverter(const CharacterSet& set, Direction way)
            : Set(&set),
              Way(way),
              Handle(way == Direction::ToUtf8 ? "UTF-8" : set.IconvName,
                     way == Direction::ToUtf8 ? set.IconvName : "UTF-8")
        {
        }
        const CharacterSet* Set;
        Direction Way;
        IconvHandle Handle;
    };
    // A deque constructs the entry in place and does not move the existing ones when it grows.
    // IconvHandle can be neither copied nor moved, so a std::vector would not compile here.
    thread_local std::deque<CachedConverter> cache;
    for (const CachedConverter& cached : cache) {
        if (cached.Set == &characterSet && cached.Way == direction) {
            return cached.Handle.Get();
        }
    }
    // The cache keeps ownership: callers must not close the handle or pass it to another thread.
    // It may still hold state from an earlier conversion, which is why Convert resets it first.
    return cache.emplace_back(characterSet, direction).Handle.Get();
}

}  // namespace

// Asks iconv for the UTF-8 form of each byte value once, so that later conversions are table
// look-ups. In CP1251, for example, byte 0xC0 becomes the two bytes D0 90, stored with length 2.
// The converter is needed only while the table is built and is closed at the end.
SingleByteUtf8::SingleByteUtf8(const char* iconvName)
{
    IconvHandle handle("UTF-8", iconvName);
    for (unsigned value = 0; value < 256; ++value) {
        char byte = static_cast<char>(value);
        char* in = &byte;
        std::size_t inLeft = 1;
        // Four bytes hold the longest UTF-8 sequence, and the zeros give shorter forms a defined
        // tail when all four are copied.
        char form[4] = {};
        char* out = form;
        std::size_t outLeft = sizeof form;
        // Returns the converter to its initial state, so that a byte refused before cannot affect
        // this one.
        iconv(handle.Get(), nullptr, nullptr, nullptr, nullptr);
        // A byte with no character in the set gets "?" as its form, so each byte yields some
        // output and a length of at least 1.
        if (iconv(handle.Get(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) {
            form[0] = '?';
            out = form + 1;
        }
        std::memcpy(&forms_[value], form, sizeof form);
        lengths_[value] = static_cast<std::uint8_t>(out - form);
        longest_ = std::max<std::size_t>(longest_, lengths_[value]);
    }
}

std::string SingleByteUtf8::ToUtf8(std::string_view text) const
{
    // Words of eight ASCII bytes, the bulk of a JSON text, pass whole; the bytes of every
    // other word go through the table. The output is made large enough for the longest form
    // of every byte (and the three spare bytes that Write may touch), so one pass writes it.
    const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // A large text is measured first, so that what it becomes takes no more room than it needs.
    constexpr std::size_t kMeasuredFirst = 64 * 1024;
    // Upper bound without reading the text: 1000 bytes in a set whose longest form is 3 bytes
    // reserve 3000. From 64 KiB on, the exact sum of the lengths replaces it, at the cost of one
    // extra pass.
    std::size_t room = size * longest_;
    if (size >= kMeasuredFirst && longest_ > 1) {
        room = 0;
        for (std::size_t index = 0; index < size; ++index) {
            room += lengths_[data[index]];
        }
    }
    std::string output(room + 3, '\0');
    char* out = output.data();
    std::size_t index = 0;
    for (; index + 8 <= size; index += 8) {
        std::uint64_t word;
        // memcpy reads the word without requiring the text to be aligned to eight bytes.
        std::memcpy(&word, data + index, sizeof word);
        // The mask picks the top bit of each of the eight bytes, so zero means that all are below
        // 0x80. It is the same for every byte, so byte order does not matter. Copying the word
        // unchanged is right only for sets whose lower half is ASCII.
        if ((word & 0x8080808080808080u) == 0) {
            std::memcpy(out, &word, sizeof word);
            out += sizeof word;
            continue;
        }
        for (std::size_t at = index; at < index + 8; ++at) {
            out = Write(out, data[at]);
        }
    }
    // The last zero to seven bytes do not fill a word and go through the table one by one.
    for (; index < size; ++index) {
        out = Write(out, data[index]);
    }
    // Cuts off the spare bytes and whatever the upper bound reserved too much.
    output.resize(static_cast<std::size_t>(out - output.data()));
    return output;
}

namespace {

// Each thread builds the tables it uses, on first use, like the converters.
const SingleByteUtf8& ByteTableOf(const CharacterSet& characterSet)
{
    // As with the converters, a deque keeps earlier references valid when a table is added. A
    // returned table lives until its thread ends.
    thread_local std::deque<std::pair<const CharacterSet*, SingleByteUtf8>> cache;
    for (const auto& [set, table] : cache) {
        if (set == &characterSet) {
            return table;
        }
    }
    return cache.emplace_back(&characterSet, SingleByteUtf8(characterSet.IconvName)).second;
}

bool IsAscii(std::string_view text)
{
    // Collects the bits of all bytes without an early exit; the result is 0x80 or more exactly
    // when some byte has its top bit set. An empty text counts as ASCII.
    unsigned char highBits = 0;
    for (const char c : text) {
        highBits |= static_cast<unsigned char>(c);
    }
    return highBits < 0x80;
}

// Length of the UTF-8 sequence that starts with this lead byte; 0 for a byte that cannot
// lead one.
std::size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and 80 to BF
    // are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    // F5 and above would encode values beyond U+10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Length of the well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) that starts at position; 0 when none does.
std::size_t WellFormedSequenceLength(const unsigned char* position, const unsigned char* end)
{
    // Reads the lead byte without a check, so callers must make sure that position is before end.
    const unsigned char lead = *position;
    const std::size_t length = Utf8SequenceLength(lead);
    if (length <= 1) {
        return length;
    }
    // A sequence cut off by the end of the text counts as malformed, and nothing past the end is
    // read.
    if (static_cast<std::size_t>(end - position) < length) {
        return 0;
    }
    // Four lead bytes narrow the range of the second byte. E0 80 80 would be an overlong form, ED
    // A0 80 the surrogate U+D800, F0 80 80 80 overlong again, and F4 90 80 80 would be U+110000.
    // Later bytes need only the continuation pattern.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
    if (position[1] < secondLow || position[1] > secondHigh) {
        return 0;
    }
    for (std::size_t index = 2; index < length; ++index) {
        if ((position[index] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

[[noreturn]] void ThrowConversionFailure(int errorNumber)
{
    throw std::runtime_error("Character set conversion failed: " +
                             std::error_code(errorNumber, std::system_category()).message());
}

// Runs the whole input through the converter into one output buffer. A sequence the
// converter refuses is written as "?" and skipped; skipLength says how many bytes it has.
template <class SkipLength>
std::string Convert(iconv_t handle, std::string_view input, std::size_t initialSize, SkipLength skipLength)
{
    // The handle is shared by all conversions of this thread for the set and direction, so state
    // left by an earlier one, perhaps ended by an exception, is dropped here.
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    std::string output(initialSize, '\0');
    std::size_t used = 0;
    // Adds half the size plus 16, so 16 bytes become 40; the constant makes even an empty buffer
    // grow.
    const auto grow = [&output] { output.resize(output.size() + output.size() / 2 + 16); };

    char* in = const_cast<char*>(input.data());  // iconv's signature; it does not write the input
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = output.data() + used;
        std::size_t outLeft = output.size() - used;
        // iconv moves the pointers and counters past what it managed to convert even when it
        // fails, so the next round continues from there instead of starting over.
        const std::size_t result = iconv(handle, &in, &inLeft, &out, &outLeft);
        // Saved at once, before another call can overwrite errno.
        const int errorNumber = errno;
        used = static_cast<std::size_t>(out - output.data());
        if (result != static_cast<std::size_t>(-1)) {
            break;
        }
        // The output is full but the input is fine: the loop goes on with a larger buffer. Growing
        // may move the buffer, which is why the output pointer is computed anew each round.
        if (errorNumber == E2BIG) {
            grow();
        } else if (errorNumber == EILSEQ || errorNumber == EINVAL) {
            // The refused sequence may come just when the buffer is full, and the "?" needs a byte
            // of its own.
            if (used == output.size()) {
                grow();
            }
            output[used++] = '?';
            // Skips at least one byte, so the loop makes progress, and at most what is left, so
            // that inLeft cannot wrap around. From UTF-8 to KOI8-R, the three bytes E2 82 AC of
            // the euro sign are skipped together and leave a single "?".
            const std::size_t skip = std::min(inLeft, std::max<std::size_t>(1, skipLength(*in)));
            in += skip;
            inLeft -= skip;
        } else {
            ThrowConversionFailure(errorNumber);
        }
    }
    // Converters that hold a character back for a combining mark (CP1255, CP1258) write it now.
    for (;;) {
        char* out = output.data() + used;
        std::size_t outLeft = output.size() - used;
        // A null input asks iconv to write what it still holds and return to its initial state.
        // This too can run out of room, hence the loop.
        const std::size_t result = iconv(handle, nullptr, nullptr, &out, &outLeft);
        const int errorNumber = errno;
        used = static_cast<std::size_t>(out - output.data());
        if (result != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errorNumber != E2BIG) {
            ThrowConversionFailure(errorNumber);
        }
        grow();
    }
    output.resize(used);
    return output;
}

}  // namespace

std::string ToUtf8(std::string_view text, std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    // Text in a UTF-8 set is returned unchecked; callers that need it well formed use
    // ToWellFormedUtf8.
    if (set.Kind == ConversionKind::Identity || set.Kind == ConversionKind::Utf8 ||
        (set.AsciiCompatible && IsAscii(text))) {
        return std::string(text);
    }
    if (set.Kind == ConversionKind::SingleByte) {
        return ByteTableOf(set).ToUtf8(text);
    }
    // The initial size is only a first guess, as Convert grows the buffer. A refused byte is
    // skipped alone, and conversion resumes at the byte after it.
    return Convert(Converter(set, Direction::ToUtf8), text, text.size() * 2 + 16, [](char) { return 1; });
}

// Gives callers direct use of the byte table, or null for a set that is not converted by one; an
// unknown name still raises. The pointer belongs to the calling thread's cache and must not
// outlive that thread.
const SingleByteUtf8* SingleByteUtf8Of(std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    if (set.Kind != ConversionKind::SingleByte || !set.AsciiCompatible) {
        return nullptr;
    }
    return &ByteTableOf(set);
}

bool IsWellFormedUtf8(std::string_view text)
{
    const auto* position = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = position + text.size();
    while (position < end) {
        const std::size_t length = WellFormedSequenceLength(position, end);
        if (length == 0) {
            return false;
        }
        position += length;
    }
    return true;
}

bool IsJsonTransparent(std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    // In these sets the second byte of a character can be 0x5C, the code of a backslash: in
    // Shift_JIS, 95 5C is one character. Handling such text as JSON before conversion would take
    // that byte for an escape.
    constexpr std::string_view kBackslashTrailSets[] = {"SJIS_0208", "CP943C", "BIG_5", "GBK", "GB18030"};
    // Compares the name from the table, not the caller's spelling, so the case of the argument
    // does not matter.
    return std::find(std::begin(kBackslashTrailSets), std::end(kBackslashTrailSets), set.FirebirdName) ==
           std::end(kBackslashTrailSets);
}

std::string ToWellFormedUtf8(std::string_view text, std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    // Conversion by table or iconv already yields UTF-8. Only sets whose bytes pass through need
    // the repair below, and for NONE and OCTETS the bytes are taken as UTF-8.
    if (set.Kind != ConversionKind::Identity && set.Kind != ConversionKind::Utf8) {
        return ToUtf8(text, characterSet);
    }
    if (IsAscii(text) || IsWellFormedUtf8(text)) {
        return std::string(text);
    }
    std::string output;
    output.reserve(text.size());
    const auto* position = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = position + text.size();
    while (position < end) {
        const std::size_t length = WellFormedSequenceLength(position, end);
        if (length == 0) {
            output += '?';
            ++position;
        } else {
            output.append(reinterpret_cast<const char*>(position), length);
            position += length;
        }
    }
    return output;
}

// The result is a view into the caller's text, so it is valid only as long as that text is. A
// limit beyond the end gives the whole text.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t characters)
{
    const auto* const start = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* position = start;
    const auto* const end = start + utf8.size();
    for (; characters > 0 && position < end; --characters) {
        // A malformed byte counts as one character, which also keeps the loop moving. Two
        // characters of a Cyrillic text take four bytes, and no sequence is cut in the middle.
        position += std::max<std::size_t>(1, WellFormedSequenceLength(position, end));
    }
    return utf8.substr(0, static_cast<std::size_t>(position - start));
}

std::string FromUtf8(std::string_view utf8, std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    if (set.Kind == ConversionKind::Identity) {
        return std::string(utf8);
    }
    // Malformed input gives an empty string for every set but the Identity ones, UTF8 included.
    // Callers that must keep such text pass it through ToWellFormedUtf8 first, as StorableText
    // does.
    if (!IsWellFormedUtf8(utf8)) {
        return {};
    }
    if (set.Kind == ConversionKind::Utf8 || (set.AsciiCompatible && IsAscii(utf8))) {
        return std::string(utf8);
    }
    // A set of one byte per character gives one byte for each character, "?" included.
    std::size_t room = utf8.size() + 16;
    if (set.Kind == ConversionKind::SingleByte) {
        // Counts the bytes that are not continuation bytes, which is the number of characters:
        // four Cyrillic letters are eight bytes and need room for four.
        room = static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char byte) {
            return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
        }));
    }
    return Convert(Converter(set, Direction::FromUtf8), utf8, room,
                   [](char lead) { return Utf8SequenceLength(static_cast<unsigned char>(lead)); });
}

// Finds what a set cannot hold by converting there and back: a lost character returns as "?" and
// differs from the original, while a real "?" returns as itself. An empty result means that no
// such character was found.
std::string FirstCharacterNotIn(std::string_view utf8, std::string_view characterSet)
{
    const CharacterSet& set = FindCharacterSet(characterSet);
    if (set.Kind == ConversionKind::Identity || set.Kind == ConversionKind::Utf8 ||
        (set.AsciiCompatible && IsAscii(utf8)) || ToUtf8(FromUtf8(utf8, characterSet), characterSet) == utf8) {
        return {};
    }
    // Only a text that does not come back whole is looked at character by character.
    const auto* position = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = position + utf8.size();
    while (position < end) {
        // A malformed byte is taken alone; FromUtf8 gives an empty string for it, so it is
        // reported as the character that does not fit.
        const std::size_t length = std::max<std::size_t>(1, WellFormedSequenceLength(position, end));
        const std::string_view character(reinterpret_cast<const char*>(position), length);
        if (ToUtf8(FromUtf8(character, characterSet), characterSet) != character) {
            return std::string(character);
        }
        position += length;
    }
    // Reached when each character survives alone but the whole text does not, as can happen when
    // iconv joins a letter and its combining mark.
    return {};
}

// Lets a caller test a name without the exception that FindCharacterSet raises.
bool IsKnownCharacterSet(std::string_view characterSet)
{
    return std::any_of(std::begin(CharacterSets), std::end(CharacterSets), [&](const CharacterSet& set) {
        return EqualsIgnoringCase(set.FirebirdName, characterSet);
    });
}

std::string StorableText(std::string_view text, std::string_view connectionSet, std::string_view storageSet)
{
    // Both names are looked up before any shortcut, so an unknown one raises even for an empty or
    // ASCII text.
    const CharacterSet& connection = FindCharacterSet(connectionSet);
    const CharacterSet& storage = FindCharacterSet(storageSet);
    // A set that keeps bytes or every character holds whatever the connection sends; the same
    // set on both sides has nothing to convert.
    if (storage.Kind == ConversionKind::Identity || storage.Kind == ConversionKind::Utf8 ||
        connection.Kind == ConversionKind::Identity || &connection == &storage ||
        (connection.AsciiCompatible && storage.AsciiCompatible && IsAscii(text))) {
        return std::string(text);
    }
    // Text is made well formed first because FromUtf8 would otherwise return nothing for one bad
    // byte. With a WIN1251 connection and KOI8R storage, the numero sign becomes "?" here, and the
    // last step returns that "?" in the connection's set.
    const std::string stored = FromUtf8(ToWellFormedUtf8(text, connectionSet), storageSet);
    return FromUtf8(ToUtf8(stored, storageSet), connectionSet);
}

}  // namespace korvantis
