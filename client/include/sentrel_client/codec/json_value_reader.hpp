#pragma once
// Reads records from an already parsed JSON value (stored JSON); failures carry no position.

#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel_client/codec/reader.hpp"

namespace sentrel_client::codec {

class JsonValueReader final : public Reader {
public:
    explicit JsonValueReader(const nlohmann::json& value) : next_(&value) {}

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
    DecodeError fail(std::string message) override { return DecodeError{std::move(message)}; }

private:
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator position;
    };

    const nlohmann::json* next_;  // the value the next call reads
    std::vector<Frame> frames_;
};

}  // namespace sentrel_client::codec
