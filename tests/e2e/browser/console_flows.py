"""The console's tasks, each as one flow of a person in a real Chromium against a real server.

    console_flows.py FLOW --binary build/sentrel --source . --artifacts build/browser-artifacts

A failing flow leaves a screenshot, the page and the browser's console log in the artifacts
directory; a flow that needs test services skips (77) without them unless CI requires them."""

import argparse
import base64
import hashlib
import os
import subprocess
import sys
import time
import traceback
import uuid
from pathlib import Path

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from harness import ADMIN_PASSWORD, Api, Browser, By, EC, SKIPPED, Server, services_required, totp_code

HOSTILE = "<img src=x onerror=alert(1)>"
POLICY = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'"
NEW_ADMIN_PASSWORD = "a-new-admin-password"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def open_console(browser, server):
    browser.open(server.url("/"))
    browser.wait(lambda d: d.current_url.endswith("/admin-ui"))


def confirm_delete(browser, label):
    browser.click(label)
    browser.click("Yes, " + label.split(" ")[0].lower())


def realm_body(realm_id):
    return {"id": realm_id, "auth_params": {"username_password_params": {"allow_expired_passwords": False}},
            "session_max_age_seconds": 3600, "session_max_stale_age_seconds": 600}


def user_body(realm, username, password="user-password", roles=("user",)):
    return {"realm": realm, "username": username, "password_input": {"plaintext": password}, "change_password": False,
            "roles": list(roles)}


# A visible button of that text, enabled or not (the harness's own search waits for one).
FIND_TEXT_BUTTON = """
for (const button of document.querySelectorAll("button")) {
  if (button.checkVisibility() && button.innerText.trim() === arguments[0]) return button;
}
return null;
"""


def session_id(api):
    """The id under which the server stores the session of that client's cookie."""
    return hashlib.sha256(api.cookie.encode()).hexdigest()


def utc(seconds):
    """Unix seconds as the console shows them."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def session_row(browser, table):
    """The user, realm, sign-in, idle expiry and latest end shown in the first row of `table`."""
    columns = ("user", "realm", "created", "idle-expiry", "expiry")
    return [(browser.texts(f"{table} tbody tr:first-child .session-{column}") or [None])[0] for column in columns]


def expect_policy_kept(browser):
    """No script, style or connection of the pages was refused by the security policy."""
    refused = [entry["message"] for entry in browser.console_log() if "Content Security Policy" in entry["message"]]
    check(not refused, f"the security policy refused: {refused}")


# Flows -------------------------------------------------------------------------------------

def flow_sign_in_totp(server, browser):
    """First sign-in changes the seeded password, TOTP is enrolled, sign-out ends the session on
    the server, and the next sign-in asks for a code; wrong ones show the server's text."""
    open_console(browser, server)
    browser.sign_in(password="not-the-password")
    browser.text_appears("Authentication service error", ".problem")
    browser.sign_in()
    browser.signed_in_as("admin")
    browser.text_appears("super administrator", ".who")
    browser.text_appears("Choose your own password", "#own-password-title")
    browser.type("#own-current-password", ADMIN_PASSWORD)
    for field in ("#own-new-password", "#own-new-password-repeat"):
        browser.type(field, "seven77")
    browser.click("Change password", browser.find("main"))
    browser.text_appears("Bad Request: password must be at least 8 characters", "#own-new-password-error")
    check(not browser.all("main .problem"), "the refusal is shown at the new password alone")
    browser.type("#own-new-password", NEW_ADMIN_PASSWORD)
    browser.type("#own-new-password-repeat", NEW_ADMIN_PASSWORD)
    browser.click("Change password", browser.find("main"))
    browser.wait(lambda d: not d.find_elements(By.ID, "own-password-title"))
    browser.text_appears("Password changed.", "main .done")
    check(Api(server).login("_", "admin", NEW_ADMIN_PASSWORD).status == 200, "the new password signs in")

    browser.nav("TOTP")
    browser.text_appears("off", "#totp-state")
    browser.click("Generate a new secret")
    secret = browser.find("#totp-secret").text
    browser.text_appears("SHA1, 6 digits, a new one every 30 seconds", "#totp-params")
    qr = browser.find("img.qr")
    check(qr.get_attribute("src").startswith("data:image/gif;base64,"), "the QR code is an image")
    check(browser.driver.execute_script("return arguments[0].naturalWidth", qr) > 0, "the QR code image is drawn")
    browser.type("#totp-code", "000000" if totp_code(secret) != "000000" else "111111")
    browser.click("Verify and turn TOTP on")
    browser.text_appears("Invalid TOTP token; code did not match the provided secret", ".problem")
    browser.type("#totp-code", totp_code(secret))
    browser.click("Verify and turn TOTP on")
    browser.text_appears("TOTP is on for admin", ".done")

    cookie = browser.driver.get_cookie("_ea_")
    check(cookie and cookie["httpOnly"], "the session cookie is HttpOnly")
    browser.click("Sign out")
    browser.find("#signin-username")
    check(browser.driver.get_cookie("_ea_") is None, "sign-out clears the cookie")
    old = Api(server)
    old.cookie = cookie["value"]
    check(old.call("GET", "/whoami").status == 401, "the signed-out session is gone on the server")

    browser.sign_in(password=NEW_ADMIN_PASSWORD)
    browser.type("#signin-totp", "000000" if totp_code(secret) != "000000" else "111111")
    browser.click("Verify code")
    browser.text_appears("Invalid TOTP code", ".problem")
    # The enrolment took the current step's code: the next step's is the one left to use.
    browser.type("#signin-totp", totp_code(secret, time.time() + 30))
    browser.click("Verify code")
    browser.signed_in_as("admin")
    storage = browser.driver.execute_script(
        "return JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)])")
    check(storage == "[[],[]]", f"nothing is kept in web storage: {storage}")

    browser.nav("TOTP")
    confirm_delete(browser, "Disable TOTP of admin")
    browser.text_appears("TOTP is off for admin", ".done")
    check(Api(server).login("_", "admin", NEW_ADMIN_PASSWORD).json()["next_step"] == "Authenticated", "TOTP is off")

    # A session ended elsewhere brings the sign-in back with the server's text.
    other = Api(server).admin(NEW_ADMIN_PASSWORD)
    ids = other.call("POST", "/sessions/realms/_/clients",
                     {"authenticated_clients": [{"username": "admin", "auth_scheme": "up"}]}).json()["session_ids"]
    check(other.call("DELETE", "/sessions", {"session_ids": ids}).status == 204, "sessions revoked")
    browser.find("nav").find_element(By.LINK_TEXT, "Realms").click()
    browser.find("#signin-username")
    browser.text_appears("Invalid session cookie", ".notice")
    expect_policy_kept(browser)


def flow_realms(server, browser):
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Realms")
    browser.click("New realm")
    browser.type("#realm-id", "shop")
    browser.type("#realm-max-age", "7200")
    browser.find("#realm-totp").click()
    Select(browser.find("#realm-totp-algorithm")).select_by_value("SHA256")
    browser.click("Add identity provider")
    browser.type("#idp-0-issuer", "https://idp.example")
    browser.type("#idp-0-jwks", "https://idp.example/jwks.json")
    browser.click("Create realm")
    browser.text_appears("TOTP SHA256/30s", "table")
    api = Api(server).admin()
    stored = api.call("GET", "/admins/realms/shop").json()
    check(stored["session_max_age_seconds"] == 7200, stored)
    check(stored["auth_params"]["jwt_params"]["idp_params"][0]["jwks_uri"] == "https://idp.example/jwks.json", stored)

    browser.click("New realm")
    browser.type("#realm-id", "shop")
    browser.click("Create realm")
    conflict = browser.problem_text()
    check(conflict, "a second realm of the same id is refused with the server's text")
    browser.click("Cancel")

    browser.click("Edit realm shop")
    edited = dict(stored, session_max_stale_age_seconds=123)
    json_field = browser.find("#realm-json")
    json_field.send_keys(Keys.CONTROL, "a")
    json_field.send_keys(Keys.DELETE)
    browser.driver.execute_script("arguments[0].focus()", json_field)
    json_field.send_keys(__import__("json").dumps(edited))
    check(browser.find("#realm-max-stale-age").get_attribute("value") == "123", "the JSON edit reaches the form")
    browser.click("Save realm")
    browser.text_appears("7200 s / 123 s", "table")
    check(api.call("GET", "/admins/realms/shop").json()["session_max_stale_age_seconds"] == 123, "saved")

    # An enrolment made through the realm takes its TOTP parameters, and the TOTP page says which.
    browser.nav("TOTP")
    browser.text_appears("shop", "#totp-realm")
    Select(browser.find("#totp-realm")).select_by_value("shop")
    browser.click("Generate a new secret")
    browser.text_appears("SHA256, 6 digits, a new one every 30 seconds", "#totp-params")
    browser.nav("Realms")

    browser.click("Delete realm shop")
    browser.text_appears("Its credentials and all its sessions end with it, and its administrators lose the right to "
                         "manage it (their own sign-ins stay).", ".confirm")
    browser.click("Cancel")
    check(api.call("GET", "/admins/realms/shop").status == 200, "a cancelled delete deletes nothing")
    confirm_delete(browser, "Delete realm shop")
    browser.text_appears("Realm shop deleted.", ".done")
    check(api.call("GET", "/admins/realms/shop").status == 400, "the realm is gone")
    expect_policy_kept(browser)


def flow_credentials_and_sessions(server, browser, realm="shop"):
    """A realm and a user made in the console, the user logged in through the API, its session
    seen and revoked in the console, and its who-am-i then answers 401."""
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Realms")
    browser.click("New realm")
    browser.type("#realm-id", realm)
    browser.click("Create realm")
    browser.text_appears(realm, "table")

    browser.nav("Credentials")
    Select(browser.find("#credentials-realm")).select_by_value(realm)
    browser.text_appears(f"Credentials of realm {realm}", "table caption")
    browser.type("#credential-username", "alice")
    browser.type("#credential-password", "seven77")
    browser.click("Create credential")
    browser.text_appears("Bad Request: password must be at least 8 characters", "#credential-password-error")
    check(not browser.all("main .problem"), "the refusal is shown at the password field alone")
    browser.type("#credential-password", "alice-password")
    browser.type("#credential-roles", "user, admin")
    browser.type("#credential-claims", '{"team": "blue"}')
    browser.click("Create credential")
    browser.text_appears("alice", "table")
    browser.type("#credential-username", "alice")
    browser.type("#credential-password", "alice-password")
    browser.click("Create credential")
    browser.text_appears(f"already exist in realm '{realm}'", ".problem")

    alice = Api(server)
    check(alice.login(realm, "alice", "alice-password").status == 200, "alice logs in through the API")
    claims = alice.call("GET", "/whoami").json()
    check(claims["roles"] == ["user", "admin"] and claims["team"] == "blue", claims)

    browser.nav("Sessions")
    Select(browser.find("#sessions-realm")).select_by_value(realm)
    browser.type("#sessions-username", "alice")
    browser.click("List sessions")
    browser.find("#user-sessions-title ~ table .session-id")
    session_ids = browser.texts("#user-sessions-title ~ table .session-id")
    check(len(session_ids) == 1, f"alice has one session: {session_ids}")
    # The row shows whose the session is and when it started and ends, as the server lists it.
    listed = Api(server).admin().call("POST", f"/sessions/realms/{realm}/clients",
                                      {"authenticated_clients": [{"username": "alice", "auth_scheme": "up"}]}).json()
    summary = listed["sessions"][0]
    check(summary["session_id"] == session_ids[0] == session_id(alice), f"the listed session is alice's: {summary}")
    expected = ["alice", realm] + [utc(summary[key]) for key in ("created_at", "idle_expires_at", "expires_at")]
    check(session_row(browser, "#user-sessions-title ~ table") == expected,
          f"the row shows {session_row(browser, '#user-sessions-title ~ table')}, not {expected}")
    # Browsing is no use of the session: listing it again a second later leaves its idle expiry.
    time.sleep(1.1)
    browser.click("List sessions")
    browser.find("#user-sessions-title ~ table .session-id")
    check(session_row(browser, "#user-sessions-title ~ table") == expected, "listing again moved no deadline")
    confirm_delete(browser, "Revoke session " + session_ids[0][:12] + "…")
    browser.text_appears("Session revoked.", ".done")
    check(alice.call("GET", "/whoami").status == 401, "the revoked session's who-am-i answers 401")

    browser.nav("Credentials")
    Select(browser.find("#credentials-realm")).select_by_value(realm)
    browser.click("Change credential alice")
    browser.type("#change-alice-password", "alice-second")
    browser.click("Save")
    browser.text_appears("Credential alice saved.", ".done")
    check(Api(server).login(realm, "alice", "alice-second").status == 200, "the new password signs in")
    check(Api(server).login(realm, "alice", "alice-second").json()["next_step"] == "Authenticated", "still")
    confirm_delete(browser, "Delete credential alice")
    browser.text_appears("Credential alice deleted.", ".done")
    check(Api(server).login(realm, "alice", "alice-second").status == 401, "the credential is gone")
    expect_policy_kept(browser)


def flow_own_sessions(server, browser):
    """Every administrator sees its own sessions and logs out the others."""
    other = Api(server).admin()
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Sessions")
    browser.text_appears("this session", "#own-sessions-title ~ table")
    check(len(browser.all("#own-sessions-title ~ table .session-id")) == 2, "two sessions of admin")
    check(session_row(browser, "#own-sessions-title ~ table")[:2] == ["admin", "_"], "whose the sessions are")
    browser.click("Log out my other sessions")
    browser.text_appears("Your other sessions are logged out.", ".done")
    check(other.call("GET", "/whoami").status == 401, "the other session ended")
    browser.wait(lambda d: len(browser.texts("#own-sessions-title ~ table .session-id")) == 1)
    expect_policy_kept(browser)


def realm_administrator_from_console(server, browser, password):
    """Realm shop, and its administrator keeper made by the super administrator in the console
    (with a password marked for change, as the console makes them); the console stays signed in
    as admin. Answers an API client signed in as admin."""
    api = Api(server).admin()
    check(api.call("POST", "/admins/realms", realm_body("shop")).status == 201, "realm")
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Administrators")
    browser.click("New administrator")
    browser.type("#admin-id", "keeper")
    browser.type("#admin-realms", "shop")
    browser.type("#admin-userpass", "keeper")
    browser.type("#admin-password", password)
    browser.click("Create administrator")
    browser.text_appears("Administrator keeper saved.", ".done")
    return api


def flow_admins(server, browser):
    """Administrators made, edited and deleted. A realm that has its own administrator is theirs
    alone: the super administrator no longer lists that administrator, as the server decides."""
    api = realm_administrator_from_console(server, browser, "keeper-password")
    browser.text_appears("Administrator keeper saved. From now on realm shop is managed by its own administrators", ".done")
    browser.text_appears("the record of keeper is no longer yours to read", ".done")
    check("keeper" not in browser.texts("table tbody th"), "the handed-over record is not listed")
    check(Api(server).login("_", "keeper", "keeper-password").status == 200, "the new administrator signs in")

    browser.click("New administrator")
    browser.type("#admin-id", "copycat")
    browser.type("#admin-userpass", "keeper")
    browser.click("Create administrator")
    browser.text_appears("Conflict: another administrator already holds this identity", ".problem")
    browser.click("Cancel")

    browser.click("New administrator")
    browser.type("#admin-id", "deputy")
    browser.type("#admin-realms", "_")
    browser.click("Create administrator")
    browser.text_appears("Administrator deputy saved.", ".done")
    check("no longer yours" not in browser.find(".done").text, "a record the caller still manages is not handed over")
    browser.click("New administrator")
    browser.type("#admin-id", "helper")
    browser.click("Create administrator")
    browser.text_appears("realm administrator of no realm", "table")
    kinds = {row.find_element(By.CSS_SELECTOR, "th").text: row.find_element(By.CSS_SELECTOR, ".badge").text
             for row in browser.all("table tbody tr")}
    check(kinds == {"admin": "super administrator", "deputy": "super administrator",
                    "helper": "realm administrator of no realm"}, kinds)

    browser.click("Edit administrator helper")
    browser.type("#admin-jwt", "helper@idp")
    browser.click("Save administrator")
    browser.text_appears("Administrator helper saved.", ".done")
    stored = api.call("GET", "/admins/helper").json()
    check(stored["jwt"] == "helper@idp" and stored["realms"] == [], stored)

    # A second factor survives the console's round trip, which never sees the seed.
    secret = api.call("POST", "/realms/_/totp/generate", {"username": "helper"}).json()["secret_base32"]
    enrolled = api.call("POST", "/realms/_/totp/verify",
                        {"username": "helper", "token": totp_code(secret), "secret": secret})
    check(enrolled.status == 200, enrolled.body)
    browser.click("Edit administrator helper")
    browser.type("#admin-certificate", "CN=helper")
    browser.click("Save administrator")
    browser.text_appears("Administrator helper saved.", ".done")
    stored = api.call("GET", "/admins/helper").json()
    check(stored["client_certificate"] == "CN=helper" and stored.get("totp_enabled") is True, stored)
    check("totp_secret" not in stored and "totp_auth_url" not in stored, stored)

    confirm_delete(browser, "Delete administrator helper")
    browser.text_appears("Administrator helper deleted.", ".done")
    check(api.call("GET", "/admins/helper").status == 400, "the administrator is gone")
    expect_policy_kept(browser)


def flow_realm_admin(server, browser):
    """A realm administrator goes through every page and meets no refusal it could not avoid: it
    is offered only what the server lets it do, and told where a super administrator is needed.
    What it asks for beyond that is still refused by the server, and shown as it says."""
    api = Api(server).admin()
    for realm in ("shop", "depot"):
        check(api.call("POST", "/admins/realms", realm_body(realm)).status == 201, realm)
    check(api.call("POST", "/admins", {"id": "keeper", "realms": ["shop"], "userpass": "keeper"}).status == 201, "admin")
    check(api.call("POST", "/realms/_/userpass", user_body("_", "keeper", "keeper-password", [])).status == 201, "login")
    check(api.call("POST", "/realms/depot/userpass", user_body("depot", "dora")).status == 201, "depot user")

    check(api.call("POST", "/realms/_/userpass", user_body("_", "plain", "plain-password", [])).status == 201, "no admin")

    open_console(browser, server)
    browser.sign_in("plain", "plain-password")
    browser.text_appears("No admin found for the given auth scheme and value", ".problem")
    browser.sign_in("keeper", "keeper-password")
    browser.signed_in_as("keeper")
    browser.text_appears("realm administrator of shop", ".who")

    def no_problem(page):
        browser.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "main .loading"))
        shown = browser.texts(".problem")
        check(not shown, f"{page}: no refusal: {shown}")

    browser.nav("Realms")
    browser.text_appears("Creating a realm needs a super administrator.", ".lead")
    browser.text_appears("shop", "table")
    rows = browser.texts("table tbody th")
    check(rows == ["shop"], f"only its realm: {rows}")
    check(not browser.driver.execute_script(FIND_TEXT_BUTTON, "New realm"), "no New realm button")
    check(not browser.all("#own-password-title"), "no password offer for a credential it may not read")
    browser.click("Edit realm shop")
    browser.type("#realm-max-age", "7200")
    browser.click("Save realm")
    browser.text_appears("7200 s", "table")
    no_problem("Realms")

    browser.nav("Credentials")
    browser.text_appears("Credentials of realm shop", "table caption")
    options = [o.get_attribute("value") for o in browser.all("#credentials-realm option")]
    check(options == ["shop"], f"only its realm to pick: {options}")
    browser.type("#credential-username", "sam")
    browser.type("#credential-password", "sam-password")
    browser.click("Create credential")
    browser.text_appears("sam", "table .user-name")
    no_problem("Credentials")

    browser.nav("Administrators")
    browser.text_appears("listing administrators needs a super administrator", ".lead")
    check(not browser.all("table"), "no listing it cannot have")
    browser.click("New administrator")
    check(browser.find("#admin-realms").get_attribute("value") == "shop", "a new administrator of its own realm")
    check(not browser.all("#admin-password"), "no password field it cannot use")
    browser.text_appears("is set by a super administrator", "form .lead")
    browser.type("#admin-id", "clerk")
    browser.type("#admin-jwt", "clerk@idp")
    browser.click("Create administrator")
    browser.text_appears("Administrator clerk saved.", ".done")
    browser.type("#admin-lookup", "clerk")
    browser.click("Open")
    browser.text_appears("clerk", "h2 .admin-id")
    browser.click("Cancel")
    no_problem("Administrators")

    browser.nav("TOTP")
    browser.text_appears("off", "#totp-state")
    no_problem("TOTP")

    browser.nav("Sessions")
    browser.text_appears("this session", "#own-sessions-title ~ table")
    browser.text_appears("needs a super administrator", ".lead")
    check(not browser.all("#user-sessions-title"), "no lookup of others' sessions")
    no_problem("Sessions")

    browser.nav("Machine logins")
    browser.text_appears("managed by super administrators", ".lead")
    check(not browser.all("#approle-title, #k8s-title"), "no machine roles it cannot manage")
    no_problem("Machine logins")

    browser.nav("Keys and version")
    browser.text_appears(Api(server).call("GET", "/public/version").json()["version"], "#server-version")
    browser.text_appears("certificate signing is not configured on this server", ".notice")
    no_problem("Keys and version")
    check(Api(server).login("shop", "sam", "sam-password").status == 200, "the credential it made signs in")

    # What the console does not offer is still refused by the server, and shown as it says.
    browser.nav("Administrators")
    browser.type("#admin-lookup", "admin")
    browser.click("Open")
    browser.text_appears("Access denied: admin 'admin' does not belong exclusively to your administered realm(s)", ".problem")
    browser.nav("TOTP")
    browser.type("#totp-username", "dora")
    browser.click("Choose")
    browser.click("Generate a new secret")
    secret = browser.find("#totp-secret").text
    browser.type("#totp-code", totp_code(secret))
    browser.click("Verify and turn TOTP on")
    refusal = browser.text_appears("Cannot", ".problem").text
    check("HTTP 403" in refusal, refusal)
    expect_policy_kept(browser)


def refuse_expired_passwords(api, realm):
    stored = api.call("GET", f"/admins/realms/{realm}").json()
    stored["auth_params"]["username_password_params"]["allow_expired_passwords"] = False
    check(api.call("PUT", f"/admins/realms/{realm}", stored).status == 200, f"realm {realm} refuses expired passwords")


def flow_password_at_sign_in(server, browser):
    """A realm administrator made in the console has a password marked for change; where realm
    "_" refuses such passwords its sign-in asks for a new one, changes it and signs in with it."""
    api = realm_administrator_from_console(server, browser, "first-keeper-password")
    browser.click("Sign out")
    refuse_expired_passwords(api, "_")

    check(Api(server).login("_", "keeper", "first-keeper-password").body == "Password expired", "marked for change")
    browser.sign_in("keeper", "first-keeper-password")
    browser.text_appears("Choose a new password", "#sign-in-title")
    browser.text_appears("Your password is marked for change", ".notice")
    browser.type("#signin-new-password", "keeper-password")
    browser.type("#signin-new-password-repeat", "keeper-pasword")
    browser.click("Change password and sign in")
    browser.text_appears("The two new passwords differ.", ".problem")
    browser.type("#signin-new-password-repeat", "keeper-password")
    browser.click("Change password and sign in")
    browser.signed_in_as("keeper")
    browser.text_appears("realm administrator of shop", ".who")
    check(Api(server).login("_", "keeper", "first-keeper-password").status == 401, "the first password is refused")

    browser.click("Sign out")
    browser.sign_in("keeper", "keeper-password")
    browser.signed_in_as("keeper")
    check(not browser.all("#signin-new-password"), "no second change asked")
    expect_policy_kept(browser)


def flow_user_password_api(server, browser):
    """A plain user with TOTP changes its password through the API with the session it holds:
    its other session ends, the old password is refused, the new one signs in with a code of a
    later step than the change's, and the console lists the sessions left."""
    api = Api(server).admin()
    check(api.call("POST", "/admins/realms", realm_body("shop")).status == 201, "realm")
    check(api.call("POST", "/realms/shop/userpass", user_body("shop", "carol", "carol-first")).status == 201, "carol")
    kept, other = Api(server), Api(server)
    for client in (kept, other):
        check(client.login("shop", "carol", "carol-first").status == 200, "carol logs in")
    # A user of a realm has TOTP through an administrator record named like it, of no realm.
    check(api.call("POST", "/admins", {"id": "carol", "realms": [], "userpass": "carol"}).status == 201, "record")
    secret = api.call("POST", "/realms/shop/totp/generate", {"username": "carol"}).json()["secret_base32"]
    enrolled = int(time.time() // 30)
    check(api.call("POST", "/realms/shop/totp/verify",
                   {"username": "carol", "token": totp_code(secret, enrolled * 30), "secret": secret}).status == 200,
          "TOTP on")

    def change(body):
        token = base64.b64encode(b"carol:carol-first").decode()
        return kept.call("POST", "/login/password?realm=shop", body, {"Authorization": f"Basic {token}"})

    new = {"new_password": {"plaintext": "carol-second"}}
    refused = change(new)
    check(refused.status == 401 and refused.json() == "Invalid TOTP code", f"a code is needed: {refused.body}")
    hashed = change({"new_password": {"hashed": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"}})
    check(hashed.status == 400, f"a hashed password is not the user's to set: {hashed.body}")
    changed = change(dict(new, totp_code=totp_code(secret, (enrolled + 1) * 30)))
    check(changed.status == 204, f"changed: {changed.status} {changed.body}")

    check(kept.call("GET", "/whoami").status == 200, "the session that changed the password stays")
    check(other.call("GET", "/whoami").status == 401, "the other session ended")
    check(Api(server).login("shop", "carol", "carol-first").status == 401, "the old password is refused")
    again = Api(server)
    check(again.login("shop", "carol", "carol-second").json()["next_step"] == "TotpRequired", "the new password passes")
    # The change took the next step's code: the sign-in needs the one after, once it is near.
    time.sleep(max(0.0, (enrolled + 1) * 30 - time.time()))
    signed_in = again.login("shop", "carol", "carol-second", totp_code(secret, (enrolled + 2) * 30))
    check(signed_in.json()["next_step"] == "Authenticated", f"the new password signs in: {signed_in.body}")

    open_console(browser, server)
    browser.sign_in()
    browser.nav("Sessions")
    Select(browser.find("#sessions-realm")).select_by_value("shop")
    browser.type("#sessions-username", "carol")
    browser.click("List sessions")
    browser.text_appears("Sessions of carol in realm shop", "#user-sessions-title ~ table caption")
    listed = sorted(browser.texts("#user-sessions-title ~ table .session-id"))
    check(listed == sorted([session_id(kept), session_id(again)]), f"the sessions left: {listed}")
    expect_policy_kept(browser)


def flow_own_password(server, browser):
    """A signed-in administrator changes its own password from the menu of its name: a wrong
    current password is explained, its other session ends, this one stays, and the new password
    signs in."""
    api = Api(server).admin()
    check(api.call("POST", "/admins/realms", realm_body("shop")).status == 201, "realm")
    check(api.call("POST", "/admins", {"id": "keeper", "realms": ["shop"], "userpass": "keeper"}).status == 201, "admin")
    check(api.call("POST", "/realms/_/userpass", user_body("_", "keeper", "keeper-first", [])).status == 201, "login")
    other = Api(server)
    check(other.login("_", "keeper", "keeper-first").status == 200, "another session of keeper")

    open_console(browser, server)
    browser.sign_in("keeper", "keeper-first")
    browser.signed_in_as("keeper")
    browser.click("Change password", browser.find("header"))
    browser.text_appears("Change your password", "#own-password-title")
    check(not browser.all("#own-change-totp"), "no code asked of an account that signed in without one")
    browser.type("#own-current-password", "not-my-password")
    browser.type("#own-new-password", "keeper-second")
    browser.type("#own-new-password-repeat", "keeper-second")
    browser.click("Change password", browser.find("main"))
    browser.text_appears("Authentication service error", ".problem")
    browser.text_appears("The current password is not the right one.", "main")
    browser.signed_in_as("keeper")
    browser.type("#own-current-password", "keeper-first")
    browser.type("#own-new-password", "keeper-second")
    browser.type("#own-new-password-repeat", "keeper-second")
    browser.click("Change password", browser.find("main"))
    browser.text_appears("Password changed.", ".done")
    check(other.call("GET", "/whoami").status == 401, "the other session ended")
    browser.click("Close")
    browser.nav("Sessions")
    browser.text_appears("this session", "#own-sessions-title ~ table")
    check(len(browser.all("#own-sessions-title ~ table .session-id")) == 1, "this session alone is left")
    check(Api(server).login("_", "keeper", "keeper-first").status == 401, "the old password is refused")

    browser.click("Sign out")
    browser.sign_in("keeper", "keeper-second")
    browser.signed_in_as("keeper")
    expect_policy_kept(browser)


def flow_sessions_confirmation(server, browser):
    """A revoke question belongs to the list it was asked on: listing another user's sessions
    drops it, so one more click can never revoke a session nobody chose."""
    api = Api(server).admin()
    check(api.call("POST", "/admins/realms", realm_body("shop")).status == 201, "realm")
    users = {}
    for name in ("alice", "bob"):
        check(api.call("POST", "/realms/shop/userpass", user_body("shop", name)).status == 201, name)
        users[name] = [Api(server) for _ in range(2)]
        for client in users[name]:
            check(client.login("shop", name, "user-password").status == 200, f"{name} logs in")

    def list_sessions(username):
        browser.type("#sessions-username", username)
        browser.click("List sessions")
        browser.text_appears(f"Sessions of {username} in realm shop", "#user-sessions-title ~ table caption")
        return browser.texts("#user-sessions-title ~ table .session-id")

    def no_question():
        questions = browser.texts(".confirm")
        check(not questions, f"no confirmation stands: {questions}")

    open_console(browser, server)
    browser.sign_in()
    browser.nav("Sessions")
    Select(browser.find("#sessions-realm")).select_by_value("shop")
    alice = list_sessions("alice")
    check(len(alice) == 2, f"alice has two sessions: {alice}")
    confirm_delete(browser, "Revoke session " + alice[0][:12] + "…")
    browser.text_appears("Session revoked.", ".done")
    browser.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#user-sessions-title ~ table .session-id")) == 1)
    left = browser.find("#user-sessions-title ~ table .session-id").text
    check(left == alice[1], f"the other session of alice is left: {left}")

    # A question opened on alice's row, then bob's list: the question is gone with alice's list.
    browser.click("Revoke session " + left[:12] + "…")
    browser.find(".confirm")
    bob = list_sessions("bob")
    check(len(bob) == 2, f"bob has two sessions: {bob}")
    no_question()

    # The revoke-all button says what it revokes; its question, too, goes with a new list.
    revoke_all = browser.button("Revoke all 2 sessions of bob")
    check(revoke_all.text == "Revoke all 2 sessions of bob", f"its visible text: {revoke_all.text}")
    revoke_all.click()
    browser.text_appears("Revoke all 2 sessions of bob?", ".confirm")
    browser.click("Revoke session " + bob[1][:12] + "…")
    list_sessions("bob")
    no_question()
    check(all(client.call("GET", "/whoami").status == 200 for client in users["bob"]), "bob's sessions live on")
    kept = [client for client in users["alice"] if session_id(client) == left]
    check(len(kept) == 1 and kept[0].call("GET", "/whoami").status == 200, "alice's session nobody revoked lives on")

    confirm_delete(browser, "Revoke all 2 sessions of bob")
    browser.text_appears("Sessions revoked.", ".done")
    browser.text_appears("Sessions of bob in realm shop: no live session.", ".empty")
    check(all(client.call("GET", "/whoami").status == 401 for client in users["bob"]), "bob's sessions ended")
    check(kept[0].call("GET", "/whoami").status == 200, "alice's session is untouched")
    expect_policy_kept(browser)


def flow_hostile_names(server, browser):
    """Names holding markup show as text and run nothing."""
    api = Api(server).admin()
    check(api.call("POST", "/admins/realms", realm_body("shop")).status == 201, "realm")
    check(api.call("POST", "/realms/shop/userpass", user_body("shop", HOSTILE, roles=[HOSTILE])).status == 201, "user")
    check(api.call("POST", "/admins", {"id": HOSTILE, "realms": []}).status == 201, "admin")
    user = Api(server)
    check(user.login("shop", HOSTILE, "user-password").status == 200, "the hostile user logs in")

    open_console(browser, server)
    browser.sign_in()
    browser.nav("Credentials")
    Select(browser.find("#credentials-realm")).select_by_value("shop")
    browser.text_appears(HOSTILE, "table .user-name")
    browser.text_appears(HOSTILE, "table .roles")
    browser.nav("Administrators")
    browser.text_appears(HOSTILE, "table .admin-id")
    browser.click(f"Edit administrator {HOSTILE}")
    browser.text_appears(HOSTILE, "h2 .admin-id")
    browser.click("Cancel")
    browser.nav("Sessions")
    Select(browser.find("#sessions-realm")).select_by_value("shop")
    browser.type("#sessions-username", HOSTILE)
    browser.click("List sessions")
    browser.text_appears(HOSTILE, "#user-sessions-title ~ table caption")
    browser.nav("TOTP")
    browser.type("#totp-username", HOSTILE)
    browser.click("Choose")
    browser.text_appears(HOSTILE, "strong.admin-id")
    check(browser.no_dialog(), "no script ran")
    check(not browser.driver.execute_script("return document.querySelectorAll('img[src=\"x\"]').length"), "no image")
    expect_policy_kept(browser)


def flow_machine_logins(server, browser):
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Machine logins")
    browser.type("#approle-name", "builder")
    browser.type("#approle-policies", "deploy, read")
    browser.click("Save AppRole role")
    browser.text_appears("AppRole role builder saved.", ".done")
    browser.click("Show role id")
    role_id = browser.find("#approle-role-id").text
    browser.click("Generate a secret id")
    secret_id = browser.find("#approle-secret-id").text
    accessor = browser.find("#approle-secret-accessor").text
    api = Api(server)
    login = api.call("POST", "/auth/approle/login", {"role_id": role_id, "secret_id": secret_id})
    check(login.status == 200 and login.json()["auth"]["policies"] == ["deploy", "read"], login.body)
    browser.type("#secret-accessor", accessor)
    browser.click("Destroy secret id")
    browser.text_appears("Secret id destroyed.", ".done")
    check(api.call("POST", "/auth/approle/login", {"role_id": role_id, "secret_id": secret_id}).status >= 400,
          "a destroyed secret id no longer logs in")

    browser.type("#k8s-name", "pods")
    browser.type("#k8s-jwks-url", "https://cluster.example/openid/v1/jwks")
    browser.type("#k8s-names", "runner")
    browser.type("#k8s-namespaces", "ci")
    browser.click("Save Kubernetes role")
    browser.text_appears("Kubernetes role pods saved.", ".done")
    browser.text_appears("https://cluster.example/openid/v1/jwks", "[aria-label='Kubernetes role pods'] pre")
    browser.type("#k8s-name", "local")
    browser.type("#k8s-jwks-url", "http://cluster.example/jwks")
    browser.click("Save Kubernetes role")
    check(browser.problem_text(), "an http key set URL is refused with the server's text")
    confirm_delete(browser, "Delete role pods")
    browser.text_appears("Kubernetes role pods deleted.", ".done")
    confirm_delete(browser, "Delete role builder")
    browser.wait(lambda d: "builder" not in d.find_element(By.CSS_SELECTOR, "[aria-label='AppRole roles']").text)
    admin = Api(server).admin()
    check(admin.call("GET", "/auth/approle/role").json()["data"]["keys"] == [], "no AppRole left")
    expect_policy_kept(browser)


def flow_keys_and_version(server, browser):
    open_console(browser, server)
    browser.sign_in()
    browser.nav("Keys and version")
    version = Api(server).call("GET", "/public/version").json()["version"]
    browser.text_appears(version, "#server-version")
    kid = Api(server).call("GET", "/.well-known/jwks.json").json()["keys"][0]["kid"]
    browser.text_appears(kid, "table")
    browser.text_appears("certificate signing is not configured on this server", ".notice")
    check(not browser.all(".problem"), "an unpublished key set is no failure")
    expect_policy_kept(browser)


def flow_layout_and_keyboard(server, browser):
    """Signed in with the keyboard alone; every page fits a phone's width and labels its inputs;
    answers under /admin-ui carry the security headers."""
    api = Api(server)
    for path in ("/admin-ui", "/admin-ui/js/main.js", "/admin-ui/some/route", "/admin-ui/api.html"):
        reply = api.call("GET", path)
        check(reply.status == 200, path)
        check(reply.headers["Content-Security-Policy"] == POLICY, path)
        check(reply.headers["X-Content-Type-Options"] == "nosniff", path)
        check(reply.headers["Referrer-Policy"] == "no-referrer", path)
    check(api.call("GET", "/").headers["Location"] == "/admin-ui", "/ redirects")

    open_console(browser, server)
    browser.find("#signin-username")
    active = browser.focused(lambda element: element.get_attribute("id") == "signin-username")
    check(active.get_attribute("id") == "signin-username", "the user name has the focus")
    active.send_keys("admin", Keys.TAB, ADMIN_PASSWORD, Keys.ENTER)
    browser.signed_in_as("admin")
    for width, height in ((390, 844), (1280, 800)):
        browser.viewport(width, height)
        for title in ("Realms", "Credentials", "Administrators", "TOTP", "Sessions", "Machine logins", "Keys and version"):
            browser.nav(title)
            browser.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "main .loading"))
            overflow = browser.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            check(overflow <= 0, f"{title} at {width} px overflows by {overflow} px")
            unlabelled = browser.driver.execute_script("""
                return [...document.querySelectorAll('input, select, textarea')]
                  .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map((e) => e.outerHTML)""")
            check(not unlabelled, f"{title}: unlabelled inputs {unlabelled}")
    # A delete goes by keyboard too, and asks first.
    browser.nav("Realms")
    browser.button("Delete realm _").send_keys(Keys.ENTER)
    focused = browser.focused(lambda element: element.text == "Yes, delete")
    check(focused.text == "Yes, delete", f"the confirmation has the focus: {focused.text}")
    focused.send_keys(Keys.TAB, Keys.ENTER)
    browser.wait(lambda d: d.switch_to.active_element.get_attribute("aria-label") == "Delete realm _")
    expect_policy_kept(browser)


def flow_api_reference(server, browser):
    browser.open(server.url("/admin-ui/api.html"))
    browser.find(".swagger-ui .info .title")
    browser.text_appears("sentrel", ".swagger-ui .info .title")
    browser.find(".swagger-ui .opblock")
    # The server selector names the server the page came from, not the reference's example address.
    browser.text_appears(server.url("").rstrip("/"), ".swagger-ui .servers")
    check(Api(server).call("GET", "/admin-ui/openapi.yaml").status == 200, "the YAML is served")
    expect_policy_kept(browser)


def whole_flow(server, browser, realm="shop"):
    """Sign in, a realm and a user, the user's session seen and revoked, sign-out."""
    flow_credentials_and_sessions(server, browser, realm)
    browser.click("Sign out")
    browser.find("#signin-username")


def flow_tls(server, browser):
    whole_flow(server, browser)
    browser.sign_in()
    browser.signed_in_as("admin")
    check(browser.driver.get_cookie("_ea_")["secure"], "the session cookie is Secure over TLS")


def flow_postgres_redis(server, browser):
    # The Redis key space outlives the run: a realm of its own keeps earlier runs' sessions apart.
    realm = f"shop-{uuid.uuid4().hex[:8]}"
    whole_flow(server, browser, realm)
    Api(server).admin().call("DELETE", f"/sessions/realms/{realm}")


# Running -----------------------------------------------------------------------------------

def postgres_redis_tables(schema):
    postgres, redis = os.environ.get("SENTREL_TEST_POSTGRES_URL"), os.environ.get("SENTREL_TEST_REDIS_URL")
    if not postgres or not redis:
        return None
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", postgres, "-c", f"CREATE SCHEMA {schema}"], check=True)
    url = f"{postgres}{'&' if '?' in postgres else '?'}options=-csearch_path%3D{schema}"
    return (f'[database_params]\nbackend = "postgresql"\nconnection_url = "{url}"\nmax_connections = 4\n\n'
            f'[sessions_store_params]\nbackend = "redis"\nconnection_url = "{redis}"\n')


FLOWS = {name[len("flow_"):]: value for name, value in globals().items() if name.startswith("flow_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("flow", choices=sorted(FLOWS))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--artifacts", required=True)
    arguments = parser.parse_args()

    schema = None
    tables = ""
    if arguments.flow == "postgres_redis":
        schema = f"console_{uuid.uuid4().hex[:12]}"
        tables = postgres_redis_tables(schema)
        if tables is None:
            if services_required():
                print("SENTREL_TEST_POSTGRES_URL and SENTREL_TEST_REDIS_URL are required when CI is set")
                return 1
            print("skipped: SENTREL_TEST_POSTGRES_URL or SENTREL_TEST_REDIS_URL is not set")
            return SKIPPED
    server = Server(arguments.binary, arguments.source, tables, tls=arguments.flow == "tls")
    browser = None
    try:
        server.start()
        browser = Browser()
        FLOWS[arguments.flow](server, browser)
        print(f"{arguments.flow}: passed")
        return 0
    except Exception:
        traceback.print_exc()
        evidence = Path(arguments.artifacts)
        if browser:
            browser.save_evidence(evidence, arguments.flow)
        (evidence / f"{arguments.flow}.server.log").parent.mkdir(parents=True, exist_ok=True)
        (evidence / f"{arguments.flow}.server.log").write_text(server.log())
        print(f"evidence: {evidence}/{arguments.flow}.png, .html, .console.log, .server.log")
        return 1
    finally:
        if browser:
            browser.quit()
        server.remove()
        if schema:
            subprocess.run(["psql", "-q", os.environ["SENTREL_TEST_POSTGRES_URL"], "-c", f"DROP SCHEMA {schema} CASCADE"],
                           check=False, env=dict(os.environ, PGOPTIONS="--client-min-messages=warning"))


if __name__ == "__main__":
    sys.exit(main())
