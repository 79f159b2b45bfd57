"""Schemas written briefly, documents drawn from a schema, and random source schemas and
pipelines for the random soundness test."""

import random

from aggregation import MISSING
from vbson import (Binary, Code, DateTime, DBPointer, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex,
                   Symbol, Timestamp, Undefined)

# ----------------------------------------------------------------------------- schema shorthand

ANY, MISS, UNSAT = "Any", "Missing", "Unsat"


def A(name):
    return {"atomic": name}


INT, LONG, DOUBLE, DECIMAL = A("Integer"), A("Long"), A("Double"), A("Decimal")
STR, BOOL, NULL, DATE, OID = A("String"), A("Boolean"), A("Null"), A("Date"), A("ObjectId")


def Arr(item):
    return {"array": item}


def AnyOf(*members):
    return {"anyOf": list(members)}


def Doc(keys, optional=(), additional=False):
    """A document schema whose keys are all required but those named in `optional`."""
    return {"document": {"keys": dict(keys), "required": sorted(k for k in keys if k not in optional),
                         "additional": additional}}


# ----------------------------------------------------------------------------- values of a type

ATOMICS = ["MinKey", "Null", "Integer", "Long", "Double", "Decimal", "Symbol", "String", "BinData", "Undefined",
           "ObjectId", "Boolean", "Date", "Timestamp", "Regex", "DbPointer", "Javascript",
           "JavascriptWithScope", "MaxKey"]
# The types that pipelines meet most; the others appear now and then.
COMMON_ATOMICS = ["Null", "Integer", "Long", "Double", "Decimal", "String", "Boolean", "Date", "ObjectId"]


def atomic_value(rng, name):
    if name == "Integer":
        return rng.choice([0, 1, -1, 2, 5, 7, 100, 2**31 - 1, -(2**31), rng.randint(-1000, 1000)])
    if name == "Long":
        return Int64(rng.choice([0, 1, -3, 5, 2**31, 2**62, 2**63 - 1, -(2**63), rng.randint(-10**6, 10**6)]))
    if name == "Double":
        return rng.choice([0.0, -0.0, 1.0, 2.5, -7.25, 5.0, 1e300, -1e-300, float("inf"), float("nan"),
                           9007199254740993.0, rng.uniform(-100, 100)])
    if name == "Decimal":
        return Decimal128(rng.choice(["0", "1", "-2.5", "5", "1E+6144", "NaN", "Infinity", "12345.678"]))
    if name == "String":
        return rng.choice(["", "a", "x", "hello", "5", "2020-01-01", "Ünï", "a.b", "1e3", "abc"])
    if name == "Symbol":
        return Symbol(rng.choice(["s", ""]))
    if name == "Boolean":
        return rng.choice([True, False])
    if name == "Null":
        return None
    if name == "Date":
        return DateTime(rng.choice([0, 1_600_000_000_000, -86_400_000, 253_402_300_799_999, -62_135_596_800_000]))
    if name == "ObjectId":
        return ObjectId(bytes(rng.randrange(256) for _ in range(12)))
    if name == "Timestamp":
        return Timestamp(rng.choice([0, 1, 1_700_000_000]), rng.choice([0, 1]))
    if name == "BinData":
        return Binary(bytes(rng.randrange(256) for _ in range(rng.randint(0, 4))), rng.choice([0, 4]))
    if name == "Regex":
        return Regex(rng.choice(["^a", "x", ""]), rng.choice(["", "i"]))
    if name == "DbPointer":
        return DBPointer("db.c", ObjectId(b"\x01" * 12))
    if name == "Javascript":
        return Code("function(){}")
    if name == "JavascriptWithScope":
        return Code("function(){}", {})
    if name == "MinKey":
        return MinKey
    if name == "MaxKey":
        return MaxKey
    if name == "Undefined":
        return Undefined
    raise ValueError(name)


def random_value(rng, depth=2):
    """Any value: what a field of schema Any can hold."""
    roll = rng.random()
    if depth > 0 and roll < 0.15:
        return [random_value(rng, depth - 1) for _ in range(rng.randint(0, 3))]
    if depth > 0 and roll < 0.3:
        return {k: random_value(rng, depth - 1) for k in rng.sample(["a", "b", "x", "k", "v"], rng.randint(0, 3))}
    name = rng.choice(COMMON_ATOMICS) if rng.random() < 0.8 else rng.choice(ATOMICS)
    return atomic_value(rng, name)


def document_of(rng, schema):
    """A document that belongs to a source schema: where the schema is Any, any document."""
    if schema == ANY:
        return {k: random_value(rng, 1) for k in rng.sample(["_id", "a", "b", "x", "k"], rng.randint(0, 3))}
    return value_of(rng, schema)


def can_be_present(schema):
    if schema in (MISS, UNSAT):
        return False
    if isinstance(schema, dict) and "anyOf" in schema:
        return any(can_be_present(m) for m in schema["anyOf"])
    return True


def value_of(rng, schema, present=False, depth=3):
    """A value that belongs to the schema (MISSING when the schema allows absence and the draw
    says so, unless `present`)."""
    if schema == ANY:
        return random_value(rng, min(depth, 2))
    if schema == MISS:
        return MISSING
    if schema == UNSAT:
        raise ValueError("no value belongs to Unsat")
    if "atomic" in schema:
        return atomic_value(rng, schema["atomic"])
    if "anyOf" in schema:
        members = [m for m in schema["anyOf"] if not present or can_be_present(m)]
        return value_of(rng, rng.choice(members), present, depth)
    if "array" in schema:
        item = schema["array"]
        if not can_be_present(item):
            return []
        n = rng.choice([0, 1, 1, 2, 3])
        return [value_of(rng, item, True, depth - 1) for _ in range(n)]
    d = schema["document"]
    out = {}
    for key, sub in d["keys"].items():
        required = key in d["required"]
        if not required and (rng.random() < 0.3 or not can_be_present(sub)):
            continue
        v = value_of(rng, sub, required, depth - 1)
        if v is not MISSING:
            out[key] = v
    if d["additional"] and rng.random() < 0.4:
        extra = rng.choice(["extra", "z", "a", "b"])
        if extra not in d["keys"]:
            out[extra] = random_value(rng, 1)
    return out


# ----------------------------------------------------------------------------- random schemas

KEYS = ["a", "b", "c", "d"]


def random_schema(rng, depth=2):
    roll = rng.random()
    if depth > 0 and roll < 0.15:
        return Arr(random_schema(rng, depth - 1))
    if depth > 0 and roll < 0.3:
        return random_document(rng, depth - 1)
    if roll < 0.33:
        return ANY
    if roll < 0.55:
        members = [random_schema(rng, depth - 1) if depth > 0 and rng.random() < 0.3 else
                   A(rng.choice(COMMON_ATOMICS)) for _ in range(rng.randint(2, 3))]
        if rng.random() < 0.3:
            members.append(MISS)
        return AnyOf(*members)
    return A(rng.choice(COMMON_ATOMICS) if rng.random() < 0.9 else rng.choice(ATOMICS))


def random_document(rng, depth=2, top=False):
    keys = {}
    names = rng.sample(KEYS, rng.randint(1 if not top else 2, len(KEYS)))
    if top and rng.random() < 0.7:
        keys["_id"] = rng.choice([OID, INT, AnyOf(INT, STR)])
    for k in names:
        keys[k] = random_schema(rng, depth)
    optional = [k for k in keys if k != "_id" and rng.random() < 0.35]
    return Doc(keys, optional, additional=rng.random() < 0.15)


# ----------------------------------------------------------------------------- random pipelines

PATHS = ["a", "b", "c", "d", "a.x", "b.x", "c.a", "a.b"]


class PipelineGen:
    """Random pipelines of the families derivation supports."""

    def __init__(self, rng):
        self.rng = rng
        self.narrowing_share = 0.1  # of the arguments of the operators that check theirs

    def path(self):
        return self.rng.choice(PATHS)

    def raw_literal(self):
        """A value as data: arrays and documents hold values, not expressions."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.1:
            return [self.raw_literal() for _ in range(rng.randint(0, 2))]
        if roll < 0.15:
            return {"x": self.raw_literal()}
        return atomic_value(rng, rng.choice(COMMON_ATOMICS + ["Integer", "Integer", "String"]))

    def literal(self):
        """A value as written in a pipeline: a document goes under $literal."""
        value = self.raw_literal()
        return {"$literal": value} if isinstance(value, dict) else value

    def expr(self, depth=2):
        rng = self.rng
        if depth <= 0 or rng.random() < 0.3:
            roll = rng.random()
            if roll < 0.6:
                return "$" + self.path()
            if roll < 0.65:
                return "$$ROOT"
            lit = self.literal()
            if isinstance(lit, str) and lit.startswith("$") or type(lit) is list:
                return {"$literal": lit}
            return lit
        e = lambda: self.expr(depth - 1)
        if rng.random() < 0.35:
            return rng.choice(self.checked_operators(depth - 1))()
        ops = [
            lambda: {"$add": [e(), e()]}, lambda: {"$subtract": [e(), e()]}, lambda: {"$multiply": [e(), e()]},
            lambda: {"$divide": [e(), rng.choice([2, 0.5, "$a"])]}, lambda: {"$mod": [e(), rng.choice([2, 3])]},
            lambda: {"$pow": [e(), rng.choice([2, -1, 0, 0.5])]}, lambda: {"$abs": e()},
            lambda: {rng.choice(["$ceil", "$floor", "$trunc", "$round"]): e()},
            lambda: {rng.choice(["$sqrt", "$exp", "$ln", "$log10"]): e()},
            lambda: {rng.choice(["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$cmp"]): [e(), e()]},
            lambda: {rng.choice(["$and", "$or"]): [e(), e()]}, lambda: {"$not": [e()]},
            lambda: {"$cond": [e(), e(), e()]}, lambda: {"$ifNull": [e(), e()]},
            lambda: {"$switch": {"branches": [{"case": e(), "then": e()}], "default": e()}},
            lambda: {"$type": e()}, lambda: {"$isArray": [e()]}, lambda: {"$isNumber": e()},
            lambda: {rng.choice(["$toBool", "$toInt", "$toLong", "$toDouble", "$toDecimal", "$toString",
                                 "$toDate"]): e()},
            lambda: {"$convert": {"input": e(), "to": rng.choice(["int", "long", "double", "string", "bool"]),
                                  **({"onError": e()} if rng.random() < 0.5 else {}),
                                  **({"onNull": e()} if rng.random() < 0.5 else {})}},
            lambda: {"$concat": [e(), e()]}, lambda: {rng.choice(["$toUpper", "$toLower"]): e()},
            lambda: {"$strLenCP": e()}, lambda: {"$substrCP": [e(), 0, 2]}, lambda: {"$split": [e(), "a"]},
            lambda: {"$size": e()}, lambda: {"$arrayElemAt": [e(), rng.choice([0, 1, -1, 5])]},
            lambda: {rng.choice(["$first", "$last"]): e()}, lambda: {"$concatArrays": [e(), e()]},
            lambda: {"$reverseArray": e()}, lambda: {"$slice": [e(), rng.choice([1, -1, 2])]},
            lambda: {"$in": [e(), e()]}, lambda: {"$indexOfArray": [e(), e()]},
            lambda: {"$filter": {"input": e(), "as": "x",
                                 "cond": rng.choice([{"$gt": ["$$x", rng.choice([0, 2, "a"])]},
                                                     self.element_condition(depth)]),
                                 **({"limit": rng.choice([1, 2, self.arg(0)])} if rng.random() < 0.3 else {})}},
            lambda: {"$map": {"input": e(), "as": "x", "in": rng.choice(["$$x", {"$add": ["$$x", 1]},
                                                                          {"$type": "$$x"}, "$$x.k"])}},
            lambda: {"$reduce": {"input": e(), "initialValue": rng.choice([0, "", None]),
                                 "in": rng.choice([{"$add": ["$$value", "$$this"]}, "$$this"])}},
            lambda: {"$zip": {"inputs": [e(), e()], **({"useLongestLength": True} if rng.random() < 0.5 else {})}},
            lambda: {"$objectToArray": e()}, lambda: {"$arrayToObject": e()},
            lambda: {"$mergeObjects": [e(), e()]},
            lambda: {rng.choice(["$setUnion", "$setIntersection", "$setDifference"]): [e(), e()]},
            lambda: {rng.choice(["$max", "$min", "$sum", "$avg", "$stdDevPop"]): rng.choice([[e()], [e(), e()], e()])},
            lambda: {rng.choice(["$bitAnd", "$bitOr", "$bitXor"]): [e(), e()]}, lambda: {"$bitNot": e()},
            lambda: {"$literal": self.raw_literal()},
            lambda: {"$let": {"vars": {"v": e()}, "in": rng.choice(["$$v", "$$v.x", "$$v.zz", {"$type": "$$v"}])}},
            lambda: {"$getField": {"field": rng.choice(["a", "x"]), "input": e()}},
            lambda: {"$regexFindAll": {"input": e(), "regex": "a"}},
            lambda: {"$regexMatch": {"input": e(), "regex": "a"}},
            lambda: [e(), e()],
            lambda: {"k": e(), "v": e()},
        ]
        return rng.choice(ops)()

    def element_condition(self, depth):
        """A $filter condition over the element and the fields: references to "$$x" stand in
        for some of the field references."""
        def swap(node):
            if isinstance(node, str) and node.startswith("$") and not node.startswith("$$") and self.rng.random() < 0.5:
                return "$$x"
            if isinstance(node, dict):
                return {k: v if k == "$literal" else swap(v) for k, v in node.items()}
            if type(node) is list:
                return [swap(v) for v in node]
            return node
        return swap(self.expr(max(depth, 1)))

    def arg(self, depth):
        """An argument that may be null or missing in any position, or an operator that narrows
        what it reads, which the server may never evaluate after a null argument."""
        roll = self.rng.random()
        if roll < 0.12:
            return None
        if roll < 0.24:
            return "$zz"
        if roll < 0.24 + self.narrowing_share:
            return self.narrowing()
        return self.expr(depth)

    def narrowing(self, depth=1):
        """An operator that narrows the field it reads wherever it is evaluated, sometimes nested
        in another."""
        rng = self.rng
        inner = "$" + self.path() if depth <= 0 or rng.random() < 0.7 else self.narrowing(depth - 1)
        return rng.choice([{"$abs": inner}, {"$size": inner}, {"$strLenCP": inner}, {"$objectToArray": inner},
                           {"$multiply": [2, inner]}, {"$concat": [inner]}])

    def timezone(self):
        # A literal null and a missing field ("$zz") both make the result null.
        return self.rng.choice(["UTC", "+01:00", "-05:30", "Europe/Paris", None, "$zz", "$a", "Mars/Base"])

    def checked_operators(self, depth):
        """The operators that check their arguments for null and for type in an order of their
        own: each argument may be null, missing or of any type."""
        rng = self.rng
        a = lambda: self.arg(depth)
        date = lambda: rng.choice([a(), a(), "$$NOW", {"$literal": atomic_value(rng, "Date")}])
        unit = lambda: rng.choice(["day", "month", "hour", "week", "year", "$zz", None, a()])
        maybe = lambda key, make, p=0.5: {key: make()} if rng.random() < p else {}
        return [
            lambda: {rng.choice(["$subtract", "$setDifference", "$arrayElemAt"]): [a(), a()]},
            lambda: {rng.choice(["$add", "$multiply", "$concat", "$concatArrays", "$setUnion",
                                 "$setIntersection", "$bitAnd", "$bitOr", "$bitXor"]):
                     [a() for _ in range(rng.randint(1, 3))]},
            lambda: {rng.choice(["$round", "$trunc"]): [a(), rng.choice([a(), 1, 2.0, Int64(0), -1, "x"])]},
            lambda: {"$atan2": [a(), a()]},
            lambda: {rng.choice(["$trim", "$ltrim", "$rtrim"]): {"input": a(), **maybe("chars", a)}},
            lambda: {rng.choice(["$replaceOne", "$replaceAll"]): {"input": a(), "find": a(), "replacement": a()}},
            lambda: {"$slice": [a(), a()] + ([a()] if rng.random() < 0.4 else [])},
            lambda: {rng.choice(["$indexOfCP", "$indexOfBytes"]):
                     [a(), rng.choice(["l", a()])] + [rng.choice([a(), 0, 1.0, Int64(1)])
                                                      for _ in range(rng.randint(0, 2))]},
            lambda: {"$indexOfArray": [a(), a()] + [rng.choice([a(), 0, 2.0, Int64(1)])
                                                    for _ in range(rng.randint(0, 2))]},
            lambda: {"$zip": {"inputs": [a(), a()],
                              **({"useLongestLength": True, **maybe("defaults", lambda: [a(), a()])}
                                 if rng.random() < 0.6 else {})}},
            lambda: {rng.choice(["$hour", "$year", "$dayOfWeek", "$isoWeek", "$millisecond"]):
                     rng.choice([date(), {"date": date(), **maybe("timezone", self.timezone)}])},
            lambda: {"$dateToParts": {"date": date(), **maybe("timezone", self.timezone),
                                      **maybe("iso8601", lambda: rng.choice([True, False, None, a()]))}},
            lambda: {"$dateToString": {"date": date(),
                                       **maybe("format", lambda: rng.choice(["%Y-%m-%d", "%H:%M", a()])),
                                       **maybe("timezone", self.timezone),
                                       **maybe("onNull", a, 0.3)}},
            lambda: {"$dateFromString": {"dateString": rng.choice([a(), "2020-01-01", "2021-02-03T04:05:06Z"]),
                                         **maybe("format", lambda: rng.choice(["%Y-%m-%d", a()]), 0.3),
                                         **maybe("timezone", self.timezone, 0.3),
                                         **maybe("onError", a, 0.4), **maybe("onNull", a, 0.3)}},
            lambda: {"$dateFromParts": {**({"isoWeekYear": a(), **maybe("isoWeek", a)} if rng.random() < 0.3 else
                                           {"year": rng.choice([a(), 2020]), **maybe("month", a), **maybe("day", a)}),
                                        **maybe("hour", a), **maybe("minute", a, 0.3),
                                        **maybe("timezone", self.timezone, 0.3)}},
            lambda: {rng.choice(["$dateAdd", "$dateSubtract"]): {"startDate": date(), "unit": unit(),
                                                                 "amount": rng.choice([a(), 1, Int64(-2), 2.0, 0.5]),
                                                                 **maybe("timezone", self.timezone, 0.3)}},
            lambda: {"$dateDiff": {"startDate": date(), "endDate": date(), "unit": unit(),
                                   **maybe("timezone", self.timezone, 0.3),
                                   **maybe("startOfWeek", lambda: rng.choice(["monday", "sun", a()]), 0.4)}},
            lambda: {"$dateTrunc": {"date": date(), "unit": unit(),
                                    **maybe("binSize", lambda: rng.choice([a(), 1, 2.0, Int64(3)]), 0.4),
                                    **maybe("timezone", self.timezone, 0.3),
                                    **maybe("startOfWeek", lambda: rng.choice(["monday", "sun", a()]), 0.4)}},
            lambda: {"$median": {"input": a(), "method": "approximate"}},
            lambda: {rng.choice(["$max", "$min", "$sum"]): rng.choice([a(), [a()], [a(), a()]])},
            lambda: {"$mergeObjects": rng.choice([a(), [a()]])},
            lambda: {"$regexFind": {"input": a(), "regex": rng.choice(["a", a()])}},
            # Operands whose own null does not make the result null.
            lambda: {"$in": [a(), rng.choice([[None], [1, "a"], a()])]},
            lambda: {rng.choice(["$isArray", "$isNumber"]): [a()]},
            lambda: {"$allElementsTrue": [[a(), a()]]},
            lambda: {"$let": {"vars": {"v": a()}, "in": rng.choice([True, "$$v", {"$isNumber": "$$v"}])}},
        ]

    def match_condition(self):
        rng = self.rng
        lit = self.raw_literal  # the match language takes values as they are
        roll = rng.random()
        if roll < 0.2:
            value = lit()
            return {"$eq": value} if isinstance(value, dict) else value
        op = rng.choice(["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists", "$type",
                         "$size", "$all", "$elemMatch", "$mod", "$bitsAllSet", "$bitsAnyClear", "$regex", "$not"])
        if op in ("$in", "$nin", "$all"):
            operand = [lit() for _ in range(rng.randint(1, 3))]
            if rng.random() < 0.2:
                operand.append(Regex("^a", ""))
        elif op == "$exists":
            operand = rng.choice([True, False])
        elif op == "$type":
            operand = rng.choice(["int", "long", "double", "string", "array", "object", "null", "number", "bool",
                                  "date", ["int", "string"]])
        elif op == "$size":
            operand = rng.choice([0, 1, 2])
        elif op == "$elemMatch":
            operand = rng.choice([{"$gt": rng.choice([0, 2.5])}, {"x": lit()}, {"$type": "string"}])
        elif op == "$mod":
            operand = [rng.choice([2, 3]), rng.choice([0, 1])]
        elif op in ("$bitsAllSet", "$bitsAnyClear"):
            operand = rng.choice([1, 5, [0, 2]])
        elif op == "$regex":
            operand = rng.choice(["^a", "x", "5"])
        elif op == "$not":
            operand = rng.choice([{"$gt": rng.choice([2, 2.5, "a"])}, {"$type": "string"}, {"$eq": lit()},
                                  {"$exists": True}])
        else:
            operand = lit()
        return {op: operand}

    def match(self, depth=2):
        rng = self.rng
        roll = rng.random()
        if depth > 0 and roll < 0.15:
            return {rng.choice(["$and", "$or", "$nor"]): [self.match(depth - 1) for _ in range(2)]}
        if roll < 0.3:
            if rng.random() < 0.6:
                return {"$expr": self.expr(2)}
            # An operator whose result may be null: its arguments are evaluated only up to the
            # first null one, and those after it often hold an operator that narrows.
            self.narrowing_share = 0.4
            checked = rng.choice(self.checked_operators(1))()
            self.narrowing_share = 0.1
            return {"$expr": rng.choice([{"$toUpper": checked}, {"$eq": [checked, None]}, {"$ne": [checked, 5]}])}
        return {self.path(): self.match_condition()}

    def projection(self):
        rng = self.rng
        fields = {}
        mode = rng.choice(["include", "exclude", "compute"])
        for p in rng.sample(PATHS, rng.randint(1, 3)):
            if any(p.startswith(q + ".") or q.startswith(p + ".") or p == q for q in fields):
                continue
            if mode == "exclude":
                fields[p] = rng.choice([0, False])
            elif mode == "include" and rng.random() < 0.7:
                fields[p] = rng.choice([1, True])
            else:
                fields[p] = self.expr(2)
        if rng.random() < 0.4:
            fields["_id"] = rng.choice([0, 1] if mode != "compute" else [0, 1, self.expr(1)])
        return fields

    def stage(self, families):
        rng = self.rng
        family = rng.choice(families)
        if family == "match":
            return {"$match": self.match()}
        if family == "addFields":
            return {rng.choice(["$addFields", "$set"]): {rng.choice(PATHS + ["n", "n.m"]): self.expr(2)
                                                        for _ in range(rng.randint(1, 2))}}
        if family == "project":
            return {"$project": self.projection()}
        if family == "unset":
            return {"$unset": rng.sample(PATHS, rng.randint(1, 2))}
        if family == "unwind":
            spec = {"path": "$" + self.path()}
            if rng.random() < 0.5:
                spec["preserveNullAndEmptyArrays"] = True
            if rng.random() < 0.4:
                spec["includeArrayIndex"] = rng.choice(["i", "a"])
            return {"$unwind": spec if len(spec) > 1 or rng.random() < 0.5 else spec["path"]}
        if family == "group":
            accs = {}
            for name in rng.sample(["s", "t", "u"], rng.randint(1, 3)):
                op = rng.choice(["$sum", "$avg", "$min", "$max", "$first", "$last", "$push", "$addToSet",
                                 "$stdDevPop", "$mergeObjects", "$count"])
                accs[name] = {op: {} if op == "$count" else self.expr(1)}
            return {"$group": {"_id": rng.choice([None, "$" + self.path(), self.expr(1)]), **accs}}
        if family == "sortByCount":
            return {"$sortByCount": "$" + self.path()}
        if family == "count":
            return {"$count": "n"}
        if family == "replaceWith":
            return {"$replaceWith": rng.choice([{"x": self.expr(2), "y": self.expr(1)},
                                                {"$mergeObjects": ["$$ROOT", {"z": self.expr(1)}]}])}
        if family == "bucket":
            return {"$bucket": {"groupBy": "$" + self.path(), "boundaries": [0, 5, 100], "default": "other"}}
        if family == "redact":
            return {"$redact": {"$cond": [{"$eq": [{"$type": "$x"}, rng.choice(["missing", "int"])]},
                                          "$$DESCEND", rng.choice(["$$PRUNE", "$$KEEP"])]}}
        if family == "facet":
            return {"$facet": {"f": [self.stage(["match", "addFields", "project", "unwind"])]}}
        if family == "lookup":
            if rng.random() < 0.5:
                return {"$lookup": {"from": "other", "localField": self.path(), "foreignField": self.path(),
                                    "as": rng.choice(["j", "a", "b.j"])}}
            return {"$lookup": {"from": "other", "let": {"v": "$" + self.path()},
                                "pipeline": [{"$match": {"$expr": {"$eq": ["$" + self.path(), "$$v"]}}},
                                             self.stage(["addFields", "project", "unwind", "match"])],
                                "as": rng.choice(["j", "a"])}}
        if family == "unionWith":
            if rng.random() < 0.3:
                return {"$unionWith": "other"}
            return {"$unionWith": {"coll": "other", "pipeline": [self.stage(["match", "addFields", "project"])]}}
        if family == "limit":
            return rng.choice([{"$limit": 2}, {"$skip": 1}, {"$sort": {"a": 1}}])
        raise ValueError(family)

    FAMILIES = ["match", "match", "addFields", "addFields", "project", "project", "unset", "unwind", "unwind",
                "group", "sortByCount", "count", "replaceWith", "bucket", "redact", "facet", "limit", "lookup",
                "unionWith"]

    def pipeline(self):
        return [self.stage(self.FAMILIES) for _ in range(self.rng.choice([1, 1, 2, 2, 3]))]
