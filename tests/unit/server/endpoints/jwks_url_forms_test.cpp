#include <gtest/gtest.h>

#include "server/endpoints/key_set_urls.hpp"

namespace sentrel::testing {
namespace {

namespace ep = server::endpoints;

// Loopback and private addresses written the ways the downloader still connects to them.
TEST(JwksUrlForms, EveryFormOfARefusedAddressIsRefused) {
    for (const char* url : {
             "https://[::1%25lo]:6443/k", "https://[::1%lo]/k", "https://[::ffff:127.0.0.1%25lo]/k",
             "https://[fc00::1%25x]/", "https://127.000.000.001/k", "https://2130706433/k", "https://127.1/k",
             "https://0x7f.0.0.1/k", "https://0X7F.1/k", "https://0177.0.0.1/k", "https://0x7f000001/k",
             "https://%31%32%37.0.0.1/k", "https://%31%30.1.2.3:6443/k", "https://10.0x10203/k",
             "https://192.168.257/k", "https://0/k", "https://0x0/k", "https://user@127.1/k", "https://[%3A%3A1]/k",
         }) {
        const auto checked = ep::check_jwks_url(url, {});
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().message(), "Bad Request: jwks_url must not point to a private or loopback IP address")
            << url;
    }
}

// Texts that denote no IPv4 address to the downloader are host names, and names are not resolved.
TEST(JwksUrlForms, TextsThatAreNoAddressAndPublicFormsPass) {
    for (const char* url : {
             "https://8.8.8.8/", "https://134744072/", "https://0x8.8.8.8/", "https://[2001:4860::1%25eth0]/",
             "https://127.0.0.1.5/",     // five parts: a name
             "https://4294967296/",      // past 32 bits: a name
             "https://127.0.0.256/",     // last part past its byte: a name
             "https://08.0.0.1/",        // 8 is no octal digit: a name
             "https://0x/", "https://127..1/", "https://1e2.0.0.1/",
             "https://%zz127.0.0.1/", "https://kubernetes.default.svc:443/openid/v1/jwks",
         }) {
        EXPECT_TRUE(ep::check_jwks_url(url, {})) << url;
    }
}

}  // namespace
}  // namespace sentrel::testing
