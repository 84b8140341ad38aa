"""What the console flows share: a sentrel server of their own, a headless Chromium driven
through chromedriver, calls of the API beside the browser, and the evidence left behind when a
flow fails (a screenshot, the page's HTML and the browser's console log)."""

import base64
import hashlib
import hmac
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

SKIPPED = 77
ADMIN_PASSWORD = "initial-admin-password"
# Every answer comes from a local server, but the machine may be busy with parallel tests.
WAIT_SECONDS = 20
SERVING_BANNER = "Starting the HTTPS Auth auth server..."


def services_required():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def toml_text(value):
    return json.dumps(str(value))


class Server:
    """build/sentrel in a temporary directory, on a free loopback port, serving admin-ui/."""

    def __init__(self, binary, source, tables="", tls=False):
        self.binary = str(Path(binary).resolve())
        self.source = Path(source).resolve()
        self.dir = Path(tempfile.mkdtemp(prefix="sentrel-console-"))
        self.tls = tls
        keys = self.source / "tests/fixtures/keys"
        self.tables = tables or f'[database_params]\nbackend = "sqlite"\nconnection_url = {toml_text("sqlite://" + str(self.dir / "sentrel.db"))}\n'
        self.tables += (f"\n[session_jwt_params]\njwt_ec_private_key = {toml_text(keys / 'es256_private.pem')}\n"
                        f"jwt_ec_public_key = {toml_text(keys / 'es256_public.pem')}\n")
        if tls:
            self.tables += (f"\n[tls_params]\nserver_private_key = {toml_text(keys / 'es256_private.pem')}\n"
                            f"server_certificate = {toml_text(keys / 'es256_certificate.pem')}\n"
                            f"server_ca_chain = {toml_text(keys / 'es256_certificate.pem')}\n")
        self.process = None

    def write_config(self):
        (self.dir / "sentrel.toml").write_text(
            f'host_name = "127.0.0.1"\nhost_port = {self.port}\nadmin_ui_path = {toml_text(self.source / "admin-ui")}\n'
            'roles = ["user", "admin"]\nlogin_rate_limit_per_second = 1000\nlogin_rate_limit_burst = 1000\n'
            f'\n[log]\nlevel = "info"\n\n{self.tables}')

    def start(self):
        for _ in range(5):
            self.port = free_port()
            self.write_config()
            env = dict(os.environ, SENTREL_INITIAL_ADMIN_PASSWORD=ADMIN_PASSWORD)
            with open(self.dir / "stdout.log", "wb") as out, open(self.dir / "stderr.log", "wb") as err:
                self.process = subprocess.Popen([self.binary, "sentrel.toml"], cwd=self.dir, env=env, stdout=out, stderr=err)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.process.poll() is None:
                if SERVING_BANNER in self.log():
                    return self
                time.sleep(0.05)
            if "Address already in use" not in (self.dir / "stderr.log").read_text(errors="replace"):
                break
            self.stop()
        raise RuntimeError(f"sentrel did not start:\n{self.log()}\n{(self.dir / 'stderr.log').read_text(errors='replace')}")

    def log(self):
        return (self.dir / "stdout.log").read_text(errors="replace")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class Api:
    """Direct calls of the server, with a cookie jar of one session cookie."""

    def __init__(self, server):
        self.server = server
        self.cookie = None
        self.context = ssl._create_unverified_context() if server.tls else None

    def call(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.server.url(path), data=data, method=method, headers=dict(headers or {}))
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.cookie:
            request.add_header("Cookie", f"_ea_={self.cookie}")
        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=self.context), NoRedirect())
        try:
            with opener.open(request, timeout=WAIT_SECONDS * 3) as answer:
                return Reply(answer.status, answer.headers, answer.read().decode())
        except urllib.error.HTTPError as answer:
            return Reply(answer.code, answer.headers, answer.read().decode())

    def login(self, realm, username, password, totp_code=None):
        token = base64.b64encode(f"{username}:{password}".encode()).decode()
        body = {} if totp_code is None else {"totp_code": totp_code}
        reply = self.call("POST", f"/login?realm={realm}", body, {"Authorization": f"Basic {token}"})
        cookie = reply.headers.get("Set-Cookie", "")
        if cookie.startswith("_ea_="):
            self.cookie = cookie[5:].split(";")[0]
        return reply

    def admin(self, password=ADMIN_PASSWORD):
        reply = self.login("_", "admin", password)
        assert reply.status == 200, reply.body
        return self


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def totp_code(secret_base32, at=None):
    key = base64.b32decode(secret_base32 + "=" * (-len(secret_base32) % 8))
    counter = int((time.time() if at is None else at) // 30)
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return f"{value % 1_000_000:06d}"


# Searches of the page made by one script each: every WebDriver command is a round trip to the
# browser, and asking each candidate element for its properties took most of a flow's time.
FIND_BUTTON = """
const [root, text] = arguments;
for (const button of (root || document).querySelectorAll("button")) {
  if (!button.matches(":disabled") && button.checkVisibility({opacityProperty: true, visibilityProperty: true})
      && (button.innerText.trim() === text || button.getAttribute("aria-label") === text)) return button;
}
return null;
"""
SHOWING_TEXT = """
const [css, text] = arguments;
for (const element of document.querySelectorAll(css)) {
  if (element.checkVisibility({visibilityProperty: true}) && element.innerText.includes(text)) return element;
}
return null;
"""


class Browser:
    """Headless Chromium with a fresh profile, its console log kept for failures."""

    def __init__(self, width=1280, height=800):
        self.profile = tempfile.mkdtemp(prefix="sentrel-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                     f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.accept_insecure_certs = True
        service = ChromeService(executable_path="/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(options=options, service=service)
        self.driver.set_page_load_timeout(WAIT_SECONDS * 3)
        self.console = []

    def viewport(self, width, height):
        """Emulates a screen of that size (a headless window has a minimum width of its own)."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
        self.wait(lambda d: d.execute_script("return innerWidth") == width)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def console_log(self):
        try:
            self.console += self.driver.get_log("browser")
        except Exception:  # a browser that died has no log to give
            pass
        return self.console

    def open(self, url):
        self.driver.get(url)

    def wait(self, condition, seconds=WAIT_SECONDS):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(condition)

    def focused(self, condition):
        """The element with the focus once `condition(element)` holds, else the one that has it when
        the wait ends: the console moves the focus after it paints."""
        def holds(driver):
            element = driver.switch_to.active_element
            return element if condition(element) else False

        try:
            return self.wait(holds)
        except TimeoutException:
            return self.driver.switch_to.active_element

    def find(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def texts(self, css):
        """The texts of the elements that `css` selects, read in one step: the console may paint
        the same rows again between finding an element and reading it."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]), e => e.innerText.trim());", css)

    def button(self, text, within=None):
        """The enabled, visible button whose text or accessible label is `text`."""
        return self.wait(lambda driver: driver.execute_script(FIND_BUTTON, within, text))

    def click(self, text, within=None):
        self.button(text, within).click()

    def type(self, css, text, clear=True):
        field = self.find(css)
        if clear:
            field.clear()
        field.send_keys(text)
        return field

    def text_appears(self, text, css="body"):
        """Waits until one of the elements that `css` selects shows `text`; answers that element."""
        def shown(driver):
            return driver.execute_script(SHOWING_TEXT, css, text)

        try:
            return self.wait(shown)
        except TimeoutException:
            seen = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, css)]
            raise AssertionError(f"{text!r} did not appear in {css}; it shows {seen}") from None

    def problem_text(self):
        return self.find(".problem .server-text").text

    def nav(self, title):
        self.wait(EC.element_to_be_clickable((By.LINK_TEXT, title))).click()
        self.wait(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "main h1"), title))

    def no_dialog(self):
        try:
            alert = self.driver.switch_to.alert
        except NoAlertPresentException:
            return True
        alert.dismiss()
        return False

    def sign_in(self, username="admin", password=ADMIN_PASSWORD, secret=None):
        self.type("#signin-username", username)
        self.type("#signin-password", password)
        self.click("Sign in")
        if secret:
            self.type("#signin-totp", totp_code(secret))
            self.click("Verify code")

    def signed_in_as(self, username):
        self.text_appears(username, ".who-name")

    def save_evidence(self, directory, name):
        directory.mkdir(parents=True, exist_ok=True)
        try:
            self.driver.save_screenshot(str(directory / f"{name}.png"))
            (directory / f"{name}.html").write_text(self.driver.page_source)
        except Exception as failure:
            (directory / f"{name}.html").write_text(f"no page: {failure}")
        (directory / f"{name}.console.log").write_text(
            "\n".join(f"{entry.get('level')} {entry.get('message')}" for entry in self.console_log()))


__all__ = ["Api", "Browser", "By", "EC", "Server", "SKIPPED", "TimeoutException", "services_required", "totp_code",
           "ADMIN_PASSWORD"]
