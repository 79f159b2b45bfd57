#!/usr/bin/env python3
"""Checks that two builds of the tool write the same cluster report.

usage: bench/compare_cluster_reports.py BEFORE AFTER FIXTURE.json [FIXTURE.json ...]

For each fixture, the loopback test server is started holding it, and each build samples it with
`quarvel --uri <uri> --quiet -o report` in a folder of its own. The two report folders must hold the
same files with the same bytes, apart from the time a page was generated and the run date in the
archive's name and entry names; the archive is compared entry by entry (name, order, content).
The fixtures of cluster_bench (build/bench/cluster_bench_data/) serve; their user is bench:bench.
Exits 0 when every pair is the same, 1 otherwise.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "testing", "server", "vantu_test_server.py")
RUN_DATE = re.compile(rb"\d\d-\d\d-\d{4}_\d{4}")
GENERATED_AT = re.compile(rb"Report was generated at: [^<]*")


def start_server(fixture, folder):
    port_file = os.path.join(folder, "port")
    server = subprocess.Popen([sys.executable, SERVER, "--fixture", fixture, "--port-file", port_file],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not os.path.exists(port_file):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            raise RuntimeError(f"the test server did not start with {fixture}")
        time.sleep(0.05)
    with open(port_file) as f:
        return server, int(f.readline())


def run_tool(binary, uri, folder):
    os.makedirs(folder)
    done = subprocess.run([binary, "--uri", uri, "--quiet", "-o", "report"], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{binary} failed: {done.stderr.decode(errors='replace')}")
    return os.path.join(folder, "report")


def contents(report):
    """Relative name (run date masked) to comparable content."""
    out = {}
    for directory, _, names in os.walk(report):
        for name in names:
            path = os.path.join(directory, name)
            relative = RUN_DATE.sub(b"DATE", os.path.relpath(path, report).encode())
            if name.endswith(".zip"):
                with zipfile.ZipFile(path) as archive:
                    out[relative] = [(RUN_DATE.sub(b"DATE", info.filename.encode()),
                                      archive.read(info)) for info in archive.infolist()]
            else:
                with open(path, "rb") as f:
                    out[relative] = GENERATED_AT.sub(b"Report was generated at: TIME", f.read())
    return out


def compare(before, after, fixture, user):
    with tempfile.TemporaryDirectory() as folder:
        server, port = start_server(fixture, folder)
        try:
            uri = f"vantudb://{user}@127.0.0.1:{port}/"
            reports = [contents(run_tool(binary, uri, os.path.join(folder, side)))
                       for binary, side in ((before, "before"), (after, "after"))]
        finally:
            server.stdin.close()
            server.wait(timeout=30)
    differing = sorted(set(reports[0]) ^ set(reports[1]))
    differing += sorted(n for n in set(reports[0]) & set(reports[1]) if reports[0][n] != reports[1][n])
    for name in differing:
        print(f"{os.path.basename(fixture)}: {name.decode(errors='replace')} differs")
    if not differing:
        print(f"{os.path.basename(fixture)}: {len(reports[0])} files, the same")
    return not differing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("fixtures", nargs="+")
    parser.add_argument("--user", default="bench:bench", help="user:password of the fixtures")
    args = parser.parse_args()
    same = [compare(os.path.abspath(args.before), os.path.abspath(args.after),
                    os.path.abspath(f), args.user) for f in args.fixtures]
    sys.exit(0 if all(same) else 1)


if __name__ == "__main__":
    main()
