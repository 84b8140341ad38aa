#pragma once
// A password as handed in: in clear text, or already hashed as a PHC string. On the wire it is
// an object with the single member "plaintext" or "hashed".

#include <cstdint>
#include <string>

#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::models {

struct PasswordInput {
    enum class Form : std::uint8_t { Plaintext, Hashed };

    Form form = Form::Plaintext;
    std::string text;

    static PasswordInput plaintext(std::string password) { return {Form::Plaintext, std::move(password)}; }
    static PasswordInput hashed(std::string phc_string) { return {Form::Hashed, std::move(phc_string)}; }

    friend bool operator==(const PasswordInput&, const PasswordInput&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct ValueCodec<models::PasswordInput> {
    static Decoded<void> decode(Reader& reader, models::PasswordInput& out);
    static void write_json(std::string& out, const models::PasswordInput& value);
    // The text never shows: it is a password or its hash.
    static DebugValue debug(const models::PasswordInput& value);
};

}  // namespace sentrel_client::codec
