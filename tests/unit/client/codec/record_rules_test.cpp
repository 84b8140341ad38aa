// Field rules beyond the plain ones: merged maps, per-field decoders, maps of typed values.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sentrel_client/codec/json.hpp"

namespace codec = sentrel_client::codec;

namespace {

struct Tagged {
    std::string id;
    std::optional<std::int64_t> size;
    std::map<std::string, std::string> labels;
    std::map<std::string, nlohmann::json> rest;
};

// A size given as a number or as a text of digits.
codec::Decoded<void> decode_size(codec::Reader& reader, std::optional<std::int64_t>& out) {
    // Peeking leaves the token in place, so decode_into below can still read the whole value, null
    // included.
    auto token = reader.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != codec::Token::String) return codec::decode_into(reader, out);
    auto text = reader.scalar();
    if (!text) return std::unexpected(text.error());
    out = std::stoll(std::get<std::string>(*text));
    return {};
}

}  // namespace

template <>
struct codec::Record<Tagged> {
    static constexpr std::string_view name = "Tagged";
    // The tuple order is both the writing order and the position of each element in the array
    // form.
    static constexpr auto fields = std::tuple{
        field("id", &Tagged::id),
        field("size", &Tagged::size).decoded_with(&decode_size),
        field("labels", &Tagged::labels).defaulted_to_empty(),
        field("rest", &Tagged::rest).merged_into_record(),
    };
};

namespace {

TEST(RecordRules, MergedMapCollectsOtherMembersAndNeverOverwritesFields) {
    // The member x appears twice and the later value wins. Its keys come back sorted because
    // nlohmann::json keeps object members in a sorted map. The text "12" goes through decode_size
    // and becomes the number 12.
    auto read = codec::read_json<Tagged>(R"({"x":1,"id":"a","size":"12","x":{"b":2,"a":1},"labels":{"k":"v"}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size, 12);
    EXPECT_EQ(read->labels, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(read->rest, (std::map<std::string, nlohmann::json>{{"x", {{"a", 1}, {"b", 2}}}}));

    // Both names belong to declared fields, so writing drops these entries and keeps the record's
    // own id and labels. Without that rule the object would hold the same member twice.
    read->rest.emplace("id", "impostor");
    read->rest.emplace("labels", 5);
    EXPECT_EQ(codec::write_json(*read), R"({"id":"a","size":12,"labels":{"k":"v"},"x":{"a":1,"b":2}})");

    // The merged map has no place in the array form.
    EXPECT_EQ(codec::read_json<Tagged>("[]").error(), "invalid length 0, expected struct Tagged with 3 elements at line 1 column 2");
    // The three elements for id, size and labels end at column 12, so the fourth at column 14 is
    // refused instead of landing in the rest map.
    EXPECT_EQ(codec::read_json<Tagged>(R"(["a",null,{},4])").error(), "trailing characters at line 1 column 14");
}

// What a request sends is read as objects only, at any depth; stored forms keep the array form.
TEST(RecordRules, ObjectsOnlyRefusesRecordsGivenAsArrays) {
    constexpr auto objects_only = codec::RecordForms::objects_only;
    EXPECT_TRUE(codec::read_json<std::vector<Tagged>>(R"([["a",null,{}]])"));
    // The outer array is fine because a vector is a sequence; the inner one stands for a record
    // and is refused. Column 1 is the position just before the inner bracket.
    EXPECT_EQ(codec::read_json<std::vector<Tagged>>(R"([["a",null,{}]])", objects_only).error(),
              "invalid type: sequence, expected struct Tagged at line 1 column 1");
    EXPECT_EQ(codec::read_json<Tagged>(" [1,2]", objects_only).error(),
              "invalid type: sequence, expected struct Tagged at line 1 column 1");
    const auto read = codec::read_json<std::vector<Tagged>>(R"([{"id":"a","unknown":[1]}])", objects_only);
    ASSERT_TRUE(read) << read.error();
    // The restriction concerns records alone: an array inside a merged value is plain JSON and is
    // kept as it came.
    EXPECT_EQ(read->front().rest.at("unknown"), nlohmann::json::array({1}));
}

TEST(RecordRules, TypedMapValuesFollowTheirTypeAndShowAsAMap) {
    // The labels map holds strings, so a number is a type error at its own position, column 25.
    // The rest map would take the same value, since it holds any JSON.
    EXPECT_EQ(codec::read_json<Tagged>(R"({"id":"a","labels":{"k":1}})").error(),
              "invalid type: integer `1`, expected a string at line 1 column 25");
    const Tagged tagged{.id = "a", .size = std::nullopt, .labels = {{"k", "v"}, {"l", "w"}}, .rest = {}};
    EXPECT_EQ(codec::debug_value(tagged).compact(),
              R"(Tagged { id: "a", size: None, labels: {"k": "v", "l": "w"}, rest: {} })");
    // The pretty form puts each entry on its own line, indented by four spaces, with a comma after
    // the last one too.
    EXPECT_EQ(codec::debug_value(tagged.labels).pretty(), "{\n    \"k\": \"v\",\n    \"l\": \"w\",\n}");
}

}  // namespace
