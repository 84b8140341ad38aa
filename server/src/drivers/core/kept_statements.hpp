#pragma once
// The prepared statements a connection keeps by text, for drivers where preparing costs a compile
// or a round trip. A kept statement is lent to one user at a time; the same text asked for while
// it is lent gets none, and its caller prepares a statement of its own. When full, the least
// recently lent statement not in use is closed to make room, so the texts a connection ran first
// (schema set-up, lists of a size seen once) do not keep the ones it runs now out for good.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sentrel::drivers {

template <class Handle, auto close>
class KeptStatements {
public:
    struct Entry {
        std::string sql;
        Handle handle;
        bool in_use = false;
    };

    explicit KeptStatements(std::size_t limit) : limit_(limit) {}
    ~KeptStatements() { clear(); }
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;

    // The statement kept for `sql`, now in use; null when there is none or it is in use.
    Entry* lend(std::string_view sql) {
        const auto found = by_text_.find(sql);
        if (found == by_text_.end() || found->second->in_use) return nullptr;
        entries_.splice(entries_.begin(), entries_, found->second);
        found->second->in_use = true;
        return &*found->second;
    }

    bool holds(std::string_view sql) const { return by_text_.contains(sql); }

    // Keeps `handle`, prepared for a text not held yet, in use; null when every kept statement
    // is in use, and the caller then owns the handle.
    Entry* keep(std::string_view sql, Handle handle) {
        if (entries_.size() >= limit_) {
            auto unused = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (!it->in_use) unused = it;
            }
            if (unused == entries_.end()) return nullptr;
            forget(*unused);
        }
        auto& entry = entries_.emplace_front(Entry{std::string(sql), handle, true});
        by_text_.emplace(entry.sql, entries_.begin());
        return &entry;
    }

    // Closes a kept statement and drops it.
    void forget(Entry& entry) {
        const auto found = by_text_.find(entry.sql);
        const auto position = found->second;
        by_text_.erase(found);
        static_cast<void>(close(position->handle));
        entries_.erase(position);
    }

    // Closes every kept statement; a driver whose statements must close before the connection
    // calls this first.
    void clear() {
        by_text_.clear();
        for (auto& entry : entries_) static_cast<void>(close(entry.handle));
        entries_.clear();
    }

private:
    const std::size_t limit_;
    std::list<Entry> entries_;  // most recently lent first
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> by_text_;
};

}  // namespace sentrel::drivers
