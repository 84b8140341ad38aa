#pragma once
// Turns any failed result into AuthError::Generic "{message}: {cause}".

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel_client::error {

// The display text of a cause: its message(), or the text itself.
template <typename E>
std::string display_text(const E& cause) {
    if constexpr (requires { { cause.message() } -> std::convertible_to<std::string>; }) {
        return cause.message();
    } else {
        return std::string(cause);
    }
}

struct AuthResultHelper {
    template <typename T, typename E>
    static std::expected<T, AuthError> context(std::expected<T, E>&& result, std::string_view message) {
        if (result) {
            if constexpr (std::is_void_v<T>) {
                return {};
            } else {
                return std::move(*result);
            }
        }
        std::string text(message);
        text += ": ";
        text += display_text(result.error());
        return std::unexpected(AuthError::Generic(std::move(text)));
    }
};

}  // namespace sentrel_client::error
