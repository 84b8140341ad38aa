/*
 * Reads and writes token claims that lie side by side in one flat JSON object but are kept here as
 * three typed parts and a map of extras. Decoding first buffers all members, then lets each part
 * take the ones it names, and moves the rest into the extras. Writing puts the parts and the
 * extras back into a single object in that order.
 */
#include "sentrel_client/models/client_claims.hpp"

#include <bitset>
#include <utility>

#include "sentrel_client/codec/json_value_reader.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel_client::models {

// A single string and an array of one string give the same list, so later code sees one shape.
// Null leaves the claim absent.
codec::Decoded<void> decode_audiences(codec::Reader& reader, std::optional<std::vector<std::string>>& out) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    switch (token) {
        case codec::Token::Null: out.reset(); return reader.skip();
        case codec::Token::String: {
            ASSIGN_OR_RETURN(auto text, reader.scalar());
            out.emplace({std::move(std::get<std::string>(text))});
            return {};
        }
        // The empty vector is created first and filled in place, so a failed read leaves `out`
        // set.
        case codec::Token::Array: return codec::decode_into(reader, out.emplace());
        default: return std::unexpected(reader.invalid_type("a string or an array of strings for 'aud'"));
    }
}

}  // namespace sentrel_client::models

namespace sentrel_client::codec {
namespace {

using Members = std::vector<std::pair<std::string, nlohmann::json>>;

// Whether `name` is a member of one of the named parts.
bool names_part_member(std::string_view name) {
    // Tells `write_map_members` which extras share a name with a typed field.
    return names_own_field<models::RegisteredClaims>(name) || names_own_field<models::AuthorizationClaims>(name) ||
           names_own_field<models::AuthPrivateClaims>(name);
}

// Gives a part the members of its names, in document order; failures are placed where the
// reading of the whole object stopped.
template <typename Part>
Decoded<void> take_part(Reader& reader, const Members& members, std::vector<bool>& taken, Part& part) {
    // One bit for each field of the part. With `sub` given twice, the first sets its bit and the
    // second fails as a duplicate.
    std::bitset<field_count<Part>()> seen;
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::optional<DecodeError> failure;
        for_each_field<Part>([&](const auto& rule, std::size_t index) {
            // True goes on to the next field, false ends the search for this member.
            if (rule.name != members[i].first) return true;
            // Shared by all three parts; whatever stays unmarked ends up in the extras.
            taken[i] = true;
            if (seen[index]) {
                failure = reader.fail(fmt::format("duplicate field `{}`", rule.name));
                return false;
            }
            seen[index] = true;
            JsonValueReader value(members[i].second);
            if (auto read = decode_field(value, rule, part.*rule.member); !read) {
                // The buffered value has its own reader with no place in the document, so only its
                // message is kept and the outer reader supplies the position.
                failure = reader.fail(std::move(read.error().message));
            }
            return false;
        });
        if (failure) return std::unexpected(std::move(*failure));
    }
    return {};
}

}  // namespace

Decoded<void> ValueCodec<models::ClientClaims>::decode(Reader& reader, models::ClientClaims& out) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    if (token != Token::Object) return std::unexpected(reader.invalid_type("struct ClientClaims"));
    if (auto begun = reader.begin_object(); !begun) return begun;
    // A list of pairs and not a map, so that repeated names survive until `take_part` can refuse
    // them.
    Members members;
    while (true) {
        ASSIGN_OR_RETURN(auto key, reader.next_key());
        if (!key) break;
        nlohmann::json value;
        if (auto read = decode_json_value(reader, value); !read) return read;
        members.emplace_back(std::move(*key), std::move(value));
    }
    if (auto ended = reader.end_object(); !ended) return ended;

    // Clears what the caller's object held before, or absent members would keep old values. Up to
    // here `out` is untouched, so a malformed object leaves it as it was.
    out = {};
    std::vector<bool> taken(members.size(), false);
    if (auto read = take_part(reader, members, taken, out.registered); !read) return read;
    if (auto read = take_part(reader, members, taken, out.authorization); !read) return read;
    if (auto read = take_part(reader, members, taken, out.private_claims); !read) return read;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Repeated extras are not refused: the last value wins. Moving from the buffer is fine
        // because the parts have finished with it.
        if (!taken[i]) out.extra.insert_or_assign(std::move(members[i].first), std::move(members[i].second));
    }
    return {};
}

void ValueCodec<models::ClientClaims>::write_json(std::string& out, const models::ClientClaims& value) {
    out.push_back('{');
    // Carried through all four calls, so the commas come out right even when a part writes no
    // member.
    bool first = true;
    write_record_members(out, value.registered, first);
    write_record_members(out, value.authorization, first);
    write_record_members(out, value.private_claims, first);
    write_map_members(out, value.extra, first, names_part_member);
    out.push_back('}');
}

DebugValue ValueCodec<models::ClientClaims>::debug(const models::ClientClaims& value) {
    // The private part is listed field by field below, unlike the others, so a field added to it
    // must be added there to show up.
    const auto& private_claims = value.private_claims;
    return DebugValue::record(
        "ClientClaims",
        {
            {"registered", debug_value(value.registered)},
            {"authorization", debug_value(value.authorization)},
            {"private", DebugValue::record("AuthPrivateClaims",
                                           {{"auth_scheme", debug_value(private_claims.auth_scheme)},
                                            {"realm_id", debug_value(private_claims.realm_id)}})},
            {"extra", debug_value(value.extra)},
        });
}

}  // namespace sentrel_client::codec
