"""Whether one value belongs to a schema of the exchange form that the bridge writes. This is
a check of one document against a schema, written apart from the schema model's own
satisfaction test (which compares schemas with schemas and answers otherwise for absent keys).

The exchange form: "Unsat", "Missing", "Any", {"atomic": name}, {"array": schema},
{"document": {"keys": {...}, "required": [...], "additional": bool}}, {"anyOf": [...]}.
"""

from aggregation import MISSING
from vbson import (Binary, Code, DateTime, DBPointer, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex,
                   Symbol, Timestamp, Undefined)

_ATOMIC_OF_TYPE = {bool: "Boolean", int: "Integer", Int64: "Long", float: "Double", Decimal128: "Decimal",
                   Symbol: "Symbol", str: "String", Binary: "BinData", ObjectId: "ObjectId",
                   DateTime: "Date", Timestamp: "Timestamp", Regex: "Regex", DBPointer: "DbPointer",
                   type(None): "Null"}


def atomic_of(value):
    """The scalar type of a value; None for documents, arrays and MISSING."""
    name = _ATOMIC_OF_TYPE.get(type(value))
    if name is not None:
        return name
    if type(value) is Code:
        return "Javascript" if value.scope is None else "JavascriptWithScope"
    if value is MinKey:
        return "MinKey"
    if value is MaxKey:
        return "MaxKey"
    if value is Undefined:
        return "Undefined"
    return None


def belongs(value, schema):
    if schema == "Any":
        return True
    if schema == "Unsat":
        return False
    if schema == "Missing":
        return value is MISSING
    if value is MISSING:
        return "anyOf" in schema and any(belongs(value, m) for m in schema["anyOf"])
    if "atomic" in schema:
        return atomic_of(value) == schema["atomic"]
    if "array" in schema:
        return type(value) is list and all(belongs(e, schema["array"]) for e in value)
    if "anyOf" in schema:
        return any(belongs(value, m) for m in schema["anyOf"])
    if not isinstance(value, dict):
        return False
    d = schema["document"]
    if any(r not in value for r in d["required"]):
        return False
    for key, v in value.items():
        if key in d["keys"]:
            if not belongs(v, d["keys"][key]):
                return False
        elif not d["additional"]:
            return False
    return True


def why_not(value, schema, path="$"):
    """The first place where a value leaves its schema, as text."""
    if belongs(value, schema):
        return None
    if isinstance(value, dict) and isinstance(schema, dict) and "document" in schema:
        d = schema["document"]
        for r in d["required"]:
            if r not in value:
                return f"{path}.{r}: required but absent"
        for key, v in value.items():
            if key in d["keys"]:
                inner = why_not(v, d["keys"][key], f"{path}.{key}")
                if inner:
                    return inner
            elif not d["additional"]:
                return f"{path}.{key}: no such key allowed"
    if type(value) is list and isinstance(schema, dict) and "array" in schema:
        for i, e in enumerate(value):
            inner = why_not(e, schema["array"], f"{path}[{i}]")
            if inner:
                return inner
    return f"{path}: value not admitted by {schema_text(schema)}"


def schema_text(schema):
    """A compact text of a schema for failure messages."""
    if isinstance(schema, str):
        return schema
    if "atomic" in schema:
        return schema["atomic"]
    if "array" in schema:
        return f"[{schema_text(schema['array'])}]"
    if "anyOf" in schema:
        return "|".join(schema_text(m) for m in schema["anyOf"]) or "AnyOf{}"
    d = schema["document"]
    parts = [f"{k}{'' if k in d['required'] else '?'}: {schema_text(v)}" for k, v in d["keys"].items()]
    if d["additional"]:
        parts.append("...")
    return "{" + ", ".join(parts) + "}"
