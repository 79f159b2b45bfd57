"""Query filters, $jsonSchema and the aggregation stages the tool sends, evaluated in Python."""

import random

from vbson import (Binary, Code, DateTime, DBPointer, Decimal128, Int64, MaxKey, MinKey, ObjectId,
                   Regex, Symbol, Timestamp, Undefined, compare, equal, type_class)


class QueryError(Exception):
    """A refusal the server reports with a code and a code name."""

    def __init__(self, code, code_name, message):
        super().__init__(message)
        self.code, self.code_name, self.message = code, code_name, message


def bad_value(message):
    return QueryError(2, "BadValue", message)


MISSING = object()


def _path_values(doc, parts):
    """Every value a dotted path reaches, walking through arrays as the server does."""
    if not parts:
        return [doc]
    if isinstance(doc, dict):
        if parts[0] not in doc:
            return [MISSING]
        return _path_values(doc[parts[0]], parts[1:])
    if isinstance(doc, list):
        if parts[0].isdigit():
            index = int(parts[0])
            reached = _path_values(doc[index], parts[1:]) if index < len(doc) else [MISSING]
        else:
            reached = []
        for element in doc:
            if isinstance(element, dict):
                reached.extend(v for v in _path_values(element, parts) if v is not MISSING)
        return reached or [MISSING]
    return [MISSING]


def get_path(doc, path):
    """The value of a dotted path without array traversal (MISSING when absent)."""
    for part in path.split("."):
        if isinstance(doc, dict) and part in doc:
            doc = doc[part]
        elif isinstance(doc, list) and part.isdigit() and int(part) < len(doc):
            doc = doc[int(part)]
        else:
            return MISSING
    return doc


# ----------------------------------------------------------------------------- $jsonSchema

_TYPE_NAMES = {dict: "object", list: "array", type(None): "null", str: "string", int: "int", float: "double",
               Int64: "long", Decimal128: "decimal", Binary: "binData", ObjectId: "objectId", bool: "bool",
               DateTime: "date", Regex: "regex", DBPointer: "dbPointer", Symbol: "symbol", Timestamp: "timestamp"}
_ALL_TYPE_NAMES = set(_TYPE_NAMES.values()) | {"undefined", "javascript", "javascriptWithScope", "minKey", "maxKey"}
_NUMBER = {"int", "long", "double", "decimal"}


def bson_type_name(v):
    name = _TYPE_NAMES.get(type(v))
    if name is not None:
        return name
    if type(v) is Code:
        return "javascript" if v.scope is None else "javascriptWithScope"
    if v is MinKey:
        return "minKey"
    if v is MaxKey:
        return "maxKey"
    if v is Undefined:
        return "undefined"
    return "object" if isinstance(v, dict) else None


def _type_names(names, allow_number):
    out = set()
    for n in names:
        if n == "number" and allow_number:
            out |= _NUMBER
        elif n in _ALL_TYPE_NAMES:
            out.add(n)
        else:
            raise bad_value(f"Unknown type name alias: {n}")
    return out


_SCHEMA_KEYWORDS = {"bsonType", "properties", "required", "additionalProperties", "items", "maxItems",
                    "anyOf", "oneOf", "title", "description"}


class JsonSchema:
    """A compiled $jsonSchema: checked once when the filter is read, then applied per document."""

    def __init__(self, schema):
        if not isinstance(schema, dict):
            raise QueryError(14, "TypeMismatch", "$jsonSchema must be an object")
        for key in schema:
            if key not in _SCHEMA_KEYWORDS:
                raise QueryError(4662, "FailedToParse", f"Unknown $jsonSchema keyword: {key}")
        self.types = None
        if "bsonType" in schema:
            names = schema["bsonType"]
            names = [names] if isinstance(names, str) else names
            if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
                raise QueryError(14, "TypeMismatch", "$jsonSchema keyword 'bsonType' must be a string or an array of strings")
            self.types = _type_names(names, allow_number=False)
        self.properties = None
        if "properties" in schema:
            if not isinstance(schema["properties"], dict):
                raise QueryError(14, "TypeMismatch", "$jsonSchema keyword 'properties' must be an object")
            self.properties = {k: JsonSchema(v) for k, v in schema["properties"].items()}
        self.required = schema.get("required")
        if self.required is not None and (not isinstance(self.required, list) or not all(isinstance(r, str) for r in self.required)):
            raise QueryError(14, "TypeMismatch", "$jsonSchema keyword 'required' must be an array of strings")
        self.additional = schema.get("additionalProperties", True)
        if not isinstance(self.additional, bool):
            raise QueryError(14, "TypeMismatch", "$jsonSchema keyword 'additionalProperties' must be a boolean")
        self.items = None
        if "items" in schema:
            items = schema["items"]
            self.items = JsonSchema(items) if isinstance(items, dict) else [JsonSchema(i) for i in items]
        self.max_items = schema.get("maxItems")
        if self.max_items is not None and (type(self.max_items) not in (int, Int64, float) or self.max_items < 0):
            raise QueryError(14, "TypeMismatch", "$jsonSchema keyword 'maxItems' must be a non-negative number")
        self.any_of = [JsonSchema(s) for s in schema["anyOf"]] if "anyOf" in schema else None
        self.one_of = [JsonSchema(s) for s in schema["oneOf"]] if "oneOf" in schema else None

    def matches(self, value):
        if self.types is not None and bson_type_name(value) not in self.types:
            return False
        t = type(value)
        if t is dict or (t is not list and isinstance(value, dict)):
            if self.required:
                for r in self.required:
                    if r not in value:
                        return False
            if self.properties is not None:
                for key, schema in self.properties.items():
                    if key in value and not schema.matches(value[key]):
                        return False
            if not self.additional:
                known = self.properties or {}
                for k in value:
                    if k not in known:
                        return False
        elif t is list:
            if self.max_items is not None and len(value) > self.max_items:
                return False
            items = self.items
            if isinstance(items, JsonSchema):
                for v in value:
                    if not items.matches(v):
                        return False
            elif items is not None:
                for s, v in zip(items, value):
                    if not s.matches(v):
                        return False
        if self.any_of is not None and not any(s.matches(value) for s in self.any_of):
            return False
        if self.one_of is not None and sum(1 for s in self.one_of if s.matches(value)) != 1:
            return False
        return True


# ----------------------------------------------------------------------------- filters


def _bracket_compare(value, operand):
    """The comparison of $gt and friends: only within one type bracket, except Min/MaxKey."""
    if value is MISSING:
        value = None
    if operand is MinKey or operand is MaxKey or value is MinKey or value is MaxKey:
        return compare(value, operand)
    if type_class(value) != type_class(operand):
        return None
    return compare(value, operand)


def _eq(value, operand):
    if value is MISSING:
        return operand is None
    if type(operand) is Regex and type(value) is str:
        return _regex(operand).search(value) is not None
    return equal(value, operand)


def _regex(r):
    import re
    flags = 0
    for f in r.flags:
        flags |= {"i": re.I, "m": re.M, "s": re.S, "x": re.X}.get(f, 0)
    return re.compile(r.pattern, flags)


def _set_key(v):
    """A hashable key equal for exactly the values that _eq finds equal, for integers, integral
    numbers and plain strings; None for every other value."""
    t = type(v)
    if t is int or t is Int64:
        return ("n", int(v))
    if t is float:
        return ("n", int(v)) if v == v and v not in (float("inf"), float("-inf")) and v.is_integer() else None
    if t is Decimal128:
        d = v.to_decimal()
        return ("n", int(d)) if d.is_finite() and d == d.to_integral_value() else None
    if t is str:
        return ("s", v)
    return None


def _membership(operands):
    """The test of "$in": a set lookup for integer and string operands (a long "$nin" of keys is
    what the schema builder sends), _eq for the rest."""
    keyed, rest = set(), []
    for o in operands:
        if type(o) in (int, Int64, str):
            keyed.add(_set_key(o))
        else:
            rest.append(o)

    def member(v):
        key = _set_key(v) if v is not MISSING else None
        if key is None:
            return any(_eq(v, o) for o in operands)
        return key in keyed or any(_eq(v, o) for o in rest)
    return member


def _any(values, predicate, arrays=True):
    for v in values:
        if predicate(v):
            return True
        if arrays and type(v) is list and any(predicate(e) for e in v):
            return True
    return False


class Filter:
    def __init__(self, query, rng=None):
        if not isinstance(query, dict):
            raise bad_value("filter must be an object")
        self.rng = rng or random.Random(0)
        self.test = self._compile_doc(query)

    def __call__(self, doc):
        return self.test(doc)

    def _compile_doc(self, query):
        tests = [self._compile_entry(k, v) for k, v in query.items()]
        if len(tests) == 1:
            return tests[0]
        return lambda doc: all(t(doc) for t in tests)

    def _compile_list(self, op, clauses):
        if type(clauses) is not list or not clauses:
            raise bad_value(f"{op} argument must be a non-empty array")
        tests = []
        for s in clauses:
            if not isinstance(s, dict):
                raise bad_value(f"{op} argument's entries must be objects")
            tests.append(self._compile_doc(s))
        return tests

    def _compile_entry(self, key, condition):
        if key == "$and":
            tests = self._compile_list(key, condition)
            return lambda doc: all(t(doc) for t in tests)
        if key == "$or":
            tests = self._compile_list(key, condition)
            return lambda doc: any(t(doc) for t in tests)
        if key == "$nor":
            tests = self._compile_list(key, condition)
            return lambda doc: not any(t(doc) for t in tests)
        if key == "$jsonSchema":
            schema = JsonSchema(condition)
            return schema.matches
        if key == "$sampleRate":
            if type(condition) not in (float, int, Int64, Decimal128) or not 0 <= float(str(condition)) <= 1:
                raise bad_value("$sampleRate expects a number between 0 and 1")
            rate = float(str(condition))
            rng = self.rng
            return lambda doc: rng.random() < rate
        if key == "$comment":
            return lambda doc: True
        if key.startswith("$"):
            raise bad_value(f"unknown top level operator: {key}")
        parts = key.split(".")
        if isinstance(condition, dict) and condition and next(iter(condition)).startswith("$"):
            tests = [self._compile_op(op, operand, condition) for op, operand in condition.items()]
        else:
            tests = [lambda values, operand=condition: _any(values, lambda v: _eq(v, operand))]
        return lambda doc: all(t(_path_values(doc, parts)) for t in tests)

    def _compile_op(self, op, operand, condition):
        if op == "$eq":
            return lambda values: _any(values, lambda v: _eq(v, operand))
        if op == "$ne":
            return lambda values: not _any(values, lambda v: _eq(v, operand))
        if op in ("$gt", "$gte", "$lt", "$lte"):
            accept = {"$gt": (1,), "$gte": (0, 1), "$lt": (-1,), "$lte": (-1, 0)}[op]

            def test(values):
                return _any(values, lambda v: _bracket_compare(v, operand) in accept)
            return test
        if op in ("$in", "$nin"):
            if type(operand) is not list:
                raise bad_value(f"{op} needs an array")
            member = _membership(operand)
            hit = lambda values: _any(values, member)
            return hit if op == "$in" else (lambda values: not hit(values))
        if op == "$exists":
            want = bool(operand)
            return lambda values: any(v is not MISSING for v in values) == want
        if op == "$type":
            names = _type_names(operand if type(operand) is list else [operand], allow_number=True)
            return lambda values: _any(values, lambda v: v is not MISSING and bson_type_name(v) in names)
        if op == "$size":
            return lambda values: any(type(v) is list and len(v) == operand for v in values)
        if op == "$not":
            inner = [self._compile_op(k, v, operand) for k, v in operand.items()] if isinstance(operand, dict) else [
                self._compile_op("$regex", operand, {})]
            return lambda values: not all(t(values) for t in inner)
        if op == "$regex":
            pattern = operand if type(operand) is Regex else Regex(operand, condition.get("$options", ""))
            compiled = _regex(pattern)
            return lambda values: _any(values, lambda v: type(v) is str and compiled.search(v) is not None)
        if op == "$options":
            return lambda values: True
        if op == "$all":
            return lambda values: all(_any(values, lambda v, o=o: _eq(v, o)) for o in operand)
        if op == "$elemMatch":
            inner = Filter(operand, self.rng) if any(k.startswith("$") for k in operand) is False else None
            ops = None if inner else [self._compile_op(k, v, operand) for k, v in operand.items()]

            def elem(values):
                for v in values:
                    if type(v) is list:
                        for e in v:
                            if inner is not None and isinstance(e, dict) and inner(e):
                                return True
                            if ops is not None and all(t([e]) for t in ops):
                                return True
                return False
            return elem
        raise bad_value(f"unknown operator: {op}")


# ----------------------------------------------------------------------------- pipelines


def _sort_keys(sort):
    if not isinstance(sort, dict) or not sort:
        raise QueryError(15976, "Location15976", "$sort stage must have at least one sort key")
    keys = []
    for path, direction in sort.items():
        if type(direction) not in (int, Int64, float) or direction not in (1, -1):
            raise QueryError(15975, "Location15975", "$sort key ordering must be 1 (for ascending) or -1 (for descending)")
        keys.append((path, int(direction)))
    return keys


_NATIVE_KEYS = {int: lambda v: v, Int64: lambda v: v, str: lambda v: v, ObjectId: lambda v: v.raw,
                DateTime: lambda v: v.ms}


def _native_key(docs, path):
    """A plain Python key when every value at `path` has one type that sorts natively."""
    values = [get_path(d, path) for d in docs]
    kinds = {type(v) for v in values}
    if kinds <= {int, Int64} or (len(kinds) == 1 and kinds <= set(_NATIVE_KEYS)):
        convert = _NATIVE_KEYS[next(iter(kinds))] if kinds else None
        return [convert(v) for v in values]
    if kinds <= {int, Int64, float} and all(v == v for v in values):
        return values
    return None


def sort_docs(docs, sort, limit=None):
    """Sorted documents (the first `limit` of them when given); stable, as the server's sort."""
    import functools
    import heapq
    keys = _sort_keys(sort)
    docs = list(docs)
    if len(keys) == 1:
        native = _native_key(docs, keys[0][0])
        if native is not None:
            order = range(len(docs))
            reverse = keys[0][1] < 0
            if limit is not None and limit < len(docs):
                pick = heapq.nlargest if reverse else heapq.nsmallest
                order = pick(limit, order, key=native.__getitem__)
            else:
                order = sorted(order, key=native.__getitem__, reverse=reverse)
            return [docs[i] for i in order]

    def cmp(a, b):
        for path, direction in keys:
            va, vb = get_path(a, path), get_path(b, path)
            c = compare(None if va is MISSING else va, None if vb is MISSING else vb)
            if c:
                return c * direction
        return 0
    key = functools.cmp_to_key(cmp)
    if limit is not None and limit < len(docs):
        return heapq.nsmallest(limit, docs, key=key)
    return sorted(docs, key=key)


def _expression(expr, doc):
    if isinstance(expr, str) and expr.startswith("$"):
        v = get_path(doc, expr[1:])
        return v
    if isinstance(expr, dict) and len(expr) == 1 and "$literal" in expr:
        return expr["$literal"]
    return expr


def project(doc, projection):
    include = [k for k, v in projection.items() if k != "_id" and not (v in (0, False) and type(v) is not dict)]
    exclude = [k for k, v in projection.items() if k != "_id" and (v in (0, False) and type(v) in (int, bool, Int64, float))]
    if include and exclude:
        raise QueryError(31254, "Location31254", "Cannot do exclusion on field in inclusion projection")
    keep_id = projection.get("_id", 1) not in (0, False)
    if include or (not exclude and keep_id):  # {_id: 1} alone is an inclusion
        out = {}
        if keep_id and "_id" in doc:
            out["_id"] = doc["_id"]
        for key in include:
            value = projection[key]
            if type(value) in (int, bool, Int64, float):
                v = get_path(doc, key)
                if v is not MISSING:
                    _set_path(out, key, v)
            else:
                v = _expression(value, doc)
                if v is not MISSING:
                    _set_path(out, key, v)
        return out
    out = dict(doc)
    if not keep_id:
        out.pop("_id", None)
    for key in exclude:
        _unset_path(out, key)
    return out


def _set_path(doc, path, value):
    parts = path.split(".")
    for p in parts[:-1]:
        doc = doc.setdefault(p, {})
    doc[parts[-1]] = value


def _unset_path(doc, path):
    parts = path.split(".")
    for p in parts[:-1]:
        doc = doc.get(p)
        if not isinstance(doc, dict):
            return
    doc.pop(parts[-1], None)


def _copy_path(doc, path):
    """A shallow copy of doc in which the containers along path are copied too."""
    out = dict(doc)
    cursor = out
    for p in path.split(".")[:-1]:
        inner = cursor.get(p)
        inner = dict(inner) if isinstance(inner, dict) else {}
        cursor[p] = inner
        cursor = inner
    return out


def run_pipeline(docs, pipeline, rng, context):
    """Runs the stages over an iterable of documents; `context` resolves $collStats and $lookup."""
    for index, stage in enumerate(pipeline):
        if not isinstance(stage, dict) or len(stage) != 1:
            raise QueryError(40323, "Location40323", "A pipeline stage specification object must contain exactly one field.")
        (name, argument), = stage.items()
        if name == "$match":
            if not isinstance(argument, dict):
                raise QueryError(15959, "Location15959", "the match filter must be an expression in an object")
            f = Filter(argument, rng)
            docs = [d for d in docs if f(d)]
        elif name == "$sort":
            following = pipeline[index + 1] if index + 1 < len(pipeline) else None
            limit = following.get("$limit") if isinstance(following, dict) and len(following) == 1 else None
            docs = sort_docs(docs, argument, int(limit) if type(limit) in (int, Int64) and limit > 0 else None)
        elif name == "$limit":
            if type(argument) not in (int, Int64, float) or argument <= 0 or type(argument) is bool:
                raise QueryError(15958, "Location15958", "the limit must be positive")
            docs = list(docs)[: int(argument)]
        elif name == "$skip":
            if type(argument) not in (int, Int64, float) or argument < 0:
                raise QueryError(15956, "Location15956", "invalid argument to $skip stage: Cannot skip a negative number of documents")
            docs = list(docs)[int(argument):]
        elif name == "$project":
            if not isinstance(argument, dict) or not argument:
                raise QueryError(51272, "Location51272", "projection specification must be an object")
            docs = [project(d, argument) for d in docs]
        elif name in ("$addFields", "$set"):
            result = []
            for d in docs:
                out = dict(d)
                for k, v in argument.items():
                    value = _expression(v, d)
                    if value is not MISSING:
                        out = _copy_path(out, k)
                        _set_path(out, k, value)
                result.append(out)
            docs = result
        elif name == "$unset":
            fields = [argument] if isinstance(argument, str) else argument
            result = []
            for d in docs:
                out = d
                for f in fields:
                    out = _copy_path(out, f)
                    _unset_path(out, f)
                result.append(out)
            docs = result
        elif name == "$sample":
            if not isinstance(argument, dict) or set(argument) != {"size"} or type(argument["size"]) not in (int, Int64, float) or argument["size"] < 0:
                raise QueryError(28749, "Location28749", "$sample stage must specify a size")
            docs = list(docs)
            size = int(argument["size"])
            docs = rng.sample(docs, min(size, len(docs)))
        elif name == "$unwind":
            path = argument if isinstance(argument, str) else argument.get("path")
            keep_empty = isinstance(argument, dict) and argument.get("preserveNullAndEmptyArrays", False)
            if not isinstance(path, str) or not path.startswith("$"):
                raise QueryError(28818, "Location28818", "path option to $unwind stage should be prefixed with a '$'")
            field = path[1:]
            result = []
            for d in docs:
                v = get_path(d, field)
                if type(v) is list:
                    if not v and keep_empty:
                        out = _copy_path(d, field)
                        _unset_path(out, field)
                        result.append(out)
                    for e in v:
                        out = _copy_path(d, field)
                        _set_path(out, field, e)
                        result.append(out)
                elif v is MISSING or v is None:
                    if keep_empty:
                        result.append(d)
                else:
                    result.append(d)
            docs = result
        elif name == "$count":
            docs = [{argument: len(list(docs))}]
        elif name == "$replaceRoot":
            docs = [_expression(argument["newRoot"], d) for d in docs]
        elif name == "$collStats":
            if index != 0:
                raise QueryError(40602, "Location40602", "$collStats is only valid as the first stage in a pipeline")
            docs = [context.coll_stats(argument)]
        elif name == "$lookup":
            docs = context.lookup(docs, argument)
        else:
            raise QueryError(40324, "Location40324", f"Unrecognized pipeline stage name: '{name}'")
    return list(docs)
