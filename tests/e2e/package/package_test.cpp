// The Debian package, made with CPack from the test build: lintian finds no error, it holds the
// files of an installation, its unit passes systemd's check, its maintainer scripts install and
// upgrade as they should, and the program unpacked from it runs with the shipped configuration
// moved to a scratch state directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"
#include "support/spawn_sentrel.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
namespace fs = std::filesystem;

// Paths are pasted into shell command lines throughout these tests, so they need quoting to
// survive spaces and special characters.
std::string quoted(const fs::path& path) { return shell_quote(path.string()); }

// Builds the package from the test build into `dir`; returns the path of the .deb.
fs::path make_package(const TempDir& dir) {
    // CPack reads its configuration from the current directory, so the command first changes to
    // the build directory, the one that holds the test binary. CPack's output goes to a log, which
    // is printed only when it fails, and "exit 1" keeps the failure visible after the cat.
    const fs::path build = fs::path(SENTREL_BINARY).parent_path();
    run_command("cd " + quoted(build) + " && cpack -G DEB -B " + quoted(dir.path() / "out") + " >" +
                quoted(dir.path() / "cpack.log") + " 2>&1 || { cat " + quoted(dir.path() / "cpack.log") +
                "; exit 1; }");
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
        const std::string name = entry.path().filename().string();
        // The underscore matters: the debug package in the same directory starts with
        // "sentrel-dbgsym_" and must not be taken for the program's.
        if (name.starts_with("sentrel_") && name.ends_with(".deb")) return entry.path();
    }
    ADD_FAILURE() << "no sentrel_*.deb in " << dir.path() / "out";
    // ADD_FAILURE does not end the test, so callers have to check for the empty path before they
    // go on.
    return {};
}

// The unit of the package with its program at `program`.
std::string unit_for(const fs::path& unpacked, const fs::path& program) {
    std::string unit = read_whole_file(unpacked / "lib/systemd/system/sentrel.service");
    // systemd's check wants the program of ExecStart to exist, and the package is only unpacked,
    // not installed under /usr/bin.
    return std::regex_replace(unit, std::regex("ExecStart=/usr/bin/sentrel"), "ExecStart=" + program.string());
}

bool is_elf(const fs::path& file) {
    // Zeroed first, so a file shorter than four bytes leaves zeros behind and does not match.
    char magic[4] = {};
    std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
    // The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF"
    // the E would become part of the number.
    return std::string_view(magic, sizeof magic) == "\x7f" "ELF";
}

// The package names of a Depends field ("libc6 (>= 2.34), libfoo1 | libbar1").
std::set<std::string> packages_named(const std::string& depends) {
    std::set<std::string> names;
    // A name counts only at the start or after a comma or bar, which leaves out the versions in
    // parentheses. The example above gives libc6, libfoo1 and libbar1, so each alternative of a
    // bar counts as named.
    const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
    for (auto at = std::sregex_iterator(depends.begin(), depends.end(), name); at != std::sregex_iterator(); ++at)
        names.insert((*at)[1]);
    return names;
}

// The Debian package that holds the system library `soname`, or "" when none does.
std::string package_of_system_library(const std::string& soname) {
    // Each line of ldconfig -p starts with the soname and ends with the library's path; awk prints
    // the last field of the first match and stops.
    const std::string path =
        run_command("ldconfig -p | awk -v name=" + shell_quote(soname) + " '$1 == name { print $NF; exit }'");
    if (path.empty()) return {};
    // Drops the newline that awk prints after the path.
    const fs::path library = path.substr(0, path.size() - 1);
    // Merged /usr: the library may be listed under either path.
    const std::string other = library.string().starts_with("/usr/") ? library.string().substr(4) : "/usr" + library.string();
    // dpkg finds a file only under the path its package recorded. The listed path is tried first,
    // then its twin with or without /usr, then the path with links resolved: "/usr/lib/a.so" has
    // the twin "/lib/a.so". The first that dpkg knows ends the chain.
    const std::string owner = run_command("{ dpkg -S " + quoted(library) + " || dpkg -S " + shell_quote(other) +
                                          " || dpkg -S " + quoted(fs::canonical(library)) + "; } 2>/dev/null | head -n 1");
    // dpkg answers like "libc6:amd64: /path", and the cut at the first colon leaves "libc6". Empty
    // output has no colon and stays empty, which means no owner.
    return owner.substr(0, owner.find(':'));
}

// Each library that an ELF file of the unpacked package needs is shipped where its RUNPATH
// looks, or comes from a package that `depends` names: the loader finds every one once installed.
void expect_every_library_found(const fs::path& unpacked, const std::string& depends) {
    const std::set<std::string> depended = packages_named(depends);
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    // readelf writes "Library runpath" or "Library rpath" depending on the tag, and the pattern
    // accepts both.
    const std::regex runpath(R"(\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\])");
    std::size_t elf_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        if (!entry.is_regular_file() || !is_elf(entry.path())) continue;
        ++elf_files;
        const std::string dynamic = run_command("readelf -d --wide " + quoted(entry.path()));
        // Stays empty for a file without a RUNPATH; all its libraries must then come from packages
        // in Depends.
        std::vector<fs::path> search;
        std::smatch found;
        if (std::regex_search(dynamic, found, runpath)) {
            std::string paths = found[1];
            // Splits at the colons, with the end of the text standing in for a missing last one.
            // For "$ORIGIN/../lib:/usr/lib/sentrel", 31 characters long, the first piece ends at
            // 14, the second starts at 15 and ends at 31, and a start of 32 ends the loop.
            for (std::size_t start = 0; start <= paths.size();) {
                const std::size_t end = std::min(paths.find(':', start), paths.size());
                std::string path = paths.substr(start, end - start);
                // The loader replaces $ORIGIN, seven characters, by the directory of the file
                // itself. Any other path is moved under the unpacked root; relative_path() strips
                // its leading slash, without which the / operator would discard the root and look
                // on the host.
                if (path.starts_with("$ORIGIN")) path = entry.path().parent_path().string() + path.substr(7);
                else path = (unpacked / fs::path(path).relative_path()).string();
                search.emplace_back(path);
                start = end + 1;
            }
        }
        for (auto at = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed); at != std::sregex_iterator(); ++at) {
            const std::string soname = (*at)[1];
            const bool shipped = std::ranges::any_of(search, [&](const fs::path& dir) { return fs::exists(dir / soname); });
            if (shipped) continue;
            const std::string owner = package_of_system_library(soname);
            // The owner has to be named in Depends directly; a library that arrives only through
            // another package's dependencies fails here.
            EXPECT_TRUE(!owner.empty() && depended.contains(owner))
                << entry.path().lexically_relative(unpacked) << " needs " << soname << ", which "
                << (owner.empty() ? "neither the package nor the system holds" : owner + " holds, not in Depends: " + depends);
        }
    }
    // Without a minimum, a walk that found no ELF file would pass with nothing checked.
    EXPECT_GE(elf_files, 3u) << "the program, the OTLP module and its protocol library";
}

TEST(Package, IsLintCleanAndHoldsTheInstallation) {
    TempDir dir;
    const fs::path deb = make_package(dir);
    ASSERT_FALSE(deb.empty());

    // The closing "true" keeps the command's status at zero whatever lintian returns. The search
    // for error tags decides, and warnings do not fail the test.
    const std::string lint = run_command("lintian --no-tag-display-limit " + quoted(deb) + " 2>&1; true");
    EXPECT_EQ(lint.find("E: "), std::string::npos) << lint;

    const std::string listing = run_command("dpkg-deb -c " + quoted(deb));
    for (const char* file : {"./usr/bin/sentrel", "./usr/lib/sentrel/libvantor_otlp.so",
                             "./usr/lib/sentrel/libvantor_otlp_proto.so", "./etc/sentrel/sentrel.toml",
                             "./lib/systemd/system/sentrel.service", "./usr/share/doc/sentrel/copyright"}) {
        // The newline ties the match to the end of a listing line, so a longer file name with the
        // same beginning does not count.
        EXPECT_NE(listing.find(std::string(file) + "\n"), std::string::npos) << file << " in\n" << listing;
    }
    // The admin UI is expected in the package only if the source tree has it.
    if (fs::exists(fs::path(SENTREL_SOURCE_DIR) / "admin-ui/index.html")) {
        EXPECT_NE(listing.find("./usr/share/sentrel/admin-ui/index.html\n"), std::string::npos) << listing;
    }
    // Keys and passwords are made on installation, never shipped.
    EXPECT_EQ(listing.find(".pem"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("initial-admin-password"), std::string::npos) << listing;
    // The exact comparison makes the configuration the only conffile, the kind of file whose local
    // edits dpkg respects on an upgrade.
    const std::string control = run_command("dpkg-deb -e " + quoted(deb) + " " + quoted(dir.path() / "control") +
                                            " && cat " + quoted(dir.path() / "control/conffiles"));
    EXPECT_EQ(control, "/etc/sentrel/sentrel.toml\n");

    // The program is stripped; its symbols are in the debug package.
    const fs::path unpacked = dir.path() / "root";
    // This only unpacks the files: no maintainer script runs and the system's package database is
    // not touched.
    run_command("dpkg -x " + quoted(deb) + " " + quoted(unpacked));
    expect_every_library_found(unpacked, run_command("dpkg-deb -f " + quoted(deb) + " Depends"));
    const std::string sections = run_command("readelf -S --wide " + quoted(unpacked / "usr/bin/sentrel"));
    EXPECT_EQ(sections.find(".symtab"), std::string::npos);
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
    bool debug_package = false;
    // The debug package comes from the same CPack run and lies beside the main one.
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
        debug_package = debug_package || entry.path().filename().string().starts_with("sentrel-dbgsym_");
    }
    EXPECT_TRUE(debug_package);

    const fs::path unit = dir.path() / "sentrel.service";
    // The temporary stream is closed at the end of this statement, so the unit is completely
    // written before systemd-analyze reads it.
    std::ofstream(unit) << unit_for(unpacked, unpacked / "usr/bin/sentrel");
    // Echoing the status puts it on the last line of the output, after systemd's messages, so one
    // string carries both the verdict and its explanation.
    const std::string verified = run_command("systemd-analyze verify " + quoted(unit) + " 2>&1; echo \"exit $?\"");
    EXPECT_TRUE(verified.ends_with("exit 0\n")) << verified;
    // Entries that end in a newline fix the whole rest of the line: "CapabilityBoundingSet=" must
    // be empty, which leaves the service no capabilities. Those without one, such as
    // "StartLimitBurst=", leave what follows open.
    for (const char* setting : {"DynamicUser=yes", "StateDirectory=sentrel", "NoNewPrivileges=yes",
                                "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "CapabilityBoundingSet=\n",
                                "Restart=on-failure", "StartLimitBurst=", "EnvironmentFile=/etc/sentrel/",
                                "LimitNOFILE=65536\n", "LoadCredential=sentrel.toml:/etc/sentrel/sentrel.toml\n",
                                "sentrel ${CREDENTIALS_DIRECTORY}/sentrel.toml\n"}) {
        EXPECT_NE(read_whole_file(unit).find(setting), std::string::npos) << setting;
    }
    EXPECT_EQ(read_whole_file(unit).find("ExecReload"), std::string::npos);
}

// The octal mode of each file, one "mode path" line each.
std::string modes_of(const fs::path& root, std::initializer_list<const char*> files) {
    // Changing to the root first makes stat print the names just as they were passed, so expected
    // texts need no scratch path.
    std::string command = "cd " + quoted(root) + " && stat -c '%a %n'";
    // The names go into the command unquoted and must therefore be plain ones without spaces.
    for (const char* file : files) command += " " + std::string(file);
    return run_command(command);
}

// The maintainer scripts run as dpkg runs them, in a mount namespace of their own: /etc is a copy
// (the scripts write /etc/sentrel), /run a tmpfs that says systemd runs, and systemctl a script
// that records its arguments.
class MaintainerScripts : public ::testing::Test {
protected:
    void SetUp() override {
        deb = make_package(dir);
        ASSERT_FALSE(deb.empty());
        run_command("dpkg-deb -e " + quoted(deb) + " " + quoted(dir.path() / "control"));
        // The copy starts without /etc/sentrel, so an installation on the host cannot influence
        // what the scripts find.
        run_command("cp -a /etc " + quoted(etc) + " && rm -rf " + quoted(etc / "sentrel") + " && mkdir -p " +
                    quoted(dir.path() / "bin"));
        dir.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >>" + quoted(dir.path() / "systemctl.log") + "\n");
        fs::permissions(dir.path() / "bin/systemctl", fs::perms::owner_all);
    }

    // Runs the scripts with their arguments ("prerm upgrade 0.4.0"), one after the other.
    void run_scripts(std::initializer_list<std::string> calls) const {
        // Making the mounts private comes first, so that nothing mounted afterwards spreads to the
        // host. /run/systemd/system is the directory whose presence tells programs that systemd is
        // running. The bin directory goes to the front of PATH, ahead of the real systemctl.
        std::string steps = "mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
                            "mount --bind " + quoted(etc) + " /etc && export PATH=" + quoted(dir.path() / "bin") + ":$PATH";
        // Joined with &&, so a script that fails keeps the later ones from running. The call
        // "postinst configure" becomes the script's path followed by its argument.
        for (const std::string& call : calls) steps += " && sh " + quoted(dir.path() / "control") + "/" + call;
        // The log is overwritten on each run and holds the output of the latest one only.
        run_command("unshare -m sh -c " + shell_quote(steps) + " >" + quoted(dir.path() / "scripts.log") + " 2>&1");
    }
    std::string systemctl_calls() const { return read_whole_file(dir.path() / "systemctl.log"); }

    TempDir dir;
    fs::path deb;
    // Initialised from dir, so it has to be declared after it.
    fs::path etc = dir.path() / "etc";
};

TEST_F(MaintainerScripts, InstallationEnablesAndStartsAndAnUpgradeRestartsARunningService) {
    // What an installation leaves: the package's configuration file, then the installation.
    run_command("dpkg -x " + quoted(deb) + " " + quoted(dir.path() / "root") + " && mkdir -p " + quoted(etc / "sentrel") +
                " && install -m 0644 " + quoted(dir.path() / "root/etc/sentrel/sentrel.toml") + " " + quoted(etc / "sentrel"));
    // The package ships the file as 600, but the copy above was installed as 644. The 600 expected
    // after the postinst is therefore the script's work.
    EXPECT_EQ(modes_of(dir.path() / "root", {"etc/sentrel/sentrel.toml"}), "600 etc/sentrel/sentrel.toml\n");
    run_scripts({"postinst configure"});
    // A fresh installation gives configure no version. The whole log is compared, so an extra call
    // or another order fails.
    EXPECT_EQ(systemctl_calls(), "--system daemon-reload\nenable sentrel.service\nstart sentrel.service\n");
    EXPECT_EQ(modes_of(etc / "sentrel", {"sentrel.toml", "keys", "keys/session_private.pem", "keys/session_public.pem",
                                         "keys/certificate_private.pem", "keys/certificate_public.pem",
                                         "initial-admin-password.env"}),
              "600 sentrel.toml\n700 keys\n600 keys/session_private.pem\n600 keys/session_public.pem\n"
              "600 keys/certificate_private.pem\n600 keys/certificate_public.pem\n600 initial-admin-password.env\n");
    // Kept to compare after the upgrade, which must not make a new password.
    const std::string password = read_whole_file(etc / "sentrel/initial-admin-password.env");

    // An upgrade from a version that left its configuration readable to all.
    fs::remove(dir.path() / "systemctl.log");
    fs::permissions(etc / "sentrel/sentrel.toml", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
    // dpkg passes prerm the new version and passes configure the version configured before; that
    // second argument tells an upgrade from a first installation.
    run_scripts({"prerm upgrade " SENTREL_VERSION, "postinst configure 0.3.0"});
    // try-restart leaves a stopped service stopped, and an upgrade must neither enable nor start
    // it, so those calls may not appear.
    EXPECT_EQ(systemctl_calls(), "--system daemon-reload\ntry-restart sentrel.service\n")
        << read_whole_file(dir.path() / "scripts.log");
    EXPECT_EQ(modes_of(etc / "sentrel", {"sentrel.toml"}), "600 sentrel.toml\n");
    // What the installation made is kept.
    EXPECT_EQ(read_whole_file(etc / "sentrel/initial-admin-password.env"), password);
}

TEST(Package, TheUnpackedProgramRunsWithTheShippedConfiguration) {
    TempDir dir;
    const fs::path deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    const fs::path root = dir.path() / "root";
    const fs::path state = dir.path() / "state";
    const fs::path keys = dir.path() / "keys";
    run_command("dpkg -x " + quoted(deb) + " " + quoted(root) + " && mkdir -p " + quoted(state) + " " + quoted(keys));
    // The shipped configuration looks for its keys in the credentials directory; these EC P-256
    // pairs take their place.
    for (const char* name : {"session", "certificate"}) {
        const fs::path private_key = keys / (std::string(name) + "_private.pem");
        run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted(private_key) +
                    " 2>/dev/null && openssl pkey -in " + quoted(private_key) + " -pubout -out " +
                    quoted(keys / (std::string(name) + "_public.pem")));
    }
    std::string config = read_whole_file(root / "etc/sentrel/sentrel.toml");
    config = std::regex_replace(config, std::regex("/var/lib/sentrel"), state.string());
    // The dot is escaped so that it matches only itself; all occurrences of the path are replaced.
    config = std::regex_replace(config, std::regex("/run/credentials/sentrel\\.service"), keys.string());
    config = std::regex_replace(config, std::regex("/usr/share/sentrel"), (root / "usr/share/sentrel").string());
    const unsigned short port = free_loopback_port();
    // If the shipped file no longer contained exactly this text, nothing would be replaced, the
    // program would keep its own port and the wait below would fail.
    config = std::regex_replace(config, std::regex("host_port = 9999"), "host_port = " + std::to_string(port));
    dir.write("sentrel.toml", config);

    const pid_t pid = spawn_sentrel({.working_dir = state,
                                     .arguments = {(dir.path() / "sentrel.toml").string()},
                                     .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "package test"}},
                                     .stdout_file = dir.path() / "stdout.log",
                                     .stderr_file = dir.path() / "stderr.log",
                                     .program = root / "usr/bin/sentrel"});
    // The newline completes the port number, so a longer one that starts with the same digits does
    // not match.
    const std::string listening = "Listening on http://127.0.0.1:" + std::to_string(port) + "\n";
    std::string output;
    // At most 1500 rounds of 20 ms, about 30 seconds. The wait for the child doubles as the pause,
    // and a child that has ended breaks the loop early, so a failed start is reported without the
    // full wait.
    for (int attempt = 0; attempt < 1500 && output.find(listening) == std::string::npos; ++attempt) {
        if (wait_for_child(pid, std::chrono::milliseconds(20))) break;
        output = read_whole_file(dir.path() / "stdout.log");
    }
    ASSERT_NE(output.find(listening), std::string::npos) << output << read_whole_file(dir.path() / "stderr.log");
    const auto version = curl("http://127.0.0.1:" + std::to_string(port) + "/public/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, (nlohmann::json{{"version", SENTREL_VERSION}}.dump()));
    // The database in the scratch directory shows that the moved state path is the one in use.
    EXPECT_TRUE(fs::exists(state / "sentrel.db"));
    kill_child(pid);
}

}  // namespace
}  // namespace sentrel::e2e
