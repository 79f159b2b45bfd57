"""Self-test of the loopback test server: starts the real process and talks to it with a
minimal client of its own. Run with `python3 -m unittest -v selftest` from this folder."""

import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vbson  # noqa: E402
from miniclient import MiniClient, scram_login  # noqa: E402
from vbson import Binary, Int64  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class ServerProcess:
    def __init__(self, fixture="basic", **config):
        self.dir = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.dir.name, "messages.jsonl")
        port_file = os.path.join(self.dir.name, "port")
        self.process = subprocess.Popen(
            [sys.executable, "-B", os.path.join(HERE, "vantu_test_server.py"), "--fixture", fixture,
             "--config", json.dumps(config), "--port-file", port_file, "--record", self.record],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            lines = f.read().split("\n")
        self.port = int(lines[0])
        extra = dict(line.split() for line in lines[1:] if line)
        self.dns_port = int(extra["dns"]) if "dns" in extra else None
        self.http_port = int(extra["http"]) if "http" in extra else None

    def client(self, address="127.0.0.1"):
        return MiniClient(address, self.port)

    def control(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        return answer

    def messages(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.dir.cleanup()


class Base(unittest.TestCase):
    server_config = {}

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(**cls.server_config)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def logged_in(self, user="app", password="secret", address="127.0.0.1"):
        client = self.server.client(address)
        self.addCleanup(client.close)
        scram_login(client, "SCRAM-SHA-256", user, password)
        return client


class Authentication(Base):
    def test_scram_logins(self):
        cases = [
            # mechanism, user, password, speculative, skipEmptyExchange
            ("SCRAM-SHA-256", "app", "secret", False, True),
            ("SCRAM-SHA-256", "app", "secret", True, False),
            ("SCRAM-SHA-1", "sha1only", "pencil", False, False),
            ("SCRAM-SHA-1", "sha1only", "pencil", True, True),
            ("SCRAM-SHA-256", "IX", "IX", False, True),  # SASLprep drops the soft hyphen of the stored password
        ]
        for mechanism, user, password, speculative, skip in cases:
            with self.subTest(mechanism=mechanism, user=user, speculative=speculative, skip=skip):
                client = self.server.client()
                self.addCleanup(client.close)
                replies = scram_login(client, mechanism, user, password, speculative=speculative, skip_empty=skip)
                self.assertEqual(len(replies), 2 if skip else 3)
                self.assertEqual(client.command({"listDatabases": 1, "nameOnly": True, "$db": "admin"})["ok"], 1.0)

    def test_refusals(self):
        client = self.server.client()
        self.addCleanup(client.close)
        with self.assertRaises(AssertionError):
            scram_login(client, "SCRAM-SHA-256", "app", "wrong")
        with self.assertRaises(AssertionError):
            scram_login(client, "SCRAM-SHA-256", "sha1only", "pencil")  # not one of the user's mechanisms
        reply = client.command({"listDatabases": 1, "$db": "admin"})
        self.assertEqual((reply["ok"], reply["code"], reply["codeName"]), (0.0, 13, "Unauthorized"))
        hello = client.command({"hello": 1, "saslSupportedMechs": "admin.sha1only", "$db": "admin"})
        self.assertEqual(hello["saslSupportedMechs"], ["SCRAM-SHA-1"])
        self.assertNotIn("saslSupportedMechs", client.command(
            {"hello": 1, "saslSupportedMechs": "admin.nobody", "$db": "admin"}))


class ExternalMechanisms(Base):
    server_config = {"oidc": {"issuer": "https://127.0.0.1/issuer", "clientId": "quarvel"}}

    def sasl(self, client, mechanism, payload, db="$external"):
        return client.command({"saslStart": 1, "mechanism": mechanism, "payload": Binary(payload), "$db": db})

    def test_plain(self):
        for password, ok in (("r3p0rt", 1.0), ("nope", 0.0)):
            client = self.server.client()
            self.addCleanup(client.close)
            reply = self.sasl(client, "PLAIN", b"\0reporter\0" + password.encode(), db="sales")
            self.assertEqual(reply["ok"], ok)
            if ok:
                self.assertIs(reply["done"], True)

    def aws_login(self, key_id, secret, token=None, sign_token=None, shift=0):
        import datetime
        import external_auth
        client = self.server.client()
        self.addCleanup(client.close)
        nonce = os.urandom(32)
        first = self.sasl(client, "VANTUDB-AWS", vbson.encode({"r": Binary(nonce), "p": 110}))
        server_first = vbson.decode(first["payload"].data)
        self.assertEqual((server_first["s"].data[:32], len(server_first["s"].data), server_first["h"]),
                         (nonce, 64, "sts.amazonaws.com"))
        now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=shift)
        date = now.strftime("%Y%m%dT%H%M%SZ")
        headers = {"content-length": "43", "content-type": "application/x-www-form-urlencoded",
                   "host": "sts.amazonaws.com", "x-amz-date": date, "x-vantudb-gs2-cb-flag": "n",
                   "x-vantudb-server-nonce": base64.b64encode(server_first["s"].data).decode()}
        if sign_token is not None:
            headers["x-amz-security-token"] = sign_token
        names = sorted(headers)
        canonical = "\n".join(["POST", "/", "", *(f"{n}:{headers[n]}" for n in names), "", ";".join(names),
                               hashlib.sha256(external_auth.STS_BODY).hexdigest()])
        signature = external_auth.sigv4_signature(secret, date, "us-east-1", canonical)
        final = {"a": f"AWS4-HMAC-SHA256 Credential={key_id}/{date[:8]}/us-east-1/sts/aws4_request, "
                      f"SignedHeaders={';'.join(names)}, Signature={signature}", "d": date}
        if token is not None:
            final["t"] = token
        return client, client.command({"saslContinue": 1, "conversationId": first["conversationId"],
                                       "payload": Binary(vbson.encode(final)), "$db": "$external"})

    def test_aws_signature(self):
        secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
        cases = [
            (("AKIDEXAMPLE", secret), 1.0),
            (("AKIDEXAMPLE", secret + "x"), 0.0),
            (("AKIDEXAMPLE", secret, None, None, 20), 0.0),  # signed too far from now
            (("ASIATEMPORARY", "temporary-secret", "session-token-value", "session-token-value"), 1.0),
            (("ASIATEMPORARY", "temporary-secret"), 0.0),  # the session token is left out
            (("ASIATEMPORARY", "temporary-secret", "session-token-value", "other"), 0.0),
        ]
        for args, ok in cases:
            with self.subTest(args=args):
                client, reply = self.aws_login(*args)
                self.assertEqual(reply["ok"], ok, reply)
                if ok:
                    self.assertEqual(client.command({"find": "orders", "$db": "sales"})["ok"], 1.0)

    def test_oidc(self):
        client = self.server.client()
        self.addCleanup(client.close)
        first = self.sasl(client, "VANTUDB-OIDC", vbson.encode({"n": "oidc-user"}))
        self.assertEqual(vbson.decode(first["payload"].data), {"issuer": "https://127.0.0.1/issuer", "clientId": "quarvel"})
        done = client.command({"saslContinue": 1, "conversationId": 1, "$db": "$external",
                               "payload": Binary(vbson.encode({"jwt": "test-oidc-access-token"}))})
        self.assertIs(done["done"], True)
        speculative = self.server.client()
        self.addCleanup(speculative.close)
        hello = speculative.command({"hello": 1, "$db": "admin", "speculativeAuthenticate": {
            "saslStart": 1, "mechanism": "VANTUDB-OIDC", "payload": Binary(vbson.encode({"jwt": "test-oidc-access-token"})),
            "db": "$external"}})
        self.assertIs(hello["speculativeAuthenticate"]["done"], True)
        self.assertEqual(speculative.command({"find": "orders", "$db": "sales"})["ok"], 1.0)
        refused = self.sasl(speculative, "VANTUDB-OIDC", vbson.encode({"jwt": "forged"}))
        self.assertEqual((refused["ok"], refused["code"]), (0.0, 18))


class TlsAndX509(unittest.TestCase):
    def test_x509_login_over_tls(self):
        import ssl
        server = ServerProcess(tls={})
        self.addCleanup(server.stop)
        folder = os.path.dirname(server.record)
        context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
        plain = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        with context.wrap_socket(plain, server_hostname="127.0.0.1") as anonymous:
            client = MiniClient.__new__(MiniClient)
            client.sock, client.request_id = anonymous, 0
            reply = client.command({"authenticate": 1, "mechanism": "VANTUDB-X509", "$db": "$external"})
            self.assertEqual(reply["ok"], 0.0)  # no client certificate
        context.load_cert_chain(os.path.join(folder, "client.pem"))
        for speculative in (False, True):
            with self.subTest(speculative=speculative):
                plain = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                with context.wrap_socket(plain, server_hostname="127.0.0.1") as tls:
                    client = MiniClient.__new__(MiniClient)
                    client.sock, client.request_id = tls, 0
                    command = {"authenticate": 1, "mechanism": "VANTUDB-X509", "username": "CN=client,OU=test,O=quarvel"}
                    if speculative:
                        reply = client.command({"hello": 1, "speculativeAuthenticate": command, "$db": "admin"})
                        reply = reply["speculativeAuthenticate"]
                    else:
                        reply = client.command({**command, "$db": "$external"})
                    self.assertEqual(reply["user"], "CN=client,OU=test,O=quarvel")
                    self.assertEqual(client.command({"find": "orders", "$db": "sales"})["ok"], 1.0)


GSSAPI_CLIENT = r"""
import sys, gssapi
sys.path.insert(0, sys.argv[1])
import vbson
from miniclient import MiniClient
client = MiniClient("127.0.0.1", int(sys.argv[2]))
name = gssapi.Name("vantudb@localhost", gssapi.NameType.hostbased_service)
context = gssapi.SecurityContext(name=name, usage="initiate", flags=[gssapi.RequirementFlag.mutual_authentication])
reply = client.command({"saslStart": 1, "mechanism": "GSSAPI", "payload": vbson.Binary(context.step()), "$db": "$external"})
while not context.complete:
    token = context.step(reply["payload"].data) or b""
    reply = client.command({"saslContinue": 1, "conversationId": 1, "payload": vbson.Binary(token), "$db": "$external"})
context.unwrap(reply["payload"].data)
answer = context.wrap(b"\x01\x00\x00\x00" + sys.argv[3].encode(), False).message
reply = client.command({"saslContinue": 1, "conversationId": 1, "payload": vbson.Binary(answer), "$db": "$external"})
print(reply.get("done"), client.command({"find": "orders", "$db": "sales"})["ok"])
"""


class Kerberos(unittest.TestCase):
    def test_gssapi_login_through_a_throwaway_kdc(self):
        python = sys.executable
        probe = subprocess.run([python, "-c", "import gssapi"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("python3-gssapi is not installed (scripts/setup installs it)")
        server = ServerProcess(gssapi={"realm": "QUARVEL.TEST", "principals": {"alice": "alice-password"}})
        self.addCleanup(server.stop)
        folder = os.path.join(os.path.dirname(server.record), "kerberos")
        env = {**os.environ, "KRB5_CONFIG": os.path.join(folder, "krb5.conf"),
               "KRB5CCNAME": "FILE:" + os.path.join(folder, "ccache")}
        for authzid, expected in (("alice@QUARVEL.TEST", "True 1.0"), ("mallory@QUARVEL.TEST", "None 0.0")):
            with self.subTest(authzid=authzid):
                run = subprocess.run([python, "-B", "-c", GSSAPI_CLIENT, HERE, str(server.port), authzid], env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.stdout.strip(), expected, run.stderr)


class CloudEndpoints(unittest.TestCase):
    def test_credential_and_token_endpoints(self):
        import urllib.request
        creds = {"AccessKeyId": "ASIAX", "SecretAccessKey": "s", "Token": "t", "Expiration": "2030-01-01T00:00:00Z"}
        server = ServerProcess(http={"aws": {**creds, "role": "r"}, "azure": {"token": "az"}, "gcp": {"token": "gc"}})
        self.addCleanup(server.stop)
        base = f"http://127.0.0.1:{server.http_port}"

        def get(path, method="GET", **headers):
            request = urllib.request.Request(base + path, method=method, headers=headers)
            try:
                with urllib.request.urlopen(request, timeout=5) as response:
                    return response.status, response.read().decode()
            except urllib.error.HTTPError as error:
                return error.code, None

        self.assertEqual(json.loads(get("/v2/credentials/test")[1]), creds)
        token = get("/latest/api/token", "PUT", **{"X-aws-ec2-metadata-token-ttl-seconds": "30"})[1]
        self.assertEqual(get("/latest/meta-data/iam/security-credentials/", **{"X-aws-ec2-metadata-token": token}), (200, "r"))
        self.assertEqual(json.loads(get("/latest/meta-data/iam/security-credentials/r",
                                        **{"X-aws-ec2-metadata-token": token})[1])["Token"], "t")
        self.assertEqual(get("/latest/meta-data/iam/security-credentials/r")[0], 401)
        azure = get("/metadata/identity/oauth2/token?api-version=2018-02-01&resource=api%3A%2F%2Fx", Metadata="true")
        self.assertEqual(json.loads(azure[1])["access_token"], "az")
        self.assertEqual(get("/metadata/identity/oauth2/token?resource=x")[0], 400)
        self.assertEqual(get("/computeMetadata/v1/instance/service-accounts/default/identity?audience=x",
                             **{"Metadata-Flavor": "Google"}), (200, "gc"))
        self.assertEqual(len(server.control(op="httpRequests")["requests"]), 8)


class Commands(Base):
    def test_strict_validation(self):
        client = self.logged_in()
        cases = [
            ({"find": "orders", "filtre": {}, "$db": "sales"}, 40415, "Location40415"),
            ({"find": "orders", "limit": "1", "$db": "sales"}, 14, "TypeMismatch"),
            ({"find": "orders"}, 40571, "Location40571"),
            ({"aggregate": "orders", "pipeline": [], "$db": "sales"}, 40414, "Location40414"),
            ({"getMore": 5, "collection": "orders", "$db": "sales"}, 14, "TypeMismatch"),
            ({"frobnicate": 1, "$db": "admin"}, 59, "CommandNotFound"),
            ({"aggregate": "orders", "pipeline": [{"$bogus": {}}], "cursor": {}, "$db": "sales"}, 40324, "Location40324"),
            # "db" belongs to the speculative form only, and "$db" to the command only.
            ({"saslStart": 1, "mechanism": "PLAIN", "payload": Binary(b""), "db": "admin", "$db": "admin"}, 40415, "Location40415"),
            ({"hello": 1, "speculativeAuthenticate": {"saslStart": 1, "mechanism": "PLAIN", "payload": Binary(b""),
                                                      "$db": "admin"}, "$db": "admin"}, 40415, "Location40415"),
        ]
        for body, code, name in cases:
            with self.subTest(body=body):
                reply = client.command(body)
                self.assertEqual((reply["ok"], reply["code"], reply["codeName"]), (0.0, code, name))
        # A duplicate key can only be sent as raw bytes.
        raw = vbson.encode({"ping": 1, "$db": "admin"})
        dup = raw[:-1] + b"\x02$db\x00" + struct.pack("<i", 6) + b"admin\x00\x00"
        dup = struct.pack("<i", len(dup)) + dup[4:]
        client.request_id += 1
        payload = struct.pack("<I", 0) + b"\0" + dup
        client.send_raw(struct.pack("<iiii", 16 + len(payload), client.request_id, 0, 2013) + payload)
        self.assertEqual(client.read_reply()[1]["code"], 40413)

    def test_paged_aggregate_and_find(self):
        client = self.logged_in()
        first = client.command({"aggregate": "orders", "pipeline": [{"$sort": {"_id": -1}}],
                                "cursor": {"batchSize": 2}, "$db": "sales"})
        cursor = first["cursor"]
        self.assertEqual([d["_id"] for d in cursor["firstBatch"]], [5, 4])
        self.assertIsInstance(cursor["id"], Int64)
        self.assertNotEqual(cursor["id"], 0)
        ids = []
        cursor_id = cursor["id"]
        while cursor_id:
            more = client.command({"getMore": cursor_id, "collection": "orders", "batchSize": 2, "$db": "sales"})
            ids += [d["_id"] for d in more["cursor"]["nextBatch"]]
            cursor_id = more["cursor"]["id"]
        self.assertEqual(ids, [3, 2, 1])
        gone = client.command({"getMore": cursor["id"], "collection": "orders", "$db": "sales"})
        self.assertEqual(gone["code"], 43)
        # Types survive the fixture: Decimal128, int64 and double stay apart.
        docs = client.command({"find": "orders", "filter": {"_id": {"$in": [2, 3]}}, "$db": "sales"})["cursor"]["firstBatch"]
        self.assertEqual([type(d["items"]) for d in docs], [Int64, int])
        self.assertEqual([type(d["total"]) for d in docs], [vbson.Decimal128, float])
        # killCursors ends a cursor early.
        open_cursor = client.command({"find": "orders", "batchSize": 1, "$db": "sales"})["cursor"]["id"]
        killed = client.command({"killCursors": "orders", "cursors": [open_cursor], "$db": "sales"})
        self.assertEqual(killed["cursorsKilled"], [open_cursor])

    def test_catalogue(self):
        client = self.logged_in()
        names = [d["name"] for d in client.command({"listDatabases": 1, "nameOnly": True, "$db": "admin"})["databases"]]
        self.assertEqual(names, ["sales", "inventory"])
        listing = client.command({"listCollections": 1.0, "authorizedCollections": True, "$db": "sales"})
        entries = {e["name"]: e for e in listing["cursor"]["firstBatch"]}
        self.assertEqual(entries["bigOrders"]["type"], "view")
        self.assertEqual(entries["bigOrders"]["options"]["viewOn"], "orders")
        self.assertEqual(entries["weather"]["options"]["timeseries"]["timeField"], "ts")
        self.assertIn("system.views", entries)
        self.assertIn("system.buckets.weather", entries)
        # A user with rights on one database sees that one only.
        reporter = self.server.client()
        self.addCleanup(reporter.close)
        scram_login(reporter, "SCRAM-SHA-256", "reporter", "r3p0rt", db="sales")
        self.assertEqual(reporter.command({"listDatabases": 1, "nameOnly": True, "authorizedDatabases": True,
                                           "$db": "admin"})["databases"], [{"name": "sales"}])

    def test_wire_forms(self):
        client = self.logged_in()
        ping = {"ping": 1, "$db": "admin"}
        for kwargs in ({"compressed": True}, {"checksum": True}):
            with self.subTest(**kwargs):
                client.send_raw(client.message(ping, **kwargs))
                self.assertEqual(client.read_reply()[1]["ok"], 1.0)
        # Document sequences join the body as arrays (here one that ping does not take).
        client.send_raw(client.message(ping, sequences=[("documents", [{"a": 1}, {"b": 2}])]))
        self.assertEqual(client.read_reply()[1]["errmsg"], "BSON field 'ping.documents' is an unknown field.")
        self.assertIn({"identifier": "documents", "documents": [{"a": {"$numberInt": "1"}}, {"b": {"$numberInt": "2"}}]},
                      self.server.messages()[-1]["sequences"])
        # moreToCome: no reply; the next request is answered normally.
        client.send_raw(client.message(ping, flags=2))
        client.send_raw(client.message(ping))
        self.assertEqual(client.read_reply()[1]["ok"], 1.0)
        # A bad checksum, an unknown op code and a truncated body close the connection.
        bad = bytearray(client.message(ping, checksum=True))
        bad[-1] ^= 1
        broken = [bytes(bad), struct.pack("<iiii", 20, 1, 0, 2004) + b"\0" * 4,
                  struct.pack("<iiii", 26, 1, 0, 2013) + b"\0\0\0\0\0" + b"\x20\0\0\0\0"]
        for data in broken:
            with self.subTest(data=data[:16]):
                other = self.server.client()
                self.addCleanup(other.close)
                other.send_raw(data)
                with self.assertRaises(EOFError):
                    other.read_reply()
        self.assertTrue(any("malformed" in m for m in self.server.messages()))

    def test_record_keeps_order_and_types(self):
        client = self.logged_in()
        client.command({"find": "orders", "filter": {"x": Int64(1), "y": 1.0, "z": 1}, "$db": "sales"})
        last = [m for m in self.server.messages() if "body" in m and "find" in m["body"]][-1]
        self.assertEqual(list(last["body"]), ["find", "filter", "$db"])
        self.assertEqual(last["body"]["filter"], {"x": {"$numberLong": "1"}, "y": {"$numberDouble": "1.0"},
                                                  "z": {"$numberInt": "1"}})


class SchemaBuilderQueries(Base):
    """The aggregations the schema builder sends, in the shapes it sends them."""

    def aggregate(self, client, collection, pipeline, **options):
        reply = client.command({"aggregate": collection, "pipeline": pipeline, "cursor": {}, **options, "$db": "sales"})
        self.assertEqual(reply["ok"], 1.0, reply)
        return reply["cursor"]["firstBatch"]

    def test_statistics_and_bounds(self):
        client = self.logged_in()
        stats = self.aggregate(client, "orders", [{"$collStats": {"storageStats": {}}}])[0]["storageStats"]
        self.assertEqual((stats["size"], type(stats["size"]), stats["count"], type(stats["count"])), (5000, Int64, 5, int))
        ts_stats = self.aggregate(client, "weather", [{"$collStats": {"storageStats": {}}}])[0]["storageStats"]
        self.assertNotIn("count", ts_stats)
        view = client.command({"aggregate": "bigOrders", "pipeline": [{"$collStats": {"storageStats": {}}}],
                               "cursor": {}, "$db": "sales"})
        self.assertEqual(view["code"], 166)
        for direction, expected in ((1, 1), (-1, 5)):
            bound = self.aggregate(client, "orders", [{"$sort": {"_id": direction}}, {"$limit": 1}, {"$project": {"_id": 1}}])
            self.assertEqual(bound, [{"_id": expected}])
        ts_bound = self.aggregate(client, "weather", [{"$sort": {"ts": -1}}, {"$limit": 1}, {"$project": {"ts": 1}}])
        self.assertEqual(list(ts_bound[0]), ["_id", "ts"])

    def test_sample_rate_and_hint(self):
        client = self.logged_in()
        for rate, expected in ((1.0, [1, 2, 3, 4, 5]), (0.0, [])):
            docs = self.aggregate(client, "orders", [{"$sort": {"_id": 1}}, {"$project": {"_id": 1}},
                                                     {"$match": {"$sampleRate": rate}}], hint={"_id": 1})
            self.assertEqual([d["_id"] for d in docs], expected)
        self.aggregate(client, "weather", [{"$match": {"$sampleRate": 0.5}}], hint={"sensor": 1, "ts": 1})
        for hint in ({"customer": 1}, {"ts": 1, "sensor": 1}):
            reply = client.command({"aggregate": "weather" if "ts" in hint else "orders", "pipeline": [],
                                    "cursor": {}, "hint": hint, "$db": "sales"})
            self.assertEqual(reply["code"], 2)

    def test_sampling_match_with_schema_filter(self):
        client = self.logged_in()
        schema = {"bsonType": "object", "required": ["_id", "customer", "total", "items"],
                  "properties": {"_id": {"bsonType": "int"}, "customer": {"bsonType": "string"},
                                 "total": {"bsonType": "decimal"}, "items": {"bsonType": ["int", "long"]}},
                  "additionalProperties": False}
        pipeline = [{"$match": {"_id": {"$nin": [2], "$gte": 1, "$lt": 5}, "$nor": [{"$jsonSchema": schema}]}},
                    {"$sort": {"_id": 1}}, {"$limit": Int64(20)}]
        # 1 fits the schema, 2 is excluded, 3 has a double total, 4 an extra key, 5 is the open end.
        self.assertEqual([d["_id"] for d in self.aggregate(client, "orders", pipeline, hint={"_id": 1})], [3, 4])
        pipeline[0]["$match"]["_id"] = {"$nin": [], "$gte": vbson.MinKey, "$lte": vbson.MaxKey}
        self.assertEqual([d["_id"] for d in self.aggregate(client, "orders", pipeline)], [3, 4])
        bad = client.command({"aggregate": "orders", "pipeline": [{"$match": {"$jsonSchema": {"bsonType": "float"}}}],
                              "cursor": {}, "$db": "sales"})
        self.assertEqual(bad["code"], 2)

    def test_view_sampling(self):
        client = self.logged_in()
        view = client.command({"listCollections": 1.0, "filter": {"name": "bigOrders"}, "$db": "sales"})
        stages = view["cursor"]["firstBatch"][0]["options"]["pipeline"]
        docs = self.aggregate(client, "orders", [{"$sample": {"size": Int64(1000)}}] + stages)
        self.assertEqual(sorted(d["_id"] for d in docs), [1, 4])
        self.assertEqual(sorted(d["_id"] for d in self.aggregate(client, "bigOrders", [])), [1, 4])


class ReplicaSet(Base):
    server_config = {"topology": "replset", "members": [
        {"role": "primary"}, {"role": "secondary", "tags": {"nodeType": "ANALYTICS"}}, {"role": "secondary"},
        {"host": "127.0.0.4", "role": "arbiter"}]}

    def hello(self, address, **extra):
        client = self.server.client(address)
        self.addCleanup(client.close)
        return client.command({"hello": 1, **extra, "$db": "admin"})

    def test_members_and_step_down(self):
        port = self.server.port
        hosts = [f"127.0.0.{i}:{port}" for i in (1, 2, 3)]
        first = self.hello("127.0.0.1")
        self.assertEqual((first["setName"], first["hosts"], first["primary"], first["me"]), ("rs0", hosts, hosts[0], hosts[0]))
        self.assertEqual(first["arbiters"], [f"127.0.0.4:{port}"])
        self.assertTrue(first["isWritablePrimary"])
        self.assertIsInstance(first["electionId"], vbson.ObjectId)
        signature = first["$clusterTime"]["signature"]
        self.assertEqual((len(signature["hash"].data), type(signature["keyId"])), (20, Int64))
        second = self.hello("127.0.0.2")
        self.assertEqual((second["secondary"], second["tags"]), (True, {"nodeType": "ANALYTICS"}))
        self.assertNotIn("electionId", second)
        self.assertTrue(self.hello("127.0.0.4")["arbiterOnly"])

        # A monitor waiting on the old topology version hears of the step-down at once.
        waiting = self.server.client("127.0.0.2")
        self.addCleanup(waiting.close)
        version = second["topologyVersion"]
        waiting.send_raw(waiting.message({"hello": 1, "topologyVersion": version, "maxAwaitTimeMS": Int64(10000),
                                          "$db": "admin"}, flags=0x10000))
        time.sleep(0.2)
        self.assertEqual(self.server.control(op="stepDown", newPrimary=hosts[1])["primary"], hosts[1])
        flags, streamed = waiting.read_reply()
        self.assertEqual(flags & 2, 2)  # exhaust: more replies follow without a request
        self.assertEqual((streamed["primary"], streamed["isWritablePrimary"]), (hosts[1], True))
        self.assertEqual(streamed["topologyVersion"]["counter"], version["counter"] + 1)
        self.server.control(op="updateMember", host=hosts[2], tags={"dc": "east"})
        flags, again = waiting.read_reply()
        self.assertEqual(again["topologyVersion"]["counter"], version["counter"] + 2)
        # A failpoint reaches the stream too: the error ends it.
        self.server.control(op="failpoint", command="hello", member=hosts[1], code=91, codeName="ShutdownInProgress")
        self.server.control(op="updateMember", host=hosts[2], tags={"dc": "west"})
        flags, error = waiting.read_reply()
        self.assertEqual((flags & 2, error["code"]), (0, 91))
        old = self.hello("127.0.0.1")
        self.assertEqual((old["isWritablePrimary"], old["secondary"], old["primary"]), (False, True, hosts[1]))
        self.assertGreater(self.hello("127.0.0.2")["electionId"].raw, first["electionId"].raw)

    def test_reads_on_secondaries_and_cursor_tables(self):
        primary = next(m["host"] for m in self.server.control(op="members")["members"] if m["role"] == "primary")
        secondary = next(m["host"] for m in self.server.control(op="members")["members"] if m["role"] == "secondary")
        client = self.logged_in(address=secondary.split(":")[0])
        find = {"find": "orders", "batchSize": 1, "$db": "sales"}
        self.assertEqual(client.command(find)["code"], 13435)
        cursor = client.command({**find, "$readPreference": {"mode": "secondaryPreferred"}})["cursor"]["id"]
        other = self.logged_in(address=primary.split(":")[0])
        self.assertEqual(other.command({"getMore": cursor, "collection": "orders", "$db": "sales"})["code"], 43)

    def test_no_wait_when_the_version_is_old(self):
        start = time.monotonic()
        reply = self.hello("127.0.0.3", topologyVersion={"processId": vbson.ObjectId(b"x" * 12), "counter": Int64(0)},
                           maxAwaitTimeMS=Int64(5000))
        self.assertLess(time.monotonic() - start, 4)
        self.assertEqual(reply["ok"], 1.0)


class Faults(Base):
    def test_failpoints(self):
        client = self.logged_in()
        ping = {"ping": 1, "$db": "admin"}
        self.server.control(op="failpoint", command="ping", skip=1, times=2, code=391, codeName="ReauthenticationRequired",
                            labels=["RetryableError", "SystemOverloadedError"])
        self.assertEqual(client.command(ping)["ok"], 1.0)  # the first occurrence passes
        for _ in range(2):
            reply = client.command(ping)
            self.assertEqual((reply["code"], reply["codeName"], reply["errorLabels"]),
                             (391, "ReauthenticationRequired", ["RetryableError", "SystemOverloadedError"]))
        self.assertEqual(client.command(ping)["ok"], 1.0)

        self.server.control(op="failpoint", command="find", action="malformed")
        client.send_raw(client.message({"find": "orders", "$db": "sales"}))
        header = client._exact(16)
        self.assertEqual(struct.unpack("<iiii", header)[3], 1234)

        for action in ("close", "hang"):
            with self.subTest(action=action):
                victim = self.logged_in()
                self.server.control(op="failpoint", command="ping", action=action)
                victim.send_raw(victim.message(ping))
                if action == "hang":
                    victim.sock.settimeout(0.3)
                    with self.assertRaises(TimeoutError):
                        victim.read_reply()
                    self.server.control(op="clearFailpoints")
                    victim.sock.settimeout(10)
                with self.assertRaises((EOFError, ConnectionError)):
                    victim.read_reply()

        client = self.logged_in()  # the malformed reply above left the first stream unreadable
        self.server.control(op="failpoint", command="ping", action="reply", reply={"ok": 1, "odd": {"$numberLong": "7"}})
        self.assertEqual(client.command(ping), {"ok": 1, "odd": Int64(7)})
        self.server.control(op="failpoint", command="ping", action="delay", delayMS=50)
        self.assertEqual(client.command(ping)["ok"], 1.0)  # answered normally after the delay
        self.server.control(op="failpoint", command="ping", action="noreply")
        client.send_raw(client.message(ping))
        self.assertEqual(client.command({"buildInfo": 1, "$db": "admin"})["ok"], 1.0)  # the next reply is buildInfo's

    def test_failpoints_narrowed_to_a_namespace_and_stage(self):
        client = self.logged_in()

        def aggregate(collection, pipeline):
            return client.command({"aggregate": collection, "pipeline": pipeline, "cursor": {}, "$db": "sales"})
        limited = [{"$match": {}}, {"$limit": 2}]
        self.server.control(op="failpoint", command="aggregate", db="sales", collection="orders",
                            firstStage="$match", times=-1, action="ignoreLimit")
        self.server.control(op="failpoint", command="aggregate", db="sales", collection="orders",
                            firstStage="$sample", code=2)
        try:
            self.assertEqual(len(aggregate("orders", limited)["cursor"]["firstBatch"]), 5)
            self.assertEqual(aggregate("orders", [{"$sample": {"size": 1}}])["code"], 2)
            # Another collection, another first stage, another database: untouched.
            self.assertEqual(aggregate("orders", [{"$sort": {"_id": 1}}, {"$limit": 1}])["ok"], 1.0)
            self.assertEqual(len(aggregate("weather", limited)["cursor"]["firstBatch"]), 2)
            self.assertEqual(aggregate("orders", [{"$sample": {"size": 1}}])["ok"], 1.0)
        finally:
            self.server.control(op="clearFailpoints")

    def test_close_connections_of_one_member(self):
        client = self.logged_in()
        self.server.control(op="closeConnections", member=f"127.0.0.1:{self.server.port}")
        with self.assertRaises((EOFError, ConnectionError)):
            client.command({"ping": 1, "$db": "admin"})


def dns_query(port, name, qtype, tcp=False, ident=0x1234):
    import dns
    query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + dns.encode_name(name) + struct.pack(">HH", qtype, 1)
    if tcp:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(struct.pack(">H", len(query)) + query)
            n = struct.unpack(">H", s.recv(2, socket.MSG_WAITALL))[0]
            reply = s.recv(n, socket.MSG_WAITALL)
    else:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(query, ("127.0.0.1", port))
            reply = s.recv(65535)
    ident_back, flags, _, ancount = struct.unpack_from(">HHHH", reply)
    assert ident_back == ident
    pos = 12
    _, pos = dns.read_name(reply, pos)
    pos += 4
    answers = []
    for _ in range(ancount):
        owner, pos = dns.read_name(reply, pos)
        rtype, _, ttl, length = struct.unpack_from(">HHIH", reply, pos)
        pos += 10
        rdata = reply[pos:pos + length]
        if rtype == 33:
            priority, weight, port_ = struct.unpack_from(">HHH", rdata)
            value = (port_, dns.read_name(reply, pos + 6)[0])
        elif rtype == 16:
            value, i = [], 0
            while i < len(rdata):
                value.append(rdata[i + 1:i + 1 + rdata[i]].decode())
                i += 1 + rdata[i]
        elif rtype == 5:
            value = dns.read_name(reply, pos)[0]
        else:
            value = rdata
        answers.append((owner, rtype, ttl, value))
        pos += length
    return flags & 0xF, bool(flags & 0x0200), answers


class Dns(Base):
    server_config = {"dns": {"records": [
        {"name": "_vantudb._tcp.test1.test.build", "type": "SRV", "ttl": 60, "target": "localhost.test.build"},
        {"name": "_vantudb._tcp.test1.test.build", "type": "SRV", "ttl": 30, "port": 27018, "target": "b.test.build."},
        {"name": "test1.test.build", "type": "TXT", "ttl": 60, "strings": ["replicaSet=rs0", "&authSource=admin"]},
        {"name": "two.test.build", "type": "TXT", "strings": ["a=1"]},
        {"name": "two.test.build", "type": "TXT", "strings": ["b=2"]},
        {"name": "none.test.build", "type": "A", "address": "127.0.0.1"},
        {"name": "alias.test.build", "type": "CNAME", "target": "test1.test.build"},
        {"name": "long.test.build", "type": "TXT", "strings": ["x" * 200, "y" * 200, "z" * 200]},
    ]}}

    def test_answers(self):
        port = self.server.dns_port
        for tcp in (False, True):
            with self.subTest(tcp=tcp):
                rcode, _, srv = dns_query(port, "_vantudb._tcp.test1.test.build", 33, tcp)
                self.assertEqual(rcode, 0)
                self.assertEqual([(a[2], a[3]) for a in srv], [(60, (self.server.port, "localhost.test.build")),
                                                               (30, (27018, "b.test.build"))])
                self.assertEqual([a[3] for a in dns_query(port, "test1.test.build", 16, tcp)[2]],
                                 [["replicaSet=rs0", "&authSource=admin"]])
                self.assertEqual(len(dns_query(port, "two.test.build", 16, tcp)[2]), 2)
                self.assertEqual(dns_query(port, "none.test.build", 16, tcp)[::2], (0, []))  # NODATA
                self.assertEqual(dns_query(port, "missing.test.build", 33, tcp)[::2], (3, []))  # NXDOMAIN
                cname = dns_query(port, "ALIAS.test.build", 16, tcp)[2]
                self.assertEqual([(a[1], a[3]) for a in cname], [(5, "test1.test.build"),
                                                                 (16, ["replicaSet=rs0", "&authSource=admin"])])
        self.assertTrue(dns_query(port, "long.test.build", 16)[1])  # truncated over UDP
        self.assertFalse(dns_query(port, "long.test.build", 16, tcp=True)[1])

    def test_records_change_at_run_time(self):
        self.server.control(op="setDnsRecords", records=[
            {"name": "_vantudb._tcp.test1.test.build", "type": "SRV", "ttl": 5, "port": 1, "target": "c.test.build"}])
        self.assertEqual(dns_query(self.server.dns_port, "_vantudb._tcp.test1.test.build", 33)[2][0][3], (1, "c.test.build"))
        with self.assertRaises(RuntimeError):
            self.server.control(op="setDnsRecords", records=[{"name": "x", "type": "MX"}])


class OtherRoles(unittest.TestCase):
    def test_open_server(self):
        server = ServerProcess(requireAuth=False)
        self.addCleanup(server.stop)
        client = server.client()
        self.addCleanup(client.close)
        self.assertEqual(len(client.command({"listDatabases": 1, "$db": "admin"})["databases"]), 2)

    def test_router_and_load_balancer(self):
        for topology, check in (("router", lambda r: r["msg"] == "isdbgrid"),
                                ("loadbalanced", lambda r: isinstance(r["serviceId"], vbson.ObjectId))):
            with self.subTest(topology=topology):
                server = ServerProcess(topology=topology)
                self.addCleanup(server.stop)
                client = server.client()
                self.addCleanup(client.close)
                reply = client.command({"hello": 1, "loadBalanced": True, "$db": "admin"})
                self.assertTrue(check(reply))
                self.assertIn("$clusterTime", reply)


class UnixSocket(unittest.TestCase):
    def test_serves_on_a_unix_socket(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "server.sock")
        process = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "vantu_test_server.py"), "--port-file",
                                    os.path.join(folder.name, "port"), "--unix-socket", path],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.stdin.close)
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(folder.name, "port")) and time.monotonic() < deadline:
            time.sleep(0.01)
        client = MiniClient.__new__(MiniClient)
        client.sock, client.request_id = socket.socket(socket.AF_UNIX), 0
        client.sock.connect(path)
        self.addCleanup(client.sock.close)
        self.assertEqual(client.command({"ping": 1, "$db": "admin"})["ok"], 1.0)


class SchemaKeywords(unittest.TestCase):
    def test_keywords(self):
        import engine
        cases = [
            ({"bsonType": ["int", "long"]}, [1, Int64(1)], [1.0, "1", None]),
            ({"bsonType": "array", "maxItems": 1}, [[], [1]], [[1, 2], {}]),
            ({"items": {"bsonType": "string"}}, [["a"], [], 5], [["a", 1]]),
            ({"items": [{"bsonType": "int"}, {"bsonType": "string"}]}, [[1, "a"], [1, "a", None], [1]], [["a", 1]]),
            ({"anyOf": [{"bsonType": "int"}, {"bsonType": "null"}]}, [1, None], ["x"]),
            ({"oneOf": [{"bsonType": ["int", "long"]}, {"bsonType": "int"}]}, [Int64(2)], [1, "x"]),
            ({"properties": {"a": {"bsonType": "date"}}}, [{}, {"a": vbson.DateTime(0)}, "not a document"], [{"a": 0}]),
            ({"required": ["a"], "additionalProperties": False, "properties": {"a": {}}}, [{"a": 1}], [{}, {"a": 1, "b": 2}]),
            ({"bsonType": "object", "properties": {"d": {"bsonType": "decimal"}}}, [{"d": vbson.Decimal128("1.5")}], [{"d": 1.5}]),
        ]
        for schema, accepted, refused in cases:
            compiled = engine.JsonSchema(schema)
            for value in accepted:
                with self.subTest(schema=schema, value=value):
                    self.assertTrue(compiled.matches(value))
            for value in refused:
                with self.subTest(schema=schema, value=value):
                    self.assertFalse(compiled.matches(value))


if __name__ == "__main__":
    unittest.main()
