"""The built server on SQLite in a directory of its own, on a free loopback port, and the
plain HTTP calls the documentation tests make to it."""

import base64
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

SERVING_BANNER = "Starting the HTTPS Auth auth server..."
START_LIMIT_SECONDS = 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclass
class Answer:
    status: int
    headers: list = field(default_factory=list)  # (lower-case name, value)
    body: bytes = b""

    def header(self, name):
        for key, value in self.headers:
            if key == name.lower():
                return value
        return None

    def all_headers(self, name):
        return [value for key, value in self.headers if key == name.lower()]

    def text(self):
        return self.body.decode("utf-8", errors="replace")


def request(port, method, target, headers=None, body=None, timeout=30, source="127.0.0.1"):
    """`source`: the loopback address the request comes from."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return Answer(response.status, [(k.lower(), v) for k, v in response.getheaders()], response.read())
    finally:
        connection.close()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def cookie_of(answer):
    """The session cookie ("_ea_=...") an answer sets, or None."""
    value = answer.header("set-cookie") or ""
    return value.split(";")[0] if value.startswith("_ea_=") else None


def sqlite_config(source_dir, root_keys="", tables=lambda directory: "", login_burst=100000):
    """A configuration for LiveServer: the server on SQLite in its own directory with the
    fixture session keys and a login burst (by default none that a test reaches); `root_keys`
    are added at the root, `tables(directory)` after the tables."""
    keys = os.path.join(os.path.abspath(source_dir), "tests", "fixtures", "keys")

    def config(port, directory):
        return f'''host_name = "127.0.0.1"
host_port = {port}
login_rate_limit_burst = {login_burst}
{root_keys}
[database_params]
backend = "sqlite"
connection_url = "sqlite://{directory}/sentrel.db"

[session_jwt_params]
jwt_ec_private_key = "{keys}/es256_private.pem"
jwt_ec_public_key = "{keys}/es256_public.pem"
{tables(directory)}'''
    return config


def make_key_pair(directory, name):
    """A P-256 key pair in PEM files, as the server reads them; returns (private, public)."""
    private = os.path.join(directory, f"{name}_private.pem")
    public = os.path.join(directory, f"{name}_public.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", private],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True, capture_output=True)
    return private, public


class LiveServer:
    """Starts `binary` with the configuration `config(port, directory)` returns; `environment`
    is added to the inherited one."""

    def __init__(self, binary, config, environment=None):
        self.binary = os.path.abspath(binary)
        self.directory = tempfile.mkdtemp(prefix="sentrel-docs-")
        self.config_path = os.path.join(self.directory, "sentrel.toml")
        self.database_path = os.path.join(self.directory, "sentrel.db")
        self.environment = dict(os.environ, **(environment or {}))
        self.config = config
        self.process = None
        self.port = None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            with open(self.config_path, "w") as out:
                out.write(self.config(self.port, self.directory))
            log = open(os.path.join(self.directory, "stdout.log"), "w")
            errors = open(os.path.join(self.directory, "stderr.log"), "w")
            self.process = subprocess.Popen([self.binary, self.config_path], cwd=self.directory, stdout=log,
                                            stderr=errors, env=self.environment)
            deadline = time.monotonic() + START_LIMIT_SECONDS
            while time.monotonic() < deadline and self.process.poll() is None:
                if SERVING_BANNER in self.stdout():
                    return self
                time.sleep(0.02)
            if self.process.poll() is None or "Address already in use" not in self.stderr():
                break
        raise RuntimeError(f"the server did not start:\n{self.stdout()}\n{self.stderr()}")

    def stdout(self):
        with open(os.path.join(self.directory, "stdout.log"), errors="replace") as log:
            return log.read()

    def stderr(self):
        with open(os.path.join(self.directory, "stderr.log"), errors="replace") as log:
            return log.read()

    def url(self, target):
        return f"http://127.0.0.1:{self.port}{target}"

    def request(self, method, target, headers=None, body=None):
        return request(self.port, method, target, headers, body)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            print(f"server directory kept: {self.directory}")
            raise

    def __exit__(self, *failure):
        self.stop()
        if failure[0] is None:
            shutil.rmtree(self.directory, ignore_errors=True)
        else:
            print(f"server directory kept: {self.directory}")
