"""Hand-written soundness cases, one group per kind of fault once found in view derivation: a
source schema, a pipeline and the source documents that show the fault; `drawn` more input sets
are drawn from the source schema."""

from generate import ANY, BOOL, DATE, DECIMAL, DOUBLE, INT, LONG, MISS, NULL, STR, A, AnyOf, Arr, Doc
from vbson import DateTime, Decimal128, Int64, Regex, Undefined


class Case:
    def __init__(self, name, source, pipeline, docs=(), drawn=4, others=None):
        self.name, self.source, self.pipeline = name, source, pipeline
        self.docs, self.drawn, self.others = list(docs), drawn, others


def lit(value):
    return {"$literal": value}


CASES = [
    # -- earlier fixes left incomplete
    Case("match narrowing/array items stay whole", Doc({"a": Arr(AnyOf(INT, STR))}),
         [{"$match": {"a": 5}}], [{"a": [5, "x"]}]),
    Case("project/inclusion over Any keeps _id", ANY,
         [{"$project": {"a": 1}}], [{"_id": 1, "a": 2}, {"_id": "k"}]),

    # -- path operations
    Case("paths/dotted match keeps a scalar parent", Doc({"b": LONG}, optional=["b"]),
         [{"$match": {"b.x": {"$ne": 0}}}], [{"b": Int64(5)}, {}]),
    Case("paths/dotted match keeps every document member",
         Doc({"b": AnyOf(Doc({"x": INT}), Doc({"y": STR}))}),
         [{"$match": {"b.x": {"$ne": 0}}}], [{"b": {"y": "s"}}, {"b": {"x": 1}}]),
    Case("paths/assignment under an optional document", Doc({"a": Doc({"z": INT})}, optional=["a"]),
         [{"$addFields": {"a.x": 2.5}}], [{}, {"a": {"z": 1}}]),
    Case("paths/assignment replaces a scalar and maps an array",
         Doc({"a": AnyOf(INT, Arr(AnyOf(INT, Doc({"z": INT}))), Doc({"z": INT}))}),
         [{"$set": {"a.x": 2.5}}], [{"a": 5}, {"a": [1, {"z": 2}]}, {"a": {"z": 1}}]),
    Case("paths/unset leaves an empty document", Doc({"p": AnyOf(Doc({"x": INT}), NULL)}),
         [{"$unset": "p.x"}], [{"p": {"x": 1}}, {"p": None}]),
    Case("paths/field path through an array of scalars", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": "$a.b"}}], [{"a": [1, 2]}, {"a": []}]),

    # -- match literals
    Case("match literals/$gt across numeric types", Doc({"a": AnyOf(INT, LONG, DOUBLE, DECIMAL, STR)}),
         [{"$match": {"a": {"$gt": 2.5}}}], [{"a": 5}, {"a": Int64(7)}, {"a": 3.0}]),
    Case("match literals/$in with a regular expression", Doc({"a": AnyOf(STR, INT)}),
         [{"$match": {"a": {"$in": [Regex("^a", ""), 5]}}}], [{"a": "abc"}, {"a": 5}]),
    Case("match literals/$all over a scalar", Doc({"a": AnyOf(INT, Arr(INT))}),
         [{"$match": {"a": {"$all": [5]}}}], [{"a": 5}, {"a": [5, 6]}]),
    Case("match literals/bit tests over an array", Doc({"a": AnyOf(INT, Arr(INT))}),
         [{"$match": {"a": {"$bitsAllSet": 1}}}], [{"a": [1, 3]}, {"a": 3}]),
    Case("match literals/numbers inside a document literal", Doc({"a": Doc({"x": AnyOf(DOUBLE, STR)})}),
         [{"$match": {"a": {"$eq": {"x": 1}}}}], [{"a": {"x": 1.0}}]),

    # -- $expr narrowing
    Case("expr/$not of $isArray", Doc({"a": AnyOf(INT, Arr(INT))}),
         [{"$match": {"$expr": {"$not": [{"$isArray": "$a"}]}}}], [{"a": 5}, {"a": [1]}]),
    Case("expr/comparison result compared with false", Doc({"a": AnyOf(INT, NULL)}),
         [{"$match": {"$expr": {"$eq": [{"$gt": ["$a", 5]}, False]}}}], [{"a": 3}, {"a": None}]),
    Case("expr/$toUpper of null is the empty string", Doc({"a": AnyOf(NULL, STR)}, optional=["a"]),
         [{"$match": {"$expr": {"$eq": [{"$toUpper": "$a"}, ""]}}}], [{"a": None}, {}]),
    Case("expr/$max with a null argument", Doc({"a": AnyOf(INT, NULL), "b": INT}),
         [{"$match": {"$expr": {"$gt": [{"$max": ["$a", "$b"]}, 0]}}}], [{"a": None, "b": 5}]),
    Case("expr/$switch case that fails falls to the default", Doc({"a": AnyOf(INT, NULL)}),
         [{"$match": {"$expr": {"$switch": {"branches": [{"case": {"$eq": ["$a", 1]}, "then": False}],
                                            "default": True}}}}], [{"a": None}, {"a": 2}]),
    Case("expr/$switch case whose value is the result", Doc({"a": AnyOf(INT, NULL)}),
         [{"$match": {"$expr": {"$switch": {"branches": [{"case": "$a", "then": "$a"}], "default": True}}}}],
         [{"a": 5}, {"a": None}]),
    Case("expr/$toLong of a date", Doc({"a": AnyOf(DATE, INT)}),
         [{"$match": {"$expr": {"$gt": [{"$toLong": "$a"}, 0]}}}], [{"a": DateTime(1_600_000_000_000)}]),
    Case("expr/$arrayToObject of k-v documents", Doc({"a": AnyOf(Arr(Doc({"k": STR, "v": INT})), NULL)}),
         [{"$match": {"$expr": {"$arrayToObject": "$a"}}}], [{"a": [{"k": "x", "v": 1}]}]),
    Case("expr/$regexFindAll of null", Doc({"a": AnyOf(STR, NULL)}),
         [{"$match": {"$expr": {"$regexFindAll": {"input": "$a", "regex": "x"}}}}], [{"a": None}]),
    Case("expr/$lt against a date in the server's order",
         Doc({"a": AnyOf(DATE, Doc({"x": INT}), Arr(INT), A("ObjectId"), BOOL)}),
         [{"$match": {"$expr": {"$lt": ["$a", DateTime(0)]}}}],
         [{"a": {"x": 1}}, {"a": [1]}, {"a": True}, {"a": DateTime(-5)}]),

    # -- operator result rules
    Case("operators/$arrayElemAt out of range is missing", Doc({"a": Arr(INT)}),
         [{"$project": {"r": {"$arrayElemAt": ["$a", 5]}}}], [{"a": [1]}]),
    Case("operators/$first of an empty array is missing", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": {"$first": "$a"}}}], [{"a": []}]),
    Case("operators/$max of one array works on its elements", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": {"$max": "$a"}}}], [{"a": [1, 2]}, {"a": []}]),
    Case("operators/$stdDevPop of one array", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": {"$stdDevPop": "$a"}}}], [{"a": [1, 2]}, {"a": []}]),
    Case("operators/$avg of an empty array is null", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": {"$avg": "$a"}}}], [{"a": []}]),
    Case("operators/$sum of nulls and strings is 0", Doc({"a": AnyOf(NULL, STR), "b": AnyOf(NULL, STR)}),
         [{"$addFields": {"r": {"$sum": ["$a", "$b"]}}}], [{"a": None, "b": "x"}]),
    Case("operators/$pow with a negative exponent", Doc({"a": INT}),
         [{"$addFields": {"r": {"$pow": ["$a", -1]}}}], [{"a": 2}]),
    Case("operators/bit operator with null", Doc({"a": AnyOf(INT, NULL)}),
         [{"$addFields": {"r": {"$bitAnd": ["$a", 1]}}}], [{"a": None}]),
    Case("operators/$literal of an array", Doc({"a": INT}),
         [{"$addFields": {"r": {"$literal": [1, "x"]}}}], [{"a": 1}]),
    Case("operators/$abs of a missing field is null", Doc({"a": INT}),
         [{"$addFields": {"r": {"$abs": "$zz"}}}], [{"a": 1}]),
    Case("operators/$setIntersection with a missing argument", Doc({"a": Arr(INT)}),
         [{"$addFields": {"r": {"$setIntersection": ["$a", "$zz"]}}}], [{"a": [1]}]),
    Case("operators/$convert of null", Doc({"a": AnyOf(NULL, INT)}),
         [{"$addFields": {"r": {"$convert": {"input": "$a", "to": "int"}}}}], [{"a": None}]),
    Case("operators/$zip pads with null", Doc({"a": Arr(INT), "b": Arr(STR)}),
         [{"$addFields": {"r": {"$zip": {"inputs": ["$a", "$b"], "useLongestLength": True}}}}],
         [{"a": [1, 2], "b": ["x"]}]),
    Case("operators/$objectToArray of an open document", Doc({"a": Doc({"x": INT}, additional=True)}),
         [{"$addFields": {"r": {"$objectToArray": "$a"}}}], [{"a": {"x": 1, "y": "s"}}]),
    Case("operators/$mergeObjects of an open document", Doc({"a": Doc({"x": INT}, additional=True)}),
         [{"$addFields": {"r": {"$mergeObjects": [{"z": 1}, "$a"]}}}], [{"a": {"x": 1, "z": "s"}}]),
    Case("operators/$subtract of longs overflows to a double", Doc({"a": LONG, "b": LONG}),
         [{"$addFields": {"r": {"$subtract": ["$a", "$b"]}}}], [{"a": Int64(-(2**63)), "b": Int64(1)}]),

    # -- stages and accumulators
    Case("stages/$group $first of an array field", Doc({"a": Arr(INT)}),
         [{"$group": {"_id": None, "f": {"$first": "$a"}}}], [{"a": [1, 2]}]),
    Case("stages/$group $avg over arrays", Doc({"a": Arr(INT)}),
         [{"$group": {"_id": None, "v": {"$avg": "$a"}}}], [{"a": [1, 2]}]),
    Case("stages/$group $sum of a missing field", Doc({"a": INT}),
         [{"$group": {"_id": "$a", "s": {"$sum": "$zz"}}}], [{"a": 1}]),
    Case("stages/$sortByCount of a missing field", Doc({"a": INT}, optional=["a"]),
         [{"$sortByCount": "$zz"}], [{"a": 1}, {}]),
    Case("stages/$bucket keys are the boundaries", Doc({"a": DOUBLE}),
         [{"$bucket": {"groupBy": "$a", "boundaries": [0, 5, 10], "default": "other"}}], [{"a": 2.5}, {"a": 20.0}]),
    Case("stages/$unwind index of a non-array", Doc({"a": INT}),
         [{"$unwind": {"path": "$a", "includeArrayIndex": "i"}}], [{"a": 5}]),
    Case("stages/$unwind keeps every document member of its prefix",
         Doc({"a": AnyOf(Doc({"b": Arr(INT)}), Doc({"b": Arr(STR), "c": BOOL}))}),
         [{"$unwind": "$a.b"}], [{"a": {"b": ["x"], "c": True}}, {"a": {"b": [1]}}]),
    Case("stages/$redact prunes subdocuments", Doc({"q": Doc({"p": INT}), "p": AnyOf(INT, MISS)}, optional=["p"]),
         [{"$redact": {"$cond": [{"$eq": ["$p", 1]}, "$$PRUNE", "$$DESCEND"]}}], [{"q": {"p": 1}}]),
    Case("stages/$densify may generate doubles", Doc({"a": INT}),
         [{"$densify": {"field": "a", "range": {"step": 0.5, "bounds": "full"}}}], [{"a": 1}, {"a": 3}]),
    Case("stages/$fill may write a double", Doc({"a": AnyOf(INT, NULL)}),
         [{"$fill": {"output": {"a": {"value": 2.5}}}}], [{"a": None}]),
    Case("stages/$fill by linear interpolation", Doc({"t": INT, "a": AnyOf(INT, NULL)}),
         [{"$fill": {"sortBy": {"t": 1}, "output": {"a": {"method": "linear"}}}}],
         [{"t": 1, "a": 1}, {"t": 2, "a": None}, {"t": 3, "a": 2}]),

    Case("stages/$group accumulators take nested operators as expressions", Doc({"a": Arr(INT)}),
         [{"$group": {"_id": {"$last": "$a"}, "f": {"$push": {"$first": "$a"}}, "m": {"$min": {"$max": "$a"}}}}],
         [{"a": []}, {"a": [1, 2]}]),
    Case("stages/$unwind with preserve through an array on the path",
         Doc({"a": Arr(Doc({"b": Arr(INT)}))}),
         [{"$unwind": {"path": "$a.b", "preserveNullAndEmptyArrays": True}}], [{"a": [{"b": [1]}]}]),
    Case("operators/$mergeObjects keeps what an open document holds", Doc({"c": AnyOf(INT, MISS)}, optional=["c"],
                                                                         additional=True),
         [{"$replaceWith": {"$mergeObjects": ["$$ROOT", {"z": "$c"}]}}], [{"z": [1]}]),
    Case("match/negated $elemMatch keeps values that are no arrays", Doc({"a": AnyOf(STR, LONG, Arr(STR))}),
         [{"$match": {"$nor": [{"a": {"$elemMatch": {"$type": "string"}}}]}}], [{"a": Int64(5)}, {"a": []}]),
    Case("match/$unionWith of an open and a closed collection", Doc({"a": DATE}),
         [{"$unionWith": "other"}], [{"a": DateTime(0)}],
         others={("db", "other"): (Doc({"b": INT}, additional=True), [{"b": 1, "a": "x"}])}),
    Case("match/empty arrays and documents are in every array and document type",
         Doc({"a": Arr(INT), "d": Doc({"x": INT}, optional=["x"])}),
         [{"$match": {"$jsonSchema": {"properties": {"a": {"bsonType": "array", "items": {"bsonType": "string"}},
                                                     "d": {"bsonType": "object", "properties": {},
                                                           "additionalProperties": False}}}}}],
         [{"a": [], "d": {}}]),

    Case("stages/$unwind through a prefix that may be anything", Doc({"c": AnyOf(ANY, LONG)}),
         [{"$unwind": {"path": "$c.a", "includeArrayIndex": "i"}}], [{"c": {"a": True, "b": 1}}]),
    Case("stages/$group $min skips undefined", Doc({"c": A("Undefined")}),
         [{"$group": {"_id": None, "t": {"$min": "$c"}}}], [{"c": Undefined}]),
    Case("expr/an operator's null result read as text", Doc({"a": Doc({"x": INT})}, optional=["a"]),
         [{"$match": {"$expr": {"$toUpper": {"$mod": ["$a.x", 2]}}}}], [{}]),
    Case("expr/$concat stops at its first null argument", Doc({"d": Arr(LONG)}),
         [{"$match": {"$expr": {"$regexFindAll": {"input": {"$concat": ["$zz", "$d"]}, "regex": "a"}}}}],
         [{"d": [Int64(1)]}]),
    Case("project/a nested document is a projection of its flags", Doc({"a": Doc({"v": INT, "w": STR}), "b": INT}),
         [{"$project": {"a": {"v": Int64(3), "n": "$zz"}}}], [{"a": {"v": 1, "w": "s"}, "b": 2}]),
    Case("project/every decimal zero excludes", Doc({"a": INT, "d": INT}),
         [{"$project": {"a": Decimal128("0")}}], [{"a": 1, "d": 5}]),

    # -- $project
    Case("project/_id kept beside an exclusion", Doc({"_id": INT, "a": INT, "b": STR}),
         [{"$project": {"_id": 1, "a": 0}}], [{"_id": 1, "a": 2, "b": "x"}]),
    Case("project/inclusion below a scalar", Doc({"a": AnyOf(INT, Doc({"b": INT}))}),
         [{"$project": {"a.b": 1}}], [{"a": 5}, {"a": {"b": 1}}]),
    Case("project/assignment below a present scalar or array", Doc({"a": AnyOf(INT, Arr(INT))}),
         [{"$project": {"a.b": lit(1)}}], [{"a": 5}, {"a": [1, 2]}]),

    # -- variables
    Case("variables/absent field of a bound variable", Doc({"a": Doc({"x": INT})}),
         [{"$addFields": {"r": {"$let": {"vars": {"v": "$a"}, "in": "$$v.zz"}}}}], [{"a": {"x": 1}}]),
]


# -- operators read as written: "$literal" keeps its exact value, and an operator never stands as
#    a literal document of its own text (a pipeline whose operator does not read is refused, and
#    the view is sampled)

class Unread(Case):
    """A pipeline that must not derive: reading or deriving it fails."""
    unread = True


CASES += [
    Case("operators read/$switch without a default", Doc({"a": AnyOf(INT, NULL)}),
         [{"$addFields": {"r": {"$switch": {"branches": [{"case": {"$eq": ["$a", None]}, "then": "n"},
                                                         {"case": {"$gt": ["$a", 0]}, "then": "$a"}]}}}}],
         [{"a": None}, {"a": 5}]),
    Case("operators read/$switch without a default in $expr", Doc({"a": AnyOf(INT, NULL)}),
         [{"$match": {"$expr": {"$switch": {"branches": [{"case": {"$eq": ["$a", None]}, "then": True},
                                                         {"case": {"$gt": ["$a", 0]}, "then": False}]}}}}],
         [{"a": None}, {"a": 5}]),
    Case("operators read/$getField short form", Doc({"a": AnyOf(INT, STR), "b": INT}, optional=["a"]),
         [{"$addFields": {"r": {"$getField": "a"}, "s": {"$getField": lit("b")}}}], [{"a": "x", "b": 1}, {"b": 2}]),
    Case("operators read/$dateToParts with an iso8601 expression", Doc({"d": DATE, "b": AnyOf(BOOL, NULL)}),
         [{"$addFields": {"r": {"$dateToParts": {"date": "$d", "iso8601": "$b"}}}}],
         [{"d": DateTime(1_600_000_000_000), "b": True}, {"d": DateTime(0), "b": False}, {"d": DateTime(0), "b": None}]),
    Case("operators read/$literal of an empty array", Doc({"a": INT}),
         [{"$addFields": {"r": lit([])}}], [{"a": 1}]),
    Case("operators read/$literal of a scalar and of an array of it", Doc({"a": INT}),
         [{"$addFields": {"r": lit(5), "s": lit([5]), "t": lit([[5], None])}}], [{"a": 1}]),
    Case("operators read/$literal of an operator document", Doc({"a": INT}),
         [{"$addFields": {"r": lit({"$add": [1, "$a"]}), "s": lit([{"$foo": 1}])}}], [{"a": 1}]),
    Case("operators read/$literal of a reference", Doc({"a": INT}),
         [{"$project": {"r": lit("$a"), "s": lit({"x": "$a", "y": "$$ROOT"})}}], [{"a": 1}]),
    Unread("operators read/an operator that does not read", Doc({"a": INT}),
           [{"$addFields": {"r": {"$filter": 5}}}], [{"a": 1}]),
    Unread("operators read/an unknown operator", Doc({"a": INT}),
           [{"$project": {"r": {"x": {"$foo": "$a"}}}}], [{"a": 1}]),
    Unread("operators read/an operator beside a field", Doc({"a": INT}),
           [{"$addFields": {"r": {"$add": [1, 2], "x": 1}}}], [{"a": 1}]),
    Unread("operators read/an $expr that does not read", Doc({"a": INT}),
           [{"$match": {"$expr": {"$switch": {"branches": 5}}}}], [{"a": 1}]),
]
