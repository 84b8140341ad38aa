/*
 * Shells out to the openssl tool inside the given directory, leaving keys and certificates there
 * as files, and keeps just their paths. The two self-signed CAs come first because signing a leaf
 * reads its CA's certificate and key. The paths are useful as long as the directory exists.
 */
#include "support/test_pki.hpp"

#include <string>

#include "support/http_client.hpp"

namespace sentrel::testing {

namespace {

const std::string new_key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

// `name` and `subject` enter the shell command unescaped, so `name` must be a plain word and
// `subject` must hold no single quote.
void make_ca(const std::filesystem::path& dir, const std::string& name, const std::string& subject) {
    run_command("cd " + shell_quote(dir.string()) + " && openssl req -x509 " + new_key + " -keyout " + name +
                ".key -out " + name + ".pem -days 2 -subj '/CN=" + subject +
                "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null");
}

void make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
               const std::string& subject, const std::string& extensions) {
    const std::string in_dir = "cd " + shell_quote(dir.string()) + " && ";
    run_command(in_dir + "printf '%s\\n' " + shell_quote(extensions) + " > " + name + ".ext");
    run_command(in_dir + "openssl req -new " + new_key + " -keyout " + name + ".key -out " + name +
                ".csr -subj '/CN=" + subject + "' 2>/dev/null");
    // `x509 -req` takes the extensions from the `-extfile` written first; the request carries none
    // of them.
    run_command(in_dir + "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext 2>/dev/null");
}

}  // namespace

TestPki::TestPki(const TempDir& dir) {
    const auto& root = dir.path();
    make_ca(root, "ca", "Sentrel Test CA");
    make_ca(root, "rogue_ca", "Rogue CA");
    make_leaf(root, "server", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    make_leaf(root, "client", "ca", "trusted client", "extendedKeyUsage=clientAuth");
    // Has the same extension as the client certificate but another issuer, so a server that knows
    // just ca.pem must refuse it for its chain.
    make_leaf(root, "rogue", "rogue_ca", "rogue client", "extendedKeyUsage=clientAuth");
    ca_cert = root / "ca.pem";
    server_key = root / "server.key";
    server_cert = root / "server.pem";
    client_key = root / "client.key";
    client_cert = root / "client.pem";
    rogue_ca_cert = root / "rogue_ca.pem";
    rogue_key = root / "rogue.key";
    rogue_cert = root / "rogue.pem";
}

std::string tls_params_table(const TestPki& pki, const std::string& extra) {
    return "[tls_params]\nserver_private_key = \"" + pki.server_key.string() + "\"\nserver_certificate = \"" +
           pki.server_cert.string() + "\"\nserver_ca_chain = \"" + pki.ca_cert.string() + "\"\n" + extra;
}

}  // namespace sentrel::testing
