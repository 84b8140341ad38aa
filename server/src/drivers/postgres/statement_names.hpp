#pragma once
// The server-side prepared statements of one PostgreSQL connection: the name under which each
// statement text, with the types its parameters were bound as, was prepared. The same text bound
// with other types is another statement. The names live as long as the server session, so the
// cache belongs to its connection object and dies with it. A preparation sent ahead of its answer
// (pipelined) holds its name back until the server accepts it: statements sent meanwhile must not
// run a name that may never exist.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace sentrel::drivers {

class PgStatementNames {
public:
    // Texts whose placeholder count follows the call (IN-lists) each count as one statement,
    // so the cache is bounded.
    static constexpr std::size_t capacity = 128;

    // The name of the statement, or nullptr when it is not prepared on this connection (or its
    // preparation is not answered yet).
    const std::string* find(std::string_view sql, std::span<const unsigned> types) const {
        const auto found = names_.find(KeyView{sql, types});
        return found == names_.end() || !found->second.accepted ? nullptr : &found->second.name;
    }

    // Prepared, or its preparation sent.
    bool contains(std::string_view sql, std::span<const unsigned> types) const {
        return names_.contains(KeyView{sql, types});
    }

    bool full() const { return names_.size() >= capacity; }

    // A name not used before on this connection.
    std::string next_name() { return fmt::format("s{}", ++named_); }

    // Records a statement that the server has prepared under `name`, or (not `accepted`) whose
    // preparation under that name is sent, for accept() or erase() once it is answered.
    const std::string& add(std::string_view sql, std::span<const unsigned> types, std::string name,
                           bool accepted = true) {
        Key key{std::string(sql), std::vector<unsigned>(types.begin(), types.end())};
        return names_.insert_or_assign(std::move(key), Name{std::move(name), accepted}).first->second.name;
    }

    void accept(std::string_view sql, std::span<const unsigned> types) {
        if (const auto found = names_.find(KeyView{sql, types}); found != names_.end()) found->second.accepted = true;
    }

    void erase(std::string_view sql, std::span<const unsigned> types) {
        if (const auto found = names_.find(KeyView{sql, types}); found != names_.end()) names_.erase(found);
    }

private:
    struct Name {
        std::string name;
        bool accepted;
    };
    struct KeyView {
        std::string_view sql;
        std::span<const unsigned> types;
    };
    struct Key {
        std::string sql;
        std::vector<unsigned> types;
        operator KeyView() const { return {sql, types}; }
    };
    // Lookups by a view of the text and types, so that a run allocates no key.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(KeyView key) const {
            const std::string_view type_bytes(reinterpret_cast<const char*>(key.types.data()),
                                              key.types.size_bytes());
            const std::hash<std::string_view> hash;
            return hash(key.sql) ^ (hash(type_bytes) * 31);
        }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(KeyView a, KeyView b) const {
            return a.sql == b.sql && std::ranges::equal(a.types, b.types);
        }
    };

    std::unordered_map<Key, Name, KeyHash, KeyEqual> names_;
    std::size_t named_ = 0;
};

}  // namespace sentrel::drivers
