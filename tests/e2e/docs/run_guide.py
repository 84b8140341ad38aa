#!/usr/bin/python3
"""Runs the guide's commands: every fenced `sh` block, in order, as one bash script in a
scratch directory, with the built program first on PATH. The guide starts its own server;
its ports (9999 for the API, 9464 for metrics) are replaced by free ones.

Convention: each curl command ends with a comment giving the status it must answer,
`# → 201`; a curl without one is an error of the guide. A line `<!-- test: NAME ARGS -->`
in the guide (invisible when rendered) runs a step of this test's own there; the one step,
`kubernetes-key-set ROLE`, points a stored Kubernetes role at the test's key set, which the
API refuses (it is on loopback). The test exports what a reader would take from their
identity provider and cluster: IDP_ISSUER, IDP_JWKS_URL, IDP_TOKEN and K8S_TOKEN. The guide's
`key_set_allowed_networks = []` becomes ["127.0.0.0/8"], where the test's key sets are served.
The stores that the guide moves to become a database made for the run on the test PostgreSQL
server and database 7 of the test Redis server, emptied first (SENTREL_TEST_POSTGRES_URL and
SENTREL_TEST_REDIS_URL, which scripts/test-services.sh gives).

Every failing command is reported (the script goes on after a failure).

usage: run_guide.py SENTREL_BINARY GUIDE"""

import os
import random
import re
import socket
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import key_sets
from live_server import free_port

STATUS = re.compile(r"#\s*→\s*(\d{3})\s*$")
HOOK = re.compile(r"^<!-- test: (\S+)(.*?) -->$")
IDP_ISSUER = "https://idp.example.com"
GUIDE_POSTGRES_URL = "postgres://sentrel@db.example/sentrel"
GUIDE_REDIS_URL = "redis://sessions.example:6379/0"
# tests/support/redis_databases.hpp names the test Redis server's databases.
GUIDE_REDIS_DATABASE = 7

PREAMBLE = r'''
__headers=$(mktemp)
__failures=0
curl() { : > "$__headers"; command curl -sS -D "$__headers" "$@"; }
__expect() {
  local got
  got=$(awk '/^HTTP\// { status = $2 } END { print status }' "$__headers")
  if [ "$got" != "$1" ]; then
    echo "@@FAIL guide line $2: the curl answered ${got:-nothing}, the guide says $1" >> "$GUIDE_TEST_REPORT"
    __failures=$((__failures + 1))
  fi
}
__failed() {
  echo "@@FAILED $1 $2 $3" >> "$GUIDE_TEST_REPORT"
  __failures=$((__failures + 1))
}
__kubernetes_key_set() {
  /usr/bin/python3 -c 'import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as store:
    store.execute("UPDATE k8s_roles SET jwks_url = ? WHERE name = ?", (sys.argv[2], sys.argv[3]))' \
    sentrel.db "$K8S_TEST_JWKS_URL" "$1"
}
'''


def blocks(guide_text):
    """(guide line, kind, lines) of each runnable piece: an `sh` block or a test hook."""
    lines = guide_text.split("\n")
    index = 0
    while index < len(lines):
        line = lines[index]
        hook = HOOK.match(line.strip())
        if hook:
            yield index + 1, "hook", [hook.group(1) + hook.group(2)]
        elif line.strip() == "```sh":
            start = index + 1
            index += 1
            while lines[index].strip() != "```":
                index += 1
            yield start + 1, "sh", lines[start:index]
        index += 1


def command_end(lines, index):
    while lines[index].rstrip().endswith("\\"):
        index += 1
    return index


def curl_problems(first_line, lines):
    problems = []
    for index, line in enumerate(lines):
        code = line.split("#")[0]
        if re.search(r"(^|[\s(|;&])curl\s", code) and not STATUS.search(lines[command_end(lines, index)]):
            problems.append(f"guide line {first_line + index}: a curl without its '# → STATUS' comment")
    return problems


def script_of(guide_text, ports, stores):
    """The problems found in the guide, the script, and the guide line of each script line."""
    problems, out, origin = [], [], []

    def emit(text, guide_line=None):
        for piece in text.split("\n"):
            out.append(piece)
            origin.append(guide_line)

    # Bash names each failing command through ERR, so that one failure does not hide the next.
    emit("trap '__failed $LINENO $? \"$BASH_COMMAND\"' ERR")
    emit(PREAMBLE)
    for first_line, kind, lines in blocks(guide_text):
        if kind == "hook":
            name, *arguments = lines[0].split()
            if name != "kubernetes-key-set":
                problems.append(f"guide line {first_line}: unknown test step {name}")
            emit(f"__kubernetes_key_set {' '.join(arguments)}", first_line)
            continue
        problems += curl_problems(first_line, lines)
        for index, line in enumerate(lines):
            for default, port in ports.items():
                line = line.replace(f"127.0.0.1:{default}", f"127.0.0.1:{port}")
                line = re.sub(rf"^(\s*host_port\s*=\s*){default}\b", rf"\g<1>{port}", line)
            # The test's key sets are served on loopback, which downloads reach only when listed.
            line = re.sub(r"^(\s*key_set_allowed_networks\s*=\s*)\[\]", r'\g<1>["127.0.0.0/8"]', line)
            for guide_url, test_url in stores.items():
                line = line.replace(guide_url, test_url)
            emit(line, first_line + index)
            status = STATUS.search(line)
            if status:
                emit(f"__expect {status.group(1)} {first_line + index}", first_line + index)
    emit("exit $((__failures > 0))")
    return problems, "\n".join(out), origin


def failed_command(line, origin):
    """The guide's report of an "@@FAILED LINENO STATUS COMMAND" line of the script."""
    _, number, status, command = line.split(" ", 3)
    guide_line = origin[int(number) - 1] if 0 < int(number) <= len(origin) else None
    return f"guide line {guide_line}: exit status {status} of: {command}"


def empty_redis_database(server_url, database):
    host, port = server_url.split("://", 1)[1].rstrip("/").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as redis:
        redis.sendall(f"*2\r\n$6\r\nSELECT\r\n${len(str(database))}\r\n{database}\r\n*1\r\n$7\r\nFLUSHDB\r\n".encode())
        replies = b""
        while replies.count(b"\r\n") < 2:
            replies += redis.recv(256)
    if replies != b"+OK\r\n+OK\r\n":
        raise RuntimeError(f"Redis answered {replies!r}")


def test_stores():
    """The guide's store URLs and the test's, and the command that drops the test's database."""
    postgres, redis = os.environ.get("SENTREL_TEST_POSTGRES_URL"), os.environ.get("SENTREL_TEST_REDIS_URL")
    if not postgres or not redis:
        raise SystemExit("SENTREL_TEST_POSTGRES_URL and SENTREL_TEST_REDIS_URL must be set "
                         "(scripts/test-services.sh starts the services)")
    database = f"guide_{random.getrandbits(32):08x}"
    subprocess.run(["psql", "-q", postgres, "-c", f"CREATE DATABASE {database}"], check=True)
    empty_redis_database(redis, GUIDE_REDIS_DATABASE)
    stores = {GUIDE_POSTGRES_URL: postgres[:postgres.rfind("/") + 1] + database,
              GUIDE_REDIS_URL: f"{redis.rstrip('/')}/{GUIDE_REDIS_DATABASE}"}
    return stores, ["psql", "-q", postgres, "-c", f"DROP DATABASE {database} WITH (FORCE)"]


def main(binary, guide_path):
    stores, drop = test_stores()
    try:
        return run(binary, guide_path, stores)
    finally:
        subprocess.run(drop, check=False)


def run(binary, guide_path, stores):
    with open(guide_path, encoding="utf-8") as guide:
        problems, script, origin = script_of(guide.read(), {9999: free_port(), 9464: free_port()}, stores)
    directory = tempfile.mkdtemp(prefix="sentrel-guide-")
    keys = key_sets.KeySetServer()
    idp, cluster = key_sets.RsaSigner("idp-1"), key_sets.RsaSigner("sa-1")
    now = int(time.time())
    report = os.path.join(directory, ".guide-test-report")
    environment = dict(
        os.environ,
        GUIDE_TEST_REPORT=report,
        PATH=os.path.dirname(os.path.abspath(binary)) + os.pathsep + os.environ["PATH"],
        IDP_ISSUER=IDP_ISSUER,
        IDP_JWKS_URL=keys.serve("/idp", [idp]),
        IDP_TOKEN=idp.sign({"iss": IDP_ISSUER, "sub": "erin@example.com", "aud": "sentrel",
                            "iat": now, "exp": now + 900}),
        K8S_TEST_JWKS_URL=keys.serve("/k8s", [cluster]),
        K8S_TOKEN=cluster.sign({"iss": "https://kubernetes.default.svc", "aud": ["sentrel"],
                                "sub": "system:serviceaccount:builds:runner", "iat": now, "exp": now + 900}))
    process = subprocess.Popen(["bash", "-c", script], cwd=directory, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        problems.append("the guide's commands did not finish within 240 s")
    finally:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        keys.close()
    print(output)
    with open(report, "a+", encoding="utf-8") as reported:
        reported.seek(0)
        failures = reported.read()
    for line in failures.splitlines():
        if line.startswith("@@FAIL "):
            problems.append(line[len("@@FAIL "):])
        elif line.startswith("@@FAILED "):
            problems.append(failed_command(line, origin))
    if process.returncode not in (0, None) and not problems:
        problems.append(f"the script ended with status {process.returncode}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"scratch directory kept: {directory}")
    else:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
