/*
 * Plain value structs carry the session requests and the listing answer, and a codec
 * specialisation for each pairs its members with the names they have in encoded form. The structs
 * hold no logic of their own, and a member missing from its table has no encoded name. Clients are
 * identified by username and scheme together, both when a session is stored and when sessions are
 * looked up. Storing passes a whole realm, whose own table comes from the realm header.
 */
#pragma once
// The bodies of the session service: storing, querying, listing and deleting sessions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/record.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel_client::dto {

struct UpsertSessionRequest {
    std::string session_id;
    models::Realm realm;  // its session ages set the session's limits
    models::AuthenticatedClientScheme authenticated_client;
    std::string session_value;  // stored as the session's cookie_string

    friend bool operator==(const UpsertSessionRequest&, const UpsertSessionRequest&) = default;
};

enum class SessionsAction : std::uint8_t { LogoutOtherSessions, LogoutAllSessions };

struct GetSessionRequest {
    // Each entry is a username with a scheme, so "ann" under Jwt and "ann" under Fido2 are two
    // unequal entries.
    std::vector<models::AuthenticatedClientScheme> authenticated_clients;
    // Optional because the enum has no value for "do nothing": its zero value is
    // LogoutOtherSessions, so a plain zeroed member would already name an action.
    std::optional<SessionsAction> sessions_action;

    friend bool operator==(const GetSessionRequest&, const GetSessionRequest&) = default;
};

struct DeleteSessionsRequest {
    std::vector<std::string> session_ids;

    // Compares the ids as a sequence: {"a", "b"} and {"b", "a"} are unequal, and a repeated id
    // counts.
    friend bool operator==(const DeleteSessionsRequest&, const DeleteSessionsRequest&) = default;
};

struct GetSessionsForClientsRequest {
    std::vector<models::AuthenticatedClientScheme> authenticated_clients;

    friend bool operator==(const GetSessionsForClientsRequest&, const GetSessionsForClientsRequest&) = default;
};

// A listed session: whose it is and when it ends (Unix seconds), never its token. It ends at
// `idle_expires_at` unless used before, and at `expires_at` whatever its use.
struct SessionSummary {
    std::string session_id;
    std::string realm_id;
    std::string username;
    models::AuthScheme auth_scheme = models::AuthScheme::UsernamePassword;
    // The zero defaults mean the Unix epoch, so a summary left unfilled reads as long expired, not
    // as unlimited.
    std::int64_t created_at = 0;
    std::int64_t idle_expires_at = 0;
    std::int64_t expires_at = 0;

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct GetSessionsForClientsResponse {
    // May hold ids while `sessions` is empty, since an answer without `sessions` is accepted;
    // compare the sizes before pairing the two by index.
    std::vector<std::string> session_ids;
    std::vector<SessionSummary> sessions;  // the same sessions, in the same order

    friend bool operator==(const GetSessionsForClientsResponse&, const GetSessionsForClientsResponse&) = default;
};

}  // namespace sentrel_client::dto

namespace sentrel_client::codec {

template <>
struct Record<dto::UpsertSessionRequest> {
    using R = dto::UpsertSessionRequest;
    static constexpr std::string_view name = "UpsertSessionRequest";
    // The encoded names are strings separate from the member names, so renaming a member leaves
    // the format alone while editing a string changes it. The realm and the client are nested
    // records with tables of their own.
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id),
        field("realm", &R::realm),
        field("authenticated_client", &R::authenticated_client),
        field("session_value", &R::session_value).shown_as(Shown::Masked),
    };
};

template <>
struct Enumeration<dto::SessionsAction> {
    // Texts follow enumerator order, index 0 being LogoutOtherSessions. The size is written by
    // hand, so a third enumerator needs a new text and a 3 in both array types.
    static constexpr std::array<std::string_view, 2> texts{"LogoutOtherSessions", "LogoutAllSessions"};
    static constexpr std::array<std::string_view, 2> debug_names = texts;
};

template <>
struct Record<dto::GetSessionRequest> {
    using R = dto::GetSessionRequest;
    static constexpr std::string_view name = "GetSessionRequest";
    static constexpr auto fields = std::tuple{
        field("authenticated_clients", &R::authenticated_clients),
        field("sessions_action", &R::sessions_action),
    };
};

template <>
struct Record<dto::DeleteSessionsRequest> {
    using R = dto::DeleteSessionsRequest;
    static constexpr std::string_view name = "DeleteSessionsRequest";
    static constexpr auto fields = std::tuple{field("session_ids", &R::session_ids)};
};

template <>
struct Record<dto::GetSessionsForClientsRequest> {
    using R = dto::GetSessionsForClientsRequest;
    static constexpr std::string_view name = "GetSessionsForClientsRequest";
    static constexpr auto fields = std::tuple{field("authenticated_clients", &R::authenticated_clients)};
};

template <>
struct Record<dto::SessionSummary> {
    using R = dto::SessionSummary;
    static constexpr std::string_view name = "SessionSummary";
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id),
        field("realm_id", &R::realm_id),
        field("username", &R::username),
        field("auth_scheme", &R::auth_scheme),
        field("created_at", &R::created_at),
        field("idle_expires_at", &R::idle_expires_at),
        field("expires_at", &R::expires_at),
    };
};

// `sessions` is newer than `session_ids`: an answer without it reads as an empty list.
template <>
struct Record<dto::GetSessionsForClientsResponse> {
    using R = dto::GetSessionsForClientsResponse;
    static constexpr std::string_view name = "GetSessionsForClientsResponse";
    static constexpr auto fields = std::tuple{
        field("session_ids", &R::session_ids),
        field("sessions", &R::sessions).defaulted_to_empty(),
    };
};

}  // namespace sentrel_client::codec
