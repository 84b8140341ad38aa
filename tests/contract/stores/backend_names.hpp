#pragma once
// The names of the typed contract cases: each backend's own, "CredentialStoreContract/MySQL".

#include <string>

namespace sentrel::testing {

struct BackendNames {
    template <class Backend>
    static std::string GetName(int) {
        return Backend::name;
    }
};

}  // namespace sentrel::testing
