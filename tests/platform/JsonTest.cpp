// The three readings of a JSON value, for present, absent and null values of every kind.

#include "platform/Json.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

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
        std::int64_t Integer;
        double Decimal;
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
    for (const char* text : {"", "<html>", "{\"list\": [", "{\"a\": \"\xC0\xFF\"}"}) {
        try {
            JsonDocument::Parse(text);
            ADD_FAILURE() << text << " parsed";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("The answer is not JSON: ")) << error.what();
        }
    }
}

}  // namespace
}  // namespace korvantis
