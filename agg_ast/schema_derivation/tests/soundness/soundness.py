"""Soundness of view derivation against the reference evaluator: every document that a pipeline
outputs from documents satisfying the source schema must belong to the derived schema.

    python3 soundness.py table  --bridge PATH [--only NAME]
    python3 soundness.py random --bridge PATH [--seed N] [--start N] [--iterations N] [--all]

`table` runs the hand-written cases of table_cases.py; `random` draws source schemas, pipelines
and documents from a seed (fixed in CI; pass another seed or more iterations by hand) and stops at
the first rejected output unless --all is given, which reports every failure, grouped. A failure
prints the smallest case found: source schema, pipeline, input documents, the rejected output and
the derived schema.
"""

import argparse
import collections
import decimal
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "server"))

import aggregation  # noqa: E402
import generate  # noqa: E402
import membership  # noqa: E402
import vbson  # noqa: E402

DB, COLL = "db", "src"


class Bridge:
    """The derivation, through the bridge program: one request line, one answer line."""

    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def derive(self, source, pipeline, others=None):
        namespaces = [{"db": DB, "coll": COLL, "schema": source}]
        for (db, coll), schema in (others or {}).items():
            namespaces.append({"db": db, "coll": coll, "schema": schema})
        request = {"db": DB, "collection": COLL, "namespaces": namespaces,
                   "pipeline": json.loads(vbson.to_ejson(pipeline))}
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the bridge program ended")
        answer = json.loads(line)
        if "bridge_error" in answer:
            raise RuntimeError(f"bridge: {answer} for {vbson.to_ejson(pipeline)}")
        return answer

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def ejson(value):
    return vbson.to_ejson(value)


def _holds_missing(value):
    if value is aggregation.MISSING:
        return True
    if isinstance(value, dict):
        return any(_holds_missing(v) for v in value.values())
    if type(value) is list:
        return any(_holds_missing(v) for v in value)
    return False


def run(source_docs, pipeline, others=None, strict=True):
    """The outputs of the pipeline, or None where the server would fail it. Not `strict`: also
    None for a malformed pipeline (shrinking makes some)."""
    collections_ = {(DB, COLL): source_docs}
    for key, docs in (others or {}).items():
        collections_[key] = docs
    try:
        outputs = aggregation.Evaluator(collections_, DB).run(source_docs, pipeline)
    except (aggregation.EvalError, decimal.DecimalException):
        return None  # the server fails the aggregation (a decimal trap stands for a decimal error)
    except (KeyError, IndexError, TypeError, AttributeError, ValueError):
        if strict:
            raise
        return None
    for out in outputs:
        if _holds_missing(out):
            raise AssertionError(f"reference evaluator left a missing value in {out!r}")
    return outputs


def rejected(outputs, derived):
    return [o for o in outputs if not membership.belongs(o, derived)]


class Failure:
    def __init__(self, name, source, pipeline, inputs, output, derived, others=None):
        self.name, self.source, self.pipeline = name, source, pipeline
        self.inputs, self.output, self.derived, self.others = inputs, output, derived, others

    def text(self):
        lines = [f"REJECTED OUTPUT in {self.name}",
                 f"  source schema:  {membership.schema_text(self.source)}",
                 f"  pipeline:       {ejson(self.pipeline)}",
                 f"  input docs:     {ejson(self.inputs)}",
                 f"  output doc:     {ejson(self.output)}",
                 f"  derived schema: {membership.schema_text(self.derived)}",
                 f"  where:          {membership.why_not(self.output, self.derived)}"]
        if self.others:
            for key, schema in self.others[0].items():
                if f'"{key[1]}"' in ejson(self.pipeline):
                    lines.insert(2, f"  {'.'.join(key)}: schema {membership.schema_text(schema)}, "
                                    f"documents {ejson(self.others[1][key])}")
        return "\n".join(lines)

    def signature(self):
        """The stages and operators of the (shrunk) pipeline: failures with one signature
        most likely share a cause."""
        names = []

        def walk(node):
            if isinstance(node, dict):
                for k, v in node.items():
                    if k.startswith("$") and k not in names:
                        names.append(k)
                    walk(v)
            elif type(node) is list:
                for v in node:
                    walk(v)
        for stage in self.pipeline:
            walk(stage)
        return " ".join(names)


def first_failure(bridge, name, source, pipeline, input_sets, others=None, strict=True):
    """The first rejected output over the input sets, or None; and whether anything ran."""
    answer = bridge.derive(source, pipeline, others and others[0])
    if "read_error" in answer:
        return None, "unreadable"
    if "error" in answer:
        return None, "refused"
    derived = answer["schema"]
    ran = False
    for inputs in input_sets:
        outputs = run(inputs, pipeline, others and others[1], strict)
        if outputs is None:
            continue
        ran = True
        bad = rejected(outputs, derived)
        if bad:
            return Failure(name, source, pipeline, inputs, bad[0], derived, others), "failed"
    return None, "passed" if ran else "inconclusive"


def _replaced(node, path, value):
    """A copy of node with the part at path (keys and indexes) replaced, or removed when value is
    _REMOVE."""
    if not path:
        return value
    head, rest = path[0], path[1:]
    out = dict(node) if isinstance(node, dict) else list(node)
    if not rest and value is _REMOVE:
        del out[head]
    else:
        out[head] = _replaced(node[head], rest, value)
    return out


_REMOVE = object()


# Stages whose argument is a free list of fields, any of which may go.
_FREE_SPECS = {"$project", "$addFields", "$set", "$group", "$replaceWith", "$facet"}


def simpler_pipelines(pipeline):
    """Pipelines one step simpler: a field of a stage's argument or of a document dropped, an argument
    dropped, or an operator replaced by one of its arguments or by null. Named arguments of an
    operator or a stage stay, so that what is left still reads as the same operator."""
    def walk(node, path, parent):
        depth = len(path)
        if isinstance(node, dict):
            keys = list(node)
            free = parent in _FREE_SPECS if depth == 2 else not str(parent).startswith("$") and parent != "branches"
            if depth >= 2 and len(keys) > 1 and free:
                for k in keys:
                    if not (parent == "$group" and k == "_id"):
                        yield path + [k], _REMOVE
            if depth >= 2 and len(keys) == 1 and keys[0].startswith("$") and keys[0] != "$literal":
                arg = node[keys[0]]
                parts = arg if type(arg) is list else list(arg.values()) if isinstance(arg, dict) else [arg]
                for part in parts:
                    yield path, part
                yield path, None
            for k in keys:
                yield from walk(node[k], path + [k], k)
        elif type(node) is list:
            if depth >= 2 and len(node) > 1 and parent != "boundaries":
                for i in range(len(node)):
                    yield path + [i], _REMOVE
            for i, v in enumerate(node):
                yield from walk(v, path + [i], parent)
    for path, value in walk(pipeline, [], None):
        yield _replaced(pipeline, path, value)


def shrink(bridge, failure):
    """A smaller case that still fails: fewer input documents, fewer stages, fewer keys."""
    def attempt(pipeline, inputs):
        f, _ = first_failure(bridge, failure.name, failure.source, pipeline, [inputs], failure.others, strict=False)
        return f

    best = failure
    for doc in best.inputs:
        f = attempt(best.pipeline, [doc])
        if f:
            best = f
            break
    changed = True
    while changed and len(best.pipeline) > 1:
        changed = False
        for i in range(len(best.pipeline)):
            f = attempt(best.pipeline[:i] + best.pipeline[i + 1:], best.inputs)
            if f:
                best, changed = f, True
                break
    changed = True
    tries = 0
    while changed and tries < 400:
        changed = False
        for smaller in simpler_pipelines(best.pipeline):
            tries += 1
            f = attempt(smaller, best.inputs)
            if f:
                best, changed = f, True
                break
    if len(best.inputs) == 1:
        changed = True
        while changed:
            changed = False
            doc = best.inputs[0]
            for key in list(doc):
                smaller = {k: v for k, v in doc.items() if k != key}
                if membership.belongs(smaller, failure.source):
                    f = attempt(best.pipeline, [smaller])
                    if f:
                        best, changed = f, True
                        break
    return best


# ----------------------------------------------------------------------------- the table


def evaluation_order_faults(cases, error):
    """The cases where the reference evaluator gives another value than the server."""
    faults = []
    for expr, expected in cases:
        try:
            got = aggregation.evaluate(expr, aggregation.Scope({}, {}))
        except aggregation.EvalError:
            got = error
        if got is not expected and (got is error or expected is error or ejson([got]) != ejson([expected])):
            faults.append(f"reference evaluator: {ejson(expr)} gives {'an error' if got is error else ejson([got])}")
    return faults


def run_table(bridge, only=None):
    import table_cases
    results = collections.OrderedDict()
    failures = []
    for fault in evaluation_order_faults(table_cases.EVALUATION_ORDER, table_cases.ERROR):
        print(fault)
        failures.append(fault)
    for case in table_cases.CASES:
        if only and only not in case.name:
            continue
        rng = random.Random(case.name)
        input_sets = [[d] for d in case.docs] + ([case.docs] if len(case.docs) > 1 else [])
        for _ in range(case.drawn):
            input_sets.append([generate.document_of(rng, case.source) for _ in range(rng.randint(1, 4))])
        if getattr(case, "unread", False):
            answer = bridge.derive(case.source, case.pipeline)
            results[case.name] = "refused" if "read_error" in answer or "error" in answer else "derived"
            continue
        others = None
        if case.others:
            others = ({k: s for k, (s, _) in case.others.items()}, {k: d for k, (_, d) in case.others.items()})
        f, status = first_failure(bridge, case.name, case.source, case.pipeline, input_sets, others)
        results[case.name] = status
        if f:
            failures.append(shrink(bridge, f))
    for name, status in results.items():
        print(f"{status:>12}  {name}")
    for f in failures:
        if isinstance(f, Failure):
            print()
            print(f.text())
    inconclusive = [n for n, s in results.items() if s in ("inconclusive", "unreadable")]
    if inconclusive:
        print(f"\nunread, or no input ran through: {', '.join(inconclusive)}")
    derived = [n for n, s in results.items() if s == "derived"]
    if derived:
        print(f"\nderived, but must be refused: {', '.join(derived)}")
    passed = sum(1 for s in results.values() if s not in ("failed", "derived"))
    print(f"\n{passed} passed, {len(failures) + len(derived)} failed")
    return 1 if failures or inconclusive or derived else 0


# ----------------------------------------------------------------------------- the random test


def random_case(seed, index):
    """A source schema, a pipeline, input sets drawn from the source, and a second collection
    ("other") that $lookup and $unionWith read: its schema and documents."""
    rng = random.Random(f"{seed}:{index}")
    source = generate.random_document(rng, top=True)
    pipeline = generate.PipelineGen(rng).pipeline()
    docs = [generate.document_of(rng, source) for _ in range(rng.randint(2, 6))]
    other = generate.random_document(rng, top=True)
    other_docs = [generate.document_of(rng, other) for _ in range(rng.randint(0, 3))]
    for d in docs:
        assert membership.belongs(d, source), (d, source)
    input_sets = [[d] for d in docs] + [docs]
    return source, pipeline, input_sets, ({(DB, "other"): other}, {(DB, "other"): other_docs})


def run_random(bridge, seed, iterations, report_all, budget, start=0):
    started = time.monotonic()
    counts = collections.Counter()
    groups = collections.OrderedDict()
    done = 0
    for index in range(start, start + iterations):
        if time.monotonic() - started > budget:
            print(f"stopped after {index} cases: the time budget of {budget} s is spent")
            break
        source, pipeline, input_sets, others = random_case(seed, index)
        f, status = first_failure(bridge, f"random case {seed}:{index}", source, pipeline, input_sets, others)
        counts[status] += 1
        done += 1
        if f:
            f = shrink(bridge, f)
            groups.setdefault(f.signature(), []).append(f)
            if not report_all:
                break
    failed = sum(len(v) for v in groups.values())
    print(f"seed {seed}: {done} cases, {counts['passed']} passed, {counts['refused']} refused by the derivation, "
          f"{counts['inconclusive']} failing in the server for every input, {counts['unreadable']} unread, {failed} with a rejected output")
    for signature, fs in groups.items():
        print(f"\n== {len(fs)} failure(s) with {signature}")
        print(fs[0].text())
        for more in fs[1:3]:
            print(f"  also: {ejson(more.pipeline)}")
    if failed:
        print(f"\nby hand: python3 -B soundness.py random --bridge BRIDGE --seed {seed} --start INDEX --iterations 1")
    print(f"\n{done - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("suite", choices=["table", "random"])
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--only")
    parser.add_argument("--seed", type=int, default=20240531)
    parser.add_argument("--iterations", type=int, default=1500)
    parser.add_argument("--start", type=int, default=0, help="the index of the first random case")
    parser.add_argument("--all", action="store_true", help="report every failure instead of stopping at one")
    parser.add_argument("--budget", type=float, default=45.0, help="seconds after which the random test stops")
    args = parser.parse_args()
    bridge = Bridge(args.bridge)
    try:
        if args.suite == "table":
            return run_table(bridge, args.only)
        return run_random(bridge, args.seed, args.iterations, args.all, args.budget, args.start)
    finally:
        bridge.close()


if __name__ == "__main__":
    sys.exit(main())
