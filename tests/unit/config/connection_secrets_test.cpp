#include <gtest/gtest.h>

#include "config/connection_secrets.hpp"
#include "drivers/postgres/connection.hpp"

namespace sentrel::testing {
namespace {

using config::mask_connection_secrets;
using config::mask_connection_secrets_in;

struct MaskCase {
    const char* setting;
    const char* shown;
};

TEST(ConnectionSecrets, EveryPasswordFormIsMasked) {
    for (const auto& [setting, shown] : std::initializer_list<MaskCase>{
             {"postgres://user:hunter2@db:5432/auth?sslpassword=s3cret&x=1",
              "postgres://user:**********@db:5432/auth?sslpassword=**********&x=1"},
             {"postgresql://svc:Pg?S3cret@127.0.0.1:9/db", "postgresql://svc:**********@127.0.0.1:9/db"},
             {"postgresql://svc:Pg#S3cret@127.0.0.1:9/db", "postgresql://svc:**********@127.0.0.1:9/db"},
             {"postgresql://svc:Pg/S3cret@127.0.0.1:9/db", "postgresql://svc:**********@127.0.0.1:9/db"},
             {"mysql://svc:Pg@S3cret@127.0.0.1/db", "mysql://svc:**********@127.0.0.1/db"},
             {"postgres://db/auth?password=x#frag", "postgres://db/auth?password=**********#frag"},
             {"host=127.0.0.1 port=9 user=svc password=PgS3cret dbname=db",
              "host=127.0.0.1 port=9 user=svc password=********** dbname=db"},
             {"host=h password = 'a b\\' c' sslpassword=k\\ ey dbname=d",
              "host=h password = '**********' sslpassword=********** dbname=d"},
             {"postgres://user@db/auth", "postgres://user@db/auth"},
             {"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
             {":sentrel.db", ":sentrel.db"},
             {"host=db dbname=auth", "host=db dbname=auth"},
         }) {
        EXPECT_EQ(mask_connection_secrets(setting), shown) << setting;
    }
}

TEST(ConnectionSecrets, DriverErrorsLoseThePasswordAsWrittenAndDecoded) {
    EXPECT_EQ(mask_connection_secrets_in(R"(invalid percent-encoded token: "Sup3rSecret%zz")",
                                         "postgres://u:Sup3rSecret%zz@127.0.0.1/db"),
              R"(invalid percent-encoded token: "**********")");
    EXPECT_EQ(mask_connection_secrets_in("password p@ss rejected", "postgres://u:p%40ss@h/db"),
              "password ********** rejected");
    EXPECT_EQ(mask_connection_secrets_in("missing \"=\" after \"Secret\"", "host=h password=Secret junk"),
              "missing \"=\" after \"**********\"");
}

// libpq refuses the setting before connecting and quotes the token it cannot decode.
TEST(ConnectionSecrets, LibpqSettingErrorsDoNotEchoThePassword) {
    const auto opened = drivers::PostgresConnection::open("postgres://u:Sup3rSecret%zz@127.0.0.1:9/db", std::chrono::seconds(1));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("**********"), std::string::npos) << opened.error().message;
    EXPECT_EQ(opened.error().message.find("Sup3rSecret"), std::string::npos) << opened.error().message;
}

}  // namespace
}  // namespace sentrel::testing
