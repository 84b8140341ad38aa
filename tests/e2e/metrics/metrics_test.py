"""The metrics listener as Prometheus sees it: a real Prometheus scraping it, promtool's checks,
and a series count that clients cannot grow. Usage: metrics_test.py <sentrel binary> <source dir>."""

import http.client
import json
import os
import random
import string
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from sentrel_server import ADMIN_PASSWORD, SentrelServer, basic, free_port, samples

BINARY, SOURCE_DIR = sys.argv[1], sys.argv[2]


def random_text(length=8):
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(length))


class Prometheus:
    """A Prometheus of the test's own, scraping `target` every second."""

    def __init__(self, target):
        self.dir = tempfile.TemporaryDirectory(prefix="sentrel-prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir.name, "prometheus.yml")
        with open(config, "w") as out:
            out.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: sentrel
    static_configs:
      - targets: ["{target}"]
""")
        self.log = open(os.path.join(self.dir.name, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir.name}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not self.ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("prometheus did not start")
            time.sleep(0.2)

    def ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def query(self, expression):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        with urllib.request.urlopen(url, timeout=10) as answer:
            reply = json.load(answer)
        assert reply["status"] == "success", reply
        return reply["data"]["result"]

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.log.close()
        self.dir.cleanup()


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.server = SentrelServer(BINARY, SOURCE_DIR)

    def tearDown(self):
        self.server.stop()

    def test_prometheus_counts_the_logins_exactly(self):
        prometheus = Prometheus(f"127.0.0.1:{self.server.metrics_port}")
        try:
            # Twelve successes, each from an address of its own so that none meets the limiter.
            for i in range(12):
                connection = self.server.connection(f"127.0.0.{10 + i}")
                self.assertEqual(self.server.login(ADMIN_PASSWORD, connection=connection), 200)
                connection.close()
            # From one address on one connection: five refusals (an unknown realm is cheap to refuse)
            # spend the burst of five, and the next three are turned away.
            connection = self.server.connection("127.0.0.2")
            refused = [self.server.login(ADMIN_PASSWORD, realm="no-such-realm", connection=connection) for _ in range(5)]
            limited = [self.server.login(ADMIN_PASSWORD, connection=connection) for _ in range(3)]
            connection.close()
            self.assertTrue(all(400 <= status < 500 and status != 429 for status in refused), refused)
            self.assertEqual(limited, [429, 429, 429])
            # Eleven wrong passwords for one account from one address: the first seven paced to the
            # per-address limit (one a second), the last four within its burst, so that the
            # eleventh meets the account throttle, told apart from the per-address limit.
            wrong = []
            for i in range(11):
                if i < 7:
                    time.sleep(1.05)
                connection = self.server.connection("127.0.0.30")
                wrong.append(self.server.login("not the password", connection=connection))
                connection.close()
            self.assertEqual(wrong, [401] * 10 + [429])

            expected = {"success": 12.0, "refused": 15.0, "rate_limited": 3.0, "throttled": 1.0}
            counts = {}
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                result = prometheus.query("sum by (result) (sentrel_logins_total)")
                counts = {entry["metric"]["result"]: float(entry["value"][1]) for entry in result}
                if all(counts.get(name) == value for name, value in expected.items()):
                    break
                time.sleep(0.5)
            self.assertEqual({name: counts.get(name) for name in expected}, expected)
            self.assertEqual(counts.get("error"), 0.0)
            self.assertEqual(counts.get("totp_required"), 0.0)
            by_scheme = prometheus.query('sum by (scheme) (sentrel_logins_total{result="success"})')
            self.assertEqual({e["metric"]["scheme"]: float(e["value"][1]) for e in by_scheme}.get("username_password"),
                             12.0)
        finally:
            prometheus.stop()

    def test_promtool_accepts_a_scrape_taken_under_load(self):
        stop = threading.Event()

        def load():
            connection = self.server.connection()
            while not stop.is_set():
                self.server.request("GET", "/public/version", connection=connection)
                self.server.request("GET", "/whoami?realm=dev", connection=connection)
            connection.close()

        threads = [threading.Thread(target=load) for _ in range(4)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(1)
            scrape = self.server.scrape()
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        check = subprocess.run(["promtool", "check", "metrics"], input=scrape, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn('sentrel_http_requests_total{scope="/public",method="GET",code="200"}', scrape)
        self.assertIn('sentrel_store_operation_duration_seconds_count{store="sessions",backend="sqlite"}', scrape)
        self.assertIn('sentrel_store_connections{store="credentials",state="idle"}', scrape)
        self.assertIn('sentrel_build_info{version="', scrape)
        for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                     "sentrel_key_set_downloads_total", "sentrel_sessions_swept_total", "sentrel_store_errors_total"):
            self.assertIn("\n" + name, scrape)

    def test_the_series_count_does_not_grow_with_what_clients_send(self):
        kinds = [
            lambda: ("GET", "/" + random_text() + "/" + random_text(), {}),
            lambda: ("GET", "/public/" + random_text(), {}),
            lambda: ("POST", "/login?realm=" + random_text(), {"Authorization": basic(random_text(), "x")}),
            lambda: ("GET", "/whoami?realm=" + random_text(), {"Cookie": "session=" + random_text(40)}),
            lambda: ("GET", "/realms/" + random_text() + "/userpass/" + random_text(), {}),
            lambda: (random.choice(["BREW", "PROPFIND", "PATCH"]), "/admins/" + random_text(), {}),
        ]

        def send(count):
            def run(share):
                connection = self.server.connection("127.0.0.3")
                for i in range(share):
                    method, path, headers = kinds[i % len(kinds)]()
                    self.server.request(method, path, headers, connection=connection)
                connection.close()
            threads = [threading.Thread(target=run, args=(count // 4,)) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        send(400)
        before = samples(self.server.scrape())
        send(10_000)
        after = samples(self.server.scrape())
        names = lambda lines: sorted(line.rsplit(" ", 1)[0] for line in lines)
        self.assertEqual(names(after), names(before))
        self.assertNotIn("no-such", "".join(after))

    def test_head_answers_as_get_does_without_a_body(self):
        probes = [(self.server.port, path) for path in ("/public/health", "/public/version", "/.well-known/jwks.json")]
        for port, path in probes + [(self.server.metrics_port, "/metrics")]:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                connection.request("GET", path)
                get = connection.getresponse()
                get.read()
                connection.request("HEAD", path)
                head = connection.getresponse()
                self.assertEqual((head.status, head.read()), (200, b""), path)
                for name in ("Content-Type", "Cache-Control"):
                    self.assertEqual(head.getheader(name), get.getheader(name), (path, name))
                self.assertGreater(int(head.getheader("Content-Length")), 0, path)
                # Had the HEAD answer carried a body, the next answer on the connection would not parse.
                connection.request("GET", path)
                again = connection.getresponse()
                again.read()
                self.assertEqual(again.status, 200, path)
            finally:
                connection.close()
        self.assertEqual(self.server.request("HEAD", "/auth/approle/login")[0], 404, "HEAD only where GET is")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
