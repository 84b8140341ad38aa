/*
 * Packs SQLSTATEs into ints, so that errors are told apart by comparing numbers.
 */
#include "drivers/postgres/sqlstate.hpp"

namespace sentrel::drivers {

int sqlstate_code(std::string_view sqlstate) {
    int code = 0;
    for (const char c : sqlstate.substr(0, 5)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
        // "0A000" gives 10 * 36^3 = 466560; five characters stay below 36^5, which fits an int.
        code = code * 36 + digit;
    }
    return code;
}

bool is_cached_plan_changed(const SqlError& error) { return error.code == sqlstate_code("0A000"); }

}  // namespace sentrel::drivers
