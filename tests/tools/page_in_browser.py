#!/usr/bin/env python3
"""Opens one web page in headless Chromium as a visitor would and says what the visitor got.

    page_in_browser.py URL --width W --height H --user-agent UA [--mobile] --screenshot FILE

Drives Debian's chromium through the DevTools protocol on a pipe (no port is opened), in a
fresh, empty profile folder that is removed afterwards. Prints one JSON object:
  errors        console errors, uncaught exceptions and failed loads, as texts
  heading       the text of the first h1
  primary       {"text", "href"} of the primary button, or null
  card_gap      pixels between the card's inner top edge and the top of its first line
  copy          when the page has a visible Copy button: {"label": its label after a click,
                "copied": the text the click copied, or null}
Exits 1 with the reason on standard error when the browser cannot be driven; every wait has a
deadline.
"""
import argparse
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

BROWSER_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]
DEADLINE_SECONDS = 60

# Facts the page shows, read in the page. The card gap is measured from the card's padding
# edge to the first line box, so a first element's margin shows as a gap.
FACTS = r"""(() => {
  const h1 = document.querySelector("h1");
  const primary = document.querySelector(".button.primary");
  const card = document.querySelector(".panel");
  let gap = null;
  if (card && card.firstElementChild) {
    const style = getComputedStyle(card);
    const inner = card.getBoundingClientRect().top + parseFloat(style.borderTopWidth) +
                  parseFloat(style.paddingTop);
    gap = Math.round(card.firstElementChild.getBoundingClientRect().top - inner);
  }
  return JSON.stringify({
    heading: h1 ? h1.textContent : null,
    primary: primary ? {text: primary.textContent, href: primary.getAttribute("href")} : null,
    card_gap: gap,
  });
})()"""

# The centre of the first visible Copy button, scrolled into view, and a listener that keeps
# what a copy puts on the clipboard.
COPY_TARGET = r"""(() => {
  const button = [...document.querySelectorAll("button[data-copy]")]
      .find(b => b.checkVisibility());
  if (!button) return "null";
  window.__copied = null;
  document.addEventListener("copy", () => { window.__copied = String(document.getSelection()); });
  button.scrollIntoView({block: "center"});
  const box = button.getBoundingClientRect();
  return JSON.stringify({x: box.left + box.width / 2, y: box.top + box.height / 2});
})()"""

COPY_RESULT = r"""JSON.stringify({
  label: [...document.querySelectorAll("button[data-copy]")]
      .find(b => b.checkVisibility()).textContent,
  copied: window.__copied,
})"""


class Browser:
    """One Chromium process and its DevTools pipe: fd 3 carries commands in, fd 4 answers and
    events out, each message JSON ending in a NUL byte."""

    def __init__(self, profile):
        to_browser = os.pipe()
        from_browser = os.pipe()
        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)

        def give_pipes():
            os.dup2(to_browser[0], 3)
            os.dup2(from_browser[1], 4)

        self.process = subprocess.Popen(
            ["chromium", *BROWSER_FLAGS, "--user-data-dir=" + os.path.join(profile, "profile"),
             "about:blank"],
            pass_fds=(3, 4), preexec_fn=give_pipes, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.out = to_browser[1]
        self.inp = from_browser[0]
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.deadline = time.monotonic() + DEADLINE_SECONDS

    def close(self):
        try:
            self.send("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _read_message(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the browser did not answer in time")
            ready, _, _ = select.select([self.inp], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.inp, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its DevTools pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=None):
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self.out, json.dumps(command).encode() + b"\0")
        while True:
            message = self._read_message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for_event(self, method):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read_message())

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise RuntimeError(f"the page's script failed: {result['exceptionDetails']}")
        return json.loads(result["result"]["value"])


def error_texts(events):
    errors = []
    for event in events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            errors.append(" ".join(str(a.get("value", a.get("description", "")))
                                   for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            errors.append(details.get("exception", {}).get("description") or details.get("text"))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            entry = params["entry"]
            errors.append(f"{entry.get('text')} {entry.get('url', '')}".strip())
    return errors


def click(browser, session, x, y):
    for kind in ("mousePressed", "mouseReleased"):
        browser.send("Input.dispatchMouseEvent",
                     {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1}, session)


def copy_with_button(browser, session):
    target = browser.evaluate(session, COPY_TARGET)
    if target is None:
        return None
    click(browser, session, target["x"], target["y"])
    result = browser.evaluate(session, COPY_RESULT)
    until = time.monotonic() + 5
    while result["label"] != "Copied" and time.monotonic() < until:
        time.sleep(0.1)
        result = browser.evaluate(session, COPY_RESULT)
    return result


def visit(browser, args):
    target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.send("Target.attachToTarget",
                           {"targetId": target, "flatten": True})["sessionId"]
    for domain in ("Runtime", "Log", "Page"):
        browser.send(f"{domain}.enable", session=session)
    browser.send("Emulation.setDeviceMetricsOverride",
                 {"width": args.width, "height": args.height, "deviceScaleFactor": 1,
                  "mobile": args.mobile}, session)
    browser.send("Emulation.setUserAgentOverride", {"userAgent": args.user_agent}, session)
    browser.send("Page.navigate", {"url": args.url}, session)
    browser.wait_for_event("Page.loadEventFired")
    facts = browser.evaluate(session, FACTS)
    shot = browser.send("Page.captureScreenshot", {"format": "png"}, session)
    with open(args.screenshot, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    facts["copy"] = copy_with_button(browser, session)
    # A last round trip, so that events the page sent before it are in.
    browser.evaluate(session, "JSON.stringify(0)")
    facts["errors"] = error_texts(browser.events)
    return facts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--width", type=int, required=True)
    parser.add_argument("--height", type=int, required=True)
    parser.add_argument("--user-agent", required=True)
    parser.add_argument("--mobile", action="store_true")
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    if not shutil.which("chromium"):
        sys.exit("page_in_browser: chromium is not installed (scripts/setup installs it)")
    profile = tempfile.mkdtemp(prefix="page-in-browser-")
    browser = None
    try:
        browser = Browser(profile)
        print(json.dumps(visit(browser, args)))
    except (OSError, RuntimeError, ValueError, KeyError) as failure:
        sys.exit(f"page_in_browser: {failure}")
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
