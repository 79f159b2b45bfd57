"""A loopback DNS server (UDP and TCP on one port) answering from a record list.

Records are JSON objects: {"name", "type": "SRV"|"TXT"|"CNAME"|"A"|"AAAA"|"PTR", "ttl", ...} with
"priority", "weight", "port", "target" for SRV; "strings" (a list of character strings) for TXT;
"target" for CNAME and PTR; "address" for A and AAAA. A name with no record is NXDOMAIN; a name
with records of other types only is NODATA (no error, no answer). A CNAME is followed within the
zone. An answer too long for UDP is sent truncated (TC) so that the client asks again over TCP.
"""

import ipaddress
import socket
import struct
import threading

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "PTR": 12, "TXT": 16, "AAAA": 28, "SRV": 33}
NOERROR, FORMERR, SERVFAIL, NXDOMAIN, NOTIMP = 0, 1, 2, 3, 4


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            raw = label.encode("utf-8")
            if len(raw) > 63:
                raise ValueError(f"label too long in {name}")
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(data, pos, depth=0):
    labels = []
    while True:
        if pos >= len(data) or depth > 20:
            raise ValueError("bad name")
        n = data[pos]
        if n & 0xC0 == 0xC0:
            pointer = struct.unpack_from(">H", data, pos)[0] & 0x3FFF
            rest, _ = read_name(data, pointer, depth + 1)
            return ".".join(labels + ([rest] if rest else [])), pos + 2
        pos += 1
        if n == 0:
            return ".".join(labels), pos
        labels.append(data[pos:pos + n].decode("utf-8", "replace"))
        pos += n


def _rdata(record):
    kind = record["type"]
    if kind == "SRV":
        return struct.pack(">HHH", record.get("priority", 0), record.get("weight", 0), record["port"]) + encode_name(
            record["target"])
    if kind == "TXT":
        out = b""
        for text in record["strings"]:
            raw = text.encode("utf-8")
            out += bytes([len(raw)]) + raw
        return out
    if kind in ("CNAME", "PTR", "NS"):
        return encode_name(record["target"])
    if kind == "A":
        return ipaddress.IPv4Address(record["address"]).packed
    if kind == "AAAA":
        return ipaddress.IPv6Address(record["address"]).packed
    raise ValueError(f"unknown record type {kind}")


class Zone:
    def __init__(self, records=()):
        self.lock = threading.Lock()
        self.set(records)

    def set(self, records):
        for record in records:
            if record.get("type") not in TYPES:
                raise ValueError(f"unknown record type {record.get('type')}")
            _rdata(record)  # refuses a malformed record now rather than at query time
        with self.lock:
            self.records = [dict(r) for r in records]

    def answer(self, qname, qtype):
        """(rcode, answer records) for one question."""
        with self.lock:
            records = list(self.records)
        name = qname.lower().rstrip(".")
        answers = []
        for _ in range(10):  # CNAME chains within the zone
            here = [r for r in records if r["name"].lower().rstrip(".") == name]
            if not here:
                return (NXDOMAIN if not answers else NOERROR), answers
            wanted = [r for r in here if TYPES[r["type"]] == qtype]
            if wanted:
                return NOERROR, answers + wanted
            cname = [r for r in here if r["type"] == "CNAME"]
            if not cname:
                return NOERROR, answers  # NODATA
            answers.append(cname[0])
            name = cname[0]["target"].lower().rstrip(".")
        return SERVFAIL, []


def build_response(query, zone, limit=None):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack_from(">HHH", query, 0)
    if flags & 0x8000:
        return None  # a response, not a query
    header_flags = 0x8000 | 0x0400 | (flags & 0x0100)  # QR, AA, RD copied
    try:
        if qdcount != 1 or (flags >> 11) & 0xF != 0:
            raise NotImplementedError
        qname, pos = read_name(query, 12)
        qtype, qclass = struct.unpack_from(">HH", query, pos)
        question = query[12:pos + 4]
    except NotImplementedError:
        return struct.pack(">HHHHHH", ident, header_flags | NOTIMP, 0, 0, 0, 0)
    except (ValueError, struct.error):
        return struct.pack(">HHHHHH", ident, header_flags | FORMERR, 0, 0, 0, 0)
    rcode, answers = zone.answer(qname, qtype)
    body = b""
    count = 0
    for record in answers:
        owner = record["name"]
        name = b"\xc0\x0c" if owner.lower().rstrip(".") == qname.lower().rstrip(".") else encode_name(owner)
        rdata = _rdata(record)
        rr = name + struct.pack(">HHIH", TYPES[record["type"]], 1, record.get("ttl", 300), len(rdata)) + rdata
        if limit is not None and 12 + len(question) + len(body) + len(rr) > limit:
            header_flags |= 0x0200  # TC: the client retries over TCP
            break
        body += rr
        count += 1
    return struct.pack(">HHHHHH", ident, header_flags | rcode, 1, count, 0, 0) + question + body


class DnsServer:
    def __init__(self, zone, address="127.0.0.1"):
        self.zone = zone
        for _ in range(50):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                udp.bind((address, 0))
                tcp.bind((address, udp.getsockname()[1]))
                break
            except OSError:
                udp.close()
                tcp.close()
        else:
            raise OSError("no common UDP and TCP port for the DNS server")
        tcp.listen(16)
        self.udp, self.tcp = udp, tcp
        self.port = udp.getsockname()[1]
        self.queries = []  # (transport, name, type) in arrival order
        threading.Thread(target=self._serve_udp, daemon=True).start()
        threading.Thread(target=self._serve_tcp, daemon=True).start()

    def _note(self, transport, query):
        try:
            qname, pos = read_name(query, 12)
            self.queries.append((transport, qname, struct.unpack_from(">H", query, pos)[0]))
        except (ValueError, struct.error):
            self.queries.append((transport, None, None))

    def _serve_udp(self):
        while True:
            query, peer = self.udp.recvfrom(65535)
            self._note("udp", query)
            reply = build_response(query, self.zone, limit=512)
            if reply is not None:
                self.udp.sendto(reply, peer)

    def _serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self._tcp_connection, args=(conn,), daemon=True).start()

    def _tcp_connection(self, conn):
        with conn:
            try:
                while True:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    if len(head) < 2:
                        return
                    (n,) = struct.unpack(">H", head)
                    query = conn.recv(n, socket.MSG_WAITALL)
                    if len(query) < n:
                        return
                    self._note("tcp", query)
                    reply = build_response(query, self.zone)
                    if reply is None:
                        return
                    conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                return
