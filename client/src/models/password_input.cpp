/*
 * Codes a password together with its form as an object of one member, for example `{"plaintext":
 * "..."}`, where the key picks the form. Decoding refuses a bare name, an unknown form and any
 * count of members other than one. The JSON output carries the text as it is, while the debug
 * output hides it.
 */
#include "sentrel_client/models/password_input.hpp"

#include <array>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel_client::codec {
namespace {

using models::PasswordInput;

// The order must match `PasswordInput::Form`, since the functions below cast between index and
// enumerator.
constexpr std::array<std::string_view, 2> form_names{"plaintext", "hashed"};

std::string_view name_of(PasswordInput::Form form) { return form_names[static_cast<std::size_t>(form)]; }

std::optional<PasswordInput::Form> form_named(std::string_view name) {
    for (std::size_t i = 0; i < form_names.size(); ++i) {
        if (form_names[i] == name) return static_cast<PasswordInput::Form>(i);
    }
    return std::nullopt;
}

// Serves both an empty object and one with a second member.
DecodeError not_single_member(Reader& reader) {
    return reader.fail("invalid value: map, expected map with a single key");
}

// A bare form name: the form is known but its text is missing.
Decoded<void> refuse_bare_name(Reader& reader) {
    // The caller has already seen a string token, which the `std::get` below relies on. A known
    // name and an unknown one get different errors.
    ASSIGN_OR_RETURN(auto value, reader.scalar());
    const auto& name = std::get<std::string>(value);
    if (form_named(name)) return std::unexpected(reader.fail("invalid type: unit variant, expected newtype variant"));
    return std::unexpected(reader.fail(unknown_variant_message(name, form_names)));
}

}  // namespace

Decoded<void> ValueCodec<PasswordInput>::decode(Reader& reader, PasswordInput& out) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    if (token == Token::String) return refuse_bare_name(reader);
    if (token != Token::Object) return std::unexpected(reader.invalid_type("enum PasswordInput"));
    if (auto begun = reader.begin_object(); !begun) return begun;
    ASSIGN_OR_RETURN(auto key, reader.next_key());
    if (!key) return std::unexpected(not_single_member(reader));
    const auto form = form_named(*key);
    if (!form) return std::unexpected(reader.fail(unknown_variant_message(*key, form_names)));
    // Set before the text is read, so a failed decode may leave `out` with a new form and its old
    // text.
    out.form = *form;
    if (auto text = decode_text(reader, out.text, "a string"); !text) return text;
    // Asking for a second key refuses extra members and also brings the reader to the end of the
    // object before it is closed.
    ASSIGN_OR_RETURN(auto second, reader.next_key());
    if (second) return std::unexpected(not_single_member(reader));
    return reader.end_object();
}

void ValueCodec<PasswordInput>::write_json(std::string& out, const PasswordInput& value) {
    out.push_back('{');
    append_json_string(out, name_of(value.form));
    out.push_back(':');
    append_json_string(out, value.text);
    out.push_back('}');
}

DebugValue ValueCodec<PasswordInput>::debug(const PasswordInput& value) {
    // The text itself is not read here, so neither the password nor its length can reach debug
    // output.
    return DebugValue::tuple(std::string(name_of(value.form)), {DebugValue::quoted(mask)});
}

}  // namespace sentrel_client::codec
