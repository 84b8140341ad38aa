#pragma once
// Values found by their type: request extensions, connection data.

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace sentrel::http {

class TypeMap {
public:
    // Stores `value` under its type, replacing an earlier value of the same type.
    template <class T>
    void insert(T value) {
        entries_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    }

    template <class T>
    const T* get() const {
        auto found = entries_.find(std::type_index(typeid(T)));
        return found == entries_.end() ? nullptr : static_cast<const T*>(found->second.get());
    }

    template <class T>
    T* get() {
        auto found = entries_.find(std::type_index(typeid(T)));
        return found == entries_.end() ? nullptr : static_cast<T*>(found->second.get());
    }

    template <class T>
    bool contains() const {
        return get<T>() != nullptr;
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace sentrel::http
