#pragma once
// The bound values of a PostgreSQL statement, each with its declared type.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::drivers {

class PostgresConnection;

// The bound values of one statement, in placeholder order.
class PgParams {
public:
    PgParams& text(std::string_view value);
    PgParams& int64(std::int64_t value);
    PgParams& boolean(bool value);
    PgParams& bytea(std::span<const std::uint8_t> value);
    // A JSON document, as its text.
    PgParams& jsonb(std::string_view json);
    PgParams& text_array(std::span<const std::string> values);
    PgParams& null();

    std::size_t size() const { return types_.size(); }

private:
    friend class PostgresConnection;
    void add(unsigned type, std::optional<std::string> value, int format);

    std::vector<unsigned> types_;
    std::vector<std::optional<std::string>> values_;
    std::vector<int> formats_;
};

}  // namespace sentrel::drivers
