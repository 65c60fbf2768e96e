"""The browser check of the documentation site finds the faults it is there to find.

A small site with one fault of each kind, rendered by the same tool that `make test` runs on
the real site; and Chinese text rendered without any font that has its glyphs.
"""

import base64
import os
import struct
import zlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "browsercheck.py"

pytestmark = [
    pytest.mark.skipif(shutil.which("chromium") is None, reason="Chromium is not installed"),
    # Chromium stays out of the sanitizer pass, as the check itself does.
    pytest.mark.skipif(bool(os.environ.get("VODUV_SANITIZER_RUN")),
                       reason="the browser check runs outside the sanitizer pass"),
]

# A 1 x 1 PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def grey_png(width, height, smallest_text=None):
    """A grey PNG of this size (8-bit greyscale); with `smallest_text`, the note of a drawn
    figure whose smallest text has that size in px."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    note = (chunk(b"tEXt", b"Smallest text\0" + f"{smallest_text} px".encode())
            if smallest_text else b"")
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + note
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>{title}</title>
<style>body {{ margin: 0; font-family: serif; }} pre {{ overflow-x: auto; width: 400px; }}</style>
</head><body><div class="sphinxsidebar"><h1 class="logo">{logo}</h1></div>
<div class="body">{body}</div></body></html>"""

GOOD_BODY = """<p id="top">一些数学运算的相关算法。数据平滑（滤波）。</p>
<figure><img src="pixel.png" alt="a single grey pixel"><figcaption>A pixel.</figcaption></figure>
<a href="other.html#there">there</a> <a href="#top">top</a> <a href="https://example.org/x">out</a>
<pre>short code</pre>"""

FAULTS = {
    "broken image": ('<img src="missing.png" alt="a missing picture">',
                     "image did not load: "),
    "wide element": ('<div style="width: 3000px">wide</div>', "wider than the viewport: div"),
    "console error": ("<script>console.error('boom')</script>", "console error: boom"),
    "exception": ("<script>null.x</script>", "uncaught exception: TypeError"),
    "missing page": ('<a href="nowhere.html">x</a>', "link to a missing page: nowhere.html"),
    "missing anchor": ('<a href="other.html#gone">x</a>',
                       "link to a missing anchor: other.html#gone"),
    "long code": ("<pre>" + "x = 1  " * 80 + "</pre>", "code wider than its block: pre"),
    "file name as alt": ('<img src="pixel.png" alt="pixel.png">',
                         "image without a description (alt text): pixel.png"),
    "figure without caption": ('<figure><img src="pixel.png" alt="a pixel"></figure>',
                               "figure without a caption: pixel.png"),
    "logo on two lines": ("", "the sidebar title takes "),
    "navigation at the bottom": ('<div style="height: 2000px">text</div><div class="sphinxsidebar">'
                                 '<div id="searchbox"><input name="q"></div></div>',
                                 "navigation below the first screen: the search box starts at "),
}

# A dotted name in a heading as today's pages had it (breaks anywhere) and as they have it now
# (a break opportunity after each dot, and nowhere else).
BROKEN_NAME = ('<h1 style="font-size: 40px; overflow-wrap: anywhere">'
               'tarvo._algos.voduv.signal</h1>')
WHOLE_NAME = ('<h1 style="font-size: 40px">tarvo.<wbr>_algos.<wbr>voduv.<wbr>signal</h1>'
              '<p>savitzky_golay(x, 5, times=1, axis=1) breaks at spaces</p>')

# Fine in the desktop window, faults in a phone's: only the 400 px run finds them. A box too
# wide for 400 px; a wide figure that shrinks to fit the phone's width but is not a link to
# its full size (the same figure inside such a link is fine).
NARROW_ONLY = {
    "narrow.html": ('<div style="width: 600px">fits 1280 px, not 400 px</div>',
                    "wider than the viewport: div"),
    "narrowfigure.html": ('<figure><img src="wide.png" alt="a wide grey band" '
                          'style="max-width: 100%"><figcaption>Wide.</figcaption></figure>'
                          '<figure><a href="wide.png"><img src="wide.png" alt="the band, linked" '
                          'style="max-width: 100%"></a><figcaption>Linked.</figcaption></figure>',
                          "figure shrunk and not linked to its full size: wide.png shown "),
    "brokenname.html": (BROKEN_NAME, "word broken inside: h1 "),
    "smalltext.html": ('<figure><a href="drawn.png"><img src="drawn.png" alt="a drawn figure" '
                       'style="max-width: 100%"></a><figcaption>Drawn.</figcaption></figure>',
                       "figure text too small: drawn.png shows its smallest text at "),
}


def run_tool(site, *args, env=None, skip=True):
    result = subprocess.run([sys.executable, str(TOOL), str(site), "--shots",
                             str(site.parent / "shots"), *args], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, **(env or {})))
    if result.returncode == 77 and skip:
        pytest.skip(result.stdout.strip())
    return result


@pytest.fixture
def site(tmp_path):
    site = tmp_path / "html"
    site.mkdir()
    (site / "pixel.png").write_bytes(PIXEL)
    (site / "index.html").write_text(PAGE.format(title="good", logo="short", body=GOOD_BODY),
                                     encoding="utf-8")
    (site / "other.html").write_text(
        PAGE.format(title="other", logo="short", body='<h2 id="there">There</h2>'),
        encoding="utf-8")
    for i, (name, (body, _)) in enumerate(FAULTS.items()):
        logo = ("tarvo._algos.voduv.signal " * 20) if name == "logo on two lines" else "short"
        (site / f"fault{i}.html").write_text(PAGE.format(title=name, logo=logo, body=body),
                                             encoding="utf-8")
    (site / "wide.png").write_bytes(grey_png(1000, 20))
    (site / "drawn.png").write_bytes(grey_png(1000, 20, smallest_text=20.0))
    (site / "wholename.html").write_text(
        PAGE.format(title="whole name", logo="short", body=WHOLE_NAME), encoding="utf-8")
    for page, (body, _) in NARROW_ONLY.items():
        (site / page).write_text(PAGE.format(title=page, logo="short", body=body),
                                 encoding="utf-8")
    return site


def test_each_fault_is_found_on_its_page_and_nowhere_else(site):
    result = run_tool(site)
    assert result.returncode == 1, result.stdout + result.stderr
    reported = {}
    for line in result.stderr.splitlines():
        page, _, problem = line.removeprefix("browsercheck: ").partition(": ")
        reported.setdefault(page, []).append(problem)
    for good in ("index.html", "other.html", "wholename.html"):
        assert good not in reported, reported
    for i, (name, (_, expected)) in enumerate(FAULTS.items()):
        found = reported.get(f"fault{i}.html", [])
        assert any(p.startswith(expected) for p in found), (name, found)
    for page, (_, expected) in NARROW_ONLY.items():
        narrow = reported.get(page, [])
        assert any(p.startswith(expected) for p in narrow), (page, narrow)
        assert all(p.endswith("(at 400x860)") for p in narrow), (page, narrow)
    (figure,) = reported["narrowfigure.html"]  # the linked one passes
    pages = ["index", "other", "wholename", "narrow", "narrowfigure", "brokenname",
             "smalltext"] + [f"fault{i}"
                                                             for i in range(len(FAULTS))]
    for size in ("1280x900", "400x860"):
        shots = sorted(p.name for p in (site.parent / "shots" / size).iterdir())
        assert shots == sorted(f"{page}.png" for page in pages), size


def test_chinese_text_without_a_font_for_it_is_reported(site, tmp_path):
    for page in [*site.glob("fault*.html"), *(site / name for name in NARROW_ONLY),
                 site / "wholename.html"]:
        page.unlink()
    # A font configuration that knows only DejaVu, which has no Chinese glyphs.
    config = tmp_path / "fonts.conf"
    config.write_text(f"""<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>
<cachedir>{tmp_path / 'fc-cache'}</cachedir></fontconfig>
""")
    with_font = run_tool(site)
    assert with_font.returncode == 0, with_font.stdout + with_font.stderr
    without = run_tool(site, env={"FONTCONFIG_FILE": str(config)})
    assert without.returncode == 1
    assert "index.html: Chinese text drawn as boxes" in without.stderr, without.stderr


@pytest.mark.parametrize("browser, reason", [
    ("/nonexistent/chromium", "/nonexistent/chromium is not installed here"),
    ("false", "Chromium cannot run here"),   # starts, and exits at once
])
def test_a_browser_that_cannot_run_is_a_skip_with_its_reason(site, browser, reason):
    result = run_tool(site, "--chromium", browser, skip=False)
    assert result.returncode == 77, result.stdout + result.stderr
    assert result.stdout.startswith("browsercheck: skipped: ") and reason in result.stdout
