"""Renders every page of the built documentation site in headless Chromium and checks it.

    python3.14 tools/browsercheck.py SITE [--shots DIR] [--chromium PATH]

SITE is a Sphinx HTML build (build/docs-check/html under `make test`, docs/_build/html after
`make docs`). The pages are served over HTTP on 127.0.0.1 and opened one by one in two
windows, a desktop one of 1280 x 900 and a phone-sized one of 400 x 860, driven through the
DevTools protocol on a pipe (--remote-debugging-pipe: no WebSocket client needed). A page
fails, at either size, on:

- an image that did not load;
- an element wider than the viewport, or the page scrolling sideways (code blocks and tables
  that scroll inside their own box are fine as far as the page goes);
- at 1280 px, code wider than its block (the block would scroll; on a phone it may);
- an image without an alt text, or with a file name as its alt text; a figure without a
  caption; a figure's picture shown smaller than its file that is not a link to the image
  (on a phone it must open at full size with a tap);
- a console error, an uncaught exception or a failed request;
- an internal link to a missing page or to a missing anchor;
- Chinese text drawn as boxes (no font with those glyphs: every character comes out as the
  same empty box, so distinct characters give identical pictures);
- a sidebar title broken over more than one line;
- a word broken inside, across two lines: a dotted name may break after a dot (and any word
  after a hyphen, a slash or a comma, or before a bracket), never in the middle of "signal"
  or "savitzky_golay";
- a figure whose text is too small to read: the size its smallest text was drawn at (the
  PNG's "Smallest text" note, which the documentation's figures carry) times the picture's
  displayed width over its natural width, below READABLE_PX;
- navigation below the first screen: the search box of the sidebar, when the page has one,
  must start within the window's height (on a phone the sidebar comes before the text).

A screenshot of each page at each size goes into DIR/WxH (default DIR: SITE/../screenshots),
named after the page; a problem is reported with the size it was found at.
Exit status 0 when every page passes, 1 when one fails, 77 (with the reason) when Chromium
cannot run here, which `make test` reports as a skip.
"""

import argparse
import base64
import fcntl
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import unquote, urldefrag, urlsplit

# The desktop window first (Chromium starts at that size), then a phone's width.
SIZES = ((1280, 900), (400, 860))
WIDTH, HEIGHT = SIZES[0]
SKIP = 77
LOAD_TIMEOUT = 60.0
MAX_SHOT_HEIGHT = 8000
# Text in a figure shown smaller than this (CSS px) cannot be read.
READABLE_PX = 9.0
# The PNG text chunk that tells the size (px, at the file's own pixels) of a figure's smallest
# text.
TEXT_SIZE_KEY = b"Smallest text"

# Runs in each page once it has loaded; returns what the checks need.
PAGE_SCRIPT = r"""
(async () => {
  await document.fonts.ready;
  const vw = document.documentElement.clientWidth;
  const out = {images: [], wide: [], links: [], ids: [], cjk: null, logoLines: null,
               scrollWidth: document.documentElement.scrollWidth, viewport: vw};
  const describe = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    if (el.classList.length) s += "." + [...el.classList].join(".");
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 60);
    return text ? s + " \"" + text + "\"" : s;
  };
  for (const img of document.images) {
    if (!img.complete || img.naturalWidth === 0) out.images.push(img.currentSrc || img.src);
  }
  // An element that sticks out of the viewport, unless a box around it scrolls or clips
  // (a code block's <pre> with overflow: auto holds its long lines itself).
  const clipped = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowX;
      if (o !== "visible") return true;
    }
    return false;
  };
  for (const el of document.body.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if ((r.right > vw + 1 || r.left < -1) && !clipped(el)) {
      const parentWide = el.parentElement && out.wide.some((w) => w.el === el.parentElement);
      if (!parentWide) out.wide.push({el, text: describe(el) + " right=" + Math.round(r.right)});
    }
  }
  out.wide = out.wide.map((w) => w.text).slice(0, 20);
  // Code that does not fit its block: the block scrolls, but the reader has to scroll it.
  out.codeWide = [...document.querySelectorAll("div.body pre")]
    .filter((pre) => pre.scrollWidth > pre.clientWidth + 1)
    .map((pre) => describe(pre).slice(0, 80) + " needs " + pre.scrollWidth + " px of "
         + pre.clientWidth).slice(0, 20);
  // Pictures in the text say what they show: an alt text that is not a file name, and a
  // caption when they are a figure.
  out.badAlt = [...document.querySelectorAll("div.body img")]
    .filter((img) => !img.alt.trim() || /\.(png|jpe?g|svg|gif)$/i.test(img.alt.trim()))
    .map((img) => (img.getAttribute("src") || "") + " alt=" + JSON.stringify(img.alt));
  out.noCaption = [...document.querySelectorAll("div.body figure, div.body div.figure")]
    .filter((f) => !f.querySelector("figcaption, p.caption"))
    .map((f) => (f.querySelector("img") || f).getAttribute("src") || describe(f));
  // A figure's picture shown smaller than its file has pixels must open at full size with a
  // tap: a link around it to an image.
  out.shrunkUnlinked = [
    ...document.querySelectorAll("div.body figure img, div.body div.figure img")]
    .filter((img) => img.naturalWidth > 0
            && img.getBoundingClientRect().width < 0.75 * img.naturalWidth
            && !(img.closest("a[href]")
                 && /\.(png|jpe?g|svg|gif)$/i.test(new URL(img.closest("a[href]").href).pathname)))
    .map((img) => (img.getAttribute("src") || "") + " shown " +
         Math.round(img.getBoundingClientRect().width) + " px of " + img.naturalWidth);
  // Pictures as shown: their file, and their displayed and natural widths.
  out.pictures = [...document.querySelectorAll("div.body img")]
    .filter((img) => img.naturalWidth > 0)
    .map((img) => ({src: img.currentSrc || img.src, shown: img.getBoundingClientRect().width,
                    natural: img.naturalWidth}));
  // Words broken inside: a word (a run of non-space characters) of one text node whose
  // characters lie on two lines, where the break does not follow a dot, hyphen, slash or
  // comma. Code blocks (pre) never wrap and are left out.
  const mayBreakAfter = ".-/\u2013\u2014,;:)]}";
  const top = (range, node, i) => {
    range.setStart(node, i); range.setEnd(node, i + 1);
    const r = range.getClientRects();
    return r.length ? r[0].top : null;
  };
  out.brokenWords = [];
  const words = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => n.parentElement.closest("pre, script, style, .MathJax")
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT});
  const range = document.createRange();
  let textNode;
  while ((textNode = words.nextNode()) && out.brokenWords.length < 20) {
    const text = textNode.textContent;
    for (const m of text.matchAll(/\S{2,}/g)) {
      range.setStart(textNode, m.index); range.setEnd(textNode, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length < 2 || Math.abs(rects[rects.length - 1].top - rects[0].top) < 2) continue;
      let prev = top(range, textNode, m.index);
      for (let i = 1; i < m[0].length; i++) {
        const now = top(range, textNode, m.index + i);
        if (now !== null && prev !== null && Math.abs(now - prev) >= 2) {
          if (!mayBreakAfter.includes(m[0][i - 1]) && !"([{".includes(m[0][i])) {
            out.brokenWords.push(describe(textNode.parentElement).slice(0, 60) + ": \"" +
                                 m[0].slice(0, i) + " / " + m[0].slice(i) + "\"");
          }
          break;
        }
        if (now !== null) prev = now;
      }
    }
  }
  const search = document.querySelector(".sphinxsidebar #searchbox, .sphinxsidebar input[name=q]");
  out.searchTop = search ? search.getBoundingClientRect().top + window.scrollY : null;
  out.windowHeight = window.innerHeight;
  for (const a of document.querySelectorAll("a[href]")) out.links.push(a.href);
  for (const el of document.querySelectorAll("[id]")) out.ids.push(el.id);
  for (const el of document.querySelectorAll("a[name]")) out.ids.push(el.getAttribute("name"));
  const logo = document.querySelector(".sphinxsidebar h1.logo, .sphinxsidebar .logo");
  if (logo) {
    const lh = parseFloat(getComputedStyle(logo).lineHeight) ||
               1.2 * parseFloat(getComputedStyle(logo).fontSize);
    out.logoLines = Math.round(logo.getBoundingClientRect().height / lh);
  }
  // Chinese text: draw each distinct character in the font that the page gives it.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const han = /[\u4e00-\u9fff]/g;
  let node, font = null, chars = new Set();
  while ((node = walker.nextNode())) {
    const found = node.textContent.match(han);
    if (!found) continue;
    if (!font) {
      const cs = getComputedStyle(node.parentElement);
      font = cs.fontSize + " " + cs.fontFamily;
    }
    found.forEach((c) => chars.add(c));
    if (chars.size >= 8) break;
  }
  if (font) {
    const list = [...chars].slice(0, 8);
    const canvas = document.createElement("canvas");
    canvas.width = 64; canvas.height = 64;
    const ctx = canvas.getContext("2d", {willReadFrequently: true});
    ctx.font = font.replace(/^[\d.]+px/, "40px");
    const pictures = list.map((c) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.fillText(c, 4, 48);
      const d = ctx.getImageData(0, 0, 64, 64).data;
      let h = 0;
      for (let i = 3; i < d.length; i += 4) h = (h * 31 + d[i]) >>> 0;
      return h;
    });
    out.cjk = {font, chars: list.join(""), distinct: new Set(pictures).size,
               width: ctx.measureText(list[0]).width / 40};
  }
  return JSON.stringify(out);
})()
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    handler = functools.partial(Quiet, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    """Chromium with the DevTools protocol on fds 3 (commands) and 4 (replies and events)."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [chromium, "--headless", "--remote-debugging-pipe", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--hide-scrollbars",
                "--disable-extensions", "--disable-background-networking",
                "--font-render-hinting=none", f"--window-size={WIDTH},{HEIGHT}",
                f"--user-data-dir={profile}"]
        if os.geteuid() == 0:  # Chromium's sandbox refuses to start as root
            args.append("--no-sandbox")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

        def fds():  # in the child: the pipe ends onto fds 3 and 4, wherever they were
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                    for fd in (to_browser_r, from_browser_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        # Chromium's own log goes to a file: a pipe that nobody reads would fill and stall it.
        self.log = open(Path(profile) / "chromium.log", "w+b")
        self.proc = subprocess.Popen(args + ["about:blank"], env=env, preexec_fn=fds,
                                     close_fds=False, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                self.log.seek(0)
                err = self.log.read().decode(errors="replace")[-2000:]
                raise RuntimeError(f"Chromium closed the protocol pipe: {err}")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=None, timeout=LOAD_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, session, timeout=LOAD_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self.events[i]
                    return event
            self.events.append(self._read_message(deadline))

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.log.close()


def console_problems(events, session):
    problems = []
    for event in events:
        if event.get("sessionId") != session:
            continue
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
            problems.append(f"console error: {text}")
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text")
            problems.append(f"uncaught exception: {text}")
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            entry = params["entry"]
            if urlsplit(entry.get("url", "")).path == "/favicon.ico":
                continue  # asked for by the browser itself, now and then; no page links one
            problems.append(f"console error: {entry.get('text')} {entry.get('url', '')}".strip())
    return problems


@functools.cache
def smallest_text_px(path):
    """The size of a PNG figure's smallest text at the file's own pixels, from its text chunk
    TEXT_SIZE_KEY ('11.1 px'), or None when the file has no such note."""
    try:
        data = Path(path).read_bytes()
    except OSError:
        return None
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    at = 8
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.split(b"\0", 1)[0] == TEXT_SIZE_KEY:
            try:
                return float(body.split(b"\0", 1)[1].split()[0])
            except (IndexError, ValueError):
                return None
        if kind == b"IDAT":
            return None   # the notes that matplotlib writes come before the picture
        at += 12 + length
    return None


def small_text(pictures, site, base):
    """The figures of a page whose smallest text is shown below READABLE_PX."""
    found = []
    for picture in pictures:
        parts = urlsplit(picture["src"])
        if f"{parts.scheme}://{parts.netloc}" != base:
            continue
        drawn = smallest_text_px(site / unquote(parts.path).lstrip("/"))
        if drawn is None or not picture["natural"]:
            continue
        shown = drawn * picture["shown"] / picture["natural"]
        if shown < READABLE_PX:
            found.append(f"{unquote(parts.path).lstrip('/')} shows its smallest text at "
                         f"{shown:.1f} px (drawn at {drawn:.1f} px, shown "
                         f"{picture['shown']:.0f} px of {picture['natural']} wide; readable "
                         f"from {READABLE_PX:g} px)")
    return found


def check_page(browser, session, url, shot, width, site=None, base=None):
    """Opens `url` in the page of `session`, a window `width` px wide; returns (problems,
    facts)."""
    browser.events.clear()
    browser.send("Page.navigate", {"url": url}, session)
    browser.wait_for("Page.loadEventFired", session)
    result = browser.send("Runtime.evaluate", {"expression": PAGE_SCRIPT, "awaitPromise": True,
                                               "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise RuntimeError(f"the page script failed on {url}: {result['exceptionDetails']}")
    facts = json.loads(result["result"]["value"])
    problems = console_problems(browser.events, session)
    problems += [f"image did not load: {src}" for src in facts["images"]]
    if facts["scrollWidth"] > facts["viewport"] + 1:
        problems.append(f"the page scrolls sideways: {facts['scrollWidth']} px wide "
                        f"in a {facts['viewport']} px viewport")
    problems += [f"wider than the viewport: {w}" for w in facts["wide"]]
    if width >= WIDTH:  # on a phone a long line scrolls inside its block
        problems += [f"code wider than its block: {w}" for w in facts["codeWide"]]
    problems += [f"image without a description (alt text): {w}" for w in facts["badAlt"]]
    problems += [f"figure without a caption: {w}" for w in facts["noCaption"]]
    problems += [f"figure shrunk and not linked to its full size: {w}"
                 for w in facts["shrunkUnlinked"]]
    cjk = facts["cjk"]
    if cjk and len(cjk["chars"]) > 1 and cjk["distinct"] == 1:
        problems.append(f"Chinese text drawn as boxes: {cjk['chars']} all look alike in "
                        f"{cjk['font']}")
    if facts["logoLines"] is not None and facts["logoLines"] > 1:
        problems.append(f"the sidebar title takes {facts['logoLines']} lines")
    problems += [f"word broken inside: {w}" for w in facts["brokenWords"]]
    if site is not None:
        problems += [f"figure text too small: {w}"
                     for w in small_text(facts["pictures"], site, base)]
    if facts["searchTop"] is not None and facts["searchTop"] > facts["windowHeight"]:
        problems.append(f"navigation below the first screen: the search box starts at "
                        f"{facts['searchTop']:.0f} px, the window is {facts['windowHeight']} "
                        "px high")
    height = browser.send("Runtime.evaluate", {
        "expression": "document.documentElement.scrollHeight", "returnByValue": True},
        session)["result"]["value"]
    image = browser.send("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": min(height, MAX_SHOT_HEIGHT),
                 "scale": 1}}, session)
    shot.parent.mkdir(parents=True, exist_ok=True)
    shot.write_bytes(base64.b64decode(image["data"]))
    return problems, facts


def link_problems(pages, facts_by_page, site, base):
    """Internal links whose page is missing, or whose anchor that page does not have."""
    problems = {}
    for page, facts in facts_by_page.items():
        for href in facts["links"]:
            target, fragment = urldefrag(href)
            parts = urlsplit(target)
            if f"{parts.scheme}://{parts.netloc}" != base:
                continue
            path = unquote(parts.path).lstrip("/") or "index.html"
            if path.endswith("/"):
                path += "index.html"
            if not (site / path).is_file():
                problems.setdefault(page, []).append(f"link to a missing page: {path}")
                continue
            if fragment and path in facts_by_page:
                if unquote(fragment) not in facts_by_page[path]["ids"]:
                    problems.setdefault(page, []).append(
                        f"link to a missing anchor: {path}#{fragment}")
    return problems


def find_chromium(given):
    """The browser named by --chromium (nothing else when it is given), else Debian's."""
    for candidate in [given] if given else ["chromium", "/usr/bin/chromium"]:
        found = shutil.which(candidate)
        if found:
            return found
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", type=Path)
    parser.add_argument("--shots", type=Path)
    parser.add_argument("--chromium")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)
    site = args.site.resolve()
    shots = (args.shots or site.parent / "screenshots").resolve()
    if not (site / "index.html").is_file():
        print(f"browsercheck: {site} holds no built site (index.html)", file=sys.stderr)
        return 2
    chromium = find_chromium(args.chromium)
    if chromium is None:
        print(f"browsercheck: skipped: {args.chromium or 'chromium'} is not installed here "
              "(Debian's package chromium)")
        return SKIP
    pages = sorted(p.relative_to(site).as_posix() for p in site.rglob("*.html")
                   if not p.relative_to(site).parts[0].startswith("_"))
    server = serve(site)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    facts_by_page, problems = {}, {}
    with tempfile.TemporaryDirectory(prefix="browsercheck-") as profile:
        try:
            browser = Browser(chromium, profile)
            target = browser.send("Target.createTarget", {"url": "about:blank"})
            session = browser.send("Target.attachToTarget", {"targetId": target["targetId"],
                                                             "flatten": True})["sessionId"]
        except (OSError, RuntimeError, TimeoutError) as exc:
            print(f"browsercheck: skipped: Chromium cannot run here ({exc})")
            server.shutdown()
            return SKIP
        try:
            for domain in ("Page", "Runtime", "Log"):
                browser.send(f"{domain}.enable", session=session)
            for width, height in SIZES:
                size = f"{width}x{height}"
                browser.send("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1,
                    "mobile": False}, session)
                for page in pages:
                    shot = shots / size / (page.removesuffix(".html").replace("/", "-")
                                           + ".png")
                    found, facts = check_page(browser, session, f"{base}/{page}", shot, width,
                                              site, base)
                    facts_by_page.setdefault(page, facts)
                    if found:
                        problems.setdefault(page, []).extend(
                            f"{problem} (at {size})" for problem in found)
                    if not args.quiet:
                        print(f"browsercheck: {page} at {size}: "
                              f"{'ok' if not found else 'FAILED'}")
        finally:
            browser.close()
            server.shutdown()
    for page, found in link_problems(pages, facts_by_page, site, base).items():
        problems.setdefault(page, []).extend(found)
    for page, found in sorted(problems.items()):
        for problem in found:
            print(f"browsercheck: {page}: {problem}", file=sys.stderr)
    sizes = " and ".join(f"{w}x{h}" for w, h in SIZES)
    print(f"browsercheck: {len(pages)} pages at {sizes}, "
          f"{sum(map(len, problems.values()))} problems; screenshots in {shots}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
