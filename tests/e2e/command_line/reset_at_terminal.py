"""--reset-admin-password typed at a terminal (a pseudo-terminal of the test's own): it prompts,
echoes nothing, asks twice and refuses two different answers, leaving the password as it was,
and gives the terminal its echo back however it ends.
Usage: reset_at_terminal.py <sentrel binary> <source dir>."""

import base64
import http.client
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

BINARY, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SERVING_BANNER = "Starting the HTTPS Auth auth server..."
INITIAL_PASSWORD = "initial admin secret"
PROMPT = b"New password for 'admin': "
REPEAT_PROMPT = b"The same password again: "
WAIT_SECONDS = 60


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Terminal:
    """The command run with a pseudo-terminal as its controlling terminal and its standard input,
    output and error. The test keeps the terminal's own side open, to read its settings after
    the command ended."""

    def __init__(self, arguments, cwd):
        self.fd, self.terminal = pty.openpty()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.fd)
            os.chdir(cwd)
            os.login_tty(self.terminal)
            os.execv(BINARY, [BINARY, *arguments])
        self.seen = b""
        self.status = None

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        self.seen += os.read(self.fd, 4096)
        return True

    def expect(self, text):
        deadline = time.monotonic() + WAIT_SECONDS
        while text not in self.seen:
            if time.monotonic() > deadline or not self.read(deadline - time.monotonic()):
                raise AssertionError(f"{text!r} did not show; the terminal shows {self.seen!r}")

    def answer(self, prompt, line):
        self.expect(prompt)
        os.write(self.fd, line + b"\n")

    def finish(self):
        """Its exit status (minus the signal that ended it) once it ended, with all it wrote."""
        deadline = time.monotonic() + WAIT_SECONDS
        while self.status is None and time.monotonic() < deadline:
            self.read(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        while self.read(0):
            pass
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            raise AssertionError(f"the command did not end; the terminal shows {self.seen!r}")
        return self.status

    def echoes(self):
        return bool(termios.tcgetattr(self.terminal)[3] & termios.ECHO)

    def close(self):
        os.close(self.fd)
        os.close(self.terminal)


class ResetAtTerminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="sentrel-reset-")
        keys = os.path.join(SOURCE_DIR, "tests", "fixtures", "keys")
        cls.port = free_port()
        with open(os.path.join(cls.dir.name, "sentrel.toml"), "w") as out:
            out.write(f"""host_name = "127.0.0.1"
host_port = {cls.port}

[database_params]
backend = "sqlite"
connection_url = "sqlite://sentrel.db"

[session_jwt_params]
jwt_ec_private_key = "{keys}/es256_private.pem"
jwt_ec_public_key = "{keys}/es256_public.pem"
""")
        os.environ["SENTREL_INITIAL_ADMIN_PASSWORD"] = INITIAL_PASSWORD
        # The first start makes the store and its administrator "admin".
        cls.serve(lambda: None)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def serve(cls, while_serving):
        with open(os.path.join(cls.dir.name, "server.log"), "w+") as log:
            server = subprocess.Popen([BINARY, "sentrel.toml"], cwd=cls.dir.name, stdout=log, stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + WAIT_SECONDS
                while True:
                    log.seek(0)
                    if SERVING_BANNER in log.read():
                        break
                    if server.poll() is not None or time.monotonic() > deadline:
                        log.seek(0)
                        raise RuntimeError("sentrel did not start:\n" + log.read())
                    time.sleep(0.05)
                return while_serving()
            finally:
                server.send_signal(signal.SIGTERM)
                server.wait(WAIT_SECONDS)

    def signs_in(self, password):
        def login():
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS)
            token = base64.b64encode(f"admin:{password}".encode()).decode()
            connection.request("POST", "/login?realm=_", body=b"{}",
                               headers={"Authorization": f"Basic {token}", "Content-Type": "application/json"})
            status = connection.getresponse().status
            connection.close()
            return status == 200
        return self.serve(login)

    def reset(self, first, second):
        terminal = Terminal(["--reset-admin-password", "sentrel.toml", "admin"], self.dir.name)
        try:
            terminal.answer(PROMPT, first)
            terminal.answer(REPEAT_PROMPT, second)
            status = terminal.finish()
            self.assertTrue(terminal.echoes(), "the terminal echoes again")
        finally:
            terminal.close()
        for typed in (first, second):
            self.assertNotIn(typed, terminal.seen, "the typed password is not echoed")
        return status, terminal.seen.decode(errors="replace")

    def test_two_different_answers_change_nothing_and_two_equal_ones_set_the_password(self):
        status, seen = self.reset(b"first new secret", b"first new secreT")
        self.assertEqual(status, 1, seen)
        self.assertIn('Error: "the two passwords typed differ; nothing was changed"', seen)
        self.assertTrue(self.signs_in(INITIAL_PASSWORD), "the old password still signs in")

        status, seen = self.reset(b"second new secret", b"second new secret")
        self.assertEqual(status, 0, seen)
        self.assertIn("password of super administrator 'admin' set on its credential 'admin' of realm \"_\"", seen)
        self.assertFalse(self.signs_in(INITIAL_PASSWORD))
        self.assertTrue(self.signs_in("second new secret"), "the password typed twice signs in")

    def test_a_signal_at_the_prompt_gives_the_terminal_its_echo_back(self):
        terminal = Terminal(["--reset-admin-password", "sentrel.toml", "admin"], self.dir.name)
        try:
            terminal.answer(PROMPT, b"typed once")
            terminal.expect(REPEAT_PROMPT)
            self.assertFalse(terminal.echoes(), "no echo while the password is typed")
            os.kill(terminal.pid, signal.SIGINT)
            self.assertEqual(terminal.finish(), -signal.SIGINT, terminal.seen)
            self.assertTrue(terminal.echoes(), "the terminal echoes again")
        finally:
            terminal.close()
        self.assertTrue(self.signs_in(INITIAL_PASSWORD), "nothing was changed")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
