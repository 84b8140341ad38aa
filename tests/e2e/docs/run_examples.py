#!/usr/bin/python3
"""Runs every example of the reference against a live server on SQLite, in document order,
and checks each answer's status, content type and body against the reference.

An operation's `x-example` (or a list of them) names the request: `target` (path and query;
"{name}" takes a value made during set-up), `auth` (one of the callers below), `status`, and
`fill` (body members that take set-up values). The body is the request body's example.

usage: run_examples.py SENTREL_BINARY REFERENCE SOURCE_DIR"""

import json
import os
import sqlite3
import sys
import time

import key_sets
import reference
from live_server import LiveServer, basic, cookie_of, make_key_pair, sqlite_config

ADMIN_PASSWORD = "initial admin password"
PASSWORDS = {"alice": "alice password", "bob": "bob password", "shop-admin": "shop admin password",
             "ops": "ops password"}
IDP_ISSUER = "https://idp.example.test"
IDP_AUDIENCE = "sentrel"


def server_config(source_dir):
    def certificate_keys(directory):
        certificate_private, certificate_public = make_key_pair(directory, "certificate")
        return f'''
[certificate_jwt_params]
cert_ec_private_key = "{certificate_private}"
cert_ec_public_key = "{certificate_public}"
'''
    return sqlite_config(source_dir, 'roles = ["user", "admin"]\nkey_set_allowed_networks = ["127.0.0.0/8"]\n\n'
                                     '[log]\nlevel = "info"\n', certificate_keys)


class SetUp:
    """The state the examples act on, made through the API (and the one Kubernetes role the
    API refuses, a loopback key set, written into the store)."""

    def __init__(self, server, keys):
        self.server, self.keys = server, keys
        self.values, self.callers = {}, {"none": {}}

    def call(self, method, target, caller, body=None, want=None):
        headers = dict(self.callers[caller])
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        answer = self.server.request(method, target, headers, data)
        if want is not None and answer.status != want:
            raise RuntimeError(f"set-up: {method} {target} answered {answer.status}: {answer.text()}")
        return answer

    def log_in(self, caller, realm, user):
        answer = self.server.request("POST", f"/login?realm={realm}",
                                     {"Authorization": basic(user, PASSWORDS.get(user, ADMIN_PASSWORD)),
                                      "Content-Type": "application/json"}, b"{}")
        if answer.status != 200 or not cookie_of(answer):
            raise RuntimeError(f"set-up: login of {user} to {realm} answered {answer.status}: {answer.text()}")
        self.callers[caller] = {"Cookie": cookie_of(answer)}
        return json.loads(answer.body)["session_id"]

    def credential(self, caller, realm, user, roles=(), extra=None):
        body = {"realm": realm, "username": user, "password_input": {"plaintext": PASSWORDS[user]},
                "change_password": False, "roles": list(roles)}
        if extra:
            body["extra_claims"] = extra
        self.call("POST", f"/realms/{realm}/userpass", caller, body, 201)

    def realms(self):
        idp = key_sets.RsaSigner("idp")
        jwks_uri = self.keys.serve("/idp/keys", [idp])
        passwords = {"username_password_params": {"allow_expired_passwords": False}}
        for realm in ("shop", "closing", "spare"):
            self.call("POST", "/admins/realms", "super",
                      {"id": realm, "auth_params": passwords, "session_max_age_seconds": 3600,
                       "session_max_stale_age_seconds": 900}, 201)
        self.call("POST", "/admins/realms", "super",
                  {"id": "partners", "auth_params": {"jwt_params": {"idp_params": [
                      {"jwt_issuer_uri": IDP_ISSUER, "jwks_uri": jwks_uri, "jwt_audience": IDP_AUDIENCE}]}},
                   "session_max_age_seconds": 3600, "session_max_stale_age_seconds": 900}, 201)
        now = int(time.time())
        token = idp.sign({"iss": IDP_ISSUER, "sub": "partner-7", "aud": IDP_AUDIENCE, "iat": now, "exp": now + 600})
        self.callers["bearer-partner"] = {"Authorization": f"Bearer {token}"}

    def users_and_administrators(self):
        self.credential("super", "shop", "alice", ["user"], {"team": "blue"})
        self.credential("super", "shop", "bob")
        self.callers["basic-alice"] = {"Authorization": basic("alice", PASSWORDS["alice"])}
        self.callers["basic-bob"] = {"Authorization": basic("bob", PASSWORDS["bob"])}
        self.values["alice_session_id"] = self.log_in("alice", "shop", "alice")
        self.log_in("alice-second", "shop", "alice")
        for admin in ({"id": "shop-admin", "realms": ["shop"], "userpass": "shop-admin"},
                      {"id": "ops", "realms": ["_"], "userpass": "ops"},
                      {"id": "helper", "realms": []}, {"id": "leaver", "realms": []}):
            self.call("POST", "/admins", "super", admin, 201)
        self.credential("super", "_", "shop-admin")
        self.credential("super", "_", "ops")
        self.log_in("shop-admin", "_", "shop-admin")
        generated = self.call("POST", "/realms/_/totp/generate", "super", {"username": "ops"}, 200)
        self.values["totp_secret"] = json.loads(generated.body)["secret_base32"]

    def machines(self):
        for name in ("ci", "retired"):
            self.call("POST", f"/auth/approle/role/{name}", "super", {"token_policies": ["deploy"]}, 204)
        role_id = self.call("GET", "/auth/approle/role/ci/role-id", "super", want=200)
        self.values["approle_role_id"] = json.loads(role_id.body)["data"]["role_id"]
        secret = json.loads(self.call("POST", "/auth/approle/role/ci/secret-id", "super", {}, 200).body)["data"]
        spare = json.loads(self.call("POST", "/auth/approle/role/ci/secret-id", "super", {}, 200).body)["data"]
        self.values["approle_secret_id"] = secret["secret_id"]
        self.values["approle_spare_accessor"] = spare["secret_id_accessor"]
        for caller in ("app-token", "app-token-spare"):
            login = self.call("POST", "/auth/approle/login", "none",
                              {"role_id": self.values["approle_role_id"], "secret_id": secret["secret_id"]}, 200)
            self.callers[caller] = {"X-Vault-Token": json.loads(login.body)["auth"]["client_token"]}
        for name, url in (("staging", "https://kubernetes.staging.example/openid/v1/jwks"),
                          ("old-cluster", "https://kubernetes.old.example/openid/v1/jwks")):
            self.call("POST", f"/auth/kubernetes/role/{name}", "super",
                      {"jwks_url": url, "bound_service_account_namespaces": ["team"], "token_ttl": 600}, 204)
        # Role administration refuses loopback key sets; the test's cluster is one.
        cluster = key_sets.RsaSigner("sa")
        with sqlite3.connect(self.server.database_path) as store:
            store.execute("INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs,"
                          " expected_issuer, bound_audiences) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          ("cluster", self.keys.serve("/k8s/keys", [cluster]), '["builder"]', '["team"]', 600,
                           "https://kubernetes.default.svc", '["sentrel"]'))
        now = int(time.time())
        self.values["k8s_token"] = cluster.sign({"iss": "https://kubernetes.default.svc", "aud": ["sentrel"],
                                                 "sub": "system:serviceaccount:team:builder",
                                                 "iat": now, "exp": now + 600})

    def run(self):
        self.log_in("super", "_", "admin")
        self.realms()
        self.users_and_administrators()
        self.machines()
        return self


def value_of(values, name):
    if name == "totp_code":
        return key_sets.totp_code(values["totp_secret"])
    return values[name]


def run_example(document, setup, method, template, operation, example):
    where = f"{method} {template} (example {example['target']})"
    target = example["target"].format(**setup.values)
    headers = dict(setup.callers[example["auth"]])
    body = None
    request_body = reference.resolve(document, operation.get("requestBody"))
    if request_body:
        media_type, media = next(iter(request_body["content"].items()))
        sent = dict(media["example"]) if isinstance(media["example"], dict) else media["example"]
        for member, name in example.get("fill", {}).items():
            sent[member] = value_of(setup.values, name)
        headers["Content-Type"] = media_type
        body = json.dumps(sent).encode()
    answer = setup.server.request(method, target, headers, body)
    if answer.status != example["status"]:
        return [f"{where}: answered {answer.status}, the example says {example['status']}: {answer.text()[:300]}"]
    return (reference.answer_problems(document, operation, answer.status, answer.header("content-type"), answer.body,
                                      answer.headers, where)
            + answer_header_problems(document, target, answer, where))


def answer_header_problems(document, target, answer, where):
    """The headers that the reference says every answer carries (x-answer-headers)."""
    problems = []
    for name, rule in document.get("x-answer-headers", {}).items():
        if any(target.startswith(prefix) for prefix in rule.get("except", [])):
            continue
        if answer.header(name) != rule["value"]:
            problems.append(f"{where}: {name} is {answer.header(name)!r}, the reference says {rule['value']!r}")
    return problems


def main(binary, reference_path, source_dir):
    document = reference.load(reference_path)
    keys = key_sets.KeySetServer()
    problems, count = [], 0
    try:
        with LiveServer(binary, server_config(source_dir), {"SENTREL_INITIAL_ADMIN_PASSWORD": ADMIN_PASSWORD}) as server:
            setup = SetUp(server, keys).run()
            for method, template, operation in reference.operations(document):
                examples = operation.get("x-example")
                for example in examples if isinstance(examples, list) else [examples]:
                    count += 1
                    found = run_example(document, setup, method, template, operation, example)
                    problems += found
                    print(f"{'FAIL' if found else 'ok  '} {method} {example['target']}")
    finally:
        keys.close()
    for problem in problems:
        print(problem)
    print(f"{count} examples, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
