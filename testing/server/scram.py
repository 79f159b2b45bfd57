"""The server side of SCRAM-SHA-1 and SCRAM-SHA-256."""

import base64
import hashlib
import hmac
import os

from saslprep import SASLprepError, saslprep

HASHES = {"SCRAM-SHA-1": hashlib.sha1, "SCRAM-SHA-256": hashlib.sha256}
DEFAULT_ITERATIONS = {"SCRAM-SHA-1": 10000, "SCRAM-SHA-256": 15000}
SALT_LENGTH = {"SCRAM-SHA-1": 16, "SCRAM-SHA-256": 28}


class ScramError(Exception):
    pass


def prepared_password(mechanism, user, password):
    if mechanism == "SCRAM-SHA-1":
        # The SHA-1 flavour stretches a digest of the user name and password, not the password.
        return hashlib.md5(f"{user}:vantu:{password}".encode()).hexdigest()
    return saslprep(password)


class ScramCredential:
    """What the server stores for one user and mechanism: salt, count and the two keys."""

    def __init__(self, mechanism, user, password, iterations=None, salt=None):
        self.mechanism = mechanism
        self.hash = HASHES[mechanism]
        self.iterations = iterations or DEFAULT_ITERATIONS[mechanism]
        self.salt = salt if salt is not None else os.urandom(SALT_LENGTH[mechanism])
        try:
            secret = prepared_password(mechanism, user, password)
        except SASLprepError as error:
            raise ScramError(f"password of {user} refused by SASLprep: {error}") from None
        salted = hashlib.pbkdf2_hmac(self.hash().name, secret.encode(), self.salt, self.iterations)
        client_key = hmac.new(salted, b"Client Key", self.hash).digest()
        self.stored_key = self.hash(client_key).digest()
        self.server_key = hmac.new(salted, b"Server Key", self.hash).digest()


def _attributes(message):
    items = {}
    for item in message.split(","):
        if len(item) < 2 or item[1] != "=":
            raise ScramError("malformed SCRAM message")
        items.setdefault(item[0], item[2:])
    return items


def _decode_name(name):
    # RFC 5802: "," and "=" in a user name travel as =2C and =3D.
    if "=" in name.replace("=2C", "").replace("=3D", ""):
        raise ScramError("malformed user name")
    return name.replace("=2C", ",").replace("=3D", "=")


class ScramConversation:
    """One login in progress: client-first read, server-first sent, waiting for client-final."""

    def __init__(self, mechanism, client_first, lookup):
        """`lookup(user)` returns the ScramCredential of that user for this mechanism, or None."""
        self.mechanism = mechanism
        if client_first.startswith("n,,") or client_first.startswith("y,,"):
            self.gs2_header = client_first[:3]
        elif client_first.startswith("n,a=") or client_first.startswith("y,a="):
            raise ScramError("authorization identities are not supported")
        else:
            raise ScramError("channel binding is not supported")
        self.client_first_bare = client_first[len(self.gs2_header):]
        attributes = _attributes(self.client_first_bare)
        if "m" in attributes or "n" not in attributes or "r" not in attributes:
            raise ScramError("malformed client-first message")
        self.user = _decode_name(attributes["n"])
        self.credential = lookup(self.user)
        self.client_nonce = attributes["r"]
        self.nonce = self.client_nonce + base64.b64encode(os.urandom(24)).decode()
        # An unknown user still gets a server-first message so that it cannot be told from a
        # wrong password; the proof check fails later.
        credential = self.credential
        salt = credential.salt if credential else os.urandom(SALT_LENGTH[mechanism])
        iterations = credential.iterations if credential else DEFAULT_ITERATIONS[mechanism]
        self.server_first = f"r={self.nonce},s={base64.b64encode(salt).decode()},i={iterations}"
        self.done = False

    def client_final(self, message):
        """Checks the proof; returns the server-final message."""
        without_proof, _, proof_text = message.rpartition(",p=")
        if not without_proof:
            raise ScramError("client-final message has no proof")
        attributes = _attributes(without_proof)
        if attributes.get("c") != base64.b64encode(self.gs2_header.encode()).decode():
            raise ScramError("channel binding data does not match")
        if attributes.get("r") != self.nonce:
            raise ScramError("nonce does not match")
        if self.credential is None:
            raise ScramError("unknown user")
        try:
            proof = base64.b64decode(proof_text, validate=True)
        except ValueError:
            raise ScramError("proof is not base64") from None
        auth_message = f"{self.client_first_bare},{self.server_first},{without_proof}".encode()
        h = self.credential.hash
        signature = hmac.new(self.credential.stored_key, auth_message, h).digest()
        if len(proof) != len(signature):
            raise ScramError("proof has the wrong length")
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(h(client_key).digest(), self.credential.stored_key):
            raise ScramError("proof does not match")
        server_signature = hmac.new(self.credential.server_key, auth_message, h).digest()
        self.done = True
        return "v=" + base64.b64encode(server_signature).decode()
