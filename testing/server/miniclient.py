"""A minimal client for the server's self-test: OP_MSG round trips and a SCRAM login."""

import base64
import hashlib
import hmac
import os
import socket
import struct

import scram
import vbson


class MiniClient:
    def __init__(self, host, port, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.request_id = 0

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def message(self, body, flags=0, sequences=(), compressed=False, checksum=False):
        self.request_id += 1
        payload = struct.pack("<I", flags | (1 if checksum else 0)) + b"\0" + vbson.encode(body)
        for identifier, docs in sequences:
            section = identifier.encode() + b"\0" + b"".join(vbson.encode(d) for d in docs)
            payload += b"\1" + struct.pack("<i", 4 + len(section)) + section
        if compressed:
            inner = struct.pack("<iiB", 2013, len(payload), 0) + payload
            return struct.pack("<iiii", 16 + len(inner), self.request_id, 0, 2012) + inner
        if checksum:
            from vantu_test_server import crc32c
            header = struct.pack("<iiii", 16 + len(payload) + 4, self.request_id, 0, 2013)
            return header + payload + struct.pack("<I", crc32c(header + payload))
        return struct.pack("<iiii", 16 + len(payload), self.request_id, 0, 2013) + payload

    def read_reply(self):
        header = self._exact(16)
        length, _, response_to, op_code = struct.unpack("<iiii", header)
        payload = self._exact(length - 16)
        if op_code == 2012:
            payload = payload[9:]
        flags = struct.unpack_from("<I", payload)[0]
        assert payload[4] == 0
        return flags, vbson.decode(payload[5:5 + vbson.document_length(payload, 5)])

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def command(self, body, **kwargs):
        self.send_raw(self.message(body, **kwargs))
        return self.read_reply()[1]


def scram_client_first(user):
    nonce = base64.b64encode(os.urandom(32)).decode()
    return nonce, f"n,,n={user},r={nonce}"


def scram_login(client, mechanism, user, password, db="admin", speculative=False, skip_empty=True):
    """Runs a whole SCRAM conversation; returns the list of replies. Raises on any refusal."""
    nonce, first = scram_client_first(user)
    start = {"saslStart": 1, "mechanism": mechanism, "payload": vbson.Binary(first.encode())}
    if skip_empty:
        start["options"] = {"skipEmptyExchange": True}
    replies = []
    if speculative:
        start["db"] = db
        hello = client.command({"hello": 1, "speculativeAuthenticate": start, "$db": "admin"})
        replies.append(hello)
        reply = hello.get("speculativeAuthenticate")
        if reply is None:
            raise AssertionError("no speculative reply")
    else:
        reply = client.command({**start, "$db": db})
        replies.append(reply)
        if reply.get("ok") != 1.0:
            raise AssertionError(reply)
    server_first = reply["payload"].data.decode()
    items = dict(item.split("=", 1) for item in server_first.split(","))
    assert items["r"].startswith(nonce)
    h = scram.HASHES[mechanism]
    secret = scram.prepared_password(mechanism, user, password)
    salted = hashlib.pbkdf2_hmac(h().name, secret.encode(), base64.b64decode(items["s"]), int(items["i"]))
    client_key = hmac.new(salted, b"Client Key", h).digest()
    without_proof = f"c=biws,r={items['r']}"
    auth_message = f"{first[3:]},{server_first},{without_proof}".encode()
    signature = hmac.new(h(client_key).digest(), auth_message, h).digest()
    proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
    final = client.command({"saslContinue": 1, "conversationId": reply["conversationId"],
                            "payload": vbson.Binary(f"{without_proof},p={proof}".encode()), "$db": db})
    replies.append(final)
    if final.get("ok") != 1.0:
        raise AssertionError(final)
    server_key = hmac.new(salted, b"Server Key", h).digest()
    expected = "v=" + base64.b64encode(hmac.new(server_key, auth_message, h).digest()).decode()
    assert final["payload"].data.decode() == expected, "server signature does not verify"
    if not final["done"]:
        last = client.command({"saslContinue": 1, "conversationId": reply["conversationId"],
                               "payload": vbson.Binary(b""), "$db": db})
        replies.append(last)
        assert last["done"] is True
    return replies
