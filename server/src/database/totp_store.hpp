#pragma once
// The credential store's TOTP enrolments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/store_task.hpp"
#include "totp/totp_params.hpp"

namespace sentrel::database {

// What became of an enrolment: enabled, no administrator has that id and a username/password
// or JWT identity, or the verifying code's step was not later than the last accepted one.
enum class TotpEnrolment { enabled, no_administrator, step_used };

// An enrolment's secret (Base32, as enrolled) and the otpauth URL stored with it, whose
// parameters decide its codes.
struct StoredTotpSecret {
    std::string secret;
    std::optional<std::string> auth_url;

    friend bool operator==(const StoredTotpSecret&, const StoredTotpSecret&) = default;
};

class TotpStore {
public:
    virtual ~TotpStore() = default;

    // TOTP enrolment, kept on the administrator whose id is the user name and that has a
    // username/password or JWT identity; the realm takes no part.
    // A fresh Base32 secret; stores nothing.
    virtual DbTask<std::string> generate_totp_secret(std::string_view realm_id, std::string_view username) = 0;
    // Stores the secret, with the otpauth URL of `params` (all three named), and switches TOTP on.
    // `verified_step` is the start (Unix seconds) of the
    // step whose code proved the secret: it becomes the last accepted step, and unless it is later
    // than the one stored the enrolment is refused (step_used) and nothing changes. Without it the
    // last accepted step is kept.
    virtual DbTask<TotpEnrolment> enable_totp(std::string_view realm_id, std::string_view username,
                                              std::string_view secret, std::string_view issuer,
                                              const totp::TotpParams& params,
                                              std::optional<std::int64_t> verified_step) = 0;
    // Takes `step_start` as the last accepted step of an enrolled user, in one conditional update,
    // when it is later than the one stored; whether it was. A code is thus accepted once, also
    // when two requests or two instances sharing the store race with it.
    virtual DbTask<bool> accept_totp_step(std::string_view realm_id, std::string_view username,
                                          std::int64_t step_start) = 0;
    virtual DbTask<void> disable_totp(std::string_view realm_id, std::string_view username) = 0;
    virtual DbTask<std::optional<StoredTotpSecret>> get_totp_secret(std::string_view realm_id,
                                                                    std::string_view username) = 0;
    virtual DbTask<std::optional<bool>> is_totp_enabled(std::string_view realm_id, std::string_view username) = 0;
};

}  // namespace sentrel::database
