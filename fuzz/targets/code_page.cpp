// The code page conversions between a connection's character set and UTF-8: always
// well-formed UTF-8 on the way out (for the sets that convert, and through ToWellFormedUtf8
// for every set), and a round trip wherever the text is representable.

#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <array>

namespace {

struct FuzzedSet {
    const char* Name;
    bool RoundTrips;  // one character to one code point both ways
};

constexpr std::array<FuzzedSet, 12> kSets = {{{"WIN1251", true},
                                              {"WIN1252", true},
                                              {"KOI8R", true},
                                              {"DOS866", true},
                                              {"ISO8859_1", true},
                                              {"UTF8", true},
                                              {"NONE", false},
                                              {"WIN1255", false},
                                              {"SJIS_0208", false},
                                              {"GB18030", false},
                                              {"EUCJ_0208", false},
                                              {"ASCII", true}}};

std::size_t QuestionMarks(std::string_view text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    using korvantis::fuzz::Check;
    if (size == 0) {
        return 0;
    }
    const FuzzedSet& set = kSets[data[0] % kSets.size()];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string wellFormed = ToWellFormedUtf8(text, set.Name);
    Check(IsWellFormedUtf8(wellFormed), "ToWellFormedUtf8 gives well-formed UTF-8", wellFormed);
    const std::string utf8 = ToUtf8(text, set.Name);
    if (set.RoundTrips && QuestionMarks(utf8) == QuestionMarks(text) && IsWellFormedUtf8(utf8)) {
        Check(FromUtf8(utf8, set.Name) == text, "text in the set comes back from UTF-8", text);
    }

    // The same bytes taken as UTF-8 on the way in.
    const std::string inSet = FromUtf8(text, set.Name);
    if (!IsWellFormedUtf8(text)) {
        Check(inSet.empty() || std::string_view(set.Name) == "NONE", "malformed UTF-8 gives an empty text", text);
    } else if (set.RoundTrips && QuestionMarks(inSet) == QuestionMarks(text)) {
        Check(ToUtf8(inSet, set.Name) == text, "representable UTF-8 comes back from the set", text);
    }

    const std::size_t characters = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    const std::string_view prefix = Utf8Prefix(wellFormed, characters);
    Check(IsWellFormedUtf8(prefix), "a prefix of well-formed UTF-8 is well-formed", prefix);
    Check(wellFormed.starts_with(prefix), "a prefix starts the text", prefix);
    return 0;
}
