"""A reference evaluator of aggregation pipelines, written from the query language's documented
semantics and apart from the C++ code: the stages and expression operators that view schema
derivation supports, with the details a schema depends on (missing against null, paths through
arrays, numeric type promotion and overflow, the server's comparison order across types, the
options of $unwind, accumulators over arrays, inclusion and exclusion with _id).

It stands beside the test server (engine.py) and leaves the server's own pipeline handling
untouched. Values are those of vbson; an absent value is MISSING. A pipeline that the server
would fail on raises EvalError.

Where the documentation leaves a detail open the choice is marked "doubt:"; each such choice is
the one that admits the wider set of outputs, so that a doubt can only hide a fault of the
derivation, never invent one.
"""

import datetime
import decimal
import math
import re

import engine
import vbson
from vbson import (Binary, Code, DateTime, DBPointer, Decimal128, Int64, MaxKey, MinKey, ObjectId,
                   Regex, Symbol, Timestamp, Undefined)

MISSING = engine.MISSING

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
DEC = decimal.Context(prec=34, Emin=-6143, Emax=6144, traps=[decimal.InvalidOperation, decimal.DivisionByZero])


class EvalError(Exception):
    """The server would fail the aggregation."""


# ----------------------------------------------------------------------------- values


def type_name(v):
    """The name $type gives."""
    if v is MISSING:
        return "missing"
    t = type(v)
    if t is bool:
        return "bool"
    if t is int:
        return "int"
    if t is Int64:
        return "long"
    if t is float:
        return "double"
    if t is Decimal128:
        return "decimal"
    if t is Symbol:
        return "symbol"
    if t is str:
        return "string"
    if t is list:
        return "array"
    if isinstance(v, dict):
        return "object"
    if v is None:
        return "null"
    return engine.bson_type_name(v)


def is_number(v):
    return type(v) in (int, Int64, float, Decimal128)


def nullish(v):
    return v is MISSING or v is None or v is Undefined


def truthy(v):
    if v is MISSING or v is None or v is Undefined or v is False:
        return False
    t = type(v)
    if t in (int, Int64, float):
        return v != 0
    if t is Decimal128:
        return not v.to_decimal().is_zero()
    return True


# The canonical order of types in comparisons and sorts; missing and undefined compare equal and
# sort before null.
_RANK = {"minkey": 0, "missing": 1, "null": 2, "number": 3, "string": 4, "object": 5, "array": 6,
         "binary": 7, "objectid": 8, "bool": 9, "date": 10, "timestamp": 11, "regex": 12,
         "dbpointer": 13, "code": 14, "codews": 15, "maxkey": 16}
_CLASS_OF_TYPE_NAME = {"int": "number", "long": "number", "double": "number", "decimal": "number",
                       "symbol": "string", "undefined": "missing", "binData": "binary", "objectId": "objectid",
                       "minKey": "minkey", "maxKey": "maxkey", "dbPointer": "dbpointer", "javascript": "code",
                       "javascriptWithScope": "codews"}


def _rank_class(v):
    name = type_name(v)
    return _CLASS_OF_TYPE_NAME.get(name, name)


def _exact(v):
    """A number as an exact Decimal (floats exactly), or a float for infinities and NaN."""
    if type(v) is Decimal128:
        return v.to_decimal()
    if type(v) is float:
        return v if (math.isnan(v) or math.isinf(v)) else decimal.Decimal(v)
    return decimal.Decimal(int(v))


def compare(a, b):
    """The server's total order of values, across types."""
    ca, cb = _rank_class(a), _rank_class(b)
    if ca != cb:
        return (_RANK[ca] > _RANK[cb]) - (_RANK[ca] < _RANK[cb])
    if ca in ("missing", "null", "minkey", "maxkey"):
        return 0
    return vbson.compare(a, b)  # one type bracket on both sides: the test server's order within it


def equal(a, b):
    return compare(a, b) == 0


# ----------------------------------------------------------------------------- numbers

_KIND_ORDER = {int: 0, Int64: 1, float: 2, Decimal128: 3}


def to_decimal128(d):
    try:
        return Decimal128(DEC.plus(d))
    except Exception as e:
        raise EvalError(f"decimal out of range: {e}")


def widest(values):
    return max((type(v) for v in values), key=_KIND_ORDER.__getitem__)


def integral(value, kind):
    """An exact integer result in the kind asked for, widened on overflow: int to long, long to
    double."""
    if kind is int:
        if INT32_MIN <= value <= INT32_MAX:
            return int(value)
        kind = Int64
    if kind is Int64:
        if INT64_MIN <= value <= INT64_MAX:
            return Int64(value)
        return float(value)
    if kind is float:
        return float(value)
    return to_decimal128(decimal.Decimal(value))


def _arith(op, values):
    kind = widest(values)
    if kind in (int, Int64):
        acc = int(values[0])
        for v in values[1:]:
            acc = op(acc, int(v))
        return integral(acc, kind)
    if kind is float:
        acc = float(values[0]) if type(values[0]) is not Decimal128 else float(values[0].to_decimal())
        for v in values[1:]:
            acc = op(acc, float(v))
        return acc
    acc = _exact(values[0]) if type(values[0]) is not float else decimal.Decimal(values[0])
    for v in values[1:]:
        acc = op(acc, decimal.Decimal(v) if type(v) is float else _exact(v))
    return to_decimal128(acc)


def as_float(v):
    return float(v.to_decimal()) if type(v) is Decimal128 else float(v)


def as_exact_int(v, what):
    """An integral number as a Python int, or EvalError."""
    if type(v) in (int, Int64):
        return int(v)
    if type(v) is float and v == v and not math.isinf(v) and v.is_integer():
        return int(v)
    if type(v) is Decimal128:
        d = v.to_decimal()
        if d.is_finite() and d == d.to_integral_value():
            return int(d)
    raise EvalError(f"{what} must be an integral number")


# ----------------------------------------------------------------------------- paths


def field_path(value, parts):
    """The value an aggregation field path reaches: through documents, and through arrays element
    by element (scalars in arrays are skipped, nested arrays stay nested)."""
    for index, part in enumerate(parts):
        if isinstance(value, dict):
            value = value.get(part, MISSING)
        elif type(value) is list:
            out = []
            for element in value:
                if isinstance(element, dict) or type(element) is list:
                    reached = field_path(element, parts[index:])
                    if reached is not MISSING:
                        out.append(reached)
            return out
        else:
            return MISSING
    return value


def get_nested(doc, parts):
    """A dotted path through documents only (the paths of $unwind and the like)."""
    for part in parts:
        if not isinstance(doc, dict) or part not in doc:
            return MISSING
        doc = doc[part]
    return doc


def set_nested(doc, parts, value):
    """A copy of doc with value at the path; documents are made where the path lacks them. A
    missing value removes the field."""
    out = dict(doc)
    if len(parts) == 1:
        if value is MISSING:
            out.pop(parts[0], None)
        else:
            out[parts[0]] = value
        return out
    inner = out.get(parts[0], MISSING)
    out[parts[0]] = set_nested(inner if isinstance(inner, dict) else {}, parts[1:], value)
    return out


# ----------------------------------------------------------------------------- expressions


class Scope:
    def __init__(self, root, variables):
        self.root = root
        self.variables = variables

    def bind(self, **more):
        v = dict(self.variables)
        v.update(more)
        return Scope(self.root, v)


def evaluate(expr, scope):
    t = type(expr)
    if t is str:
        if expr.startswith("$$"):
            name, *rest = expr[2:].split(".")
            if name == "ROOT":
                base = scope.root
            elif name == "CURRENT":
                base = scope.variables.get("CURRENT", scope.root)
            elif name == "REMOVE":
                return MISSING
            elif name == "NOW":
                base = DateTime(1_700_000_000_000)
            elif name == "CLUSTER_TIME":
                base = Timestamp(1_700_000_000, 1)
            elif name in ("DESCEND", "PRUNE", "KEEP"):
                return "$$" + name
            elif name in scope.variables:
                base = scope.variables[name]
            else:
                raise EvalError(f"Use of undefined variable: {name}")
            return field_path(base, rest) if rest else base
        if expr.startswith("$"):
            current = scope.variables.get("CURRENT", scope.root)
            return field_path(current, expr[1:].split("."))
        return expr
    if t is list:
        out = []
        for e in expr:
            v = evaluate(e, scope)
            out.append(None if v is MISSING else v)
        return out
    if isinstance(expr, dict):
        if len(expr) == 1:
            (key, arg), = expr.items()
            if key.startswith("$"):
                return apply_operator(key, arg, scope)
        out = {}
        for k, e in expr.items():
            v = evaluate(e, scope)
            if v is not MISSING:
                out[k] = v
        return out
    return expr


def _args(arg, scope):
    if type(arg) is list:
        return [evaluate(a, scope) for a in arg]
    return [evaluate(arg, scope)]


def _arity(op, values, n):
    if len(values) != n:
        raise EvalError(f"{op} takes exactly {n} arguments")
    return values


def null_first(op, values, accepts, what):
    """Whether the arguments, taken in order as the server takes them, meet null or missing
    before a value of a wrong type; a wrong type met first fails the operator."""
    for v in values:
        if nullish(v):
            return True
        if not accepts(v):
            raise EvalError(f"{op} only supports {what}, not {type_name(v)}")
    return False


def _in_order(op, args, scope, accepts, what):
    """The arguments of an operator that goes left to right: each is evaluated, null-checked and
    type-checked before the next is evaluated. None at the first null or missing one, whose
    followers are never evaluated."""
    values = []
    for a in args:
        v = evaluate(a, scope)
        if nullish(v):
            return None
        if not accepts(v):
            raise EvalError(f"{op} only supports {what}, not {type_name(v)}")
        values.append(v)
    return values


# The operators that go left to right and return null at their first null argument: what each
# argument must be.
_NUMBERS = (is_number, "numeric types")
_ARRAYS = (lambda v: type(v) is list, "arrays")
_INTEGERS = (lambda v: type(v) in (int, Int64), "int and long")
_LEFT_TO_RIGHT = {
    "$add": (lambda v: is_number(v) or type(v) is DateTime, "numeric or date types"),
    "$multiply": _NUMBERS, "$atan2": _NUMBERS, "$round": _NUMBERS, "$trunc": _NUMBERS,
    "$concat": (lambda v: type(v) is str, "strings"),
    "$concatArrays": _ARRAYS, "$setUnion": _ARRAYS, "$setIntersection": _ARRAYS,
    "$bitAnd": _INTEGERS, "$bitOr": _INTEGERS, "$bitXor": _INTEGERS, "$bitNot": _INTEGERS,
}

# The operators that return null for a null first argument (or a null first or second, for
# $slice) without evaluating the arguments after it.
_NULL_FIRST = {"$indexOfCP": 1, "$indexOfBytes": 1, "$indexOfArray": 1, "$slice": 2}


def nulls_first(op, values, accepts, what):
    """Whether any argument is null or missing, all of them null-checked before any type is; a
    wrong type fails the operator only where none is null."""
    if any(nullish(v) for v in values):
        return True
    for v in values:
        if not accepts(v):
            raise EvalError(f"{op} only supports {what}, not {type_name(v)}")
    return False


def _array_arg(op, v):
    if type(v) is not list:
        raise EvalError(f"{op} needs an array, found {type_name(v)}")
    return v


def _sum(values):
    nums = [v for v in values if is_number(v)]
    if not nums:
        return 0
    return _arith(lambda a, b: a + b, nums)


def _avg(values):
    nums = [v for v in values if is_number(v)]
    if not nums:
        return None
    if any(type(v) is Decimal128 for v in nums):
        total = sum((_exact(v) if type(v) is not float else decimal.Decimal(v)) for v in nums)
        return to_decimal128(DEC.divide(total, decimal.Decimal(len(nums))))
    return sum(as_float(v) for v in nums) / len(nums)


def _std_dev(values, sample):
    nums = [as_float(v) for v in values if is_number(v)]
    n = len(nums)
    if n == 0 or (sample and n == 1):
        return None
    # Plain double arithmetic: infinities and NaN give NaN or infinity, as they do in the server.
    mean = sum(nums) / n
    variance = sum((x - mean) * (x - mean) for x in nums) / (n - 1 if sample else n)
    return math.sqrt(variance) if variance >= 0 else math.nan


def _extreme(values, sign):
    best = MISSING
    for v in values:
        if nullish(v):
            continue
        if best is MISSING or compare(v, best) * sign > 0:
            best = v
    return None if best is MISSING else best


def _group_like(op, values):
    """$sum, $avg, $max, $min, $stdDevPop, $stdDevSamp as expressions: one array argument stands
    for its elements."""
    if len(values) == 1 and type(values[0]) is list:
        values = values[0]
    if op == "$sum":
        return _sum(values)
    if op == "$avg":
        return _avg(values)
    if op == "$max":
        return _extreme(values, 1)
    if op == "$min":
        return _extreme(values, -1)
    return _std_dev(values, op == "$stdDevSamp")


def _rounding(op, values):
    v = values[0]
    if nullish(v):
        return None
    if not is_number(v):
        raise EvalError(f"{op} only supports numeric types")
    places = 0
    if len(values) > 1:
        if nullish(values[1]):
            return None
        places = as_exact_int(values[1], op)
    t = type(v)
    if t in (int, Int64):
        if places >= 0:
            return v
        q = 10 ** (-places)
        mode = decimal.ROUND_HALF_EVEN if op == "$round" else decimal.ROUND_DOWN
        r = int((decimal.Decimal(int(v)) / q).to_integral_value(rounding=mode)) * q
        return integral(r, t)
    if t is float:
        if v != v or math.isinf(v):
            return v
        if op == "$ceil":
            return float(math.ceil(v))
        if op == "$floor":
            return float(math.floor(v))
        d = decimal.Decimal(v).scaleb(places)
        d = d.to_integral_value(rounding=decimal.ROUND_HALF_EVEN if op == "$round" else decimal.ROUND_DOWN)
        return float(d.scaleb(-places))
    d = v.to_decimal()
    if not d.is_finite():
        return v
    mode = {"$ceil": decimal.ROUND_CEILING, "$floor": decimal.ROUND_FLOOR, "$round": decimal.ROUND_HALF_EVEN,
            "$trunc": decimal.ROUND_DOWN}[op]
    return to_decimal128(d.scaleb(places).to_integral_value(rounding=mode).scaleb(-places))


def _math_float(op, values):
    v = values[0]
    if nullish(v):
        return None
    if not is_number(v):
        raise EvalError(f"{op} only supports numeric types")
    if type(v) is Decimal128:
        d = v.to_decimal()
        try:
            if op == "$sqrt":
                if d < 0:
                    raise EvalError("$sqrt's argument must be greater than or equal to 0")
                return to_decimal128(DEC.sqrt(d))
            if op == "$exp":
                return to_decimal128(DEC.exp(d))
            if op in ("$ln", "$log10"):
                if d <= 0:
                    raise EvalError(f"{op}'s argument must be a positive number")
                return to_decimal128(DEC.ln(d) if op == "$ln" else DEC.log10(d))
        except decimal.DecimalException as e:
            raise EvalError(str(e))
        return to_decimal128(decimal.Decimal(getattr(math, op[1:])(float(d))))
    x = as_float(v)
    try:
        if op == "$sqrt":
            if x < 0:
                raise EvalError("$sqrt's argument must be greater than or equal to 0")
            return math.sqrt(x)
        if op == "$exp":
            try:
                return math.exp(x)
            except OverflowError:
                return math.inf
        if op in ("$ln", "$log10"):
            if x <= 0 and x == x:
                raise EvalError(f"{op}'s argument must be a positive number")
            return math.log(x) if op == "$ln" else math.log10(x)
        return getattr(math, op[1:])(x)
    except ValueError as e:
        raise EvalError(str(e))


def _pow(base, exp):
    if null_first("$pow", [base, exp], is_number, "numeric types"):
        return None
    kind = widest([base, exp])
    if kind in (int, Int64):
        b, e = int(base), int(exp)
        if b == 0 and e < 0:
            raise EvalError("$pow cannot take a base of 0 and a negative exponent")
        if e < 0:
            if b in (1, -1):
                return integral(b ** e if b == 1 else (-1) ** (-e), kind)
            return float(b) ** e
        if abs(b) > 1 and e > 70:
            return float(b) ** e if abs(b) < 2**20 else math.inf
        return integral(b ** e, kind)
    if kind is float:
        b, e = as_float(base), as_float(exp)
        if b == 0 and e < 0:
            raise EvalError("$pow cannot take a base of 0 and a negative exponent")
        try:
            r = b ** e
        except OverflowError:
            r = math.inf
        except ZeroDivisionError:
            raise EvalError("$pow cannot take a base of 0 and a negative exponent")
        if isinstance(r, complex):
            return math.nan
        return r
    try:
        return to_decimal128(DEC.power(_exact(base) if type(base) is not float else decimal.Decimal(base),
                                       _exact(exp) if type(exp) is not float else decimal.Decimal(exp)))
    except decimal.DecimalException as e:
        raise EvalError(str(e))


def _to_iso(ms):
    try:
        moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=ms)
    except OverflowError:
        # doubt: the text of a date beyond the years 1 to 9999; such a case is left out.
        raise EvalError("date out of the range the evaluator can write")
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def to_string(v, op="$toString"):
    t = type(v)
    if t is str or t is Symbol:
        return str(v)
    if t is bool:
        return "true" if v else "false"
    if t in (int, Int64):
        return str(int(v))
    if t is float:
        if v != v:
            return "NaN"
        if math.isinf(v):
            return "Infinity" if v > 0 else "-Infinity"
        return repr(v) if not v.is_integer() or abs(v) >= 1e16 else str(int(v))
    if t is Decimal128:
        return str(v)
    if t is ObjectId:
        return v.raw.hex()
    if t is DateTime:
        return _to_iso(v.ms)
    raise EvalError(f"{op} cannot convert {type_name(v)} to string")


_CASE_COERCIBLE = (str, Symbol, int, Int64, float, Decimal128, DateTime, Timestamp)


def _case_coercible(v):
    return type(v) in _CASE_COERCIBLE or (type(v) is Code and v.scope is None)


def _case(op, v):
    if nullish(v):
        return ""
    if not _case_coercible(v):
        raise EvalError(f"{op} cannot convert {type_name(v)}")
    if type(v) is Code:
        text = v.code
        return text.upper() if op == "$toUpper" else text.lower()
    if type(v) is Timestamp:
        return f"{v.t}:{v.i}"
    text = to_string(v, op)
    return text.upper() if op == "$toUpper" else text.lower()


_NUMBER_TEXT = re.compile(r"^[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|Infinity|inf|NaN)$")


def convert(v, target):
    """$convert without onError/onNull; None for a null or missing input."""
    if nullish(v):
        return None
    t = type(v)
    if target in ("double", 1):
        if t is bool:
            return 1.0 if v else 0.0
        if is_number(v):
            return as_float(v)
        if t is str:
            if not _NUMBER_TEXT.match(v.strip()) or v != v.strip():
                raise EvalError("Failed to parse number")
            return float(v)
        if t is DateTime:
            return float(v.ms)
        raise EvalError(f"Unsupported conversion from {type_name(v)} to double")
    if target in ("decimal", 19):
        if t is bool:
            return Decimal128("1" if v else "0")
        if t is float:
            return to_decimal128(decimal.Decimal(repr(v)) if not (math.isnan(v) or math.isinf(v)) else decimal.Decimal(repr(v).replace("inf", "Infinity").replace("nan", "NaN")))
        if is_number(v):
            return v if t is Decimal128 else to_decimal128(decimal.Decimal(int(v)))
        if t is str:
            try:
                return to_decimal128(decimal.Decimal(v))
            except (decimal.DecimalException, ValueError):
                raise EvalError("Failed to parse number")
        if t is DateTime:
            return to_decimal128(decimal.Decimal(v.ms))
        raise EvalError(f"Unsupported conversion from {type_name(v)} to decimal")
    if target in ("int", 16, "long", 18):
        kind = int if target in ("int", 16) else Int64
        if t is bool:
            return kind(1 if v else 0)
        if t is DateTime:
            if kind is int:
                raise EvalError("Unsupported conversion from date to int")
            return Int64(v.ms)
        if t is str:
            if not re.fullmatch(r"[+-]?\d+", v):
                raise EvalError("Failed to parse number")
            n = int(v)
        elif is_number(v):
            d = _exact(v)
            if isinstance(d, float) or not d.is_finite():
                raise EvalError("Attempt to convert a non-finite number")
            n = int(d)
        else:
            raise EvalError(f"Unsupported conversion from {type_name(v)} to {target}")
        lo, hi = (INT32_MIN, INT32_MAX) if kind is int else (INT64_MIN, INT64_MAX)
        if not lo <= n <= hi:
            raise EvalError("Conversion would overflow target type")
        return kind(n)
    if target in ("string", 2):
        if t in (Regex, Binary, Timestamp, Code, DBPointer, list) or isinstance(v, dict) or v is MinKey or v is MaxKey:
            raise EvalError(f"Unsupported conversion from {type_name(v)} to string")
        return to_string(v)
    if target in ("bool", 8):
        return truthy(v)
    if target in ("date", 9):
        if t is DateTime:
            return v
        if t in (Int64, float, Decimal128):
            d = _exact(v)
            if isinstance(d, float) or not d.is_finite():
                raise EvalError("cannot convert a non-finite number to a date")
            return DateTime(int(d))
        if t is ObjectId:
            return DateTime(int.from_bytes(v.raw[:4], "big") * 1000)
        if t is Timestamp:
            return DateTime(v.t * 1000)
        if t is str:
            try:
                return DateTime(round(datetime.datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp() * 1000))
            except ValueError:
                raise EvalError("Error parsing date string")
        raise EvalError(f"Unsupported conversion from {type_name(v)} to date")
    if target in ("objectId", 7):
        if t is ObjectId:
            return v
        if t is str and re.fullmatch(r"[0-9a-fA-F]{24}", v):
            return ObjectId(v)
        raise EvalError("Failed to parse objectId")
    if target in ("null", 10):
        return None
    raise EvalError(f"Unsupported conversion to {target}")


_CONVERT_SHORT = {"$toDouble": "double", "$toDecimal": "decimal", "$toInt": "int", "$toLong": "long",
                  "$toString": "string", "$toBool": "bool", "$toDate": "date", "$toObjectId": "objectId"}


def _set_of(values):
    out = []
    for v in values:
        if not any(equal(v, o) for o in out):
            out.append(v)
    return out


def _set_op(op, values):
    # $setDifference null-checks both arguments first; the others went left to right as they
    # were evaluated.
    if op == "$setDifference" and nulls_first(op, values, lambda v: type(v) is list, "arrays"):
        return None
    if op == "$setUnion":
        return _set_of([e for v in values for e in v])
    if op == "$setIntersection":
        if not values:
            return []
        first = _set_of(values[0])
        return [e for e in first if all(any(equal(e, o) for o in v) for v in values[1:])]
    a, b = values
    return [e for e in _set_of(a) if not any(equal(e, o) for o in b)]


def _regex_op(op, arg, scope):
    if not isinstance(arg, dict):
        raise EvalError(f"{op} expects an object")
    value = evaluate(arg.get("input"), scope)
    pattern = evaluate(arg.get("regex"), scope)
    options = evaluate(arg.get("options", ""), scope) if "options" in arg else ""
    if nullish(pattern) or nullish(value):
        return {"$regexMatch": False, "$regexFind": None, "$regexFindAll": []}[op]
    if type(value) is not str:
        raise EvalError(f"{op} needs 'input' to be of type string")
    if type(pattern) is Regex:
        pattern, options = pattern.pattern, (options or "") + pattern.flags
    if type(pattern) is not str:
        raise EvalError(f"{op} needs 'regex' to be of type string or regex")
    compiled = engine._regex(Regex(pattern, options or ""))

    def found(m):
        return {"match": m.group(0), "idx": len(value[:m.start()]),
                "captures": [g if g is not None else None for g in m.groups()]}
    if op == "$regexMatch":
        return compiled.search(value) is not None
    if op == "$regexFind":
        m = compiled.search(value)
        return found(m) if m else None
    return [found(m) for m in compiled.finditer(value)]


def _zip(arg, scope):
    # The inputs left to right, up to the first null one; the defaults only where the inputs
    # differ in length.
    written = arg.get("inputs")
    if type(written) is list:
        inputs = _in_order("$zip", written, scope, lambda v: type(v) is list, "arrays")
        if inputs is None:
            return None
    else:
        inputs = evaluate(written, scope)
        if type(inputs) is not list:
            raise EvalError("$zip needs an array of inputs")
        if null_first("$zip", inputs, lambda v: type(v) is list, "arrays"):
            return None
    longest = bool(evaluate(arg.get("useLongestLength", False), scope))
    if not inputs:
        return []
    lengths = set(map(len, inputs))
    n = max(lengths) if longest else min(lengths)
    defaults = evaluate(arg["defaults"], scope) if "defaults" in arg and len(lengths) > 1 else None
    pads = defaults if type(defaults) is list else [None] * len(inputs)
    return [[i[k] if k < len(i) else pads[j] for j, i in enumerate(inputs)] for k in range(n)]


def _array_to_object(v):
    if nullish(v):
        return None
    out = {}
    for e in _array_arg("$arrayToObject", v):
        if type(e) is list and len(e) == 2 and type(e[0]) is str:
            out[e[0]] = e[1]
        elif isinstance(e, dict) and set(e) == {"k", "v"} and type(e["k"]) is str:
            out[e["k"]] = e["v"]
        else:
            raise EvalError("$arrayToObject requires [k, v] pairs or {k, v} documents")
    return out


def _bit(op, values):
    # The arguments were null-checked and type-checked as they were evaluated.
    if op == "$bitNot":
        return type(values[0])(~int(values[0]))
    acc = {"$bitAnd": -1, "$bitOr": 0, "$bitXor": 0}[op]
    for v in values:
        acc = {"$bitAnd": acc & int(v), "$bitOr": acc | int(v), "$bitXor": acc ^ int(v)}[op]
    kind = Int64 if any(type(v) is Int64 for v in values) else int
    return kind(acc)


_OFFSET = re.compile(r"^([+-])(\d{2})(?::?(\d{2}))?$")


def _timezone(value, op):
    """A timezone as a fixed offset or an Olson name; an unknown one fails the operator."""
    if type(value) is not str:
        raise EvalError(f"{op}: timezone must be a string, not {type_name(value)}")
    if value in ("UTC", "GMT", "Z"):
        return datetime.timezone.utc
    m = _OFFSET.match(value)
    if m:
        minutes = int(m.group(2)) * 60 + int(m.group(3) or 0)
        return datetime.timezone(datetime.timedelta(minutes=-minutes if m.group(1) == "-" else minutes))
    try:
        import zoneinfo
        return zoneinfo.ZoneInfo(value)
    except Exception:
        raise EvalError(f"{op}: unrecognized time zone identifier: {value}")


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _as_date(v, op):
    """What a date operator reads as a date: a date, a timestamp or an object id."""
    if type(v) is Timestamp:
        return DateTime(v.t * 1000)
    if type(v) is ObjectId:
        return DateTime(int.from_bytes(v.raw[:4], "big") * 1000)
    if type(v) is not DateTime:
        raise EvalError(f"{op} needs a date, not {type_name(v)}")
    return v


def _local(date, zone):
    """The wall-clock time of a date in a timezone (naive), or EvalError out of range."""
    try:
        return (_EPOCH + datetime.timedelta(milliseconds=date.ms)).astimezone(zone).replace(tzinfo=None)
    except (OverflowError, ValueError):
        raise EvalError("date out of the range the evaluator can represent")


def _from_local(moment, zone):
    aware = moment.replace(tzinfo=zone) if zone is not datetime.timezone.utc else \
        moment.replace(tzinfo=datetime.timezone.utc)
    return DateTime(int((aware - _EPOCH) / datetime.timedelta(milliseconds=1)))


def _parts_of(moment, op):
    return {"$year": moment.year, "$month": moment.month, "$dayOfMonth": moment.day, "$hour": moment.hour,
            "$minute": moment.minute, "$second": moment.second, "$millisecond": moment.microsecond // 1000,
            "$dayOfYear": moment.timetuple().tm_yday, "$dayOfWeek": moment.isoweekday() % 7 + 1,
            "$isoDayOfWeek": moment.isoweekday(), "$isoWeek": moment.isocalendar()[1],
            "$isoWeekYear": moment.isocalendar()[0], "$week": int(moment.strftime("%U"))}[op]


def _given_timezone(arg, scope, op):
    """The timezone an operator's document names (UTC where it names none), or None for a null
    one."""
    if "timezone" not in arg:
        return datetime.timezone.utc
    z = evaluate(arg["timezone"], scope)
    return None if nullish(z) else _timezone(z, op)


def _date_part(op, arg, scope):
    # The date is null-checked, then the timezone null-checked and type-checked, then the
    # date's type.
    if isinstance(arg, dict) and "date" in arg:
        d = evaluate(arg["date"], scope)
    else:
        d = evaluate(arg[0] if type(arg) is list else arg, scope)
    if nullish(d):
        return None
    zone = _given_timezone(arg, scope, op) if isinstance(arg, dict) else datetime.timezone.utc
    if zone is None:
        return None
    return _parts_of(_local(_as_date(d, op), zone), op)


def _date_to_parts(arg, scope):
    # iso8601, then the timezone, then the date's null, then its type.
    iso = False
    if "iso8601" in arg:
        iso = evaluate(arg["iso8601"], scope)
        if nullish(iso):
            return None
        if type(iso) is not bool:
            raise EvalError("$dateToParts: iso8601 must be a boolean")
    zone = _given_timezone(arg, scope, "$dateToParts")
    if zone is None:
        return None
    d = evaluate(arg["date"], scope)
    if nullish(d):
        return None
    m = _local(_as_date(d, "$dateToParts"), zone)
    tail = {"hour": m.hour, "minute": m.minute, "second": m.second, "millisecond": m.microsecond // 1000}
    if iso:
        y, w, dow = m.isocalendar()
        return {"isoWeekYear": y, "isoWeek": w, "isoDayOfWeek": dow, **tail}
    return {"year": m.year, "month": m.month, "day": m.day, **tail}


_FORMAT_SPEC = re.compile(r"%(.)")


def _check_format(fmt, op):
    for m in _FORMAT_SPEC.finditer(fmt):
        if m.group(1) not in "dGHjLmMSwuUVYzZ%":
            raise EvalError(f"{op}: invalid format character %{m.group(1)}")
    if fmt.count("%") % 2 and fmt.endswith("%"):
        raise EvalError(f"{op}: unmatched % at end of format")


def _format_date(m, fmt, offset_minutes):
    def one(match):
        c = match.group(1)
        sign = "-" if offset_minutes < 0 else "+"
        return {"d": f"{m.day:02d}", "G": f"{m.isocalendar()[0]:04d}", "H": f"{m.hour:02d}",
                "j": f"{m.timetuple().tm_yday:03d}", "L": f"{m.microsecond // 1000:03d}", "m": f"{m.month:02d}",
                "M": f"{m.minute:02d}", "S": f"{m.second:02d}", "w": str(m.isoweekday() % 7 + 1),
                "u": str(m.isoweekday()), "U": m.strftime("%U"), "V": f"{m.isocalendar()[1]:02d}",
                "Y": f"{m.year:04d}", "%": "%",
                "z": f"{sign}{abs(offset_minutes) // 60:02d}{abs(offset_minutes) % 60:02d}",
                "Z": str(offset_minutes)}[c]
    return _FORMAT_SPEC.sub(one, fmt)


def _offset_minutes(date, zone):
    aware = (_EPOCH + datetime.timedelta(milliseconds=date.ms)).astimezone(zone)
    return int(aware.utcoffset() / datetime.timedelta(minutes=1))


def _date_to_string(arg, scope):
    # The format and the timezone are checked first; a null date gives onNull; then a null
    # format or timezone gives null; then the date's type.
    op = "$dateToString"
    fmt = evaluate(arg["format"], scope) if "format" in arg else "%Y-%m-%dT%H:%M:%S.%LZ"
    if not nullish(fmt):
        if type(fmt) is not str:
            raise EvalError(f"{op}: format must be a string")
        _check_format(fmt, op)
    z = evaluate(arg["timezone"], scope) if "timezone" in arg else "UTC"
    zone = None if nullish(z) else _timezone(z, op)
    d = evaluate(arg["date"], scope)
    if nullish(d):
        return evaluate(arg["onNull"], scope) if "onNull" in arg else None
    if nullish(fmt) or zone is None:
        return None
    date = _as_date(d, op)
    return _format_date(_local(date, zone), fmt, _offset_minutes(date, zone))


_ISO_DATE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?"
                       r"(Z|[+-]\d{2}:?\d{2})?$")


def _parse_date(text, fmt, zone):
    """A date string read by the format (or the default forms), or None."""
    if fmt is not None:
        pattern = re.escape(fmt)
        for directive, group in (("Y", r"(?P<Y>\d{4})"), ("m", r"(?P<m>\d{2})"),
                                 ("d", r"(?P<d>\d{2})"), ("H", r"(?P<H>\d{2})"),
                                 ("M", r"(?P<M>\d{2})"), ("S", r"(?P<S>\d{2})"),
                                 ("L", r"(?P<L>\d{3})")):
            pattern = pattern.replace(re.escape("%" + directive), group)
        if "%" in pattern.replace("\\%", ""):
            return None
        m = re.fullmatch(pattern, text)
        if not m:
            return None
        g = m.groupdict()
        fields = [int(g.get(k) or dflt) for k, dflt in (("Y", 1970), ("m", 1), ("d", 1), ("H", 0), ("M", 0),
                                                         ("S", 0), ("L", 0))]
        offset = None
    else:
        m = _ISO_DATE.match(text)
        if not m:
            return None
        fields = [int(m.group(i) or 0) for i in range(1, 7)] + [int((m.group(7) or "0").ljust(3, "0"))]
        offset = m.group(8)
    try:
        moment = datetime.datetime(*fields[:6], fields[6] * 1000)
    except ValueError:
        return None
    if offset:
        zone = _timezone("UTC" if offset == "Z" else offset, "$dateFromString")
    return _from_local(moment, zone)


def _date_from_string(arg, scope):
    # The format is checked first; a null dateString gives onNull; then a null timezone or
    # format gives null; then the dateString must be a string that reads as a date, failures
    # that onError catches.
    op = "$dateFromString"
    fmt = evaluate(arg["format"], scope) if "format" in arg else None
    if "format" in arg and not nullish(fmt):
        if type(fmt) is not str:
            raise EvalError(f"{op}: format must be a string")
        _check_format(fmt, op)
    ds = evaluate(arg["dateString"], scope)
    if nullish(ds):
        return evaluate(arg["onNull"], scope) if "onNull" in arg else None
    try:
        # doubt: whether onError catches a bad timezone; it is taken to (more outputs).
        zone = _given_timezone(arg, scope, op)
        if zone is None or "format" in arg and nullish(fmt):
            return None
        if type(ds) is not str:
            raise EvalError(f"{op} requires that 'dateString' be a string")
        date = _parse_date(ds, fmt, zone)
        if date is None:
            raise EvalError(f"{op}: cannot read {ds!r} as a date")
        return date
    except EvalError:
        if "onError" in arg:
            return evaluate(arg["onError"], scope)
        raise


def _date_from_parts(arg, scope):
    # In the server's order: the time, the timezone, then the date's fields; each null gives
    # null, each of a wrong type fails.
    op = "$dateFromParts"
    iso = "isoWeekYear" in arg
    if iso and any(k in arg for k in ("year", "month", "day")) or not iso and "year" not in arg:
        raise EvalError(f"{op} needs either year or isoWeekYear, not both")
    names = ["hour", "minute", "second", "millisecond", "timezone"] + \
        (["isoWeekYear", "isoWeek", "isoDayOfWeek"] if iso else ["year", "month", "day"])
    defaults = {"hour": 0, "minute": 0, "second": 0, "millisecond": 0, "month": 1, "day": 1, "isoWeek": 1,
                "isoDayOfWeek": 1}
    got = {}
    zone = datetime.timezone.utc
    for name in names:
        if name not in arg:
            got[name] = defaults.get(name)
            continue
        v = evaluate(arg[name], scope)
        if nullish(v):
            return None
        if name == "timezone":
            zone = _timezone(v, op)
            continue
        if not is_number(v):
            raise EvalError(f"{op}: '{name}' must evaluate to an integer")
        got[name] = as_exact_int(v, op)
        limit = (1, 9999) if name in ("year", "isoWeekYear") else (-32768, 32767)
        if not limit[0] <= got[name] <= limit[1]:
            raise EvalError(f"{op}: '{name}' must evaluate to a value in the range {limit}")
    try:
        if iso:
            base = datetime.datetime.fromisocalendar(got["isoWeekYear"], 1, 1)
            moment = base + datetime.timedelta(weeks=got["isoWeek"] - 1, days=got["isoDayOfWeek"] - 1)
        else:
            months = got["year"] * 12 + got["month"] - 1
            moment = datetime.datetime(months // 12, months % 12 + 1, 1) + datetime.timedelta(days=got["day"] - 1)
        moment += datetime.timedelta(hours=got["hour"], minutes=got["minute"], seconds=got["second"],
                                     milliseconds=got["millisecond"])
    except (OverflowError, ValueError):
        raise EvalError(f"{op}: date out of range")
    return _from_local(moment, zone)


_UNIT_MS = {"millisecond": 1, "second": 1000, "minute": 60_000, "hour": 3_600_000, "day": 86_400_000,
            "week": 7 * 86_400_000}
_UNITS = ("year", "quarter", "month", "week", "day", "hour", "minute", "second", "millisecond")
_DAYS = ("monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "mon", "tue", "wed", "thu",
         "fri", "sat", "sun")


def _unit(v, op):
    if type(v) is not str or v not in _UNITS:
        raise EvalError(f"{op}: unknown time unit value: {v!r}")
    return v


def _date_arithmetic(op, arg, scope):
    # All four are null-checked before any type is.
    keys = ("startDate", "unit", "amount", "timezone")
    values = {k: evaluate(arg[k], scope) for k in keys if k in arg}
    if any(nullish(v) for v in values.values()):
        return None
    start = _as_date(values["startDate"], op)
    unit = _unit(values["unit"], op)
    amount = values["amount"]
    if not is_number(amount):
        raise EvalError(f"{op}: amount must be an integral number")
    n = as_exact_int(amount, op) * (-1 if op == "$dateSubtract" else 1)
    zone = _timezone(values["timezone"], op) if "timezone" in values else datetime.timezone.utc
    if unit in _UNIT_MS:
        ms = start.ms + n * _UNIT_MS[unit]
    else:
        m = _local(start, zone)
        months = m.year * 12 + m.month - 1 + n * {"year": 12, "quarter": 3, "month": 1}[unit]
        year, month = divmod(months, 12)
        if not 1 <= year <= 9999:
            raise EvalError(f"{op}: the result overflows")
        import calendar
        day = min(m.day, calendar.monthrange(year, month + 1)[1])
        ms = _from_local(m.replace(year=year, month=month + 1, day=day), zone).ms
    if not INT64_MIN <= ms <= INT64_MAX:
        raise EvalError(f"{op}: the result overflows")
    return DateTime(ms)


def _date_range(op, arg, scope):
    # The dates, the unit and the bin size are null-checked together, then the timezone, then
    # their types; startOfWeek is read for weeks only.
    grouped = ("date", "unit", "binSize") if op == "$dateTrunc" else ("startDate", "endDate", "unit")
    values = {k: evaluate(arg[k], scope) for k in grouped if k in arg}
    if any(nullish(v) for v in values.values()):
        return None
    zone = _given_timezone(arg, scope, op)
    if zone is None:
        return None
    unit = _unit(values["unit"], op)
    dates = [_as_date(values[k], op) for k in grouped if k in values and k != "unit" and k != "binSize"]
    size = 1
    if "binSize" in values:
        if not is_number(values["binSize"]):
            raise EvalError(f"{op}: binSize must be a number")
        size = as_exact_int(values["binSize"], op)
        if size <= 0:
            raise EvalError(f"{op}: binSize must be positive")
    if unit == "week" and "startOfWeek" in arg:
        day = evaluate(arg["startOfWeek"], scope)
        if nullish(day):
            return None
        if type(day) is not str or day.lower() not in _DAYS:
            raise EvalError(f"{op}: unknown startOfWeek {day!r}")
    local = [_local(d, zone) for d in dates]
    if op == "$dateDiff":
        a, b = local
        if unit in _UNIT_MS:
            return Int64((dates[1].ms - dates[0].ms) // _UNIT_MS[unit])
        months = (b.year - a.year) * 12 + b.month - a.month
        return Int64(months // {"year": 12, "quarter": 3, "month": 1}[unit])
    if unit in _UNIT_MS:
        step = _UNIT_MS[unit] * size
        return DateTime(dates[0].ms - dates[0].ms % step)
    m = local[0]
    months = m.year * 12 + m.month - 1
    step = {"year": 12, "quarter": 3, "month": 1}[unit] * size
    months -= months % step
    return _from_local(datetime.datetime(months // 12, months % 12 + 1, 1), zone)


def _median(arg, scope):
    v = evaluate(arg["input"], scope)
    # A number is its own median; other values that are no arrays give null.
    values = v if type(v) is list else [v]
    nums = sorted(as_float(x) for x in values if is_number(x))
    if not nums:
        return None
    return float(nums[(len(nums) - 1) // 2])


def _date_plus(date, offset):
    """A date moved by a number of milliseconds (rounded), as $add and $subtract do."""
    d = offset if isinstance(offset, decimal.Decimal) else decimal.Decimal(offset)
    if not d.is_finite():
        raise EvalError("date arithmetic with a non-finite number")
    ms = date.ms + int(d.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))
    if not INT64_MIN <= ms <= INT64_MAX:
        raise EvalError("date overflow")
    return DateTime(ms)


def _subtract(a, b):
    if nulls_first("$subtract", [a, b], lambda v: is_number(v) or type(v) is DateTime, "numeric or date types"):
        return None
    if type(a) is DateTime and type(b) is DateTime:
        return Int64(a.ms - b.ms)
    if type(a) is DateTime and is_number(b):
        return _date_plus(a, -_exact(b))
    if not is_number(a) or not is_number(b):
        raise EvalError("$subtract only supports numeric or date types")
    return _arith(lambda x, y: x - y, [a, b])


def _add(values):
    if null_first("$add", values, lambda v: is_number(v) or type(v) is DateTime, "numeric or date types"):
        return None
    dates = [v for v in values if type(v) is DateTime]
    if len(dates) > 1:
        raise EvalError("only one date allowed in an $add expression")
    nums = [v for v in values if type(v) is not DateTime]
    if not all(is_number(v) for v in nums):
        raise EvalError("$add only supports numeric or date types")
    if dates:
        total = sum(_exact(v) if type(v) is not float else decimal.Decimal(v) for v in nums)
        return _date_plus(dates[0], total)
    if not nums:
        return 0
    return _arith(lambda x, y: x + y, nums)


def _multiply(values):
    if null_first("$multiply", values, is_number, "numeric types"):
        return None
    if not values:
        return 1
    return _arith(lambda x, y: x * y, values)


def _divide(a, b):
    if null_first("$divide", [a, b], is_number, "numeric types"):
        return None
    if compare(b, 0) == 0:
        raise EvalError("can't $divide by zero")
    if Decimal128 in (type(a), type(b)):
        x = _exact(a) if type(a) is not float else decimal.Decimal(a)
        y = _exact(b) if type(b) is not float else decimal.Decimal(b)
        return to_decimal128(DEC.divide(x, y))
    return as_float(a) / as_float(b)


def _mod(a, b):
    if null_first("$mod", [a, b], is_number, "numeric types"):
        return None
    if compare(b, 0) == 0:
        raise EvalError("can't $mod by zero")
    kind = widest([a, b])
    if kind in (int, Int64):
        x, y = int(a), int(b)
        r = abs(x) % abs(y) * (1 if x >= 0 else -1)
        return integral(r, kind)
    if kind is float:
        x, y = as_float(a), as_float(b)
        return math.nan if math.isinf(x) or math.isnan(x) or math.isnan(y) else math.fmod(x, y)
    return to_decimal128(DEC.remainder(_exact(a) if type(a) is not float else decimal.Decimal(a),
                                       _exact(b) if type(b) is not float else decimal.Decimal(b)))


def _abs(v):
    if nullish(v):
        return None
    if not is_number(v):
        raise EvalError("$abs only supports numeric types")
    t = type(v)
    if t in (int, Int64):
        if int(v) == INT64_MIN:
            raise EvalError("can't take $abs of long long min")
        return integral(abs(int(v)), t)
    if t is float:
        return abs(v)
    return to_decimal128(abs(v.to_decimal()))


def _slice(values):
    # The array and n are null-checked together, then their types, then the third argument.
    array = values[0]
    if nullish(array) or nullish(values[1]):
        return None
    _array_arg("$slice", array)
    first = as_exact_int(values[1], "$slice")
    if len(values) == 2:
        return array[:first] if first >= 0 else array[max(len(array) + first, 0):]
    if nullish(values[2]):
        return None
    pos, n = first, as_exact_int(values[2], "$slice")
    if n <= 0:
        raise EvalError("$slice count must be positive")
    start = pos if pos >= 0 else max(len(array) + pos, 0)
    return array[start:start + n]


def _index_bounds(op, bounds, length):
    """Start and end of an $indexOf...: numbers of non-negative integral values."""
    out = [0, length]
    for k, v in enumerate(bounds):
        if not is_number(v):
            raise EvalError(f"{op} requires its start and end to be numbers")
        i = as_exact_int(v, op)
        if i < 0:
            raise EvalError(f"{op} requires non-negative start and end")
        out[k] = i
    return out[0], min(out[1], length) if len(bounds) > 1 else length


def _substr(op, values):
    s, start, length = (values + [MISSING] * 3)[:3]
    text = "" if nullish(s) else (to_string(s, op) if not (type(s) is str) else s)
    if not is_number(start) or not is_number(length):
        raise EvalError(f"{op} needs numeric start and length")
    i, n = as_exact_int(start, op), as_exact_int(length, op)
    if i < 0:
        raise EvalError(f"{op}: starting index must be non-negative")
    if op == "$substrCP":
        return text[i:i + n] if n >= 0 else text[i:]
    data = text.encode()
    return data[i:i + n if n >= 0 else None].decode(errors="ignore")


# How many arguments the operators of fixed arity take (the server checks it when it reads the
# pipeline, before any value is known).
_ARITY = {op: (1, 1) for op in (
    "$abs", "$ceil", "$floor", "$sqrt", "$exp", "$ln", "$log10", "$sin", "$cos", "$tan", "$asin", "$acos",
    "$atan", "$sinh", "$cosh", "$tanh", "$asinh", "$acosh", "$atanh", "$not", "$type", "$isArray",
    "$size", "$first", "$last", "$reverseArray", "$objectToArray", "$arrayToObject", "$bitNot", "$toUpper",
    "$toLower", "$strLenCP", "$strLenBytes", "$anyElementTrue", "$allElementsTrue", "$isNumber",
    "$toBool", "$toInt", "$toLong", "$toDouble", "$toDecimal", "$toString", "$toDate", "$toObjectId")}
_ARITY.update({op: (2, 2) for op in (
    "$subtract", "$divide", "$mod", "$pow", "$log", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$cmp",
    "$in", "$arrayElemAt", "$setDifference", "$setIsSubset", "$split", "$strcasecmp", "$atan2")})
_ARITY.update({"$round": (1, 2), "$trunc": (1, 2), "$slice": (2, 3), "$substrCP": (3, 3),
               "$substrBytes": (3, 3), "$substr": (3, 3), "$indexOfArray": (2, 4), "$indexOfCP": (2, 4),
               "$indexOfBytes": (2, 4), "$range": (2, 3),
               "$setEquals": (2, 1 << 30)})


def apply_operator(op, arg, scope):
    if op == "$literal":
        return arg
    if op == "$let":
        bound = {name: evaluate(e, scope) for name, e in arg["vars"].items()}
        return evaluate(arg["in"], scope.bind(**bound))
    if op == "$cond":
        if isinstance(arg, dict):
            test, then, other = arg.get("if"), arg.get("then"), arg.get("else")
        else:
            test, then, other = _arity(op, arg, 3)
        return evaluate(then if truthy(evaluate(test, scope)) else other, scope)
    if op == "$switch":
        for branch in arg["branches"]:
            if truthy(evaluate(branch["case"], scope)):
                return evaluate(branch["then"], scope)
        if "default" not in arg:
            raise EvalError("$switch could not find a matching branch for an input, and no default was specified.")
        return evaluate(arg["default"], scope)
    if op == "$ifNull":
        values = arg if type(arg) is list else [arg]
        for e in values[:-1]:
            v = evaluate(e, scope)
            if not nullish(v):
                return v
        return evaluate(values[-1], scope)
    if op in ("$filter", "$map"):
        array = evaluate(arg["input"], scope)
        if nullish(array):
            return None
        _array_arg(op, array)
        name = arg.get("as", "this")
        out = []
        limit = evaluate(arg["limit"], scope) if "limit" in arg else None
        for element in array:
            inner = scope.bind(**{name: element})
            if op == "$map":
                v = evaluate(arg["in"], inner)
                out.append(None if v is MISSING else v)
            elif truthy(evaluate(arg["cond"], inner)):
                out.append(element)
                if limit is not None and not nullish(limit) and len(out) >= as_exact_int(limit, "$filter"):
                    break
        return out
    if op == "$reduce":
        array = evaluate(arg["input"], scope)
        value = evaluate(arg["initialValue"], scope)
        if nullish(array):
            return None
        for element in _array_arg(op, array):
            value = evaluate(arg["in"], scope.bind(value=value, this=element))
        return value
    if op == "$zip":
        return _zip(arg, scope)
    if op in ("$regexMatch", "$regexFind", "$regexFindAll"):
        return _regex_op(op, arg, scope)
    if op == "$convert":
        value = evaluate(arg["input"], scope)
        target = evaluate(arg["to"], scope)
        if nullish(value):
            return evaluate(arg["onNull"], scope) if "onNull" in arg else None
        try:
            return convert(value, target)
        except EvalError:
            if "onError" in arg:
                return evaluate(arg["onError"], scope)
            raise
    if op == "$getField":
        # An object whose first key is an operator is the short form's field name ({$literal: "$x"}).
        if isinstance(arg, dict) and not next(iter(arg), "").startswith("$"):
            field = evaluate(arg["field"], scope)
            source = evaluate(arg.get("input", "$$CURRENT"), scope)
        else:
            field, source = evaluate(arg, scope), scope.variables.get("CURRENT", scope.root)
        if nullish(source):
            return None
        if not isinstance(source, dict):
            raise EvalError("$getField requires 'input' to evaluate to type Object")
        return source.get(field, MISSING)
    if op in ("$setField", "$unsetField"):
        field = evaluate(arg["field"], scope)
        source = evaluate(arg["input"], scope)
        value = MISSING if op == "$unsetField" else evaluate(arg["value"], scope)
        if nullish(source):
            return None
        if not isinstance(source, dict):
            raise EvalError(f"{op} requires 'input' to evaluate to type Object")
        out = dict(source)
        if value is MISSING:
            out.pop(field, None)
        else:
            out[field] = value
        return out
    if op == "$dateToParts":
        return _date_to_parts(arg, scope)
    if op == "$dateToString":
        return _date_to_string(arg, scope)
    if op == "$dateFromString":
        return _date_from_string(arg, scope)
    if op == "$dateFromParts":
        return _date_from_parts(arg, scope)
    if op in ("$dateAdd", "$dateSubtract", "$dateDiff", "$dateTrunc"):
        try:
            if op in ("$dateAdd", "$dateSubtract"):
                return _date_arithmetic(op, arg, scope)
            return _date_range(op, arg, scope)
        except (OverflowError, ValueError):
            # doubt: dates beyond the years 1 to 9999, which Python cannot hold; such a case is
            # left out.
            raise EvalError(f"{op}: date out of the range the evaluator can represent")
    if op == "$median":
        return _median(arg, scope)
    if op in ("$year", "$month", "$dayOfMonth", "$hour", "$minute", "$second", "$millisecond", "$dayOfYear",
              "$dayOfWeek", "$isoDayOfWeek", "$isoWeek", "$isoWeekYear", "$week"):
        return _date_part(op, arg, scope)
    if op in ("$trim", "$ltrim", "$rtrim"):
        # The input, then the characters: each null-checked, then type-checked.
        v = evaluate(arg["input"], scope)
        if nullish(v):
            return None
        if type(v) is not str:
            raise EvalError(f"{op} requires its input to be a string")
        chars = evaluate(arg["chars"], scope) if "chars" in arg else " "
        if nullish(chars):
            return None
        if type(chars) is not str:
            raise EvalError(f"{op} requires 'chars' to be a string")
        fn = {"$trim": str.strip, "$ltrim": str.lstrip, "$rtrim": str.rstrip}[op]
        return fn(v, chars) if "chars" in arg else fn(v)
    if op in ("$replaceOne", "$replaceAll"):
        v, find, repl = (evaluate(arg[k], scope) for k in ("input", "find", "replacement"))
        if nullish(v) or nullish(find) or nullish(repl):
            return None
        if not all(type(x) is str for x in (v, find, repl)):
            raise EvalError(f"{op} requires strings")
        return v.replace(find, repl, 1 if op == "$replaceOne" else -1)
    if op in ("$maxN", "$minN", "$firstN", "$lastN"):
        n = as_exact_int(evaluate(arg["n"], scope), op)
        array = evaluate(arg["input"], scope)
        if nullish(array) and op in ("$maxN", "$minN"):
            return None
        _array_arg(op, array)
        if op == "$firstN":
            return array[:n]
        if op == "$lastN":
            return array[max(len(array) - n, 0):]
        import functools
        kept = sorted((v for v in array if not nullish(v)), key=functools.cmp_to_key(compare),
                      reverse=op == "$maxN")
        return kept[:n]
    if op == "$sortArray":
        import functools
        array = evaluate(arg["input"], scope)
        if nullish(array):
            return None
        sort_by = arg["sortBy"]
        if isinstance(sort_by, dict):
            def cmp(a, b):
                for path, direction in sort_by.items():
                    c = compare(field_path(a, path.split(".")) if isinstance(a, dict) else MISSING,
                                field_path(b, path.split(".")) if isinstance(b, dict) else MISSING)
                    if c:
                        return c * direction
                return 0
            return sorted(_array_arg(op, array), key=functools.cmp_to_key(cmp))
        return sorted(_array_arg(op, array), key=functools.cmp_to_key(compare), reverse=sort_by < 0)

    if op in _ARITY:
        low, high = _ARITY[op]
        count = len(arg) if type(arg) is list else 1
        if not low <= count <= high:
            raise EvalError(f"Expression {op} takes {low} to {high} arguments. {count} were passed in.")
    if op in _LEFT_TO_RIGHT:
        values = _in_order(op, arg if type(arg) is list else [arg], scope, *_LEFT_TO_RIGHT[op])
        if values is None:
            return None
    elif op in _NULL_FIRST:
        args = arg if type(arg) is list else [arg]
        values = [evaluate(a, scope) for a in args[:_NULL_FIRST[op]]]
        if any(nullish(v) for v in values):
            return None
        values += [evaluate(a, scope) for a in args[_NULL_FIRST[op]:]]
    else:
        values = _args(arg, scope)
    if op in ("$sum", "$avg", "$max", "$min", "$stdDevPop", "$stdDevSamp"):
        return _group_like(op, values)
    if op == "$add":
        return _add(values)
    if op == "$subtract":
        return _subtract(*_arity(op, values, 2))
    if op == "$multiply":
        return _multiply(values)
    if op == "$divide":
        return _divide(*_arity(op, values, 2))
    if op == "$mod":
        return _mod(*_arity(op, values, 2))
    if op == "$pow":
        return _pow(*_arity(op, values, 2))
    if op == "$abs":
        return _abs(values[0])
    if op in ("$ceil", "$floor", "$trunc", "$round"):
        return _rounding(op, values)
    if op == "$atan2":
        y, x = values
        if type(y) is Decimal128 or type(x) is Decimal128:
            return to_decimal128(decimal.Decimal(math.atan2(as_float(y), as_float(x))))
        return math.atan2(as_float(y), as_float(x))
    if op in ("$sqrt", "$exp", "$ln", "$log10", "$sin", "$cos", "$tan", "$asin", "$acos", "$atan",
              "$sinh", "$cosh", "$tanh", "$asinh", "$acosh", "$atanh"):
        return _math_float(op, values)
    if op == "$log":
        x, base = _arity(op, values, 2)
        if null_first(op, [x, base], is_number, "numeric types"):
            return None
        return _divide(_math_float("$ln", [x]), _math_float("$ln", [base]))
    if op in ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$cmp"):
        a, b = _arity(op, values, 2)
        c = compare(a, b)
        if op == "$cmp":
            return c
        return {"$eq": c == 0, "$ne": c != 0, "$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0}[op]
    if op == "$and":
        return all(truthy(v) for v in values)
    if op == "$or":
        return any(truthy(v) for v in values)
    if op == "$not":
        return not truthy(values[0])
    if op == "$type":
        return type_name(values[0])
    if op == "$isArray":
        return type(values[0]) is list
    if op == "$isNumber":
        return is_number(values[0])
    if op in _CONVERT_SHORT:
        v = values[0]
        return None if nullish(v) else convert(v, _CONVERT_SHORT[op])
    if op == "$concat":
        return "".join(values)
    if op in ("$toUpper", "$toLower"):
        return _case(op, values[0])
    if op in ("$strLenCP", "$strLenBytes"):
        v = values[0]
        if type(v) is not str:
            raise EvalError(f"{op} requires a string argument")
        return len(v) if op == "$strLenCP" else len(v.encode())
    if op in ("$substrCP", "$substrBytes", "$substr"):
        return _substr("$substrCP" if op == "$substrCP" else "$substrBytes", values)
    if op == "$split":
        s, sep = _arity(op, values, 2)
        if nullish(s):
            return None
        if type(s) is not str or type(sep) is not str or not sep:
            raise EvalError("$split requires strings")
        return s.split(sep)
    if op in ("$strcasecmp",):
        a, b = (("" if nullish(v) else to_string(v)).lower() for v in _arity(op, values, 2))
        return (a > b) - (a < b)
    if op == "$size":
        return len(_array_arg(op, values[0]))
    if op == "$arrayElemAt":
        array, index = _arity(op, values, 2)
        if nullish(array) or nullish(index):
            return None
        _array_arg(op, array)
        i = as_exact_int(index, op)
        if -len(array) <= i < len(array):
            return array[i]
        return MISSING
    if op in ("$first", "$last"):
        v = values[0]
        if nullish(v):
            return None
        _array_arg(op, v)
        if not v:
            return MISSING
        return v[0] if op == "$first" else v[-1]
    if op == "$concatArrays":
        return [e for v in values for e in v]
    if op == "$reverseArray":
        v = values[0]
        if nullish(v):
            return None
        return list(reversed(_array_arg(op, v)))
    if op == "$slice":
        return _slice(values)
    if op == "$range":
        start, end = values[0], values[1]
        step = values[2] if len(values) > 2 else 1
        a, b, s = as_exact_int(start, op), as_exact_int(end, op), as_exact_int(step, op)
        if s == 0:
            raise EvalError("$range requires a non-zero step value")
        return [int(x) for x in range(a, b, s)][:10000]
    if op == "$in":
        value, array = _arity(op, values, 2)
        return any(equal(value, e) for e in _array_arg(op, array))
    if op == "$indexOfArray":
        array, value = values[0], values[1]
        if nullish(array):
            return None
        _array_arg(op, array)
        start, end = _index_bounds(op, values[2:], len(array))
        for i in range(start, end):
            if equal(array[i], value):
                return i
        return -1
    if op in ("$indexOfCP", "$indexOfBytes"):
        if not 2 <= len(values) <= 4:
            raise EvalError(f"Expression {op} takes 2 to 4 arguments.")
        # The string is null-checked, then the token must be a string, then start and end
        # integral.
        string, token = values[0], values[1]
        if nullish(string):
            return None
        if type(string) is not str:
            raise EvalError(f"{op} requires a string as the first argument")
        if type(token) is not str:
            raise EvalError(f"{op} requires a string as the second argument")
        text, part = (string, token) if op == "$indexOfCP" else (string.encode(), token.encode())
        start, end = _index_bounds(op, values[2:], len(text))
        found = text.find(part, start, max(end, start)) if start <= len(text) else -1
        return found
    if op in ("$setUnion", "$setIntersection", "$setDifference"):
        return _set_op(op, values)
    if op in ("$setEquals", "$setIsSubset"):
        for v in values:
            _array_arg(op, v)
        a, b = values[0], values[1]
        sub = all(any(equal(x, y) for y in b) for x in a)
        if op == "$setIsSubset":
            return sub
        return all(all(any(equal(x, y) for y in v) for x in values[0]) and
                   all(any(equal(x, y) for y in values[0]) for x in v) for v in values[1:])
    if op in ("$anyElementTrue", "$allElementsTrue"):
        array = _array_arg(op, values[0])
        return any(map(truthy, array)) if op == "$anyElementTrue" else all(map(truthy, array))
    if op == "$objectToArray":
        v = values[0]
        if nullish(v):
            return None
        if not isinstance(v, dict):
            raise EvalError("$objectToArray requires a document input")
        return [{"k": k, "v": x} for k, x in v.items()]
    if op == "$arrayToObject":
        return _array_to_object(values[0])
    if op == "$mergeObjects":
        out = {}
        # One array argument: the documents it holds, null ones passed over.
        if len(values) == 1 and type(values[0]) is list:
            values = values[0]
        for v in values:
            if nullish(v):
                continue
            if not isinstance(v, dict):
                raise EvalError("$mergeObjects requires object inputs")
            out.update(v)
        return out
    if op in ("$bitAnd", "$bitOr", "$bitXor", "$bitNot"):
        return _bit(op, values)
    raise EvalError(f"reference evaluator: unsupported operator {op}")


# ----------------------------------------------------------------------------- $match


def _match_eq(value, operand):
    """Equality in the match language: null matches missing, a regular expression matches the
    strings and symbols it finds something in, and itself."""
    if value is MISSING:
        return operand is None
    if type(operand) is Regex and type(value) in (str, Symbol):
        return engine._regex(operand).search(str(value)) is not None
    return vbson.equal(value, operand)


def _match_compare(value, operand):
    """The comparison of $gt and its kin: within one type bracket only; a MinKey or MaxKey operand
    compares with everything, a MinKey or MaxKey value only with its own kind."""
    if value is MISSING:
        value = None
    if operand is MinKey or operand is MaxKey:
        return vbson.compare(value, operand)
    if vbson.type_class(value) != vbson.type_class(operand):
        return None
    return vbson.compare(value, operand)


class MatchFilter(engine.Filter):
    """The match language of the test server plus what it leaves out: $expr, $mod, the bit tests,
    and $all with no values (which matches nothing); equality and comparisons as the server has
    them where the test server is looser (see _match_eq and _match_compare)."""

    def __init__(self, query, scope_variables=None):
        self.scope_variables = scope_variables or {}
        super().__init__(query)

    def _compile_entry(self, key, condition):
        if key == "$expr":
            def test(doc):
                return truthy(evaluate(condition, Scope(doc, self.scope_variables)))
            return test
        if not key.startswith("$") and not (isinstance(condition, dict) and condition
                                            and next(iter(condition)).startswith("$")):
            parts = key.split(".")
            return lambda doc: engine._any(engine._path_values(doc, parts), lambda v: _match_eq(v, condition))
        return super()._compile_entry(key, condition)

    def _compile_op(self, op, operand, condition):
        if op in ("$eq", "$ne"):
            hit = lambda values: engine._any(values, lambda v: _match_eq(v, operand))
            return hit if op == "$eq" else (lambda values: not hit(values))
        if op in ("$in", "$nin"):
            if type(operand) is not list:
                raise EvalError(f"{op} needs an array")
            hit = lambda values: engine._any(values, lambda v: any(_match_eq(v, o) for o in operand))
            return hit if op == "$in" else (lambda values: not hit(values))
        if op in ("$gt", "$gte", "$lt", "$lte"):
            accept = {"$gt": (1,), "$gte": (0, 1), "$lt": (-1,), "$lte": (-1, 0)}[op]
            return lambda values: engine._any(values, lambda v: _match_compare(v, operand) in accept)
        if op == "$exists":
            want = truthy(operand)
            return lambda values: any(v is not MISSING for v in values) == want
        if op == "$regex":
            pattern = operand if type(operand) is Regex else Regex(operand, condition.get("$options", ""))
            compiled = engine._regex(pattern)
            return lambda values: engine._any(
                values, lambda v: type(v) in (str, Symbol) and compiled.search(str(v)) is not None)
        if op == "$elemMatch" and isinstance(operand, dict) and not any(k.startswith("$") for k in operand):
            inner = MatchFilter(operand, self.scope_variables)
            return lambda values: any(type(v) is list and any(isinstance(e, dict) and inner(e) for e in v)
                                      for v in values)
        if op == "$all":
            if type(operand) is not list:
                raise EvalError("$all needs an array")
            if not operand:
                return lambda values: False
            tests = []
            for o in operand:
                if isinstance(o, dict) and len(o) == 1 and "$elemMatch" in o:
                    tests.append(self._compile_op("$elemMatch", o["$elemMatch"], o))
                else:
                    tests.append(lambda values, o=o: engine._any(values, lambda v: _match_eq(v, o)))
            return lambda values: all(t(values) for t in tests)
        if op == "$mod":
            divisor, remainder = (as_exact_int(x, "$mod") for x in operand)
            if divisor == 0:
                raise EvalError("divisor cannot be 0")

            def mod_test(v):
                if not is_number(v):
                    return False
                try:
                    n = int(_exact(v)) if not (type(v) is float and (v != v or math.isinf(v))) else None
                except (ValueError, OverflowError):
                    return False
                if n is None:
                    return False
                return abs(n) % abs(divisor) * (1 if n >= 0 else -1) == remainder
            return lambda values: engine._any(values, mod_test)
        if op in ("$bitsAllSet", "$bitsAnySet", "$bitsAllClear", "$bitsAnyClear"):
            if type(operand) is list:
                mask = sum(1 << int(b) for b in operand)
            elif is_number(operand):
                mask = as_exact_int(operand, op)
            else:
                mask = int.from_bytes(operand.data, "little")

            def bits(v):
                if type(v) is Binary:
                    n = int.from_bytes(v.data, "little")
                elif is_number(v):
                    try:
                        n = as_exact_int(v, op)
                    except EvalError:
                        return False
                    if not INT64_MIN <= n <= INT64_MAX:
                        return False
                    n &= (1 << 64) - 1
                    if n >> 63:
                        n |= ~((1 << 64) - 1)  # sign-extended
                else:
                    return False
                return {"$bitsAllSet": n & mask == mask, "$bitsAnySet": n & mask != 0,
                        "$bitsAllClear": n & mask == 0, "$bitsAnyClear": n & mask != mask}[op]
            # doubt: whether an array's elements are tested one by one; testing them admits more
            return lambda values: engine._any(values, bits)
        return super()._compile_op(op, operand, condition)


def match_filter(query, variables=None):
    try:
        return MatchFilter(query, variables)
    except engine.QueryError as e:
        raise EvalError(e.message)


# ----------------------------------------------------------------------------- projections


def _is_flag(v):
    return type(v) in (bool, int, Int64, float, Decimal128)


def _expression_spec(v):
    return isinstance(v, dict) and len(v) == 1 and next(iter(v)).startswith("$")


def _flatten(spec, prefix=()):
    """The projection spec as (path parts, value) pairs; nested documents that are not
    expressions are sub-projections."""
    out = []
    for key, value in spec.items():
        parts = prefix + tuple(key.split("."))
        if isinstance(value, dict) and value and not _expression_spec(value):
            out.extend(_flatten(value, parts))
        else:
            out.append((parts, value))
    return out


def _include(value, tree, holes=False):
    """Inclusion of the paths of `tree` ({part: subtree or True}) in one value. With `holes`, what
    an array holds in place of a document stays as MISSING (the server keeps it in place until
    the document is written)."""
    if isinstance(value, dict):
        out = {}
        for key, sub in tree.items():
            if key not in value:
                continue
            if sub is True:
                out[key] = value[key]
            else:
                reached = _include(value[key], sub, holes)
                if reached is not MISSING:
                    out[key] = reached
        return out
    if type(value) is list:
        if holes:
            return [_include(e, tree, holes) for e in value]
        return [r for r in (_include(e, tree) for e in value if isinstance(e, dict) or type(e) is list)
                if r is not MISSING]
    return MISSING


def _exclude(value, tree):
    if isinstance(value, dict):
        out = {}
        for key, v in value.items():
            sub = tree.get(key)
            if sub is True:
                continue
            out[key] = _exclude(v, sub) if sub is not None else v
        return out
    if type(value) is list:
        return [_exclude(e, tree) if isinstance(e, dict) or type(e) is list else e for e in value]
    return value


def _assign(value, parts, compute):
    """Sets a computed field below `value`: through documents and each element of arrays; a
    scalar (or nothing) in the way becomes a document of the computed field."""
    if type(value) is list:
        return [_assign(e, parts, compute) for e in value]
    base = dict(value) if isinstance(value, dict) else {}
    if len(parts) == 1:
        v = compute()
        if v is MISSING:
            base.pop(parts[0], None)
        else:
            base[parts[0]] = v
        return base
    base[parts[0]] = _assign(base.get(parts[0], MISSING), parts[1:], compute)
    return base


def _tree_of(paths):
    tree = {}
    for parts in paths:
        node = tree
        for p in parts[:-1]:
            nxt = node.get(p)
            if nxt is True:
                break
            node = node.setdefault(p, {})
        else:
            node[parts[-1]] = True
    return tree


def project(doc, spec, variables):
    if not isinstance(spec, dict) or not spec:
        raise EvalError("projection specification must have at least one field")
    pairs = _flatten(spec)
    id_pairs = [p for p in pairs if p[0] == ("_id",)]
    others = [p for p in pairs if p[0] != ("_id",)]
    excluded = [p for p, v in others if _is_flag(v) and not truthy(v)]
    included = [p for p, v in others if _is_flag(v) and truthy(v)]
    computed = [(p, v) for p, v in others if not _is_flag(v)]
    id_value = id_pairs[0][1] if id_pairs else True
    if excluded and (included or computed or not _is_flag(id_value)):
        raise EvalError("Cannot do exclusion on field in inclusion projection")
    if excluded or (not included and not computed and _is_flag(id_value) and not truthy(id_value)):
        tree = _tree_of(excluded + ([("_id",)] if _is_flag(id_value) and not truthy(id_value) else []))
        return _exclude(doc, tree)
    scope = Scope(doc, variables)
    # Fields of _id named in the projection replace the implicit inclusion of the whole _id.
    keep_id = (not _is_flag(id_value) or truthy(id_value)) and not any(p[0] == "_id" for p, _ in others)
    if not _is_flag(id_value):
        computed = [(("_id",), id_value)] + computed
    tree = _tree_of(included + ([("_id",)] if keep_id and _is_flag(id_value) else []))
    # The parents of computed fields are walked like inclusions: what an array holds in their
    # place stays there as a hole, which the computed field then fills with a document.
    for parts, _ in computed:
        node = tree
        for p in parts[:-1]:
            node = node.setdefault(p, {})
            if node is True:
                break
    out = _include(doc, tree, holes=True)
    for parts, expr in computed:
        out = _assign(out, list(parts), lambda e=expr: evaluate(e, scope))
    return _without_holes(out)


def _without_holes(value):
    """What is written out: array elements that a projection left missing are dropped."""
    if isinstance(value, dict):
        return {k: _without_holes(v) for k, v in value.items()}
    if type(value) is list:
        return [_without_holes(e) for e in value if e is not MISSING]
    return value


def add_fields(doc, spec, variables):
    scope = Scope(doc, variables)
    out = doc
    for parts, expr in _flatten(spec):
        # A document value is a nested set of fields, merged into the embedded document: that
        # is how the server adds fields to an embedded document.
        value = evaluate(expr, scope)
        out = _assign(out, list(parts), lambda v=value: v)
    return out


def _unset(doc, fields):
    return _exclude(doc, _tree_of([tuple(f.split(".")) for f in fields]))


# ----------------------------------------------------------------------------- stages


def _accumulator_argument(op, expr):
    """The one expression of an accumulator; a list of one expression stands for it."""
    if type(expr) is list:
        if len(expr) != 1:
            raise EvalError(f"The {op} accumulator is a unary operator")
        return expr[0]
    return expr


def _accumulate(op, values):
    """A $group accumulator over the values of its documents (MISSING where absent)."""
    present = [v for v in values if v is not MISSING]
    if op == "$sum":
        return _sum(present)
    if op == "$avg":
        return _avg(present)
    if op in ("$max", "$min"):
        return _extreme(present, 1 if op == "$max" else -1)
    if op == "$first":
        return None if not values or values[0] is MISSING else values[0]
    if op == "$last":
        return None if not values or values[-1] is MISSING else values[-1]
    if op == "$push":
        return present
    if op == "$addToSet":
        return _set_of(present)
    if op in ("$stdDevPop", "$stdDevSamp"):
        return _std_dev(present, op == "$stdDevSamp")
    if op == "$mergeObjects":
        out = {}
        for v in present:
            if v is None:
                continue
            if not isinstance(v, dict):
                raise EvalError("$mergeObjects requires object inputs")
            out.update(v)
        return out
    raise EvalError(f"reference evaluator: unsupported accumulator {op}")


def group(docs, spec, variables):
    if "_id" not in spec:
        raise EvalError("a group specification must include an _id")
    keys, groups = [], []
    for d in docs:
        scope = Scope(d, variables)
        key = evaluate(spec["_id"], scope)
        key = None if key is MISSING else key
        for i, k in enumerate(keys):
            if equal(k, key) and _rank_class(k) == _rank_class(key):
                groups[i].append(d)
                break
        else:
            keys.append(key)
            groups.append([d])
    out = []
    for key, members in zip(keys, groups):
        result = {"_id": key}
        for name, acc in spec.items():
            if name == "_id":
                continue
            (op, expr), = acc.items()
            if op == "$count":
                result[name] = len(members)
                continue
            expr = _accumulator_argument(op, expr)
            values = [evaluate(expr, Scope(d, variables)) for d in members]
            result[name] = _accumulate(op, values)
        out.append(result)
    return out


def unwind(docs, argument):
    if isinstance(argument, str):
        argument = {"path": argument}
    path = argument["path"]
    if not isinstance(path, str) or not path.startswith("$"):
        raise EvalError("path option to $unwind stage should be prefixed with a '$'")
    parts = path[1:].split(".")
    index_field = argument.get("includeArrayIndex")
    preserve = bool(argument.get("preserveNullAndEmptyArrays", False))
    out = []
    for d in docs:
        v = get_nested(d, parts)
        if type(v) is list and v:
            for i, e in enumerate(v):
                o = set_nested(d, parts, e)
                if index_field:
                    o = set_nested(o, index_field.split("."), Int64(i))
                out.append(o)
        elif type(v) is list or nullish(v):
            if preserve:
                o = set_nested(d, parts, MISSING) if type(v) is list else d
                if index_field:
                    o = set_nested(o, index_field.split("."), None)
                out.append(o)
        else:
            o = d
            if index_field:
                o = set_nested(o, index_field.split("."), None)
            out.append(o)
    return out


def bucket(docs, spec, variables):
    boundaries = spec["boundaries"]
    output = spec.get("output", {"count": {"$sum": 1}})
    buckets = {}
    order = []
    for d in docs:
        v = evaluate(spec["groupBy"], Scope(d, variables))
        key = MISSING
        for lo, hi in zip(boundaries, boundaries[1:]):
            if compare(v, lo) >= 0 and compare(v, hi) < 0:
                key = lo
                break
        if key is MISSING:
            if "default" not in spec:
                raise EvalError("$bucket could not find a matching branch for an input, and no default was specified.")
            key = spec["default"]
        for i, k in enumerate(order):
            if equal(k, key):
                buckets[i].append(d)
                break
        else:
            order.append(key)
            buckets[len(order) - 1] = [d]
    out = []
    for i, key in enumerate(order):
        result = {"_id": key}
        for name, acc in output.items():
            (op, expr), = acc.items()
            expr = _accumulator_argument(op, expr)
            values = [evaluate(expr, Scope(d, variables)) for d in buckets[i]]
            result[name] = _accumulate(op, values) if op != "$count" else len(values)
        out.append(result)
    return out


def redact(doc, expr, variables, root=None):
    """$redact at one level: the expression sees the level as CURRENT and the whole document as
    ROOT."""
    root = doc if root is None else root
    decision = evaluate(expr, Scope(root, variables).bind(CURRENT=doc))
    if decision == "$$PRUNE":
        return MISSING
    if decision == "$$KEEP":
        return doc
    if decision != "$$DESCEND":
        raise EvalError("$redact's expression should not return anything aside from the variables $$KEEP, $$DESCEND, and $$PRUNE")
    out = {}
    for k, v in doc.items():
        kept = _redact_value(v, expr, variables, root)
        if kept is not MISSING:
            out[k] = kept
    return out


def _redact_value(value, expr, variables, root):
    if isinstance(value, dict):
        return redact(value, expr, variables, root)
    if type(value) is list:
        kept = (_redact_value(e, expr, variables, root) for e in value)
        return [e for e in kept if e is not MISSING]
    return value


def _lookup_matches(local, foreign_doc, foreign_field):
    """The equality of $lookup: like a match of foreignField against each local value."""
    locals_ = local if type(local) is list else [local]
    if type(local) is list and not local:
        locals_ = [None]  # doubt: an empty array matches like null; the wider choice
    values = engine._path_values(foreign_doc, foreign_field.split("."))
    for lv in locals_:
        lv = None if lv is MISSING else lv
        if engine._any(values, lambda v, lv=lv: (v is MISSING and lv is None) or (v is not MISSING and equal(v, lv)
                                                                                  and _rank_class(v) == _rank_class(lv))):
            return True
    return False


class Evaluator:
    """Runs pipelines; `collections` maps (database, collection) to lists of documents."""

    def __init__(self, collections, db):
        self.collections = collections
        self.db = db

    def _coll(self, name, db=None):
        return list(self.collections.get((db or self.db, name), []))

    def run(self, docs, pipeline, variables=None):
        variables = dict(variables or {})
        docs = list(docs)
        for stage in pipeline:
            if not isinstance(stage, dict) or len(stage) != 1:
                raise EvalError("A pipeline stage specification object must contain exactly one field.")
            (name, arg), = stage.items()
            docs = self.stage(name, arg, docs, variables)
        return docs

    def stage(self, name, arg, docs, variables):
        if name == "$match":
            f = match_filter(arg, variables)
            return [d for d in docs if f(d)]
        if name in ("$sort", "$sample"):
            return docs  # the order and the choice of documents do not change any schema
        if name == "$limit":
            return docs[:as_exact_int(arg, "$limit")]
        if name == "$skip":
            return docs[as_exact_int(arg, "$skip"):]
        if name == "$project":
            return [project(d, arg, variables) for d in docs]
        if name in ("$addFields", "$set"):
            return [add_fields(d, arg, variables) for d in docs]
        if name == "$unset":
            fields = [arg] if isinstance(arg, str) else arg
            return [_unset(d, fields) for d in docs]
        if name == "$unwind":
            return unwind(docs, arg)
        if name == "$group":
            return group(docs, arg, variables)
        if name == "$count":
            return [{arg: len(docs)}] if docs else []
        if name == "$sortByCount":
            return group(docs, {"_id": arg, "count": {"$sum": 1}}, variables)
        if name in ("$replaceRoot", "$replaceWith"):
            expr = arg["newRoot"] if name == "$replaceRoot" else arg
            out = []
            for d in docs:
                root = evaluate(expr, Scope(d, variables))
                if not isinstance(root, dict):
                    raise EvalError(f"'newRoot' expression must evaluate to an object, but resulting value was: {root!r}")
                out.append(root)
            return out
        if name == "$redact":
            return [r for r in (redact(d, arg, variables) for d in docs) if r is not MISSING]
        if name == "$bucket":
            return bucket(docs, arg, variables)
        if name == "$facet":
            return [{k: self.run(docs, p, variables) for k, p in arg.items()}]
        if name == "$unionWith":
            if isinstance(arg, str):
                arg = {"coll": arg}
            more = self._coll(arg["coll"]) if "coll" in arg else []
            return docs + self.run(more, arg.get("pipeline", []), {})
        if name == "$documents":
            values = evaluate(arg, Scope({}, variables))
            return [v for v in values]
        if name == "$lookup":
            return self.lookup(docs, arg, variables)
        if name == "$fill":
            return self.fill(docs, arg)
        if name == "$densify":
            return self.densify(docs, arg)
        raise EvalError(f"reference evaluator: unsupported stage {name}")

    def lookup(self, docs, arg, variables):
        frm = arg.get("from")
        if isinstance(frm, dict):
            foreign = self._coll(frm["coll"], frm["db"])
        else:
            foreign = self._coll(frm) if frm is not None else []
        out = []
        for d in docs:
            matched = foreign
            if "localField" in arg:
                local = field_path(d, arg["localField"].split("."))
                matched = [f for f in foreign if _lookup_matches(local, f, arg["foreignField"])]
            if "pipeline" in arg:
                bound = {k: evaluate(e, Scope(d, variables)) for k, e in arg.get("let", {}).items()}
                inner = dict(variables)
                inner.update(bound)
                matched = self.run(matched, arg["pipeline"], inner)
            out.append(set_nested(d, arg["as"].split("."), list(matched)))
        return out

    def fill(self, docs, arg):
        linear = [f for f, how in arg["output"].items() if how.get("method") == "linear"]
        if linear:
            docs = self._fill_linear(docs, arg, linear)
        out = []
        last = {}
        for d in docs:
            o = d
            for field, how in arg["output"].items():
                parts = field.split(".")
                current = get_nested(o, parts)
                if "value" in how:
                    if nullish(current):
                        o = set_nested(o, parts, evaluate(how["value"], Scope(d, {})))
                elif how.get("method") == "locf":
                    if nullish(current):
                        if field in last:
                            o = set_nested(o, parts, last[field])
                    else:
                        last[field] = current
            out.append(o)
        return out

    def _fill_linear(self, docs, arg, fields):
        """Nulls and gaps between two numbers, interpolated along the one sort field."""
        import functools
        (sort_field, direction), = arg["sortBy"].items()
        key = lambda d: get_nested(d, sort_field.split("."))
        docs = sorted(docs, key=functools.cmp_to_key(lambda x, y: compare(key(x), key(y)) * direction))
        for field in fields:
            parts = field.split(".")
            known = [i for i, d in enumerate(docs) if is_number(get_nested(d, parts))]
            for left, right in zip(known, known[1:]):
                x0, x1 = key(docs[left]), key(docs[right])
                y0, y1 = get_nested(docs[left], parts), get_nested(docs[right], parts)
                for i in range(left + 1, right):
                    if not nullish(get_nested(docs[i], parts)):
                        continue
                    if not (is_number(x0) and is_number(x1) and is_number(key(docs[i]))):
                        raise EvalError("linear fill needs a numeric sort field")
                    # y0 + (y1 - y0) * (x - x0) / (x1 - x0): a division, so never an integer
                    slope = _divide(_subtract(y1, y0), _subtract(x1, x0))
                    docs[i] = set_nested(docs[i], parts, _add([y0, _multiply([slope, _subtract(key(docs[i]), x0)])]))
        return docs

    def densify(self, docs, arg):
        """Numeric densification without partitions: the missing steps between the bounds become
        documents holding only the field. Dates (with a unit) are not generated."""
        parts = arg["field"].split(".")
        step = arg["range"]["step"]
        bounds = arg["range"]["bounds"]
        numeric = [v for v in (get_nested(d, parts) for d in docs) if is_number(v)]
        out = list(docs)
        if bounds in ("full", "partition"):
            if not numeric:
                return out
            lo, hi = min(numeric, key=as_float), max(numeric, key=as_float)
        else:
            lo, hi = bounds
        if not is_number(lo) or not is_number(step) or as_float(step) <= 0:
            raise EvalError("reference evaluator: $densify over numbers only")
        present = {as_float(v) for v in numeric}
        x = lo
        for _ in range(1000):
            if compare(x, hi) >= 0:
                break
            if as_float(x) not in present:
                out.append(set_nested({}, parts, x))
            x = _add([x, step])
        return out
