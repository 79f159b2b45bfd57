#!/usr/bin/env python3
"""Opens the report pages in headless Chromium and checks that they run without script errors,
that each tab button shows its own tab, that a schema page shows its items as text, that a very
long name wraps instead of pushing a page sideways, and that the index page's links lead to the
pages.

Chromium is driven over its DevTools pipe. Exits 77 (skipped) when Chromium is not installed.
"""

import argparse
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]


class Browser:
    """A Chromium process and one page, spoken to in DevTools protocol messages."""

    def __init__(self, chromium, profile):
        commands_read, self._commands = os.pipe()
        self._replies, replies_write = os.pipe()

        def wire_pipes():
            # Chromium reads commands on fd 3 and writes replies on fd 4. Copies above both come
            # first, so that neither pipe end is overwritten before it is placed.
            high_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
            high_write = fcntl.fcntl(replies_write, fcntl.F_DUPFD, 10)
            os.dup2(high_read, 3)
            os.dup2(high_write, 4)

        self._process = subprocess.Popen(
            [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "about:blank"],
            preexec_fn=wire_pipes, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(replies_write)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self.call("Target.attachToTarget",
                                  {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable", session=True)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:  # the browser may already be gone
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self._replies, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=20):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self._session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, timeout=20):
        deadline = time.monotonic() + timeout
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        while True:
            event = self._read_message(deadline)
            if event.get("method") == method:
                return event
            self.events.append(event)

    def open(self, path):
        self.events.clear()
        self.call("Page.navigate", {"url": "file://" + urllib.parse.quote(path)}, session=True)
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def problems(self):
        """Script errors, console errors, failed loads and requests that leave the machine."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params["exceptionDetails"]
                found.append("exception: " + (details.get("exception", {}).get("description")
                                              or details.get("text", "")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                found.append(f"console error: {params.get('args')}")
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(f"log error: {params['entry'].get('text')}")
            elif method == "Network.requestWillBeSent":
                url = params["request"]["url"]
                if not url.startswith(("file:", "data:", "about:")):
                    found.append(f"network request: {url}")
        return found


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)


DISPLAYS = """JSON.stringify(Array.from(document.getElementsByClassName('tabcontent'),
    e => [e.id, getComputedStyle(e).display]))"""


# A collection name as long as a server allows, without a blank to break at.
LONG_NAME = "shipments_" * 23
WIDTHS = (1400, 800)

# The widest right edge of what is shown, and the page's own width and scroll width.
EXTENT = """JSON.stringify({
    right: Math.max(...Array.from(document.querySelectorAll('body *'), e => {
        const box = e.getBoundingClientRect();
        return box.width > 0 ? box.right : 0;
    })),
    client: document.documentElement.clientWidth,
    scroll: document.documentElement.scrollWidth})"""


def check_no_sideways_scroll(browser, checks, page, tabs, screenshots):
    """At each width every tab of the page fits: no horizontal scroll, nothing past the right edge
    (a long name wraps), and the name is shown whole."""
    for width in WIDTHS:
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False},
                     session=True)
        browser.open(page)
        for tab in tabs:
            browser.evaluate(
                f"""document.querySelector("button[onclick*=\\"'{tab}'\\"]").click()""")
            extent = json.loads(browser.evaluate(EXTENT))
            checks.expect(extent["scroll"] <= extent["client"] and
                          extent["right"] <= extent["client"] + 1,
                          f"{os.path.basename(page)} at {width} px, tab {tab}: {extent}")
            text = browser.evaluate(f"document.getElementById('{tab}').innerText")
            checks.expect(LONG_NAME in text.replace("\n", ""),
                          f"{os.path.basename(page)} at {width} px, tab {tab} shows the long name")
            if screenshots:
                browser.evaluate(f"""Array.from(document.getElementById('{tab}')
                    .querySelectorAll('*')).find(e => e.children.length === 0 &&
                    e.textContent.includes('{LONG_NAME[:40]}'))?.scrollIntoView()""")
                shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=True)
                name = f"{os.path.splitext(os.path.basename(page))[0]}-{tab}-{width}.png"
                with open(os.path.join(screenshots, name), "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
    browser.call("Emulation.clearDeviceMetricsOverride", session=True)


def check_log_page(browser, checks, page):
    browser.open(page)
    tabs = ["Summary", "Queries", "Collections", "ComplexTypes"]
    shown = dict(json.loads(browser.evaluate(DISPLAYS)))
    checks.expect(sorted(shown) == sorted(tabs), f"tab contents: {shown}")
    checks.expect([t for t in tabs if shown.get(t) != "none"] == ["Summary"],
                  f"at load only Summary is shown: {shown}")
    for tab in ["Queries", "Collections", "ComplexTypes", "Summary"]:
        browser.evaluate(f"""document.querySelector("button[onclick*=\\"'{tab}'\\"]").click()""")
        shown = dict(json.loads(browser.evaluate(DISPLAYS)))
        checks.expect([t for t in tabs if shown.get(t) != "none"] == [tab],
                      f"after clicking {tab}: {shown}")
        active = browser.evaluate("""JSON.stringify(Array.from(
            document.querySelectorAll('.tablinks.active'), b => b.textContent))""")
        label = "Complex Types" if tab == "ComplexTypes" else tab
        checks.expect(json.loads(active) == [label], f"active buttons after {tab}: {active}")
        visible_text = browser.evaluate(f"document.getElementById('{tab}').innerText")
        checks.expect(bool(visible_text and visible_text.strip()), f"{tab} shows no text")
    unsupported = "getComputedStyle(document.querySelector('.collapsible').nextElementSibling).display"
    checks.expect(browser.evaluate(unsupported) == "none", "unsupported queries start hidden")
    browser.evaluate("document.querySelector('.collapsible').click()")
    checks.expect(browser.evaluate(unsupported) == "block", "the button shows unsupported queries")
    browser.evaluate("document.querySelector('.collapsible').click()")
    checks.expect(browser.evaluate(unsupported) == "none", "a second click hides them")
    checks.expect(browser.evaluate("document.querySelector('.vantudb-icon').naturalWidth") > 1000,
                  "the inline logo decodes")
    for problem in browser.problems():
        checks.expect(False, f"{page}: {problem}")


def check_schema_page(browser, checks, page):
    browser.open(page)
    shown = dict(json.loads(browser.evaluate(DISPLAYS)))
    checks.expect(shown.keys() == {"SchemaAnalysis"} and shown["SchemaAnalysis"] != "none",
                  f"the schema tab is the one tab and shown at load: {shown}")
    browser.evaluate("""document.querySelector("button[onclick*=\\"'SchemaAnalysis'\\"]").click()""")
    shown = dict(json.loads(browser.evaluate(DISPLAYS)))
    checks.expect(shown.get("SchemaAnalysis") != "none", f"after clicking its button: {shown}")
    active = browser.evaluate("""JSON.stringify(Array.from(
        document.querySelectorAll('.tablinks.active'), b => b.textContent))""")
    checks.expect(json.loads(active) == ["Schema Analysis"], f"active buttons: {active}")
    # Names from the data show as text, never as markup.
    headings = json.loads(browser.evaluate("""JSON.stringify(Array.from(
        document.querySelectorAll('#SchemaAnalysis h3, #SchemaAnalysis h4'), h => h.textContent))"""))
    checks.expect(headings == ["Database: shop & co", "Collection: orders<&>", "Collection: plain",
                              "Collection: " + LONG_NAME], f"headings: {headings}")
    codes = json.loads(browser.evaluate("""JSON.stringify(Array.from(
        document.querySelectorAll('#SchemaAnalysis code'), c => c.textContent))"""))
    checks.expect("notes<b>" in codes and "tags" in codes and "total" in codes, f"codes: {codes}")
    checks.expect(browser.evaluate("document.querySelectorAll('#SchemaAnalysis b').length") == 0,
                  "a field name makes no element")
    callout = browser.evaluate("""document.querySelector('li.callout.form-error').textContent""")
    checks.expect(callout.startswith("Empty keys found: 2."), f"empty keys: {callout}")
    text = browser.evaluate("document.getElementById('SchemaAnalysis').innerText")
    for fragment in ("Arrays found: 1.", "Arrays of arrays found: 1.", "Objects found: 2.",
                     "Fields found to be unstable: 1.", "with types: int, Objects of multiple types",
                     "with types: Arrays of multiple types, int, Arrays of multiple types",
                     "Schema analysis found no items to highlight."):
        checks.expect(fragment in text, f"the schema tab shows {fragment!r}")
    # The documentation links open in a new tab and are not fetched with the page.
    links = json.loads(browser.evaluate("""JSON.stringify(Array.from(
        document.querySelectorAll('#SchemaAnalysis a'), a => [a.textContent, a.target]))"""))
    checks.expect(sorted({label for label, _ in links}) ==
                  ["CAST", "Designing a Database Schema", "FLATTEN", "UNWIND"], f"links: {links}")
    checks.expect(all(target == "_blank" for _, target in links), f"link targets: {links}")
    checks.expect(browser.evaluate("document.querySelector('.vantudb-icon').naturalWidth") > 1000,
                  "the inline logo decodes")
    for problem in browser.problems():
        checks.expect(False, f"{page}: {problem}")


def check_index_page(browser, checks, page, expected_links):
    browser.open(page)
    hrefs = json.loads(browser.evaluate(
        "JSON.stringify(Array.from(document.querySelectorAll('a'), a => a.href))"))
    checks.expect(len(hrefs) == expected_links, f"index links: {hrefs}")
    for href in hrefs:
        target = urllib.parse.unquote(urllib.parse.urlparse(href).path)
        checks.expect(os.path.isfile(target), f"link {href} leads to no file")
    for problem in browser.problems():
        checks.expect(False, f"{page}: {problem}")
    # Following a link whose name needs encoding opens that page.
    special = [h for h in hrefs if "%23" in h]
    checks.expect(len(special) == 1, f"the page with '#' in its name is linked once: {hrefs}")
    if special:
        browser.events.clear()
        browser.call("Page.navigate", {"url": special[0]}, session=True)
        browser.wait_for("Page.loadEventFired")
        checks.expect(browser.evaluate("document.title") == "special", "the special page opens")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--schema-writer", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--screenshots", help="folder that receives the pages as they look at "
                                              "each width, to be looked at")
    args = parser.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("chromium is not installed; skipping")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="quarvel-browser-") as work:
        os.chdir(work)
        special = os.path.join(work, "report", "schema_analysis", "db &#?% x.html")
        os.makedirs(os.path.dirname(special))
        with open(special, "w") as f:
            f.write("<!DOCTYPE html><html><head><title>special</title></head><body></body></html>")
        subprocess.run([args.schema_writer, os.path.join("report", "schema_analysis")], check=True)
        # The fixture log, and a statement over a collection with a very long name.
        log = os.path.join(work, "long.log")
        with open(args.log) as source, open(log, "w") as f:
            f.write(source.read())
            f.write(f'2024-05-06T10:23:00+0000 D EVALUATOR  [conn1] parsing "SELECT s.total.net '
                    f'FROM sales.{LONG_NAME} AS s"\n')
        subprocess.run([args.quarvel, "-i", log, "-o", "report", "--quiet"], check=True)
        browser = Browser(chromium, os.path.join(work, "profile"))
        checks = Checks()
        try:
            check_log_page(browser, checks, os.path.join(work, "report", "log_analysis",
                                                         "Cirro_SQL_Zazozured.html"))
            check_schema_page(browser, checks, os.path.join(work, "report", "schema_analysis",
                                                            "shop & co.html"))
            check_index_page(browser, checks, os.path.join(work, "report", "index.html"), 3)
            check_no_sideways_scroll(
                browser, checks,
                os.path.join(work, "report", "log_analysis", "Cirro_SQL_Zazozured.html"),
                ["Queries", "Collections", "ComplexTypes"], args.screenshots)
            check_no_sideways_scroll(
                browser, checks, os.path.join(work, "report", "schema_analysis", "shop & co.html"),
                ["SchemaAnalysis"], args.screenshots)
        finally:
            browser.close()
    for failure in checks.failures:
        print("FAILED:", failure)
    if not checks.failures:
        print("report pages behave in Chromium")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
