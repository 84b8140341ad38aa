#!/usr/bin/python3
"""Runs the guide's reverse-proxy configuration (the `toml` and `nginx` blocks of its section) as
it stands: nginx in front of a small application, asking a live server on SQLite whether each
request may pass. Checks what the application sees: nothing without a session (the browser is
sent to the sign-in page), the user's headers with a session of the realm, nothing with a session
of another realm, and never a header the client forged; and that logins and password changes
through the proxy are for its realm alone, whatever realm the client names. Checks what the server sees: the clients behind the proxy (connecting from
other loopback addresses) limited at login apart, under the addresses the proxy forwards and
not those they forge, and no Secure cookie for a scheme the client claims.

usage: run_proxy_example.py SENTREL_BINARY GUIDE SOURCE_DIR"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from live_server import LiveServer, basic, cookie_of, free_port, request, sqlite_config

ADMIN_PASSWORD = "initial admin password"
PASSWORDS = {"alice": "alice password", "bob": "bob password"}
GUIDE_PORTS = {"9999": "sentrel", "8080": "nginx", "8081": "application"}
# The peer rate limit while the example runs: one login a second, in bursts of five.
LOGIN_BURST = 5


def example_blocks(guide_path):
    """The sentrel settings (`toml`) and the `nginx` block of the guide's section that holds the
    nginx block."""
    with open(guide_path) as guide:
        sections = [section for section in re.split(r"^## ", guide.read(), flags=re.M) if "```nginx\n" in section]
    if len(sections) != 1:
        raise RuntimeError(f"the guide should hold one nginx block, not in {len(sections)} sections")
    found = {}
    for kind in ("toml", "nginx"):
        blocks = re.findall(rf"^```{kind}\n(.*?)^```$", sections[0], re.S | re.M)
        if len(blocks) != 1:
            raise RuntimeError(f"the guide's proxy section should hold one {kind} block, not {len(blocks)}")
        found[kind] = blocks[0]
    return found["toml"], found["nginx"]


def standalone_config(block, ports, directory):
    """The guide's block, its ports replaced, inside what a whole nginx file needs, with every
    path under the test's directory."""
    for guide_port, name in GUIDE_PORTS.items():
        block = block.replace(f"127.0.0.1:{guide_port}", f"127.0.0.1:{ports[name]}")
    temp_paths = "".join(f"    {kind}_temp_path {directory}/{kind}_temp;\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"pid {directory}/nginx.pid;\nworker_processes 1;\nevents {{}}\nhttp {{\n    access_log off;\n"
            f"{temp_paths}{block}}}\n")


class Application(http.server.BaseHTTPRequestHandler):
    """Answers with the identity headers it was given, as the application behind the proxy."""

    def do_GET(self):
        seen = {name: self.headers.get(name) for name in ("Sentrel-User", "Sentrel-Realm", "Sentrel-Roles", "Sentrel-Scheme")}
        body = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended with status {process.returncode}")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def set_up_realms(server):
    """Realm shop with alice (roles user and buyer), realm other with bob."""
    login = server.request("POST", "/login?realm=_", {"Authorization": basic("admin", ADMIN_PASSWORD),
                                                       "Content-Type": "application/json"}, b"{}")
    cookie = cookie_of(login)
    if login.status != 200 or not cookie:
        raise RuntimeError(f"set-up: the administrator's login answered {login.status}: {login.text()}")
    headers = {"Cookie": cookie, "Content-Type": "application/json"}
    passwords = {"username_password_params": {"allow_expired_passwords": False}}
    for realm, user, roles in (("shop", "alice", ["user", "buyer"]), ("other", "bob", [])):
        for target, body in ((f"/admins/realms", {"id": realm, "auth_params": passwords, "session_max_age_seconds": 3600,
                                                   "session_max_stale_age_seconds": 900}),
                             (f"/realms/{realm}/userpass", {"realm": realm, "username": user, "roles": roles,
                                                            "change_password": False,
                                                            "password_input": {"plaintext": PASSWORDS[user]}})):
            answer = server.request("POST", target, headers, json.dumps(body).encode())
            if answer.status != 201:
                raise RuntimeError(f"set-up: POST {target} answered {answer.status}: {answer.text()}")


def logged(server, pattern):
    """Whether a line of the server's output matches, waiting a little for it to be written."""
    deadline = time.monotonic() + 5
    while not re.search(pattern, server.stdout()):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def check(problems, what, condition, detail):
    if not condition:
        problems.append(f"{what}: {detail}")


def check_login_limit(problems, through):
    """Two clients of the proxy have a burst each, and an address one forges is not its own."""
    first, second = "127.0.0.2", "127.0.0.3"
    statuses = [through("POST", "/login?realm=nowhere", source=first).status for _ in range(LOGIN_BURST + 1)]
    check(problems, f"{first}'s logins through the proxy", statuses == [401] * LOGIN_BURST + [429], statuses)
    forged = through("POST", "/login?realm=nowhere", {"X-Forwarded-For": "198.51.100.1"}, source=first)
    check(problems, f"{first}'s login naming another address", forged.status == 429, forged.status)
    other = through("POST", "/login?realm=nowhere", source=second)
    check(problems, f"{second}'s login through the proxy", other.status == 401, other.status)


def run(binary, guide_path, source_dir, directory):
    problems = []
    settings, block = example_blocks(guide_path)
    config = sqlite_config(source_dir, "login_rate_limit_per_second = 1\n" + settings, login_burst=LOGIN_BURST)
    with LiveServer(binary, config, {"SENTREL_INITIAL_ADMIN_PASSWORD": ADMIN_PASSWORD}) as server:
        set_up_realms(server)
        application = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Application)
        threading.Thread(target=application.serve_forever, daemon=True).start()
        ports = {"sentrel": server.port, "application": application.server_address[1], "nginx": free_port()}
        config = os.path.join(directory, "nginx.conf")
        with open(config, "w") as out:
            out.write(standalone_config(block, ports, directory))
        nginx = subprocess.Popen([os.path.join(source_dir, "scripts", "run-nginx.sh"), directory, config],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(ports["nginx"], nginx, "nginx")
            def through(method, target, headers=None, body=None, source="127.0.0.1"):
                return request(ports["nginx"], method, target, headers, body, source=source)

            def signed_in(realm, user, headers=None, source="127.0.0.1"):
                answer = through("POST", f"/login?realm={realm}",
                                 {**(headers or {}), "Authorization": basic(user, PASSWORDS[user]),
                                  "Content-Type": "application/json"},
                                 b"{}", source)
                cookie = cookie_of(answer)
                check(problems, f"{user}'s login through the proxy", answer.status == 200 and cookie,
                      f"{answer.status} {answer.text()}")
                return answer

            def sent_to_sign_in(what, answer):
                check(problems, what, answer.status == 302 and (answer.header("location") or "").endswith("/sign-in"),
                      f"{answer.status} {answer.header('location')} {answer.text()}")

            forged = {"Sentrel-User": "admin", "Sentrel-Realm": "shop", "Sentrel-Roles": "admin", "Sentrel-Scheme": "up"}
            sent_to_sign_in("no session, forged headers", through("GET", "/orders", forged))
            check(problems, "the sign-in page", through("GET", "/sign-in").status == 200, "not served")
            # The administrators' realm (or any but shop) is out of reach, however it is written.
            for target in ("/login?realm=_", "/login?realm=%5F", "/login?realm=shop&realm=_", "/login"):
                admin = through("POST", target, {"Authorization": basic("admin", ADMIN_PASSWORD),
                                                 "Content-Type": "application/json"}, b"{}", source="127.0.0.5")
                check(problems, f"the administrator's login through the proxy at {target}",
                      admin.status == 401 and not cookie_of(admin), f"{admin.status} {admin.text()}")

            # The client claims another address and https; the proxy speaks plain http.
            alice_login = signed_in("shop", "alice", {"X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https"},
                                    source="127.0.0.4")
            alice = cookie_of(alice_login)
            check(problems, "alice's cookie over plain http", "Secure" not in (alice_login.header("set-cookie") or ""),
                  alice_login.header("set-cookie"))
            check(problems, "alice's login in the server's log",
                  logged(server, r'username="alice" .*peer="127\.0\.0\.4"'), "no line names 127.0.0.4")
            passed = through("GET", "/orders", dict(forged, Cookie=alice))
            check(problems, "alice's session of realm shop", passed.status == 200, f"{passed.status} {passed.text()}")
            if passed.status == 200:
                seen = json.loads(passed.body)
                check(problems, "what the application saw for alice",
                      seen == {"Sentrel-User": "alice", "Sentrel-Realm": "shop", "Sentrel-Roles": "user,buyer",
                              "Sentrel-Scheme": "up"},
                      seen)

            # Bob signs in to realm other at sentrel itself: the proxy signs in to shop alone.
            bob_login = server.request("POST", "/login?realm=other", {"Authorization": basic("bob", PASSWORDS["bob"]),
                                                                     "Content-Type": "application/json"}, b"{}")
            bob = cookie_of(bob_login)
            check(problems, "bob's login at sentrel", bob_login.status == 200 and bob, bob_login.status)
            sent_to_sign_in("bob's session of realm other", through("GET", "/orders", {"Cookie": bob}))
            bob_through = through("POST", "/login?realm=other", {"Authorization": basic("bob", PASSWORDS["bob"]),
                                                                  "Content-Type": "application/json"}, b"{}",
                                  source="127.0.0.6")
            check(problems, "bob's login through the proxy", bob_through.status == 401, bob_through.status)

            ended = through("POST", "/logout?realm=shop", {"Cookie": alice})
            check(problems, "alice's logout through the proxy", ended.status in (200, 204), ended.status)
            sent_to_sign_in("alice's session after the logout", through("GET", "/orders", {"Cookie": alice}))
            changed = through("POST", "/login/password?realm=other",
                              {"Authorization": basic("alice", PASSWORDS["alice"]), "Content-Type": "application/json"},
                              json.dumps({"new_password": {"plaintext": "alice's new password"}}).encode(),
                              source="127.0.0.7")
            check(problems, "alice's password change through the proxy", changed.status in (200, 204),
                  f"{changed.status} {changed.text()}")


            check_login_limit(problems, through)
        finally:
            nginx.send_signal(signal.SIGTERM)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
            application.shutdown()
    if problems:
        log = os.path.join(directory, "error.log")
        if os.path.exists(log):
            with open(log, errors="replace") as errors:
                problems.append("nginx's error log:\n" + errors.read()[-2000:])
    return problems


def main(binary, guide_path, source_dir):
    if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
        print("nginx is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 1
    directory = tempfile.mkdtemp(prefix="sentrel-proxy-")
    try:
        problems = run(binary, guide_path, os.path.abspath(source_dir), directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
