/*
 * Empties the calling thread's OpenSSL error queue, oldest entry first, joining the entries with
 * "; ", so a second call finds nothing left.
 */
#include "crypto/openssl_ptr.hpp"

#include <openssl/err.h>

namespace sentrel::crypto {

std::string take_openssl_error() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

}  // namespace sentrel::crypto
