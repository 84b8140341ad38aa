#pragma once
// Reads records from a TOML document: keys in ascending byte order, the first failure wins,
// failures rendered with the offending line and a caret row.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "sentrel_client/codec/reader.hpp"
#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::codec {

// A key that names no field, and the dotted path of the table that holds it ("" for the root).
struct IgnoredTomlKey {
    std::string table;
    std::string key;
};

class TomlReader final : public Reader {
public:
    TomlReader(std::string_view source, const toml::table& root) : source_(source), next_(&root), last_(&root) {}

    Decoded<Token> peek() override;
    Decoded<Scalar> scalar() override;
    Decoded<void> skip() override;
    Decoded<void> begin_array() override;
    Decoded<bool> has_element() override;
    Decoded<void> end_array() override;
    Decoded<void> end_record_array() override;
    Decoded<void> begin_object() override;
    Decoded<std::optional<std::string>> next_key() override;
    Decoded<void> end_object() override;
    void ignored_member(std::string_view key) override;
    Decoded<std::size_t> unit_variant(std::span<const std::string_view> names) override;
    DecodeError fail(std::string message) override;

    const std::vector<IgnoredTomlKey>& ignored_keys() const { return ignored_; }

private:
    struct Frame {
        const toml::node* container;
        std::string key;  // the key that names the container in its parent table
        std::size_t index = 0;
    };

    std::string_view source_;
    const toml::node* next_;  // the value the next call reads
    const toml::node* last_;  // the value a failure points at
    std::vector<Frame> frames_;
    std::string key_;  // the key that next_key returned last
    std::vector<IgnoredTomlKey> ignored_;
};

// "TOML parse error at line L, column C", the source line with a caret row, then the message.
std::string render_toml_error(std::string_view source, const toml::source_region& where, std::string_view message);

// Parses `text` and reads its root table as T; the keys that name no field are skipped and,
// when `ignored` is given, listed there in reading order.
template <typename T>
std::expected<T, std::string> read_toml(std::string_view text, std::vector<IgnoredTomlKey>* ignored = nullptr) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        std::string_view description = error.description();
        const bool repeated = description.find("cannot redefine existing") != std::string_view::npos;
        return std::unexpected(render_toml_error(text, error.source(), repeated ? "duplicate key" : description));
    }
    TomlReader reader(text, root);
    T value{};
    if (auto read = decode_into(reader, value); !read) return std::unexpected(std::move(read.error().message));
    if (ignored) *ignored = reader.ignored_keys();
    return value;
}

}  // namespace sentrel_client::codec
