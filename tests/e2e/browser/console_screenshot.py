"""Makes docs/console.png: the console at 1280x800 with a few realms and credentials.

    /usr/bin/python3 tests/e2e/browser/console_screenshot.py build/sentrel ."""

import sys
from pathlib import Path

from harness import Api, Browser, Server
from selenium.webdriver.support.ui import Select


def main(binary, source):
    server = Server(binary, source).start()
    browser = None
    try:
        api = Api(server).admin()
        for realm in ("shop", "staff"):
            api.call("POST", "/admins/realms", {"id": realm, "auth_params": {"username_password_params": {"allow_expired_passwords": False}},
                                                "session_max_age_seconds": 86400, "session_max_stale_age_seconds": 3600})
        for name, roles in (("alice", ["user", "admin"]), ("bob", ["user"]), ("carol", ["user"])):
            api.call("POST", "/realms/shop/userpass", {"realm": "shop", "username": name, "password_input": {"plaintext": "pw-" + name},
                                                       "change_password": name == "carol", "roles": roles,
                                                       "extra_claims": {"team": "blue"} if name == "alice" else {}})
        api.call("PUT", "/realms/_/userpass/admin", {"realm": "_", "username": "admin", "change_password": False, "roles": []})
        browser = Browser(1280, 800)
        browser.open(server.url("/"))
        browser.sign_in()
        browser.signed_in_as("admin")
        browser.nav("Credentials")
        Select(browser.find("#credentials-realm")).select_by_value("shop")
        browser.text_appears("carol", "table")
        browser.driver.save_screenshot(str(Path(source) / "docs/console.png"))
    finally:
        if browser:
            browser.quit()
        server.remove()


if __name__ == "__main__":
    main(*sys.argv[1:3])
