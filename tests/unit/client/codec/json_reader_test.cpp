// Reading records from JSON text: messages and positions of every failure family.

#include <gtest/gtest.h>

#include <map>

#include "sentrel_client/codec/json.hpp"

namespace codec = sentrel_client::codec;

namespace {

enum class Colour { Red, Light };

struct Inner {
    std::string name;
};

// Has one member for each way of reading: required, optional, defaulted, enumerated and nested.
// `port` starts as 0 here while its record default is 80, which tells a value filled in by the
// reader from one left untouched.
struct Sample {
    std::string id;
    std::int64_t count = 0;
    std::optional<std::string> note;
    std::uint16_t port = 0;
    std::vector<std::string> tags;
    std::optional<Colour> colour;
    std::optional<Inner> inner;
    bool flag = false;
};

}  // namespace

// The unnamed namespace is closed around the specialisations because they belong to the codec's
// namespace. They must stand before the first read or write of these types, which would otherwise
// instantiate the primary template.
template <>
struct codec::Enumeration<Colour> {
    // Both arrays follow the order of the enumerators: index 1 holds the texts of Colour::Light,
    // whose value is 1.
    static constexpr std::array<std::string_view, 2> texts{"red", "light"};
    static constexpr std::array<std::string_view, 2> debug_names{"Red", "Light"};
};

template <>
struct codec::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::tuple{field("name", &Inner::name)};
};

template <>
struct codec::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    // The order matters: it is the order of the elements in the array form and of the members in
    // written text. Moving a field changes the expected strings below.
    static constexpr auto fields = std::tuple{
        field("id", &Sample::id),
        field("count", &Sample::count),
        field("note", &Sample::note),
        field("port", &Sample::port).defaulted([] { return std::uint16_t{80}; }),
        field("tags", &Sample::tags).defaulted([] { return std::vector<std::string>{}; }),
        field("colour", &Sample::colour).written_as(codec::Write::NullIfAbsent),
        field("inner", &Sample::inner),
        field("flag", &Sample::flag).defaulted([] { return false; }),
    };
};

namespace {

// Success becomes a text that is no error message, so a case that unexpectedly parses fails with a
// readable difference.
std::string error_of(std::string_view text) {
    auto read = codec::read_json<Sample>(text);
    return read ? std::string("<ok>") : read.error();
}

// The views point at string literals, which outlive the test run.
struct Case {
    std::string_view text;
    std::string_view message;
};

class JsonReaderFailure : public ::testing::TestWithParam<Case> {};

TEST_P(JsonReaderFailure, ReportsMessageAndPosition) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Records, JsonReaderFailure,
    ::testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"   \n ", "EOF while parsing a value at line 2 column 1"},
        Case{R"({"count":1})", "missing field `id` at line 1 column 11"},
        Case{R"({"id":"a"})", "missing field `count` at line 1 column 10"},
        Case{R"({"id":"a","id":"b","count":1})", "duplicate field `id` at line 1 column 14"},
        Case{R"({"id":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        Case{R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
        Case{R"({"id":"a","count":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 21"},
        Case{R"({"id":"a","count":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
        Case{R"({"id":"a","count":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 38"},
        Case{R"({"id":"a","count":-9223372036854775809})",
             "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 38"},
        Case{R"({"id":"a","count":1,"port":70000})",
             "invalid value: integer `70000`, expected u16 at line 1 column 32"},
        Case{R"({"id":"a","count":1,"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 29"},
        Case{R"({"id":"a","count":1,"port":null})", "invalid type: null, expected u16 at line 1 column 31"},
        Case{R"({"id":"a","count":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 30"},
        Case{R"({"id":"a","count":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 29"},
        Case{R"({"id":"a","count":1,"colour":"blue"})",
             "unknown variant `blue`, expected `red` or `light` at line 1 column 35"},
        Case{R"({"id":"a","count":1,"inner":{}})", "missing field `name` at line 1 column 30"},
        Case{R"({"id":"a","count":1,"inner":[]})", "invalid length 0, expected struct Inner with 1 element at line 1 column 30"},
        Case{R"({"id":"a","count":1,"flag":{"a":1}})", "invalid type: map, expected a boolean at line 1 column 27"},
        Case{R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        Case{R"(["a"])", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
        Case{R"(["a",1,null,80,[],null,null,false,1])", "trailing characters at line 1 column 35"},
        Case{R"({"id":"a","count":1} x)", "trailing characters at line 1 column 22"},
        Case{R"({"id":"a","count":1,})", "trailing comma at line 1 column 21"},
        Case{R"({"id":"a" "count":1})", "expected `,` or `}` at line 1 column 11"},
        Case{R"({"id" "a"})", "expected `:` at line 1 column 7"},
        Case{R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        Case{R"({"id":"a",5:1})", "key must be a string at line 1 column 11"},
        Case{R"({"id":"a","count":01})", "invalid number at line 1 column 20"},
        Case{R"({"id":"a","count":tru})", "expected ident at line 1 column 22"},
        Case{R"({"id":"a\q","count":1})", "invalid escape at line 1 column 10"},
        Case{"{\"id\":\"a\nb\",\"count\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Case{"{\"id\":\"a\",\n\"count\":true}", "invalid type: boolean `true`, expected i64 at line 2 column 12"}));

TEST(JsonReader, ReadsObjectAndArrayFormsWithDefaults) {
    // The members come in another order than the record's, and the unknown `other` is skipped with
    // its nested content. The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8.
    auto from_object = codec::read_json<Sample>(R"({"count":-3,"other":[1,{"x":null}],"id":"a\u00e9\ud83d\ude00","note":null})");
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->id, "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(from_object->count, -3);
    EXPECT_FALSE(from_object->note);
    // 80 comes from the record's default; the member initialiser would have left 0.
    EXPECT_EQ(from_object->port, 80);
    EXPECT_TRUE(from_object->tags.empty());

    // Optional fields without a default keep their place; later defaulted ones may be left off.
    auto from_array = codec::read_json<Sample>(R"(["b",2,"n",443,["t"],{"light":null},["x"]])");
    // Seven of eight elements are given, so just `flag` falls back to its default. An enumerated
    // value may also be an object with the variant as its key and null inside, and a nested record
    // may be an array as well.
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->note, "n");
    EXPECT_EQ(from_array->port, 443);
    EXPECT_EQ(from_array->colour, Colour::Light);
    EXPECT_EQ(from_array->inner->name, "x");
    EXPECT_FALSE(from_array->flag);
}

TEST(JsonReader, NestingLimitIs127Levels) {
    // The outer object is the first level and the brackets add depth - 1 more, so `depth` must be
    // at least 1; a lower one would turn into a huge unsigned length.
    auto nested = [](int depth) {
        return R"({"id":"a","count":1,"other":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    EXPECT_EQ(error_of(nested(127)), "<ok>");
    // The text before the brackets has 28 characters, and depth 128 opens 127 brackets: 28 + 127 =
    // 155, the bracket that opens level 128. The limit holds although the nesting sits in an
    // unknown field.
    EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 155");
}

// An already parsed value has no text to point into, so the messages end without a line and
// column. `colour` accepts a string or an object, which is what the second message names.
TEST(JsonReader, ParsedValuesFailWithoutPosition) {
    auto read = codec::read_json_value<Sample>(nlohmann::json{{"id", "a"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "missing field `count`");
    auto typed = codec::read_json_value<Sample>(nlohmann::json{{"id", "a"}, {"count", 1}, {"colour", 3}});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "invalid type: integer `3`, expected string or map");
}

TEST(JsonWriter, WritesCompactInDeclarationOrder) {
    Sample sample;
    sample.id = "q\"\\\n\x01/\xc3\xa9";
    sample.count = -5;
    sample.tags = {"a", "b"};
    sample.inner = Inner{"n"};
    // The two absent optionals differ: `note` is left out, while `colour` is written as null
    // because its field asks for that. `port` and `flag` are written with the values they hold,
    // whatever their reading defaults.
    EXPECT_EQ(codec::write_json(sample),
              R"({"id":"q\"\\\n\u0001/é","count":-5,"port":0,"tags":["a","b"],"colour":null,"inner":{"name":"n"},"flag":false})");
    // A plain JSON value has no declaration order; nlohmann::json keeps object keys sorted, so `a`
    // comes before `b` at both levels.
    nlohmann::json nested = nlohmann::json::parse(R"({"b":[1,2.5,{"z":true,"a":null}],"a":"x"})");
    EXPECT_EQ(codec::write_json(nested), R"({"a":"x","b":[1,2.5,{"a":null,"z":true}]})");
}

}  // namespace
