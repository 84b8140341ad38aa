// Where the seeded administrator's password comes from, and how its failures read.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/server_params.hpp"

namespace params = sentrel::config;

namespace {

TEST(SeedPassword, EnvironmentVariableTakesPrecedenceAndMustBeSet) {
    params::DevSeedParams seed;
    seed.admin_password = "configured";
    seed.admin_password_env = "SENTREL_TEST_SEED_PASSWORD";
    ::unsetenv("SENTREL_TEST_SEED_PASSWORD");
    auto unset = seed.resolve_admin_password();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "server initialization error: dev_seed: environment variable "
                                       "'SENTREL_TEST_SEED_PASSWORD' (admin_password_env) is not set");
    ::setenv("SENTREL_TEST_SEED_PASSWORD", "", 1);
    EXPECT_EQ(seed.resolve_admin_password().value(), "");

    seed.admin_password_env.reset();
    EXPECT_EQ(seed.resolve_admin_password().value(), "configured");
    seed.admin_password.reset();
    EXPECT_EQ(seed.resolve_admin_password().error().message(),
              "server initialization error: dev_seed: neither `admin_password` nor `admin_password_env` is set");
}

}  // namespace
