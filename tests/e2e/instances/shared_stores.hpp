#pragma once
// What the tests of instances on shared stores name alike: the pair of store kinds a case runs
// on, and the administrator password the first instance seeds.

#include <string>

#include <gtest/gtest.h>

#include "support/store_places.hpp"

namespace sentrel::e2e {

inline constexpr const char* admin_password = "initial-admin-password";

struct Stores {
    testing::StoreKind credentials;
    testing::StoreKind sessions;
};

inline std::string stores_name(const ::testing::TestParamInfo<Stores>& info) {
    return testing::store_kind_name(info.param.credentials) + "Credentials" +
           testing::store_kind_name(info.param.sessions) + "Sessions";
}

}  // namespace sentrel::e2e
