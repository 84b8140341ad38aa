#pragma once
// The pull reader over raw JSON bytes: one pass in document order, positions as line and column.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel_client/codec/reader.hpp"

namespace sentrel_client::codec {

class JsonTextReader final : public Reader {
public:
    explicit JsonTextReader(std::string_view text) : text_(text) {}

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
    Decoded<std::size_t> unit_variant(std::span<const std::string_view> names) override;
    DecodeError fail(std::string message) override;

    // After the one value: only white space may follow.
    Decoded<void> finish();

private:
    // One open array or object: whether its first element or member is still to come.
    struct Frame {
        bool first = true;
    };

    bool at_end() const { return index_ >= text_.size(); }
    char current() const { return text_[index_]; }
    // Skips white space; returns the next byte or '\0' at the end.
    char skip_white_space();
    // A failure located at the next byte, as syntax errors are.
    DecodeError syntax_error(std::string_view message) const;
    DecodeError error_at(std::size_t index, std::string message) const;
    // Reads the ':' between a member name and its value when one is pending.
    Decoded<void> take_colon();
    Decoded<void> enter();
    Decoded<std::string> read_string();
    Decoded<Scalar> read_number();
    Decoded<void> expect_word(std::string_view rest);
    Decoded<void> skip_container();

    std::string_view text_;
    std::size_t index_ = 0;
    bool colon_pending_ = false;
    std::vector<Frame> frames_;
    int remaining_depth_ = 128;
};

}  // namespace sentrel_client::codec
