"""BSON and Extended JSON for the test server, written apart from the C++ codec under test.

Values map to Python as follows, so that the numeric types stay apart:
  int32 -> int, int64 -> Int64, double -> float, Decimal128 -> Decimal128,
  document -> dict (key order kept), array -> list, string -> str, boolean -> bool,
  null -> None, and a small class for every other type.
"""

import base64
import datetime
import decimal
import json
import math
import struct


class BSONError(ValueError):
    pass


class Int64(int):
    def __repr__(self):
        return f"Int64({int(self)})"


class ObjectId:
    __slots__ = ("raw",)

    def __init__(self, raw):
        if isinstance(raw, str):
            raw = bytes.fromhex(raw)
        if len(raw) != 12:
            raise BSONError("ObjectId needs 12 bytes")
        self.raw = bytes(raw)

    def __eq__(self, other):
        return isinstance(other, ObjectId) and other.raw == self.raw

    def __hash__(self):
        return hash(self.raw)

    def __repr__(self):
        return f"ObjectId('{self.raw.hex()}')"


class Binary:
    __slots__ = ("subtype", "data")

    def __init__(self, data, subtype=0):
        self.subtype = subtype
        self.data = bytes(data)

    def __eq__(self, other):
        return isinstance(other, Binary) and (other.subtype, other.data) == (self.subtype, self.data)

    def __hash__(self):
        return hash((self.subtype, self.data))

    def __repr__(self):
        return f"Binary({self.data!r}, {self.subtype})"


class DateTime:
    __slots__ = ("ms",)

    def __init__(self, ms):
        self.ms = int(ms)

    def __eq__(self, other):
        return isinstance(other, DateTime) and other.ms == self.ms

    def __hash__(self):
        return hash(("date", self.ms))

    def __repr__(self):
        return f"DateTime({self.ms})"


class Timestamp:
    __slots__ = ("t", "i")

    def __init__(self, t, i):
        self.t, self.i = t, i

    def __eq__(self, other):
        return isinstance(other, Timestamp) and (other.t, other.i) == (self.t, self.i)

    def __hash__(self):
        return hash(("ts", self.t, self.i))

    def __repr__(self):
        return f"Timestamp({self.t}, {self.i})"


class Regex:
    __slots__ = ("pattern", "flags")

    def __init__(self, pattern, flags=""):
        self.pattern, self.flags = pattern, flags

    def __eq__(self, other):
        return isinstance(other, Regex) and (other.pattern, other.flags) == (self.pattern, self.flags)

    def __hash__(self):
        return hash((self.pattern, self.flags))


class Code:
    __slots__ = ("code", "scope")

    def __init__(self, code, scope=None):
        self.code, self.scope = code, scope

    def __eq__(self, other):
        return isinstance(other, Code) and (other.code, other.scope) == (self.code, self.scope)


class Symbol(str):
    pass


class DBPointer:
    __slots__ = ("ns", "oid")

    def __init__(self, ns, oid):
        self.ns, self.oid = ns, oid

    def __eq__(self, other):
        return isinstance(other, DBPointer) and (other.ns, other.oid) == (self.ns, self.oid)


class _Singleton:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


MinKey = _Singleton("MinKey")
MaxKey = _Singleton("MaxKey")
Undefined = _Singleton("Undefined")


class Decimal128:
    """IEEE 754-2008 decimal128 in its binary integer decimal encoding."""

    __slots__ = ("raw",)
    _BIAS = 6176

    def __init__(self, value):
        if isinstance(value, (bytes, bytearray)):
            if len(value) != 16:
                raise BSONError("Decimal128 needs 16 bytes")
            self.raw = bytes(value)
        else:
            self.raw = self._encode(decimal.Decimal(value))

    @classmethod
    def _encode(cls, d):
        sign, digits, exponent = d.as_tuple()
        high = (1 << 63) if sign else 0
        if exponent == "F":
            return struct.pack("<QQ", 0, high | (0x78 << 56))
        if exponent in ("n", "N"):
            return struct.pack("<QQ", 0, 0x7C << 56)
        coefficient = int("".join(map(str, digits)) or "0")
        # Clamp like the standard: move trailing zeros into the exponent or pad to fit.
        while exponent > 6111 and coefficient < 10**33:
            coefficient *= 10
            exponent -= 1
        while exponent < -6176 and coefficient % 10 == 0 and coefficient:
            coefficient //= 10
            exponent += 1
        if coefficient == 0:
            exponent = min(max(exponent, -6176), 6111)
        if coefficient >= 10**34 or not -6176 <= exponent <= 6111:
            raise BSONError(f"value {d} does not fit a Decimal128")
        high |= (exponent + cls._BIAS) << 49 | (coefficient >> 64)
        return struct.pack("<QQ", coefficient & (2**64 - 1), high)

    def to_decimal(self):
        low, high = struct.unpack("<QQ", self.raw)
        sign = high >> 63
        if (high >> 58) & 0x1F == 0x1E:
            return decimal.Decimal("-Infinity" if sign else "Infinity")
        if (high >> 58) & 0x1F == 0x1F:
            return decimal.Decimal("NaN")
        if (high >> 61) & 3 == 3:
            exponent = ((high >> 47) & 0x3FFF) - self._BIAS
            coefficient = 0  # the large form is always out of range: non-canonical zero
        else:
            exponent = ((high >> 49) & 0x3FFF) - self._BIAS
            coefficient = ((high & ((1 << 49) - 1)) << 64) | low
            if coefficient >= 10**34:
                coefficient = 0
        return decimal.Decimal((sign, tuple(int(c) for c in str(coefficient)), exponent))

    def __str__(self):
        d = self.to_decimal()
        if d.is_nan():
            return "NaN"
        return str(d)

    def __eq__(self, other):
        return isinstance(other, Decimal128) and other.raw == self.raw

    def __hash__(self):
        return hash(self.raw)

    def __repr__(self):
        return f"Decimal128('{self}')"


# ----------------------------------------------------------------------------- encoding

_pack_i32 = struct.Struct("<i").pack
_pack_i64 = struct.Struct("<q").pack
_pack_d = struct.Struct("<d").pack


def _cstring(text):
    raw = text.encode("utf-8")
    if b"\0" in raw:
        raise BSONError("key or pattern holds a zero byte")
    return raw + b"\0"


def _string(text):
    raw = text.encode("utf-8", "surrogatepass")
    return _pack_i32(len(raw) + 1) + raw + b"\0"


def _element(key, value, out):
    name = _cstring(key)
    t = type(value)
    if t is float:
        out += b"\x01" + name + _pack_d(value)
    elif t is str:
        out += b"\x02" + name + _string(value)
    elif t is dict:
        out += b"\x03" + name + encode(value)
    elif t is list or t is tuple:
        out += b"\x04" + name + _encode_array(value)
    elif t is bool:
        out += b"\x08" + name + (b"\x01" if value else b"\x00")
    elif t is int:
        if -(2**31) <= value < 2**31:
            out += b"\x10" + name + _pack_i32(value)
        else:
            out += b"\x12" + name + _pack_i64(value)
    elif t is Int64:
        out += b"\x12" + name + _pack_i64(value)
    elif value is None:
        out += b"\x0a" + name
    elif t is Binary:
        out += b"\x05" + name + _pack_i32(len(value.data)) + bytes([value.subtype]) + value.data
    elif t is ObjectId:
        out += b"\x07" + name + value.raw
    elif t is DateTime:
        out += b"\x09" + name + _pack_i64(value.ms)
    elif t is Regex:
        out += b"\x0b" + name + _cstring(value.pattern) + _cstring("".join(sorted(value.flags)))
    elif t is DBPointer:
        out += b"\x0c" + name + _string(value.ns) + value.oid.raw
    elif t is Code:
        if value.scope is None:
            out += b"\x0d" + name + _string(value.code)
        else:
            inner = _string(value.code) + encode(value.scope)
            out += b"\x0f" + name + _pack_i32(len(inner) + 4) + inner
    elif t is Symbol:
        out += b"\x0e" + name + _string(str(value))
    elif t is Timestamp:
        out += b"\x11" + name + struct.pack("<II", value.i, value.t)
    elif t is Decimal128:
        out += b"\x13" + name + value.raw
    elif value is MinKey:
        out += b"\xff" + name
    elif value is MaxKey:
        out += b"\x7f" + name
    elif value is Undefined:
        out += b"\x06" + name
    elif isinstance(value, dict):
        out += b"\x03" + name + encode(value)
    elif isinstance(value, Raw):
        out += b"\x03" + name + value.data
    else:
        raise BSONError(f"cannot encode {t.__name__}")


class Raw:
    """An already encoded document, written as it is."""

    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data


def encode(doc):
    out = bytearray(b"\0\0\0\0")
    for key, value in doc.items():
        _element(key, value, out)
    out += b"\0"
    out[0:4] = _pack_i32(len(out))
    return bytes(out)


def _encode_array(values):
    out = bytearray(b"\0\0\0\0")
    for index, value in enumerate(values):
        _element(str(index), value, out)
    out += b"\0"
    out[0:4] = _pack_i32(len(out))
    return bytes(out)


# ----------------------------------------------------------------------------- decoding

MAX_DEPTH = 200


class _Reader:
    __slots__ = ("data", "pairs", "dups")

    def __init__(self, data, pairs, dups):
        self.data, self.pairs, self.dups = data, pairs, dups

    def _cstring(self, pos, end):
        zero = self.data.find(b"\0", pos, end)
        if zero < 0:
            raise BSONError("unterminated key")
        return self.data[pos:zero].decode("utf-8"), zero + 1

    def _string(self, pos, end):
        if pos + 4 > end:
            raise BSONError("truncated string")
        (n,) = struct.unpack_from("<i", self.data, pos)
        if n < 1 or pos + 4 + n > end or self.data[pos + 3 + n] != 0:
            raise BSONError("bad string length")
        return self.data[pos + 4 : pos + 3 + n].decode("utf-8"), pos + 4 + n

    def document(self, pos, end, depth, array=False):
        if depth > MAX_DEPTH:
            raise BSONError("nesting too deep")
        if pos + 5 > end:
            raise BSONError("truncated document")
        (n,) = struct.unpack_from("<i", self.data, pos)
        if n < 5 or pos + n > end or self.data[pos + n - 1] != 0:
            raise BSONError("bad document length")
        stop = pos + n - 1
        pos += 4
        items = []
        seen = set()
        data = self.data
        while pos < stop:
            t = data[pos]
            key, pos = self._cstring(pos + 1, stop)
            value, pos = self.value(t, pos, stop, depth)
            if key in seen and self.dups is not None:
                self.dups.append(key)
            seen.add(key)
            items.append((key, value))
        if pos != stop:
            raise BSONError("document length mismatch")
        if array:
            return [v for _, v in items], pos + 1
        if self.pairs:
            return Pairs(items), pos + 1
        return dict(items), pos + 1

    def value(self, t, pos, end, depth):
        data = self.data
        fixed = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16}
        if t in fixed and pos + fixed[t] > end:
            raise BSONError("truncated value")
        if t == 0x01:
            return struct.unpack_from("<d", data, pos)[0], pos + 8
        if t == 0x02:
            return self._string(pos, end)
        if t == 0x03:
            return self.document(pos, end, depth + 1)
        if t == 0x04:
            return self.document(pos, end, depth + 1, array=True)
        if t == 0x05:
            if pos + 5 > end:
                raise BSONError("truncated binary")
            (n,) = struct.unpack_from("<i", data, pos)
            if n < 0 or pos + 5 + n > end:
                raise BSONError("bad binary length")
            return Binary(data[pos + 5 : pos + 5 + n], data[pos + 4]), pos + 5 + n
        if t == 0x06:
            return Undefined, pos
        if t == 0x07:
            return ObjectId(data[pos : pos + 12]), pos + 12
        if t == 0x08:
            if data[pos] > 1:
                raise BSONError("bad boolean")
            return data[pos] == 1, pos + 1
        if t == 0x09:
            return DateTime(struct.unpack_from("<q", data, pos)[0]), pos + 8
        if t == 0x0A:
            return None, pos
        if t == 0x0B:
            pattern, pos = self._cstring(pos, end)
            flags, pos = self._cstring(pos, end)
            return Regex(pattern, flags), pos
        if t == 0x0C:
            ns, pos = self._string(pos, end)
            if pos + 12 > end:
                raise BSONError("truncated dbpointer")
            return DBPointer(ns, ObjectId(data[pos : pos + 12])), pos + 12
        if t == 0x0D:
            code, pos = self._string(pos, end)
            return Code(code), pos
        if t == 0x0E:
            text, pos = self._string(pos, end)
            return Symbol(text), pos
        if t == 0x0F:
            if pos + 4 > end:
                raise BSONError("truncated code with scope")
            (n,) = struct.unpack_from("<i", data, pos)
            if n < 14 or pos + n > end:
                raise BSONError("bad code with scope length")
            code, inner = self._string(pos + 4, pos + n)
            scope, inner = self.document(inner, pos + n, depth + 1)
            if inner != pos + n:
                raise BSONError("code with scope length mismatch")
            return Code(code, scope), pos + n
        if t == 0x10:
            return struct.unpack_from("<i", data, pos)[0], pos + 4
        if t == 0x11:
            i, ts = struct.unpack_from("<II", data, pos)
            return Timestamp(ts, i), pos + 8
        if t == 0x12:
            return Int64(struct.unpack_from("<q", data, pos)[0]), pos + 8
        if t == 0x13:
            return Decimal128(data[pos : pos + 16]), pos + 16
        if t == 0xFF:
            return MinKey, pos
        if t == 0x7F:
            return MaxKey, pos
        raise BSONError(f"unknown element type 0x{t:02x}")


class Pairs(list):
    """A document as its list of (key, value) pairs: keeps duplicate keys for the record."""


def decode(data, dups=None):
    """Decodes exactly one document; duplicate keys (at any level) are appended to `dups`."""
    try:
        doc, pos = _Reader(bytes(data), False, dups).document(0, len(data), 0)
    except (UnicodeDecodeError, struct.error, IndexError) as error:
        raise BSONError(str(error)) from None
    if pos != len(data):
        raise BSONError("bytes after the document")
    return doc


def decode_pairs(data):
    try:
        doc, _ = _Reader(bytes(data), True, None).document(0, len(data), 0)
    except (UnicodeDecodeError, struct.error, IndexError) as error:
        raise BSONError(str(error)) from None
    return doc


def document_length(data, pos=0):
    return struct.unpack_from("<i", data, pos)[0]


# ----------------------------------------------------------------------------- Extended JSON


def _number_text(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    text = repr(x)
    return text


def to_ejson(value):
    """Canonical Extended JSON text; documents given as Pairs keep duplicates and order."""
    parts = []
    _ejson(value, parts)
    return "".join(parts)


def _ejson(value, out):
    t = type(value)
    if t is Pairs or t is dict:
        items = value if t is Pairs else value.items()
        out.append("{")
        for n, (k, v) in enumerate(items):
            if n:
                out.append(",")
            out.append(json.dumps(k))
            out.append(":")
            _ejson(v, out)
        out.append("}")
    elif t is list:
        out.append("[")
        for n, v in enumerate(value):
            if n:
                out.append(",")
            _ejson(v, out)
        out.append("]")
    elif t is str:
        out.append(json.dumps(value))
    elif t is bool:
        out.append("true" if value else "false")
    elif value is None:
        out.append("null")
    elif t is int:
        out.append('{"$numberInt":"%d"}' % value)
    elif t is Int64:
        out.append('{"$numberLong":"%d"}' % value)
    elif t is float:
        out.append('{"$numberDouble":"%s"}' % _number_text(value))
    elif t is Decimal128:
        out.append('{"$numberDecimal":"%s"}' % value)
    elif t is ObjectId:
        out.append('{"$oid":"%s"}' % value.raw.hex())
    elif t is Binary:
        out.append('{"$binary":{"base64":"%s","subType":"%02x"}}' % (base64.b64encode(value.data).decode(), value.subtype))
    elif t is DateTime:
        out.append('{"$date":{"$numberLong":"%d"}}' % value.ms)
    elif t is Timestamp:
        out.append('{"$timestamp":{"t":%d,"i":%d}}' % (value.t, value.i))
    elif t is Regex:
        out.append('{"$regularExpression":{"pattern":%s,"options":%s}}' % (json.dumps(value.pattern), json.dumps(value.flags)))
    elif t is Code:
        if value.scope is None:
            out.append('{"$code":%s}' % json.dumps(value.code))
        else:
            out.append('{"$code":%s,"$scope":' % json.dumps(value.code))
            _ejson(value.scope, out)
            out.append("}")
    elif t is Symbol:
        out.append('{"$symbol":%s}' % json.dumps(str(value)))
    elif t is DBPointer:
        out.append('{"$dbPointer":{"$ref":%s,"$id":{"$oid":"%s"}}}' % (json.dumps(value.ns), value.oid.raw.hex()))
    elif value is MinKey:
        out.append('{"$minKey":1}')
    elif value is MaxKey:
        out.append('{"$maxKey":1}')
    elif value is Undefined:
        out.append('{"$undefined":true}')
    else:
        raise BSONError(f"cannot write {t.__name__} as Extended JSON")


def _parse_date(v):
    if isinstance(v, int):
        return DateTime(v)
    if isinstance(v, str):
        text = v.replace("Z", "+00:00")
        moment = datetime.datetime.fromisoformat(text)
        return DateTime(round(moment.timestamp() * 1000))
    raise BSONError("bad $date")


def _special(pairs):
    keys = [k for k, _ in pairs]
    d = dict(pairs)
    if not keys or not keys[0].startswith("$"):
        return dict(pairs)
    k = keys[0]
    if len(keys) == 1:
        v = d[k]
        if k == "$numberInt":
            n = int(v)
            if not -(2**31) <= n < 2**31:
                raise BSONError("$numberInt out of range")
            return n
        if k == "$numberLong":
            return Int64(int(v))
        if k == "$numberDouble":
            return float(v)
        if k == "$numberDecimal":
            return Decimal128(v)
        if k == "$oid":
            return ObjectId(v)
        if k == "$date":
            return _parse_date(v)
        if k == "$binary" and isinstance(v, dict):
            return Binary(base64.b64decode(v["base64"]), int(v["subType"], 16))
        if k == "$timestamp":
            return Timestamp(int(v["t"]), int(v["i"]))
        if k == "$regularExpression":
            return Regex(v["pattern"], v["options"])
        if k == "$symbol":
            return Symbol(v)
        if k == "$code":
            return Code(v)
        if k == "$minKey":
            return MinKey
        if k == "$maxKey":
            return MaxKey
        if k == "$undefined":
            return Undefined
    if keys == ["$code", "$scope"]:
        return Code(d["$code"], d["$scope"])
    return dict(pairs)


def _relaxed_int(text):
    n = int(text)
    return n if -(2**31) <= n < 2**31 else Int64(n)


def from_ejson(text):
    """Parses canonical or relaxed Extended JSON: integers become int32 (or int64 when they do
    not fit), numbers with a fraction or exponent become doubles."""
    return json.loads(text, object_pairs_hook=_special, parse_int=_relaxed_int)


# ----------------------------------------------------------------------------- comparison

# The server's canonical order of types.
_ORDER = {
    "minkey": 1, "null": 2, "number": 3, "string": 4, "object": 5, "array": 6, "binary": 7,
    "objectid": 8, "bool": 9, "date": 10, "timestamp": 11, "regex": 12, "dbpointer": 13,
    "code": 14, "codews": 15, "maxkey": 16,
}


def type_class(v):
    t = type(v)
    if t is bool:
        return "bool"
    if t in (int, Int64, float, Decimal128):
        return "number"
    if t is str or t is Symbol:
        return "string"
    if isinstance(v, dict):
        return "object"
    if t is list:
        return "array"
    if v is None or v is Undefined:
        return "null"
    return {Binary: "binary", ObjectId: "objectid", DateTime: "date", Timestamp: "timestamp",
            Regex: "regex", DBPointer: "dbpointer", MinKey: "minkey", MaxKey: "maxkey"}.get(t) or (
        "minkey" if v is MinKey else "maxkey" if v is MaxKey else ("codews" if t is Code and v.scope is not None else "code"))


def numeric(v):
    if type(v) is Decimal128:
        return v.to_decimal()
    return v


def _num_cmp(a, b):
    a, b = numeric(a), numeric(b)
    a_nan = a != a
    b_nan = b != b
    if a_nan or b_nan:
        return 0 if a_nan and b_nan else (-1 if a_nan else 1)  # NaN sorts below every number
    if isinstance(a, decimal.Decimal) or isinstance(b, decimal.Decimal):
        a, b = decimal.Decimal(a), decimal.Decimal(b)
    elif isinstance(a, float) or isinstance(b, float):
        # exact comparison of a 64-bit integer with a double
        a, b = (decimal.Decimal(a), decimal.Decimal(b)) if not (math.isinf(a) or math.isinf(b)) else (a, b)
    return (a > b) - (a < b)


def compare(a, b):
    ca, cb = type_class(a), type_class(b)
    if ca != cb:
        return (_ORDER[ca] > _ORDER[cb]) - (_ORDER[ca] < _ORDER[cb])
    if ca == "number":
        return _num_cmp(a, b)
    if ca == "string":
        return (a > b) - (a < b)
    if ca == "object":
        ia, ib = list(a.items()), list(b.items())
        for (ka, va), (kb, vb) in zip(ia, ib):
            c = compare(va, vb) if ka == kb else 0
            if type_class(va) != type_class(vb):
                return (_ORDER[type_class(va)] > _ORDER[type_class(vb)]) - (_ORDER[type_class(va)] < _ORDER[type_class(vb)])
            if ka != kb:
                return (ka > kb) - (ka < kb)
            if c:
                return c
        return (len(ia) > len(ib)) - (len(ia) < len(ib))
    if ca == "array":
        for va, vb in zip(a, b):
            c = compare(va, vb)
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if ca == "binary":
        ka, kb = (len(a.data), a.subtype, a.data), (len(b.data), b.subtype, b.data)
        return (ka > kb) - (ka < kb)
    if ca == "objectid":
        return (a.raw > b.raw) - (a.raw < b.raw)
    if ca == "bool":
        return (a > b) - (a < b)
    if ca == "date":
        return (a.ms > b.ms) - (a.ms < b.ms)
    if ca == "timestamp":
        return ((a.t, a.i) > (b.t, b.i)) - ((a.t, a.i) < (b.t, b.i))
    if ca == "regex":
        return ((a.pattern, a.flags) > (b.pattern, b.flags)) - ((a.pattern, a.flags) < (b.pattern, b.flags))
    return 0


def equal(a, b):
    return type_class(a) == type_class(b) and compare(a, b) == 0
