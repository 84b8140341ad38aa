/*
 * Walks an already parsed JSON tree through the same calls as the text reader. `next_` points at
 * the value the next read will use, and each frame pairs an open container with an iterator to its
 * next child. `has_element` and `next_key` aim `next_` at that child and advance the iterator. The
 * reader holds pointers into the tree, which must therefore outlive it and stay unchanged
 * meanwhile.
 */
#include "sentrel_client/codec/json_value_reader.hpp"

#include <fmt/format.h>

namespace sentrel_client::codec {

Decoded<Token> JsonValueReader::peek() {
    switch (next_->type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return Token::Null;
        case nlohmann::json::value_t::boolean: return Token::Bool;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return Token::Integer;
        case nlohmann::json::value_t::number_float: return Token::Float;
        case nlohmann::json::value_t::string: return Token::String;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::binary: return Token::Array;
        case nlohmann::json::value_t::object: return Token::Object;
    }
    return Token::Null;
}

Decoded<Scalar> JsonValueReader::scalar() {
    const nlohmann::json& value = *next_;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return Scalar{value.get<bool>()};
        case nlohmann::json::value_t::number_unsigned: return Scalar{value.get<std::uint64_t>()};
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            // Non-negative integers are handed out as unsigned however the tree stores them, so 5
            // gives the same scalar here as from text.
            if (number >= 0) return Scalar{static_cast<std::uint64_t>(number)};
            return Scalar{number};
        }
        case nlohmann::json::value_t::number_float: return Scalar{value.get<double>()};
        case nlohmann::json::value_t::string: return Scalar{value.get<std::string>()};
        // Containers end up here along with null, so callers have to `peek` first to tell them
        // apart.
        default: return Scalar{Null{}};
    }
}

// Nothing needs consuming: the next `has_element` or `next_key` simply points `next_` elsewhere.
Decoded<void> JsonValueReader::skip() { return {}; }

Decoded<void> JsonValueReader::begin_array() {
    frames_.push_back(Frame{next_, next_->begin()});
    return {};
}

Decoded<bool> JsonValueReader::has_element() {
    Frame& frame = frames_.back();
    if (frame.position == frame.container->end()) return false;
    next_ = &*frame.position;
    ++frame.position;
    return true;
}

Decoded<void> JsonValueReader::end_array() {
    // Puts `next_` back on the container, undoing the moves made for its children.
    next_ = frames_.back().container;
    frames_.pop_back();
    return {};
}

Decoded<void> JsonValueReader::end_record_array() {
    const Frame& frame = frames_.back();
    // Unlike `end_array`, insists that every element was taken. If two of three were read, the
    // iterator still stands on the third and the error names length 3.
    if (frame.position != frame.container->end()) {
        return std::unexpected(fail(fmt::format("invalid length {}, expected fewer elements in array",
                                                frame.container->size())));
    }
    return end_array();
}

Decoded<void> JsonValueReader::begin_object() { return begin_array(); }

Decoded<std::optional<std::string>> JsonValueReader::next_key() {
    Frame& frame = frames_.back();
    if (frame.position == frame.container->end()) return std::optional<std::string>();
    next_ = &frame.position.value();
    // Copies the key while the iterator is still on this entry; after the increment it would
    // belong to the next one.
    std::string key = frame.position.key();
    ++frame.position;
    return std::optional<std::string>(std::move(key));
}

Decoded<void> JsonValueReader::end_object() { return end_array(); }

Decoded<std::size_t> JsonValueReader::unit_variant(std::span<const std::string_view> names) {
    const nlohmann::json& value = *next_;
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object()) {
        // The size test also guarantees that `begin()` below refers to a real entry.
        if (value.size() != 1) return std::unexpected(fail("invalid value: map, expected map with a single key"));
        text = value.begin().key();
        if (!value.begin().value().is_null()) {
            // Makes the inner value the current one, rather than the map, before the error is
            // built.
            next_ = &value.begin().value();
            return std::unexpected(invalid_type("unit variant"));
        }
    } else {
        return std::unexpected(invalid_type("string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
    }
    return std::unexpected(fail(unknown_variant_message(text, names)));
}

}  // namespace sentrel_client::codec
