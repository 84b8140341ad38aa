#pragma once
// Reading records from JSON text or parsed values, and writing them as compact JSON.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sentrel_client/codec/json_text_reader.hpp"
#include "sentrel_client/codec/json_value_reader.hpp"
#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::codec {

// Reads exactly one value of type T from JSON text; the error text ends with its position.
template <typename T>
std::expected<T, std::string> read_json(std::string_view text, RecordForms forms = RecordForms::objects_and_arrays) {
    JsonTextReader reader(text);
    reader.set_record_forms(forms);
    T value{};
    if (auto read = decode_into(reader, value); !read) return std::unexpected(std::move(read.error().message));
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error().message));
    return value;
}

// Reads a value of type T from an already parsed JSON value; the error text has no position.
template <typename T>
std::expected<T, std::string> read_json_value(const nlohmann::json& json) {
    JsonValueReader reader(json);
    T value{};
    if (auto read = decode_into(reader, value); !read) return std::unexpected(std::move(read.error().message));
    return value;
}

template <typename T>
std::string write_json(const T& value) {
    std::string out;
    write_json_value(out, value);
    return out;
}

// The JSON value of a record, for embedding in free-form documents (objects sorted by name).
template <typename T>
nlohmann::json to_json_value(const T& value) {
    return nlohmann::json::parse(write_json(value));
}

}  // namespace sentrel_client::codec
