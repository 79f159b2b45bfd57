#!/usr/bin/env python3
"""A loopback stand-in for a VantuDB deployment, for the end-to-end tests.

Started by a test: it listens on 127.0.0.x with an ephemeral port (or a Unix socket), writes
the port to --port-file, records every received message to --record as JSON lines, takes
control requests as JSON lines on standard input (answers on standard output), and exits when
standard input closes.
"""

import argparse
import hashlib
import hmac
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dns  # noqa: E402
import engine  # noqa: E402
import external_auth  # noqa: E402
import http_endpoints  # noqa: E402
import kdc  # noqa: E402
import fixture as fixtures  # noqa: E402
import pki  # noqa: E402
import scram  # noqa: E402
import vbson  # noqa: E402
from engine import QueryError  # noqa: E402
from vbson import Binary, DateTime, Int64, ObjectId, Timestamp  # noqa: E402

OP_MSG, OP_COMPRESSED, OP_QUERY, OP_REPLY = 2013, 2012, 2004, 1
CHECKSUM_PRESENT, MORE_TO_COME, EXHAUST_ALLOWED = 0x1, 0x2, 0x10000
MAX_MESSAGE_SIZE = 48000000
MAX_BSON_SIZE = 16 * 1024 * 1024
DEFAULT_BATCH = 101

# ----------------------------------------------------------------------------- CRC-32C

_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def crc32c(data):
    crc = 0xFFFFFFFF
    table = _CRC_TABLE
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


# ----------------------------------------------------------------------------- errors


class CommandError(Exception):
    def __init__(self, code, code_name, message, labels=None, extra=None):
        super().__init__(message)
        self.code, self.code_name, self.message = code, code_name, message
        self.labels = labels or []
        self.extra = extra or {}


class Malformed(Exception):
    """A message the server cannot read: the connection is closed."""


def _type_name(v):
    t = type(v)
    return {float: "double", str: "string", list: "array", Binary: "binData", ObjectId: "objectId",
            bool: "bool", DateTime: "date", int: "int", Timestamp: "timestamp", Int64: "long",
            vbson.Decimal128: "decimal", vbson.Regex: "regex"}.get(t, "object" if isinstance(v, dict) else
                                                                   "null" if v is None else t.__name__)


NUMBER = ("int", "long", "double", "decimal")
ANY = None

# Fields every command may carry (the driver's generic additions).
GENERIC_FIELDS = {
    "$db": ("string",), "lsid": ("object",), "$clusterTime": ("object",), "apiVersion": ("string",),
    "apiStrict": ("bool",), "apiDeprecationErrors": ("bool",), "$readPreference": ("object",),
    "comment": ANY, "maxTimeMS": NUMBER, "readConcern": ("object",), "writeConcern": ("object",),
    "txnNumber": ("long",), "startTransaction": ("bool",), "autocommit": ("bool",),
    "recoveryToken": ("object",),
}

HELLO_FIELDS = {
    "helloOk": ("bool",), "backpressure": ("bool",), "loadBalanced": ("bool",), "client": ("object",),
    "saslSupportedMechs": ("string",), "speculativeAuthenticate": ("object",),
    "topologyVersion": ("object",), "maxAwaitTimeMS": ("int", "long"), "compression": ("array",),
}

# name -> (type of the command's own value, {field: types}, required fields)
COMMANDS = {
    "hello": (ANY, HELLO_FIELDS, ()),
    "isMaster": (ANY, HELLO_FIELDS, ()),
    "ismaster": (ANY, HELLO_FIELDS, ()),
    "ping": (ANY, {}, ()),
    "buildInfo": (ANY, {}, ()),
    "buildinfo": (ANY, {}, ()),
    "saslStart": (ANY, {"mechanism": ("string",), "payload": ("binData", "string"), "options": ("object",),
                        "autoAuthorize": NUMBER + ("bool",)}, ("mechanism", "payload")),
    "saslContinue": (ANY, {"conversationId": ("int",), "payload": ("binData", "string")},
                     ("conversationId", "payload")),
    "authenticate": (ANY, {"mechanism": ("string",), "username": ("string",)}, ("mechanism",)),
    "listDatabases": (ANY, {"nameOnly": ("bool",), "authorizedDatabases": ("bool",), "filter": ("object",)}, ()),
    "listCollections": (ANY, {"filter": ("object",), "nameOnly": ("bool",), "authorizedCollections": ("bool",),
                              "cursor": ("object",)}, ()),
    "aggregate": (("string",) + NUMBER, {
        "pipeline": ("array",), "cursor": ("object",), "hint": ("object", "string"), "allowDiskUse": ("bool",),
        "bypassDocumentValidation": ("bool",), "collation": ("object",), "let": ("object",),
        "explain": ("bool",)}, ("pipeline", "cursor")),
    "find": (("string",), {
        "filter": ("object",), "sort": ("object",), "projection": ("object",), "hint": ("object", "string"),
        "skip": NUMBER, "limit": NUMBER, "batchSize": NUMBER, "singleBatch": ("bool",),
        "allowDiskUse": ("bool",), "collation": ("object",), "let": ("object",), "min": ("object",),
        "max": ("object",), "returnKey": ("bool",), "showRecordId": ("bool",), "tailable": ("bool",),
        "oplogReplay": ("bool",), "noCursorTimeout": ("bool",), "awaitData": ("bool",),
        "allowPartialResults": ("bool",)}, ()),
    "getMore": (("long",), {"collection": ("string",), "batchSize": NUMBER}, ("collection",)),
    "killCursors": (("string",), {"cursors": ("array",)}, ("cursors",)),
    "endSessions": (("array",), {}, ()),
}

# Commands that need no login, as on a real server.
NO_AUTH = {"hello", "isMaster", "ismaster", "ping", "buildInfo", "buildinfo", "saslStart", "saslContinue",
           "authenticate", "endSessions"}
# Commands a secondary serves only when the read preference allows it (getMore and killCursors
# follow the cursor they name instead).
SECONDARY_OPT_IN = {"find", "aggregate", "listCollections", "listDatabases"}


# The first message a hello may carry ahead: the command body without "$db", and "db" in place of
# it for a saslStart.
SPECULATIVE = {
    "saslStart": {"mechanism": ("string",), "payload": ("binData",), "options": ("object",), "db": ("string",)},
    "authenticate": {"mechanism": ("string",), "username": ("string",)},
}


def validate_speculative(description):
    name = next(iter(description), "")
    if name not in SPECULATIVE:
        raise CommandError(2, "BadValue", f"speculativeAuthenticate cannot carry '{name}'")
    for key, value in list(description.items())[1:]:
        types = SPECULATIVE[name].get(key)
        if types is None:
            raise CommandError(40415, "Location40415", f"BSON field 'speculativeAuthenticate.{key}' is an unknown field.")
        if _type_name(value) not in types:
            raise CommandError(14, "TypeMismatch", f"BSON field 'speculativeAuthenticate.{key}' is the wrong type "
                                                   f"'{_type_name(value)}', expected types '[{', '.join(types)}]'")
    for key in ("mechanism",) + (("payload",) if name == "saslStart" else ()):
        if key not in description:
            raise CommandError(40414, "Location40414", f"BSON field 'speculativeAuthenticate.{key}' is missing but a required field")


def validate(body, dups):
    if not body:
        raise CommandError(59, "CommandNotFound", "no such command: ''")
    name = next(iter(body))
    if "$db" not in body:
        raise CommandError(40571, "Location40571", "OP_MSG requests require a $db argument")
    if name not in COMMANDS:
        raise CommandError(59, "CommandNotFound", f"no such command: '{name}'")
    own_types, fields, required = COMMANDS[name]
    if dups:
        raise CommandError(40413, "Location40413", f"BSON field '{name}.{dups[0]}' is a duplicate field")
    if own_types is not ANY and _type_name(body[name]) not in own_types:
        raise CommandError(14, "TypeMismatch", f"BSON field '{name}.{name}' is the wrong type '{_type_name(body[name])}', "
                                               f"expected types '[{', '.join(own_types)}]'")
    for key, value in list(body.items())[1:]:
        types = fields.get(key, GENERIC_FIELDS.get(key, "unknown"))
        if types == "unknown":
            raise CommandError(40415, "Location40415", f"BSON field '{name}.{key}' is an unknown field.")
        if types is not ANY and _type_name(value) not in types:
            raise CommandError(14, "TypeMismatch", f"BSON field '{name}.{key}' is the wrong type '{_type_name(value)}', "
                                                   f"expected types '[{', '.join(types)}]'")
    for key in required:
        if key not in body:
            raise CommandError(40414, "Location40414", f"BSON field '{name}.{key}' is missing but a required field")
    return name


# ----------------------------------------------------------------------------- the deployment


class Member:
    def __init__(self, cluster, description, index):
        self.cluster = cluster
        self.address = description.get("host", f"127.0.0.{index + 1}")
        self.role = description.get("role", "standalone")
        self.tags = description.get("tags")
        self.hidden = description.get("hidden", False)
        self.priority = description.get("priority")
        self.overrides = description.get("hello", {})  # extra or replaced hello fields
        self.port = None
        self.process_id = ObjectId(os.urandom(12))
        self.counter = 0
        self.cursors = {}
        self.connections = 0

    @property
    def host(self):
        return f"{self.address}:{self.port}" if self.port is not None else self.address


def _target_collection(command, body):
    """The collection a command names: getMore's "collection", else the command's own value."""
    value = body.get("collection") if command == "getMore" else body.get(command)
    return value if isinstance(value, str) else None


def _first_stage(body):
    pipeline = body.get("pipeline")
    if isinstance(pipeline, list) and pipeline and isinstance(pipeline[0], dict) and pipeline[0]:
        return next(iter(pipeline[0]))
    return None


class Failpoint:
    def __init__(self, description):
        self.description = description
        self.command = description.get("command", "*")
        self.member = description.get("member")
        # Narrower matches: the command's database, its collection, its pipeline's first stage.
        self.db = description.get("db")
        self.collection = description.get("collection")
        self.first_stage = description.get("firstStage")
        self.skip = int(description.get("skip", 0))
        self.times = int(description.get("times", 1))
        self.action = description.get("action", "error")
        self.released = threading.Event()
        if self.action not in ("error", "reply", "close", "delay", "hang", "malformed", "noreply",
                               "ignoreLimit", "ignoreSampleSize", "endless", "badLength"):
            raise ValueError(f"unknown failpoint action {self.action}")

    def take(self, command, member_host, body):
        """True when this occurrence is to fail (counts the occurrence)."""
        if self.command not in ("*", command):
            return False
        if self.member is not None and self.member not in (member_host, member_host.split(":")[0]):
            return False
        if self.db is not None and body.get("$db") != self.db:
            return False
        if self.collection is not None and _target_collection(command, body) != self.collection:
            return False
        if self.first_stage is not None and _first_stage(body) != self.first_stage:
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.times == 0:
            return False
        if self.times > 0:
            self.times -= 1
        return True


class Cluster:
    def __init__(self, config, fixture, record_path):
        self.config = config
        self.fixture = fixture
        self.topology = config.get("topology", "standalone")
        default_members = {
            "standalone": [{"role": "standalone"}],
            "replset": [{"role": "primary"}, {"role": "secondary"}, {"role": "secondary"}],
            "router": [{"role": "router"}],
            "loadbalanced": [{"role": "loadbalancer"}],
        }
        if self.topology not in default_members:
            raise ValueError(f"unknown topology {self.topology}")
        specs = config.get("members") or default_members[self.topology]
        self.members = [Member(self, s, i) for i, s in enumerate(specs)]
        self.set_name = config.get("setName", "rs0")
        self.set_version = config.get("setVersion", 1)
        self.term = 1
        self.lock = threading.Condition()
        self.failpoints = []
        self.rng = random.Random(config.get("seed", 1))
        self.cluster_key = os.urandom(20)
        self.key_id = Int64(7000000000000000001)
        self.cluster_inc = 0
        self.service_id = ObjectId(os.urandom(12))
        self.record = open(record_path, "a", encoding="utf-8") if record_path else None
        self.record_lock = threading.Lock()
        self.seq = 0
        self.next_connection_id = 1
        self.cursor_ids = random.Random(config.get("seed", 1) + 1)
        self.credentials = {}  # (db, user, mechanism) -> ScramCredential, derived on first use
        self.dns = None
        self.http = None
        self.realm = None
        self.encoded = {}  # id(document) -> bytes, for the fixture's own documents
        self.open_sockets = set()

    def credential(self, db, name, mechanism):
        key = (db, name, mechanism)
        with self.lock:
            found = self.credentials.get(key)
        if found is None:
            user = self.fixture.user(db, name)
            if user is None or mechanism not in user.mechanisms or user.password is None:
                return None
            found = scram.ScramCredential(mechanism, name, user.password, user.iterations.get(mechanism))
            with self.lock:
                found = self.credentials.setdefault(key, found)
        return found

    # --- recording

    def record_message(self, member, conn_id, entry):
        if self.record is None:
            return
        with self.record_lock:
            self.seq += 1
            parts = [f'{{"seq":{self.seq},"member":{json.dumps(member.host)},"connection":{conn_id}']
            for key, value in entry.items():
                parts.append(f',{json.dumps(key)}:{value if key in ("body", "sequences") else json.dumps(value)}')
            parts.append("}\n")
            self.record.write("".join(parts))
            self.record.flush()

    # --- cluster time

    def cluster_time(self):
        with self.lock:
            self.cluster_inc += 1
            ts = Timestamp(int(time.time()), self.cluster_inc)
        signature = hmac.new(self.cluster_key, struct.pack("<II", ts.i, ts.t), hashlib.sha1).digest()
        return {"clusterTime": ts, "signature": {"hash": Binary(signature), "keyId": self.key_id}}, ts

    def signs_cluster_time(self, member):
        return member.role not in ("standalone", "arbiter")

    # --- topology changes

    def bump(self):
        """Called with the lock held: every member's topology version moves on."""
        for m in self.members:
            m.counter += 1
        self.lock.notify_all()

    def step_down(self, new_primary=None):
        with self.lock:
            old = next((m for m in self.members if m.role == "primary"), None)
            candidates = [m for m in self.members if m.role == "secondary" and m is not old and not m.hidden]
            if new_primary is not None:
                candidates = [m for m in self.members if new_primary in (m.host, m.address)]
                if not candidates:
                    raise ValueError(f"no member {new_primary}")
            if old is not None:
                old.role = "secondary"
            if candidates:
                candidates[0].role = "primary"
                self.term += 1
            self.bump()
            return candidates[0].host if candidates else None

    def update_member(self, description):
        with self.lock:
            member = next((m for m in self.members if description.get("host") in (m.host, m.address)), None)
            if member is None:
                raise ValueError(f"no member {description.get('host')}")
            for key in ("role", "tags", "hidden", "priority"):
                if key in description:
                    setattr(member, key, description[key])
            if "hello" in description:
                member.overrides.update(vbson.from_ejson(json.dumps(description["hello"])))
            if description.get("role") == "primary":
                for other in self.members:
                    if other is not member and other.role == "primary":
                        other.role = "secondary"  # one primary at a time, as after an election
                self.term += 1
            if "setVersion" in description:
                self.set_version = description["setVersion"]
            self.bump()

    # --- hello

    def hello_reply(self, member, body, conn):
        legacy = next(iter(body)) in ("isMaster", "ismaster")
        reply = {}
        if body.get("helloOk") is True:
            reply["helloOk"] = True
        role = member.role
        writable = role in ("standalone", "primary", "router", "loadbalancer")
        reply["ismaster" if legacy else "isWritablePrimary"] = writable
        reply["topologyVersion"] = {"processId": member.process_id, "counter": Int64(member.counter)}
        if role in ("router", "loadbalancer"):
            reply["msg"] = "isdbgrid"  # a load balancer fronts routers
        if role in ("primary", "secondary", "arbiter"):
            members = [m for m in self.members if m.role != "removed"]
            reply["hosts"] = [m.host for m in members if m.role in ("primary", "secondary") and not m.hidden
                              and m.priority != 0]
            passives = [m.host for m in members if m.role == "secondary" and m.priority == 0 and not m.hidden]
            if passives:
                reply["passives"] = passives
            arbiters = [m.host for m in members if m.role == "arbiter"]
            if arbiters:
                reply["arbiters"] = arbiters
            reply["setName"] = self.set_name
            reply["setVersion"] = self.set_version
            reply["secondary"] = role == "secondary"
            if role == "arbiter":
                reply["arbiterOnly"] = True
            if member.hidden:
                reply["hidden"] = True
            if member.priority == 0 and role == "secondary":
                reply["passive"] = True
            primary = next((m for m in self.members if m.role == "primary"), None)
            if primary is not None:
                reply["primary"] = primary.host
            reply["me"] = member.host
            if role == "primary":
                reply["electionId"] = ObjectId(struct.pack(">I", 0x7FFFFFFF) + struct.pack(">Q", self.term))
            if member.tags is not None:
                reply["tags"] = member.tags
            now = DateTime(int(time.time() * 1000))
            optime = {"ts": Timestamp(int(time.time()), 1), "t": Int64(self.term)}
            reply["lastWrite"] = {"opTime": optime, "lastWriteDate": now, "majorityOpTime": optime,
                                  "majorityWriteDate": now}
        elif role == "removed":
            reply["secondary"] = False
            reply["info"] = "Does not have a valid replica set config"
            reply["isreplicaset"] = True
        if role == "loadbalancer" and body.get("loadBalanced") is True:
            reply["serviceId"] = self.service_id
        reply["maxBsonObjectSize"] = MAX_BSON_SIZE
        reply["maxMessageSizeBytes"] = MAX_MESSAGE_SIZE
        reply["maxWriteBatchSize"] = 100000
        reply["localTime"] = DateTime(int(time.time() * 1000))
        minutes = self.config.get("logicalSessionTimeoutMinutes", 30)
        if minutes is not None and role != "arbiter":
            reply["logicalSessionTimeoutMinutes"] = minutes
        reply["connectionId"] = conn.id
        reply["minWireVersion"] = self.config.get("minWireVersion", 0)
        reply["maxWireVersion"] = self.config.get("maxWireVersion", 25)
        reply["readOnly"] = False
        for key, value in member.overrides.items():
            if value is None:
                reply.pop(key, None)
            else:
                reply[key] = value
        return reply


# ----------------------------------------------------------------------------- wire


def _recv_exact(sock, n):
    chunks = []
    while n:
        chunk = sock.recv(min(n, 1 << 20))
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def parse_op_msg(payload):
    """Flags, body, sequences and checksum of an OP_MSG after its header."""
    if len(payload) < 5:
        raise Malformed("OP_MSG too short")
    (flags,) = struct.unpack_from("<I", payload, 0)
    if flags & 0xFFFF & ~(CHECKSUM_PRESENT | MORE_TO_COME):
        raise Malformed(f"unknown required flag bits 0x{flags:x}")
    end = len(payload)
    checksum = None
    if flags & CHECKSUM_PRESENT:
        if end < 9:
            raise Malformed("no room for the checksum")
        end -= 4
        (checksum,) = struct.unpack_from("<I", payload, end)
    pos = 4
    body = None
    sequences = []
    while pos < end:
        kind = payload[pos]
        pos += 1
        if kind == 0:
            if body is not None:
                raise Malformed("more than one body section")
            if pos + 4 > end:
                raise Malformed("truncated body")
            n = vbson.document_length(payload, pos)
            if n < 5 or pos + n > end:
                raise Malformed("bad body length")
            body = payload[pos:pos + n]
            pos += n
        elif kind == 1:
            if pos + 4 > end:
                raise Malformed("truncated sequence")
            (size,) = struct.unpack_from("<i", payload, pos)
            if size < 5 or pos + size > end:
                raise Malformed("bad sequence size")
            stop = pos + size
            zero = payload.find(b"\0", pos + 4, stop)
            if zero < 0:
                raise Malformed("unterminated sequence identifier")
            try:
                identifier = payload[pos + 4:zero].decode("utf-8")
            except UnicodeDecodeError:
                raise Malformed("sequence identifier is not UTF-8") from None
            docs = []
            p = zero + 1
            while p < stop:
                if p + 4 > stop:
                    raise Malformed("truncated document in sequence")
                n = vbson.document_length(payload, p)
                if n < 5 or p + n > stop:
                    raise Malformed("bad document length in sequence")
                docs.append(payload[p:p + n])
                p += n
            sequences.append((identifier, docs))
            pos = stop
        else:
            raise Malformed(f"unknown section kind {kind}")
    if body is None:
        raise Malformed("no body section")
    return flags, body, sequences, checksum


def build_op_msg(body_bytes, response_to, flags=0, request_id=0, compressed=False):
    payload = struct.pack("<IB", flags, 0) + body_bytes
    if compressed:
        inner = struct.pack("<iiB", OP_MSG, len(payload), 0) + payload
        return struct.pack("<iiii", 16 + len(inner), request_id, response_to, OP_COMPRESSED) + inner
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, OP_MSG) + payload


def _bad_length_reply(section, response_to):
    """A reply with a length that cannot be: the header's below 16 bytes, the body document's 0,
    or a document sequence's negative."""
    if section == "header":
        return struct.pack("<iiii", 12, 1, response_to, OP_MSG)
    body = vbson.encode({"ok": 1.0})
    if section == "body":
        payload = struct.pack("<IBi", 0, 0, 0) + b"\0" * 4
    elif section == "sequence":
        payload = struct.pack("<IB", 0, 0) + body + struct.pack("<Bi", 1, -1) + b"d\0" + body
    else:
        raise ValueError(f"unknown badLength section {section}")
    return struct.pack("<iiii", 16 + len(payload), 1, response_to, OP_MSG) + payload


class Connection:
    def __init__(self, server, member, sock):
        self.server, self.member, self.sock = server, member, sock
        self.cluster = server.cluster
        with self.cluster.lock:
            self.id = self.cluster.next_connection_id
            self.cluster.next_connection_id += 1
        self.users = set()  # (db, name) logged in on this connection
        self.conversation = None
        self.hello_seen = False
        self.endless_cursor = False  # set by an "endless" failpoint for the next cursor
        self.closed = False
        self.next_request_id = 1
        with self.cluster.lock:
            self.cluster.open_sockets.add(self)

    def close(self):
        self.closed = True
        with self.cluster.lock:
            self.cluster.open_sockets.discard(self)
            self.cluster.lock.notify_all()  # wakes a streaming hello of this connection
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def send(self, reply, response_to, flags=0, compressed=False):
        request_id = self.next_request_id
        data = build_op_msg(vbson.encode(reply) if isinstance(reply, dict) else reply, response_to, flags,
                            request_id, compressed or self.cluster.config.get("compressReplies", False))
        self.next_request_id += 1
        self.sock.sendall(data)
        return request_id

    def serve(self):
        try:
            while not self.closed:
                header = _recv_exact(self.sock, 16)
                length, request_id, response_to, op_code = struct.unpack("<iiii", header)
                if length < 16 or length > MAX_MESSAGE_SIZE:
                    self.cluster.record_message(self.member, self.id, {"malformed": f"message length {length}"})
                    return
                payload = _recv_exact(self.sock, length - 16)
                try:
                    self.handle(header, payload)
                except Malformed as error:
                    self.cluster.record_message(self.member, self.id, {
                        "malformed": str(error), "opCode": op_code, "requestId": request_id})
                    return
        except (EOFError, ConnectionError, OSError):
            return
        finally:
            self.close()

    def handle(self, header, payload):
        _, request_id, _, op_code = struct.unpack("<iiii", header)
        compressed = False
        if op_code == OP_COMPRESSED:
            if len(payload) < 9:
                raise Malformed("OP_COMPRESSED too short")
            original, size, compressor = struct.unpack_from("<iiB", payload, 0)
            if original != OP_MSG or compressor != 0 or size != len(payload) - 9:
                raise Malformed("unsupported OP_COMPRESSED envelope")
            payload = payload[9:]
            compressed = True
        elif op_code != OP_MSG:
            raise Malformed(f"unsupported op code {op_code}")
        flags, body_bytes, sequences, checksum = parse_op_msg(payload)
        entry = {"requestId": request_id, "opCode": op_code, "flags": flags}
        if compressed:
            entry["compressed"] = True
        if checksum is not None:
            entry["checksum"] = checksum
        try:
            entry["body"] = vbson.to_ejson(vbson.decode_pairs(body_bytes))
            if sequences:
                entry["sequences"] = "[" + ",".join(
                    '{"identifier":%s,"documents":[%s]}' % (json.dumps(ident), ",".join(
                        vbson.to_ejson(vbson.decode_pairs(d)) for d in docs)) for ident, docs in sequences) + "]"
        except (vbson.BSONError, UnicodeDecodeError, struct.error) as error:
            raise Malformed(f"invalid BSON: {error}") from None
        self.cluster.record_message(self.member, self.id, entry)
        if checksum is not None and not compressed and crc32c(header + payload[:-4]) != checksum:
            raise Malformed("checksum mismatch")
        dups = []
        body = vbson.decode(body_bytes, dups)
        for identifier, docs in sequences:
            if identifier in body:
                dups.append(identifier)
            body[identifier] = [vbson.decode(d) for d in docs]
        more_to_come = bool(flags & MORE_TO_COME)
        self.server.dispatch(self, body, dups, request_id, flags, more_to_come, compressed)


# ----------------------------------------------------------------------------- commands


def ok(reply=None):
    out = dict(reply or {})
    out["ok"] = 1.0
    return out


class Server:
    def __init__(self, cluster):
        self.cluster = cluster
        self.fixture = cluster.fixture

    # --- dispatch

    def dispatch(self, conn, body, dups, request_id, flags, more_to_come, compressed):
        member = conn.member
        name = next(iter(body), "")
        failpoint = self._failpoint(name, member, body)
        if failpoint is not None and self.fire(conn, failpoint, name, body, request_id, more_to_come, compressed):
            return
        try:
            name = validate(body, dups)
            reply = self.run(conn, name, body, request_id, flags, compressed)
            if reply is None:
                return  # a streamed reply was sent already
        except CommandError as error:
            reply = {"ok": 0.0, "errmsg": error.message, "code": error.code, "codeName": error.code_name}
            if error.labels:
                reply["errorLabels"] = error.labels
            reply.update(error.extra)
        except QueryError as error:
            reply = {"ok": 0.0, "errmsg": error.message, "code": error.code, "codeName": error.code_name}
        except (OSError, EOFError):
            raise
        except Exception as error:
            # A fault of this server: answered, and shown on its error output, so that the test
            # reads a clear error instead of a closed connection.
            traceback.print_exc()
            reply = {"ok": 0.0, "errmsg": f"test server fault: {type(error).__name__}: {error}", "code": 1,
                     "codeName": "InternalError"}
        self._finish(conn, member, reply, request_id, more_to_come, compressed)

    def fire(self, conn, failpoint, name, body, request_id, more_to_come, compressed):
        """Acts on a failpoint; False when the command is then to run normally (after a delay,
        or without its "$limit" stages)."""
        member = conn.member
        action = failpoint.action
        description = failpoint.description
        if action in ("ignoreLimit", "ignoreSampleSize"):
            # A server that sends more than the pipeline asks for: without its "$limit" stages,
            # or with its "$sample" stages passing every document in stored order.
            dropped = "$limit" if action == "ignoreLimit" else "$sample"
            if isinstance(body.get("pipeline"), list):
                body["pipeline"] = [s for s in body["pipeline"]
                                    if not (isinstance(s, dict) and next(iter(s), None) == dropped)]
            return False
        if action == "endless":
            # A cursor that never ends: after its documents it sends its last one again, batch
            # after batch.
            conn.endless_cursor = True
            return False
        if action == "badLength":
            conn.sock.sendall(_bad_length_reply(description.get("section", "header"), request_id))
            conn.close()
            return True
        if action == "close":
            conn.close()
        elif action == "hang":
            failpoint.released.wait(description.get("timeoutMS", 600000) / 1000)
            conn.close()
        elif action == "malformed":
            conn.sock.sendall(struct.pack("<iiii", 20, 1, request_id, 1234) + b"\0\0\0\0")
        elif action == "delay":
            time.sleep(description.get("delayMS", 100) / 1000)
            return False
        elif action == "reply":
            # Exactly the scripted document (Extended JSON), for replies a real server would not send.
            if not more_to_come:
                conn.send(vbson.from_ejson(json.dumps(description.get("reply", {}))), request_id, compressed=compressed)
        elif action == "error":
            reply = {"ok": 0.0, "errmsg": description.get("errmsg", f"Failing command {name} via failpoint"),
                     "code": description.get("code", 8), "codeName": description.get("codeName", "UnknownError")}
            if description.get("labels"):
                reply["errorLabels"] = description["labels"]
            for key, value in vbson.from_ejson(json.dumps(description.get("reply", {}))).items():
                reply[key] = value
            if description.get("topologyVersion"):
                reply["topologyVersion"] = {"processId": member.process_id, "counter": Int64(member.counter)}
            self._finish(conn, member, reply, request_id, more_to_come, compressed)
        return True  # "noreply" sends nothing

    def _finish(self, conn, member, reply, request_id, more_to_come, compressed):
        if self.cluster.signs_cluster_time(member):
            cluster_time, ts = self.cluster.cluster_time()
            reply["$clusterTime"] = cluster_time
            reply["operationTime"] = ts
        if not more_to_come:
            conn.send(reply, request_id, compressed=compressed)

    def _failpoint(self, name, member, body):
        with self.cluster.lock:
            for fp in self.cluster.failpoints:
                if fp.take(name, member.host, body):
                    return fp
        return None

    def run(self, conn, name, body, request_id, flags, compressed):
        member = conn.member
        if name in ("hello", "isMaster", "ismaster"):
            return self.hello(conn, body, request_id, flags, compressed)
        if name == "ping":
            return ok()
        if name in ("buildInfo", "buildinfo"):
            return ok({"version": "8.0.0", "gitVersion": "0" * 40, "versionArray": [8, 0, 0, 0],
                       "bits": 64, "maxBsonObjectSize": MAX_BSON_SIZE})
        if name == "saslStart":
            return self.sasl_start(conn, body, body["$db"])
        if name == "saslContinue":
            return self.sasl_continue(conn, body)
        if name == "endSessions":
            return ok()
        if name == "authenticate":
            return self.authenticate(conn, body)
        if member.role == "arbiter":
            raise CommandError(13, "Unauthorized", f"command {name} requires authentication")
        user = self.require_user(conn, name)
        if name in SECONDARY_OPT_IN and member.role == "secondary":
            mode = body.get("$readPreference", {}).get("mode", "primary")
            if mode == "primary":
                raise CommandError(13435, "NotPrimaryNoSecondaryOk", "not primary and secondaryOk=false")
        if member.role == "removed":
            raise CommandError(94, "NotYetInitialized", "no replset config has been received")
        if name == "listDatabases":
            return self.list_databases(user, body)
        if name == "listCollections":
            return self.list_collections(conn, user, body)
        if name == "aggregate":
            return self.aggregate(conn, user, body)
        if name == "find":
            return self.find(conn, user, body)
        if name == "getMore":
            return self.get_more(conn, user, body)
        if name == "killCursors":
            return self.kill_cursors(conn, user, body)
        raise CommandError(59, "CommandNotFound", f"no such command: '{name}'")

    # --- hello and authentication

    def hello(self, conn, body, request_id, flags, compressed):
        cluster = self.cluster
        member = conn.member
        if "client" in body:
            if conn.hello_seen:
                raise CommandError(186, "ClientMetadataCannotBeMutated",
                                   "The client metadata document may only be sent in the first hello")
        conn.hello_seen = True
        extra = {}
        if "saslSupportedMechs" in body:
            db, _, user = body["saslSupportedMechs"].partition(".")
            found = self.fixture.user(db, user)
            if found is not None:
                extra["saslSupportedMechs"] = list(found.mechanisms)
        if "speculativeAuthenticate" in body:
            description = body["speculativeAuthenticate"]
            validate_speculative(description)
            try:
                if description.get("saslStart") is not None:
                    answer = self.sasl_start(conn, description, description.get("db", "admin"))
                    # A user without credentials of this SCRAM flavour gets no speculative answer,
                    # as from a real server; the client then negotiates a flavour.
                    conversation = getattr(conn, "conversation", None)
                    if isinstance(conversation, scram.ScramConversation) and conversation.credential is None:
                        conn.conversation = None
                        answer = None
                elif description.get("authenticate") is not None:
                    answer = self.authenticate(conn, {**description, "$db": "$external"})
                else:
                    answer = None
                if answer is not None:
                    answer.pop("ok", None)
                    extra["speculativeAuthenticate"] = answer
            except CommandError:
                pass  # a failed speculative login is left out of the reply; the client starts over
        wait = body.get("maxAwaitTimeMS")
        version = body.get("topologyVersion")
        if wait is not None and version is None:
            raise CommandError(9, "FailedToParse", "maxAwaitTimeMS requires topologyVersion")
        if wait is not None and wait < 0:
            raise CommandError(2, "BadValue", "maxAwaitTimeMS must be a non-negative integer")
        streaming = version is not None and wait is not None
        if not streaming:
            return ok({**cluster.hello_reply(member, body, conn), **extra})
        exhaust = bool(flags & EXHAUST_ALLOWED)
        counter = version.get("counter")
        first = True
        while True:
            with cluster.lock:
                if version.get("processId") == member.process_id and counter == member.counter:
                    deadline = time.monotonic() + wait / 1000
                    while counter == member.counter and not conn.closed:
                        left = deadline - time.monotonic()
                        if left <= 0:
                            break
                        cluster.lock.wait(left)
                reply = ok({**cluster.hello_reply(member, body, conn), **extra})
                counter = member.counter
            if not first:
                # Each streamed reply is a new run of the command, so failpoints apply to it too.
                failpoint = self._failpoint(next(iter(body)), member, body)
                if failpoint is not None and self.fire(conn, failpoint, next(iter(body)), body, request_id, False,
                                                       compressed):
                    return None
            first = False
            if not exhaust:
                self._finish(conn, member, reply, request_id, False, compressed)
                return None
            if cluster.signs_cluster_time(member):
                reply["$clusterTime"], reply["operationTime"] = cluster.cluster_time()
            # The next streamed reply answers this one, as a server's exhaust stream does.
            request_id = conn.send(reply, request_id, MORE_TO_COME, compressed)
            version = {"processId": member.process_id, "counter": counter}
            extra = {}

    def sasl_start(self, conn, body, db):
        mechanism = body["mechanism"]
        payload = body["payload"]
        data = payload.data if isinstance(payload, Binary) else payload.encode()
        if mechanism in scram.HASHES:
            def lookup(user):
                return self.cluster.credential(db, user, mechanism)
            try:
                conversation = scram.ScramConversation(mechanism, data.decode("utf-8"), lookup)
            except (scram.ScramError, UnicodeDecodeError):
                raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
            opts = body.get("options", {})
            conversation.skip_empty = opts.get("skipEmptyExchange") is True
            conversation.db = db
            conn.conversation = conversation
            return ok({"conversationId": 1, "done": False, "payload": Binary(conversation.server_first.encode())})
        if mechanism == "PLAIN":
            return self.plain(conn, db, data)
        if mechanism == "GSSAPI":
            return self.gssapi_step(conn, db, data, None)
        if mechanism == "VANTUDB-AWS":
            if db != "$external":
                raise CommandError(18, "AuthenticationFailed", "VANTUDB-AWS must run on $external")
            try:
                conversation = external_auth.AwsConversation(vbson.decode(data), self.cluster.config.get(
                    "awsStsHost", external_auth.STS_GLOBAL_HOST))
            except (external_auth.AuthError, vbson.BSONError):
                raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
            conn.conversation = conversation
            reply = vbson.encode({"s": Binary(conversation.server_nonce), "h": conversation.sts_host})
            return ok({"conversationId": 1, "done": False, "payload": Binary(reply)})
        if mechanism == "VANTUDB-OIDC":
            try:
                first = vbson.decode(data)
            except vbson.BSONError:
                raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
            if "jwt" in first:
                return self.oidc_token(conn, db, first)
            oidc = self.cluster.config.get("oidc", {})
            info = {"issuer": oidc.get("issuer", "https://127.0.0.1/issuer")}
            if "clientId" in oidc:
                info["clientId"] = oidc["clientId"]
            conn.conversation = ("oidc", db)
            return ok({"conversationId": 1, "done": False, "payload": Binary(vbson.encode(info))})
        raise CommandError(334, "MechanismUnavailable", f"Received authentication for mechanism {mechanism} which is not enabled")

    def sasl_continue(self, conn, body):
        conversation = conn.conversation
        if conversation is None or body["conversationId"] != 1:
            raise CommandError(17, "ProtocolError", "No SASL session state found")
        payload = body["payload"]
        data = payload.data if isinstance(payload, Binary) else payload.encode()
        if isinstance(conversation, external_auth.AwsConversation):
            conn.conversation = None
            return self.aws_final(conn, conversation, data)
        if isinstance(conversation, GssConversation):
            return self.gssapi_step(conn, conversation.db, data, conversation)
        if isinstance(conversation, tuple) and conversation[0] == "oidc":
            conn.conversation = None
            try:
                return self.oidc_token(conn, conversation[1], vbson.decode(data))
            except vbson.BSONError:
                raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
        if conversation.done:
            # The empty exchange that ends a conversation without skipEmptyExchange.
            conn.conversation = None
            if data:
                raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
            return ok({"conversationId": 1, "done": True, "payload": Binary(b"")})
        try:
            final = conversation.client_final(data.decode("utf-8"))
        except (scram.ScramError, UnicodeDecodeError):
            conn.conversation = None
            raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
        conn.users.add((conversation.db, conversation.user))
        if conversation.skip_empty:
            conn.conversation = None
        return ok({"conversationId": 1, "done": conversation.skip_empty, "payload": Binary(final.encode())})

    def gssapi_step(self, conn, db, data, conversation):
        """RFC 4752: context tokens until the context is up, then the security-layer exchange."""
        failed = CommandError(18, "AuthenticationFailed", "Authentication failed.")
        if self.cluster.realm is None:
            raise CommandError(334, "MechanismUnavailable", "GSSAPI needs \"gssapi\" in the server configuration")
        try:
            import gssapi
        except ImportError:
            raise CommandError(334, "MechanismUnavailable", "python3-gssapi is not installed") from None
        try:
            if conversation is None:
                if db != "$external":
                    raise failed
                conversation = GssConversation(db, gssapi.SecurityContext(usage="accept"))
                conn.conversation = conversation
            context = conversation.context
            if not context.complete:
                token = context.step(data) or b""
                return ok({"conversationId": 1, "done": False, "payload": Binary(token)})
            if not conversation.offered:
                # No security layer, no size limit: the offer the client must answer in kind.
                conversation.offered = True
                offer = context.wrap(b"\x01\x00\x00\x00", False).message
                return ok({"conversationId": 1, "done": False, "payload": Binary(offer)})
            answer = context.unwrap(data).message
            principal = str(context.initiator_name)
            if len(answer) < 4 or not answer[0] & 1 or (answer[4:] and answer[4:].decode("utf-8", "replace") != principal):
                raise failed
        except gssapi.exceptions.GSSError:
            conn.conversation = None
            raise failed from None
        conn.conversation = None
        conn.users.add(("$external", principal))
        return ok({"conversationId": 1, "done": True, "payload": Binary(b"")})

    def aws_final(self, conn, conversation, data):
        def lookup(key_id):
            user = self.fixture.user("$external", key_id)
            if user is None or "VANTUDB-AWS" not in user.mechanisms or user.password is None:
                return None
            return user.password, user.session_token
        try:
            key_id = conversation.verify(vbson.decode(data), lookup)
        except (external_auth.AuthError, vbson.BSONError):
            raise CommandError(18, "AuthenticationFailed", "Authentication failed.") from None
        conn.users.add(("$external", key_id))
        return ok({"conversationId": 1, "done": True, "payload": Binary(b"")})

    def oidc_token(self, conn, db, payload):
        token = payload.get("jwt")
        found = next((u for u in self.fixture.users if u.db == "$external" and "VANTUDB-OIDC" in u.mechanisms
                      and isinstance(token, str) and u.token is not None
                      and hmac.compare_digest(u.token.encode(), token.encode())), None)
        if found is None or set(payload) != {"jwt"}:
            raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
        conn.users.add(("$external", found.name))
        return ok({"conversationId": 1, "done": True, "payload": Binary(b"")})

    def authenticate(self, conn, body):
        if body["mechanism"] != "VANTUDB-X509":
            raise CommandError(2, "BadValue", f"Unsupported mechanism {body['mechanism']} for authenticate")
        if body["$db"] != "$external":
            raise CommandError(18, "AuthenticationFailed", "X.509 authentication must run on $external")
        subject = getattr(conn, "peer_subject", None)
        if subject is None:
            raise CommandError(9, "FailedToParse", "No verified subject name available from client")
        if "username" in body and body["username"] != subject:
            raise CommandError(18, "AuthenticationFailed", "There is no x.509 client certificate matching the user.")
        found = self.fixture.user("$external", subject)
        if found is None or "VANTUDB-X509" not in found.mechanisms:
            raise CommandError(11, "UserNotFound", f"Could not find user \"{subject}\" for db \"$external\"")
        conn.users.add(("$external", subject))
        return ok({"dbname": "$external", "user": subject})

    def plain(self, conn, db, data):
        parts = data.split(b"\0")
        if len(parts) != 3:
            raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
        _, user, password = (p.decode("utf-8", "replace") for p in parts)
        found = self.fixture.user(db, user)
        if found is None or "PLAIN" not in found.mechanisms or found.password is None or not hmac.compare_digest(
                found.password.encode(), password.encode()):
            raise CommandError(18, "AuthenticationFailed", "Authentication failed.")
        conn.users.add((db, user))
        return ok({"conversationId": 1, "done": True, "payload": Binary(b"")})

    def require_user(self, conn, name):
        """The logged-in user (or None when the fixture needs no login)."""
        if not self.fixture.require_auth:
            return None
        for db, user in conn.users:
            found = self.fixture.user(db, user)
            if found is not None:
                return found
        raise CommandError(13, "Unauthorized", f"Command {name} requires authentication")

    # --- data commands

    def list_databases(self, user, body):
        names = list(self.fixture.databases)
        authorized = body.get("authorizedDatabases")
        if user is not None and not fixtures.has_any_database_role(user):
            if authorized is False:
                raise CommandError(13, "Unauthorized", "not authorized on admin to execute command { listDatabases: 1 }")
            names = [n for n in names if fixtures.has_role_on(user, n)]
        entries = []
        total = 0
        for n in names:
            database = self.fixture.databases[n]
            size = database.size_on_disk
            if size is None:
                size = sum(len(self.encode_doc(d)) for c in database.collections.values() for d in c.docs)
            total += int(size)
            entries.append({"name": n, "sizeOnDisk": Int64(size), "empty": not database.collections})
        if "filter" in body:
            f = engine.Filter(body["filter"], self.cluster.rng)
            entries = [e for e in entries if f(e)]
        if body.get("nameOnly") is True:
            return ok({"databases": [{"name": e["name"]} for e in entries]})
        return ok({"databases": entries, "totalSize": Int64(total), "totalSizeMb": Int64(total >> 20)})

    def list_collections(self, conn, user, body):
        db = body["$db"]
        if user is not None and not fixtures.has_role_on(user, db):
            raise CommandError(13, "Unauthorized", f"not authorized on {db} to execute command listCollections")
        database = self.fixture.databases.get(db)
        entries = [c.listing() for c in database.collections.values()] if database else []
        if "filter" in body:
            f = engine.Filter(body["filter"], self.cluster.rng)
            entries = [e for e in entries if f(e)]
        if body.get("nameOnly") is True:
            entries = [{"name": e["name"], "type": e["type"]} for e in entries]
        return self.open_cursor(conn, f"{db}.$cmd.listCollections", entries, body.get("cursor", {}))

    def _collection(self, user, db, name):
        if user is not None and not fixtures.can_read(user, db):
            raise CommandError(13, "Unauthorized", f"not authorized on {db} to execute command")
        return self.fixture.collection(db, name)

    def _source(self, collection, depth=0):
        """Documents and leading stages of a namespace: a view runs its pipeline over its source."""
        if collection is None:
            return [], []
        if collection.kind != "view":
            return collection.docs, []
        if depth > 20:
            raise CommandError(2, "BadValue", "view definitions nest too deep")
        source = self.fixture.collection(collection.db, collection.options["viewOn"])
        docs, stages = self._source(source, depth + 1)
        return docs, stages + list(collection.options["pipeline"])

    def _check_hint(self, collection, hint):
        if hint is None or collection is None:
            return
        if collection.kind == "view":
            return  # the hint applies to the source; a real server checks it there
        if not collection.has_index(hint):
            raise CommandError(2, "BadValue", "hint provided does not correspond to an existing index")

    def aggregate(self, conn, user, body):
        db, name = body["$db"], body["aggregate"]
        if not isinstance(name, str):
            raise CommandError(73, "InvalidNamespace", "database-level aggregation is not served here")
        collection = self._collection(user, db, name)
        pipeline = body["pipeline"]
        if not all(isinstance(s, dict) for s in pipeline):
            raise CommandError(14, "TypeMismatch", "Each element of the 'pipeline' array must be an object")
        cursor_options = body["cursor"]
        self._check_cursor_options(cursor_options)
        self._check_hint(collection, body.get("hint"))
        if pipeline and next(iter(pipeline[0]), None) == "$collStats":
            if collection is not None and collection.kind == "view":
                raise CommandError(166, "CommandNotSupportedOnView", "Namespace is a view, not a collection")
        docs, stages = self._source(collection)
        context = _Context(self, db, name, collection)
        results = engine.run_pipeline(docs, stages + list(pipeline), self.cluster.rng, context)
        return self.open_cursor(conn, f"{db}.{name}", results, cursor_options)

    def find(self, conn, user, body):
        db, name = body["$db"], body["find"]
        collection = self._collection(user, db, name)
        self._check_hint(collection, body.get("hint"))
        docs, stages = self._source(collection)
        pipeline = list(stages)
        if body.get("filter"):
            pipeline.append({"$match": body["filter"]})
        if body.get("sort"):
            pipeline.append({"$sort": body["sort"]})
        if body.get("skip"):
            pipeline.append({"$skip": body["skip"]})
        limit = body.get("limit")
        if limit:
            pipeline.append({"$limit": abs(int(limit))})
        if body.get("projection"):
            pipeline.append({"$project": body["projection"]})
        results = engine.run_pipeline(docs, pipeline, self.cluster.rng, _Context(self, db, name, collection))
        description = {}
        if "batchSize" in body:
            description["batchSize"] = body["batchSize"]
        single = body.get("singleBatch") is True or (limit is not None and limit < 0)
        return self.open_cursor(conn, f"{db}.{name}", results, description, single)

    @staticmethod
    def _check_cursor_options(description):
        for key, value in description.items():
            if key != "batchSize":
                raise CommandError(40415, "Location40415", f"BSON field 'cursor.{key}' is an unknown field.")
            if type(value) not in (int, Int64, float) or value < 0:
                raise CommandError(51024, "Location51024", "BSON field 'batchSize' value must be >= 0")

    def encode_doc(self, doc):
        data = self.cluster.encoded.get(id(doc))
        if data is None:
            data = vbson.encode(doc)
        return data

    def _batch(self, docs, start, limit):
        """Documents from `start`, at most `limit` of them and at most 16 MiB in all."""
        out = []
        total = 0
        end = len(docs) if limit is None else min(len(docs), start + limit)
        i = start
        while i < end:
            data = self.encode_doc(docs[i])
            if out and total + len(data) > MAX_BSON_SIZE - 64 * 1024:
                break
            out.append(vbson.Raw(data))
            total += len(data)
            i += 1
        return out, i

    def open_cursor(self, conn, ns, docs, description, single=False):
        self._check_cursor_options(description)
        size = description.get("batchSize", DEFAULT_BATCH)
        endless = conn.endless_cursor and bool(docs)
        conn.endless_cursor = False
        batch, pos = self._batch(docs, 0, int(size))
        cursor_id = 0
        if (pos < len(docs) or endless) and not single:
            member = conn.member
            with self.cluster.lock:
                while cursor_id == 0 or cursor_id in member.cursors:
                    cursor_id = self.cluster.cursor_ids.randrange(1, 2**63)
                member.cursors[cursor_id] = {"ns": ns, "docs": docs, "pos": pos, "users": set(conn.users),
                                             "endless": endless}
        return ok({"cursor": {"firstBatch": batch, "id": Int64(cursor_id), "ns": ns}})

    def get_more(self, conn, user, body):
        db = body["$db"]
        cursor_id = body["getMore"]
        ns = f"{db}.{body['collection']}"
        member = conn.member
        with self.cluster.lock:
            cursor = member.cursors.get(int(cursor_id))
            if cursor is None:
                raise CommandError(43, "CursorNotFound", f"cursor id {cursor_id} not found")
            if cursor["ns"] != ns:
                raise CommandError(13, "Unauthorized", f"Requested getMore on namespace '{ns}', but cursor belongs to a different namespace {cursor['ns']}")
            if self.fixture.require_auth and not (cursor["users"] & conn.users):
                raise CommandError(13, "Unauthorized", f"cursor id {cursor_id} was not created by the authenticated user")
            size = body.get("batchSize")
            if size is not None and size < 0:
                raise CommandError(51024, "Location51024", "BSON field 'batchSize' value must be >= 0")
            docs, start = cursor["docs"], cursor["pos"]
        if cursor["endless"]:
            batch = [vbson.Raw(self.encode_doc(docs[-1]))] * (int(size) if size else DEFAULT_BATCH)
            return ok({"cursor": {"nextBatch": batch, "id": Int64(cursor_id), "ns": ns}})
        # Encoding happens outside the lock, so that other connections are not held up by it.
        batch, pos = self._batch(docs, start, int(size) if size else None)
        with self.cluster.lock:
            cursor["pos"] = pos
            if pos >= len(docs):
                member.cursors.pop(int(cursor_id), None)
                cursor_id = Int64(0)
        return ok({"cursor": {"nextBatch": batch, "id": Int64(cursor_id), "ns": ns}})

    def kill_cursors(self, conn, user, body):
        ns = f"{body['$db']}.{body['killCursors']}"
        killed, not_found = [], []
        member = conn.member
        with self.cluster.lock:
            for cursor_id in body["cursors"]:
                if type(cursor_id) is not Int64:
                    raise CommandError(14, "TypeMismatch", "BSON field 'killCursors.cursors' elements must be long")
                cursor = member.cursors.get(int(cursor_id))
                if cursor is not None and cursor["ns"] == ns:
                    del member.cursors[int(cursor_id)]
                    killed.append(cursor_id)
                else:
                    not_found.append(cursor_id)
        return ok({"cursorsKilled": killed, "cursorsNotFound": not_found, "cursorsAlive": [], "cursorsUnknown": []})


class GssConversation:
    def __init__(self, db, context):
        self.db, self.context, self.offered = db, context, False


class _Context:
    """What the pipeline stages need from the server: statistics and other collections."""

    def __init__(self, server, db, name, collection):
        self.server, self.db, self.name, self.collection = server, db, name, collection

    def coll_stats(self, description):
        if not isinstance(description, dict):
            raise QueryError(14, "TypeMismatch", "$collStats must take a nested object")
        for key in description:
            if key not in ("storageStats", "latencyStats", "count", "queryExecStats"):
                raise QueryError(40415, "Location40415", f"BSON field '$collStats.{key}' is an unknown field.")
        out = {"ns": f"{self.db}.{self.name}", "host": "localhost", "localTime": DateTime(int(time.time() * 1000))}
        if self.collection is None:
            raise QueryError(26, "NamespaceNotFound", f"Unable to retrieve storageStats in $collStats stage :: caused by :: Collection [{self.db}.{self.name}] not found.")
        stats = self.collection.stats if self.collection.stats is not None else fixtures.default_stats(self.collection)
        if "storageStats" in description:
            out["storageStats"] = stats
        if "count" in description and "count" in stats:
            out["count"] = stats["count"]
        return out

    def lookup(self, docs, description):
        other = self.server.fixture.collection(self.db, description.get("from", ""))
        source, stages = self.server._source(other)
        foreign = engine.run_pipeline(source, stages, self.server.cluster.rng, self)
        local, field, out_field = description.get("localField"), description.get("foreignField"), description.get("as")
        result = []
        for d in docs:
            value = engine.get_path(d, local) if local else None
            matched = [f for f in foreign if field and vbson.equal(engine.get_path(f, field), value)]
            result.append({**d, out_field: matched})
        return result


# ----------------------------------------------------------------------------- listening and control


class Listener(threading.Thread):
    def __init__(self, server, member, sock, tls=None):
        super().__init__(daemon=True)
        self.server, self.member, self.sock, self.tls = server, member, sock, tls

    def run(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            if client.family != socket.AF_UNIX:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.server.cluster.lock:
                self.member.connections += 1
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        peer_subject = None
        if self.tls is not None:
            try:
                client.settimeout(30)
                client = self.tls.wrap_socket(client, server_side=True)
                client.settimeout(None)
            except (ssl.SSLError, OSError) as error:
                self.server.cluster.record_message(self.member, 0, {"tlsError": str(error)})
                client.close()
                return
            certificate = client.getpeercert()
            if certificate:
                peer_subject = pki.subject_of(certificate)
        conn = Connection(self.server, self.member, client)
        conn.peer_subject = peer_subject
        conn.serve()


def bind_members(members, unix_socket=None):
    """Binds every member; all share one ephemeral port on their own loopback addresses."""
    if unix_socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(unix_socket)
        sock.listen(64)
        members[0].address = unix_socket
        return [sock]
    for _ in range(50):
        socks = []
        try:
            port = 0
            for m in members:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                socks.append(sock)
                sock.bind((m.address, port))
                port = sock.getsockname()[1]
            for m, sock in zip(members, socks):
                m.port = port
                sock.listen(128)
            return socks
        except OSError:
            for sock in socks:
                sock.close()
    raise OSError("could not bind the members to one common port")


def control_loop(cluster, out):
    """JSON requests on standard input, one per line; an answer line for each. EOF ends the server."""
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
            answer = control(cluster, request)
            answer = {"ok": True, **(answer or {})}
        except Exception as error:  # a bad request is answered, not fatal
            answer = {"ok": False, "error": f"{type(error).__name__}: {error}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    os._exit(0)


def control(cluster, request):
    op = request.get("op")
    if op == "ping":
        return {}
    if op == "failpoint":
        fp = Failpoint(request)
        with cluster.lock:
            cluster.failpoints.append(fp)
        return {}
    if op == "clearFailpoints":
        with cluster.lock:
            for fp in cluster.failpoints:
                fp.released.set()
            cluster.failpoints.clear()
        return {}
    if op == "stepDown":
        return {"primary": cluster.step_down(request.get("newPrimary"))}
    if op == "updateMember":
        cluster.update_member(request)
        return {}
    if op == "members":
        with cluster.lock:
            return {"members": [{"host": m.host, "role": m.role, "counter": m.counter,
                                 "openCursors": len(m.cursors), "connections": m.connections}
                                for m in cluster.members]}
    if op == "setDnsRecords":
        if cluster.dns is None:
            raise ValueError("the server was started without \"dns\" in its configuration")
        cluster.dns.zone.set(_dns_records(cluster, request["records"]))
        return {}
    if op == "httpRequests":
        return {"requests": cluster.http.requests if cluster.http else []}
    if op == "dnsQueries":
        return {"queries": [list(q) for q in (cluster.dns.queries if cluster.dns else [])]}
    if op == "closeConnections":
        with cluster.lock:
            conns = [c for c in cluster.open_sockets if request.get("member") in (None, c.member.host, c.member.address)]
        for conn in conns:
            conn.close()
        return {}
    raise ValueError(f"unknown control op {op!r}")


def _dns_records(cluster, records):
    """SRV records without a port point at the test server's own port."""
    out = []
    for record in records:
        record = dict(record)
        if record.get("type") == "SRV" and "port" not in record:
            record["port"] = cluster.members[0].port
        out.append(record)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fixture", default="basic", help="fixture name under testing/fixtures or a path")
    parser.add_argument("--config", default="{}", help="topology and server settings as JSON")
    parser.add_argument("--port-file", required=True, help="file the port is written to once listening")
    parser.add_argument("--record", help="JSON-lines file receiving every message")
    parser.add_argument("--unix-socket", help="listen on this Unix socket instead of TCP")
    parser.add_argument("--tls-dir", help="folder for the test CA and certificates (default: the port file's)")
    args = parser.parse_args()
    config = json.loads(args.config)
    fixture = fixtures.load(args.fixture)
    if "requireAuth" in config:
        fixture.require_auth = bool(config["requireAuth"])
    cluster = Cluster(config, fixture, args.record)
    for collection in (c for d in cluster.fixture.databases.values() for c in d.collections.values()):
        for doc in collection.docs:
            cluster.encoded[id(doc)] = vbson.encode(doc)
    server = Server(cluster)
    tls = None
    if "tls" in config:
        settings = config["tls"]
        folder = args.tls_dir or os.path.dirname(os.path.abspath(args.port_file))
        ca, certificate, _ = pki.make(folder, [m.address for m in cluster.members],
                                      settings.get("clientSubjects", ["CN=client,OU=test,O=quarvel"]))
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(certificate)
        tls.load_verify_locations(ca)
        tls.verify_mode = ssl.CERT_REQUIRED if settings.get("requireClientCertificate") else ssl.CERT_OPTIONAL
    socks = bind_members(cluster.members, args.unix_socket)
    for member, sock in zip(cluster.members, socks):
        Listener(server, member, sock, tls).start()
    if "dns" in config:
        cluster.dns = dns.DnsServer(dns.Zone(_dns_records(cluster, config["dns"].get("records", []))))
    if "http" in config:
        cluster.http = http_endpoints.Endpoints(config["http"])
    if "gssapi" in config:
        settings = config["gssapi"]
        folder = os.path.join(os.path.dirname(os.path.abspath(args.port_file)), "kerberos")
        service = f"{settings.get('serviceName', 'vantudb')}/{settings.get('serviceHost', 'localhost')}"
        cluster.realm = kdc.Realm(folder, settings.get("realm", "QUARVEL.TEST"),
                                  settings.get("principals", {"alice": "alice-password"}), service)
        # The acceptor of this process reads the realm's configuration and the service keytab.
        os.environ["KRB5_CONFIG"] = cluster.realm.krb5_conf
        os.environ["KRB5_KTNAME"] = "FILE:" + cluster.realm.keytab
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{cluster.members[0].port if not args.unix_socket else args.unix_socket}\n")
        if cluster.dns is not None:
            f.write(f"dns {cluster.dns.port}\n")
        if cluster.http is not None:
            f.write(f"http {cluster.http.port}\n")
        if cluster.realm is not None:
            f.write(f"kdc {cluster.realm.port}\n")
    os.replace(tmp, args.port_file)
    control_loop(cluster, sys.stdout)


if __name__ == "__main__":
    main()
