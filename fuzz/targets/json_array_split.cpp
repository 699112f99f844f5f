// SplitArrayMember over any bytes: it refuses with a clear error or cuts the text into pieces
// that read as the whole does. An answer that reads as an object with a "list" array is always
// cut, into elements that read as that list's elements, and each order keeps the same text of
// the answer as from the whole; pieces that all read make a whole that reads, unless too deep.

#include "fuzz/FuzzSupport.h"
#include "platform/Json.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvantis;
using korvantis::fuzz::Check;

std::optional<JsonDocument> ParsedOrNothing(std::string_view text)
{
    try {
        return JsonDocument::Parse(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

bool IsInside(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The id seen in an element is the id its document holds.
void CheckSeenId(const JsonArrayElement& element, const JsonDocument& document)
{
    const JsonNode id = document.Root().Member("id");
    if (document.Root().IsObject() && id.IsInteger()) {
        Check(!element.IdText.empty(), "an integer id is seen", element.Text);
    }
    if (!element.IdText.empty()) {
        const std::optional<JsonDocument> seen = ParsedOrNothing(element.IdText);
        Check(seen.has_value() && seen->Root().AsText() == id.AsText(), "the id seen is the id read", element.Text);
    }
}

void CheckPieces(std::string_view text, const JsonArraySplit& split)
{
    std::optional<JsonDocument> rest = ParsedOrNothing(split.ObjectWithEmptyArray);
    std::vector<JsonDocument> elements;
    for (const JsonArrayElement& element : split.Elements) {
        Check(!element.Text.empty() && IsInside(element.Text, text), "an element is a part of the text", text);
        Check(element.IdText.empty() || IsInside(element.IdText, element.Text), "an id is a part of its element",
              element.Text);
        if (std::optional<JsonDocument> document = ParsedOrNothing(element.Text)) {
            CheckSeenId(element, *document);
            elements.push_back(std::move(*document));
        }
    }
    if (!rest || elements.size() != split.Elements.size()) {
        return;
    }
    try {
        const JsonDocument whole = JsonDocument::Parse(text);
        const JsonNode list = whole.Root().Member("list");
        Check(list.Size() == elements.size(), "the whole has as many elements as were cut", text);
        for (std::size_t index = 0; index < elements.size(); ++index) {
            Check(JsonTextWithListOf(rest->Root(), "list", elements[index].Root()) ==
                      JsonTextWithListOf(whole.Root(), "list", list[index]),
                  "an element keeps the same text of the answer as from the whole", text);
        }
    } catch (const std::runtime_error& error) {
        Check(std::string_view(error.what()).ends_with("levels deep"), "pieces that read make a whole that reads",
              std::string(text) + "\n" + error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<JsonArraySplit> split;
    try {
        split = SplitArrayMember(text, "list", "id");
    } catch (const std::runtime_error& error) {
        Check(std::string_view(error.what()).size() > 0, "a refused text says why");
        const std::optional<JsonDocument> whole = ParsedOrNothing(text);
        Check(!whole || !whole->Root().IsObject() || !whole->Root().Member("list").IsArray(),
              "an object with a list array is always cut", std::string(text) + "\n" + error.what());
        return 0;
    }
    CheckPieces(text, *split);
    return 0;
}
