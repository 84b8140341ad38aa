"""The built sentrel binary in a temporary directory, on free loopback ports, for the tests."""

import base64
import http.client
import os
import signal
import socket
import subprocess
import tempfile
import time

SERVING_BANNER = "Starting the HTTPS Auth auth server..."
ADMIN_PASSWORD = "dev admin secret"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def basic(username, password):
    return "Basic " + base64.b64encode(f"{username}:{password}".encode()).decode()


class SentrelServer:
    """Seeds the administrator "devadmin", who logs in through realm "_"; `extra` is appended to the configuration,
    `session_keys` to its [session_jwt_params] table."""

    def __init__(self, binary, source_dir, extra="", log_keys="", environment=None, session_keys=""):
        self.dir = tempfile.TemporaryDirectory(prefix="sentrel-metrics-")
        self.port = free_port()
        self.metrics_port = free_port()
        keys = os.path.join(source_dir, "tests", "fixtures", "keys")
        config = f"""host_name = "127.0.0.1"
host_port = {self.port}
login_rate_limit_per_second = 1
login_rate_limit_burst = 5

[log]
level = "info"
{log_keys}

[metrics]
listen = "127.0.0.1:{self.metrics_port}"

[session_jwt_params]
jwt_ec_private_key = "{keys}/es256_private.pem"
jwt_ec_public_key = "{keys}/es256_public.pem"
{session_keys}

[dev_seed]
realm_id = "dev"
admin_username = "devadmin"
admin_password = "{ADMIN_PASSWORD}"
{extra}
"""
        with open(self.path("sentrel.toml"), "w") as out:
            out.write(config)
        env = dict(os.environ, SENTREL_INITIAL_ADMIN_PASSWORD="initial admin secret", **(environment or {}))
        self.stdout = open(self.path("stdout.log"), "w")
        self.process = subprocess.Popen([binary, "sentrel.toml"], cwd=self.dir.name, env=env,
                                        stdout=self.stdout, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while SERVING_BANNER not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sentrel did not start:\n" + self.output())
            time.sleep(0.05)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def output(self):
        with open(self.path("stdout.log"), errors="replace") as log:
            return log.read()

    def connection(self, source="127.0.0.1"):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=(source, 0))

    def request(self, method, path, headers=None, body=None, connection=None):
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            if own:
                connection.close()

    def login(self, password, realm="_", connection=None):
        status, _ = self.request("POST", f"/login?realm={realm}",
                                 {"Authorization": basic("devadmin", password), "Content-Type": "application/json"},
                                 b"{}", connection)
        return status

    def scrape(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=30)
        try:
            connection.request("GET", "/metrics")
            response = connection.getresponse()
            body = response.read().decode()
            assert response.status == 200, (response.status, body)
            assert response.getheader("Content-Type").startswith("text/plain; version=0.0.4")
            return body
        finally:
            connection.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stdout.close()
        self.dir.cleanup()


def samples(scrape):
    """The sample lines of a scrape, without the comment lines."""
    return [line for line in scrape.splitlines() if line and not line.startswith("#")]
