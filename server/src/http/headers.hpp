#pragma once
// Header fields of a request or response: names compared case-insensitively, order kept.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping earlier ones of the same name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // Room for `count` fields, so that adding that many allocates once.
    void reserve(std::size_t count) { fields_.reserve(count); }

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace sentrel::http
