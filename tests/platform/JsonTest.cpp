// The three readings of a JSON value, for present, absent and null values of every kind, and
// the cutting of an object's array into the texts of its elements.

#include "platform/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvantis {
namespace {

// Checks two ways of taking JSON apart. JsonDocument::Parse builds a document whose nodes are
// walked by member name or index and then read as values. SplitArrayMember works on the text alone
// and gives back the elements of one array, their ids, and the object with that array emptied. The
// later tests join the two: elements cut out by the split are parsed by themselves, and the last
// test compares the outcome with parsing the whole text. Both report failure as
// std::runtime_error, and the tests compare its message.
TEST(JsonReadings, ReadEveryKindOfValueAsIntegerDecimalAndText)
{
    JsonDocument document = JsonDocument::Parse(R"({
        "int": 42, "negative": -7, "big": 9223372036854775807, "fraction": 2.5, "fraction3": 3.5,
        "fractionUp": 2.51, "minusHalf": -2.5, "yes": true, "no": false, "intText": "12",
        "numberText": "12.75", "word": "abc", "empty": "", "null": null, "object": {"a": 1}, "array": [1, 2],
        "cyrillic": "Привет"
    })");
    JsonNode root = document.Root();
    const struct {
        const char* Key;
        // A half is rounded to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2,
        // while 2.51 gives 3. A string counts only when it holds a whole number, so "12" gives 12
        // but "12.75" gives 0, although its decimal reading is 12.75.
        std::int64_t Integer;
        double Decimal;
        // Objects and arrays come back as compact JSON, so [1, 2] reads as [1,2]. Null, an absent
        // member and an empty string all read as empty text and cannot be told apart here.
        const char* Text;
    } cases[] = {
        {"int", 42, 42, "42"},
        {"negative", -7, -7, "-7"},
        {"big", 9223372036854775807, 9223372036854775807.0, "9223372036854775807"},
        {"fraction", 2, 2.5, "2.5"},
        {"fraction3", 4, 3.5, "3.5"},
        {"fractionUp", 3, 2.51, "2.51"},
        {"minusHalf", -2, -2.5, "-2.5"},
        {"yes", 1, 1, "true"},
        {"no", 0, 0, "false"},
        {"intText", 12, 12, "12"},
        {"numberText", 0, 12.75, "12.75"},
        {"word", 0, 0, "abc"},
        {"empty", 0, 0, ""},
        {"null", 0, 0, ""},
        {"absent", 0, 0, ""},
        {"object", 0, 0, "{\"a\":1}"},
        {"array", 0, 0, "[1,2]"},
        {"cyrillic", 0, 0, "Привет"},
    };
    for (const auto& testCase : cases) {
        JsonNode node = root.Member(testCase.Key);
        EXPECT_EQ(node.AsInteger(), testCase.Integer) << testCase.Key;
        EXPECT_DOUBLE_EQ(node.AsDecimal(), testCase.Decimal) << testCase.Key;
        EXPECT_EQ(node.AsText(), testCase.Text) << testCase.Key;
    }
}

// Asking a node for what its kind does not have is no error: an index past the end and a member of
// a string both give a null node, and a string has size 0. That is what lets calls be chained.
TEST(JsonReadings, ShapesAreTestedBeforeUse)
{
    JsonDocument document = JsonDocument::Parse(R"({"list": [{"id": 1}, 2], "text": "x"})");
    JsonNode list = document.Root().Member("list");
    EXPECT_TRUE(document.Root().IsObject());
    EXPECT_TRUE(list.IsArray());
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(list[0].IsObject());
    EXPECT_EQ(list[0].Member("id").AsInteger(), 1);
    EXPECT_FALSE(list[1].IsObject());
    EXPECT_TRUE(list[5].IsNull());
    EXPECT_TRUE(document.Root().Member("text").Member("inner").IsNull());
    EXPECT_EQ(document.Root().Member("text").Size(), 0u);
}

TEST(JsonReadings, TextThatIsNotJsonIsAnErrorNamingTheReason)
{
    using namespace std::string_literals;
    // A NUL ends the text for the library's own reader, which would read the first of these as
    // {"list":[]}: it is refused wherever it stands, as the orders splitter refuses it.
    const std::string nulAfterObject = "{\"list\":[]}\0{\"x\":1}"s;
    // The s suffix keeps the full length of each literal. Without it the conversion to std::string
    // would stop at the first NUL, and "\0" would only repeat the empty text. The bytes C0 FF are
    // not UTF-8, which is refused even inside a well formed string.
    for (const std::string& text : {""s, "<html>"s, "{\"list\": ["s, "{\"a\": \"\xC0\xFF\"}"s, nulAfterObject,
                                    "{\"a\": \"x\0y\"}"s, "\0"s}) {
        try {
            JsonDocument::Parse(text);
            ADD_FAILURE() << text << " parsed";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("The answer is not JSON: ")) << error.what();
        }
    }
    try {
        // The second argument replaces "The answer" at the head of the message. The object before
        // the NUL fills bytes 0 to 10, so the NUL is at byte 11.
        JsonDocument::Parse(nulAfterObject, "The order");
        ADD_FAILURE() << "a text with a NUL parsed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The order is not JSON: it holds a NUL byte at byte 11");
    }
}

TEST(JsonArraySplits, FindTheElementsWithoutReadingThem)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* Name;
        std::string Text;
        std::vector<std::string> Elements;
        // The id is the number's text as written, so 6.5e1 does not become 65. Only the element's
        // own member counts: {"x": {"id": 7}, "id": -12} gives -12. A string, a null or an element
        // that is no object gives an empty text.
        std::vector<std::string> Ids;
        // Only the inside of the array is taken out; white space, escapes and the other members
        // stay byte for byte. Of two members with the name, the last is emptied and the first
        // keeps its [1].
        std::string Rest;
    } cases[] = {
        {"brackets inside strings", R"({"list": [{"a": "[{]}", "id": 1}, {"b": "}}]", "id": 2}]})",
         {R"({"a": "[{]}", "id": 1})", R"({"b": "}}]", "id": 2})"}, {"1", "2"}, R"({"list": []})"},
        {"escaped quotes", R"({"list": [{"a": "x\"],[\\", "id": 3}, "\\", "\"]"]})",
         {R"({"a": "x\"],[\\", "id": 3})", R"("\\")", R"("\"]")"}, {"3", "", ""}, R"({"list": []})"},
        {"white space", "\r\n\t{ \"list\" :\n[ 1 ,\t2\r\n] } \n", {"1", "2"}, {"", ""},
         "\r\n\t{ \"list\" :\n[] } \n"},
        {"an empty list", R"({"list": [ ]})", {}, {}, R"({"list": []})"},
        {"the list not the first member",
         R"({"count": 1, "more": {"list": [9]}, "list": [{"x": {"id": 7}, "id": -12}], "tail": [1]})",
         {R"({"x": {"id": 7}, "id": -12})"}, {"-12"},
         R"({"count": 1, "more": {"list": [9]}, "list": [], "tail": [1]})"},
        {"the last of two lists, as the parser keeps", R"({"list": [1], "list": [2, 3]})", {"2", "3"}, {"", ""},
         R"({"list": [1], "list": []})"},
        {"a name written with escapes", R"({"l\u0069st": [{"\u0069d": 4}]})", {R"({"\u0069d": 4})"}, {"4"},
         R"({"l\u0069st": []})"},
        {"ids that are no number", R"({"list": [{"id": "5"}, {"id": null}, {"id": 6.5e1}]})",
         {R"({"id": "5"})", R"({"id": null})", R"({"id": 6.5e1})"}, {"", "", "6.5e1"}, R"({"list": []})"},
        {"depth far beyond the bound in one element", "{\"list\": [{\"id\": 8, \"fio\": " + deep + "}, {\"id\": 9}]}",
         {"{\"id\": 8, \"fio\": " + deep + "}", "{\"id\": 9}"}, {"8", "9"}, R"({"list": []})"},
        {"an element that is no JSON", R"({"list": [{"id": 10, "a": tru}, {"id": 11 "b": [}], 12]})",
         {R"({"id": 10, "a": tru})", R"({"id": 11 "b": [}])", "12"}, {"10", "11", ""}, R"({"list": []})"},
    };
    for (const auto& testCase : cases) {
        const JsonArraySplit split = SplitArrayMember(testCase.Text, "list", "id");
        std::vector<std::string> elements;
        std::vector<std::string> ids;
        for (const JsonArrayElement& element : split.Elements) {
            elements.emplace_back(element.Text);
            ids.emplace_back(element.IdText);
        }
        EXPECT_EQ(elements, testCase.Elements) << testCase.Name;
        EXPECT_EQ(ids, testCase.Ids) << testCase.Name;
        EXPECT_EQ(split.ObjectWithEmptyArray, testCase.Rest) << testCase.Name;
    }
}

// The split does not apply the bound of 512 levels, the parser does. One element nested too deep
// therefore costs only itself, and its neighbour is still read.
TEST(JsonArraySplits, AnElementTooDeepIsRefusedAloneWhenParsed)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string answer = "{\"list\": [{\"fio\": " + deep + "}, {\"id\": 9}]}";
    const JsonArraySplit split = SplitArrayMember(answer, "list", "id");
    ASSERT_EQ(split.Elements.size(), 2u);
    try {
        JsonDocument::Parse(split.Elements[0].Text, "The order");
        ADD_FAILURE() << "an element nested too deep parsed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The order is not read: its values are nested more than 512 levels deep");
    }
    EXPECT_EQ(JsonDocument::Parse(split.Elements[1].Text).Root().Member("id").AsInteger(), 9);
}

TEST(JsonArraySplits, AnObjectOfAnotherShapeIsAnErrorNamingWhereItFails)
{
    const struct {
        // The length 15 keeps the NUL and the two bytes after it. The text of spaces is one byte
        // over the limit; it has no '{' either, so its message shows that the size is tested
        // first.
        std::string Text;
        // Offsets count bytes from 0. For a value left open the message names where it began: the
        // text cut off in {"id": 2, "a": [ reports byte 21, the start of that element, not its
        // inner bracket. "The object ends at" names the byte after the closing brace. Printable
        // bytes are shown in quotes, others in hex.
        const char* Message;
    } cases[] = {
        {"", "The answer is not a JSON object: expected '{' at byte 0, found the end of the text"},
        {"<html>", "The answer is not a JSON object: expected '{' at byte 0, found '<'"},
        {" [{\"list\": []}]", "The answer is not a JSON object: expected '{' at byte 1, found '['"},
        {R"({"orders": []})", "The answer has no \"list\" array"},
        {R"({"list": {"a": []}})", "The answer has no \"list\" array: the member begins at byte 9 with '{'"},
        {R"({"list": [1], "list": "x"})", "The answer has no \"list\" array: the member begins at byte 22 with '\"'"},
        {R"({"list": [{"id": 1}, {"id": 2, "a": [)",
         "The answer is not JSON: it ends before the value begun at byte 21 is closed"},
        {R"({"list": [{"a": "ab\"c)", "The answer is not JSON: it ends inside the string begun at byte 16"},
        {R"({"list": ["\)", "The answer is not JSON: it ends inside the string begun at byte 10"},
        {R"({"list": [1, 2)", "The answer is not JSON: expected ',' or ']' at byte 14, found the end of the text"},
        {R"({"list": [1,])", "The answer is not JSON: expected a value at byte 12, found ']'"},
        {R"({"list": [] "a": 1})", "The answer is not JSON: expected ',' or '}' at byte 12, found '\"'"},
        {R"({"list" [])", "The answer is not JSON: expected ':' at byte 8, found '['"},
        {R"({"list": []} x)",
         "The answer is not JSON: the object ends at byte 12 and is followed by 'x' at byte 13"},
        {"{\"list\": []}\xC0",
         "The answer is not JSON: the object ends at byte 12 and is followed by the byte 0xC0 at byte 12"},
        {std::string("{\"list\": []}\0{}", 15),
         "The answer is not JSON: the object ends at byte 12 and is followed by the byte 0x00 at byte 12"},
        {std::string(kLargestJsonText + 1, ' '),
         "The answer is not read: it has 67108865 bytes, more than the limit of 67108864"},
    };
    for (const auto& testCase : cases) {
        // One of the texts has over 67 million bytes, which a failure message would otherwise
        // print whole.
        const std::string shown = testCase.Text.substr(0, 40);
        try {
            SplitArrayMember(testCase.Text, "list", "id");
            ADD_FAILURE() << shown << " was split";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), testCase.Message) << shown;
        }
    }
}

// What each order keeps of the answer is the same whether it is built from the whole answer
// parsed or from the answer cut into its rest and its elements.
TEST(JsonArraySplits, TheTextOfAnAnswerWithOneElementIsTheSameAsFromTheWholeAnswer)
{
    // Holds what could mislead the cutting: another list inside page, brackets within strings,
    // escaped quotes and letters. Numbers such as 1.0 and -0.5e3 must come out in the same form
    // both ways.
    const std::string answer = R"({"total": 2, "page": {"next": null, "list": [1]}, "list": [
        {"id": 1, "fio": "Иванов \"Ваня\"", "items": [{"id": 1, "price": 125.25, "quantity": 2.5}], "z": true},
        {"id": 2, "fio": "\u041f\u0451\u0442\u0440 [x]", "items": [], "creation_date": 1709629200, "a": {"b": [{}]}}
    ], "status": "ok\n", "extra": [1.0, -0.5e3, "{"]})";
    const JsonDocument whole = JsonDocument::Parse(answer);
    const JsonArraySplit split = SplitArrayMember(answer, "list", "id");
    const JsonDocument rest = JsonDocument::Parse(split.ObjectWithEmptyArray);
    const JsonNode list = whole.Root().Member("list");
    ASSERT_EQ(split.Elements.size(), list.Size());
    for (std::size_t index = 0; index < list.Size(); ++index) {
        const JsonDocument element = JsonDocument::Parse(split.Elements[index].Text);
        const std::string fromWhole = JsonTextWithListOf(whole.Root(), "list", list[index]);
        EXPECT_EQ(JsonTextWithListOf(rest.Root(), "list", element.Root()), fromWhole) << index;
        // Equal texts would also result if both ways had lost the element, so its id is looked for
        // too. The output is compact, hence no space after the colon.
        EXPECT_NE(fromWhole.find("\"id\":" + std::to_string(index + 1)), std::string::npos) << fromWhole;
    }
}

}  // namespace
}  // namespace korvantis
