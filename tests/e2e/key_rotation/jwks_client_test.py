"""A standard JWKS client (PyJWT's PyJWKClient) verifies the session and certificate tokens of a
live server: it picks each token's key from the published set by the token's `kid`, and each set
holds a previous key besides the current one."""

import http.client
import json
import os
import sys
import tempfile
import urllib.request

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "metrics"))
from sentrel_server import ADMIN_PASSWORD, SentrelServer, basic  # noqa: E402


def write_key_pair(directory, name):
    """The PEM files of a new P-256 pair; returns (private path, public path)."""
    key = ec.generate_private_key(ec.SECP256R1())
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    paths = (os.path.join(directory, name + "_private.pem"), os.path.join(directory, name + "_public.pem"))
    for path, pem in zip(paths, (private, public)):
        with open(path, "wb") as out:
            out.write(pem)
    return paths


def session_cookie(server):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    connection.request("POST", "/login?realm=_", body=b"{}",
                       headers={"Authorization": basic("devadmin", ADMIN_PASSWORD),
                                "Content-Type": "application/json"})
    response = connection.getresponse()
    response.read()
    assert response.status == 200, response.status
    cookie = response.getheader("Set-Cookie")
    connection.close()
    return cookie[len("_ea_="):cookie.index(";")]


def certificate(server, cookie):
    body = json.dumps({"verification_key": "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"})
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    connection.request("POST", "/certify", body=body.encode(),
                       headers={"Cookie": "_ea_=" + cookie, "Content-Type": "application/json"})
    response = connection.getresponse()
    answer = response.read()
    assert response.status == 200, (response.status, answer)
    connection.close()
    return json.loads(answer)["certificate"]


def verified_by_key_set(token, key_set_url, expected_kid):
    signing_key = jwt.PyJWKClient(key_set_url).get_signing_key_from_jwt(token)
    assert signing_key.key_id == expected_kid, (signing_key.key_id, expected_kid)
    return jwt.decode(token, signing_key.key, algorithms=["ES256"])


def published_kids(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return [key["kid"] for key in json.load(response)["keys"]]


def main(binary, source_dir):
    with tempfile.TemporaryDirectory(prefix="sentrel-jwks-client-") as keys:
        _, retired_session = write_key_pair(keys, "retired_session")
        certificate_private, certificate_public = write_key_pair(keys, "certificate")
        _, retired_certificate = write_key_pair(keys, "retired_certificate")
        server = SentrelServer(binary, source_dir, session_keys=f'previous_public_keys = ["{retired_session}"]',
                               extra=f"""
[certificate_jwt_params]
cert_ec_private_key = "{certificate_private}"
cert_ec_public_key = "{certificate_public}"
previous_public_keys = ["{retired_certificate}"]
""")
        try:
            base = f"http://127.0.0.1:{server.port}/.well-known/"
            session_kids = published_kids(base + "jwks.json")
            certificate_kids = published_kids(base + "certificate-jwks.json")
            assert len(session_kids) == 2 and len(certificate_kids) == 2, (session_kids, certificate_kids)

            cookie = session_cookie(server)
            claims = verified_by_key_set(cookie, base + "jwks.json", session_kids[0])
            assert claims["sub"] == "devadmin", claims
            certified = verified_by_key_set(certificate(server, cookie), base + "certificate-jwks.json",
                                            certificate_kids[0])
            assert certified["sub"] == "devadmin" and certified["realm_id"] == "_", certified
        finally:
            server.stop()
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
