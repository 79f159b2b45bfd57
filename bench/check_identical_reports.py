#!/usr/bin/env python3
"""Checks that two builds of the tool write the same reports, byte for byte, apart from when they
were written: the page's generated-at time, the run date in the archive's name and in its entry
names, and the ZIP entries' modification times.

  check_identical_reports.py compare DIR_A DIR_B
      compares two report folders (the -o folders of two runs).
  check_identical_reports.py run REFERENCE_TOOL TOOL QUARVEL_BENCH [WORK_DIR]
      writes the benchmark logs (realistic 10 MB and 300 MB, complex 300 MB and 1 GB, uniform
      137 MB and 1.1 GB) with
      QUARVEL_BENCH --write-log, runs both tools on each and compares their reports. WORK_DIR
      (default: a temporary folder, removed afterwards) keeps the logs for a later run.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

DATE = re.compile(rb"\d\d-\d\d-\d{4}_\d{4}")
GENERATED_AT = re.compile(rb"Report was generated at: [^<]*</p>")
LOGS = [("realistic", 10_000_000), ("uniform", 137_000_000), ("realistic", 300_000_000),
        ("complex", 300_000_000), ("complex", 1_000_000_000), ("uniform", 1_100_000_000)]


def files_of(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            key = DATE.sub(b"DATE", os.fsencode(os.path.relpath(path, folder)))
            found[key] = path
    return found


def masked_zip(data, date):
    """The archive with its run date and entry times blanked (every length stays)."""
    data = bytearray(data.replace(date, b"X" * len(date)))
    end = data.rfind(b"PK\x05\x06")
    if end < 0:
        raise ValueError("no end of central directory record")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    at = directory
    for _ in range(count):
        if data[at:at + 4] != b"PK\x01\x02":
            raise ValueError("bad central directory record")
        data[at + 12:at + 16] = bytes(4)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        (local,) = struct.unpack_from("<I", data, at + 42)
        if data[local:local + 4] != b"PK\x03\x04":
            raise ValueError("bad local header")
        data[local + 10:local + 14] = bytes(4)
        at += 46 + name + extra + comment
    return bytes(data)


def masked(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".html"):
        return GENERATED_AT.sub(b"Report was generated at: TIME</p>", data)
    if path.endswith(".zip"):
        date = DATE.search(os.fsencode(os.path.basename(path)))
        return masked_zip(data, date.group(0) if date else b"\0")
    return data


def compare(a, b):
    """The differences between two report folders, as lines; none when they are the same."""
    files_a, files_b = files_of(a), files_of(b)
    problems = []
    for key in sorted(set(files_a) ^ set(files_b)):
        problems.append(f"only in one folder: {key.decode(errors='replace')}")
    for key in sorted(set(files_a) & set(files_b)):
        x, y = masked(files_a[key]), masked(files_b[key])
        if x != y:
            first = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
            problems.append(
                f"differs: {key.decode(errors='replace')} at byte {first} "
                f"({len(x)} and {len(y)} bytes)")
    return problems


def run(reference, tool, bench, work):
    failed = False
    for kind, size in LOGS:
        log = os.path.join(work, f"{kind}_{size // 1_000_000}MB.log")
        if not os.path.exists(log):
            subprocess.run([bench, "--write-log", kind, str(size), log], check=True)
        outputs = []
        for which, binary in (("reference", reference), ("tool", tool)):
            out = os.path.join(work, f"{which}_{kind}_{size // 1_000_000}MB")
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run([binary, "-i", log, "--quiet", "-o", out], check=True, cwd=work,
                           stdout=subprocess.DEVNULL)
            outputs.append(out)
        problems = compare(*outputs)
        print(f"{kind} {size // 1_000_000} MB: {'identical' if not problems else 'DIFFERENT'}")
        for p in problems:
            print("  " + p)
        failed |= bool(problems)
    return 1 if failed else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "compare":
        problems = compare(argv[2], argv[3])
        for p in problems:
            print(p)
        print("identical" if not problems else "DIFFERENT")
        return 1 if problems else 0
    if len(argv) in (5, 6) and argv[1] == "run":
        reference, tool, bench = (os.path.abspath(p) for p in argv[2:5])
        if len(argv) == 6:
            os.makedirs(argv[5], exist_ok=True)
            return run(reference, tool, bench, os.path.abspath(argv[5]))
        with tempfile.TemporaryDirectory(prefix="quarvel_reports.") as work:
            return run(reference, tool, bench, work)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
