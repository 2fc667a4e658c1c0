#!/usr/bin/env python3
"""Builds a large set of harmless requests from real text shipped in Debian
packages, for measuring the rule pack's false positives on text nobody here
wrote.

Each item is a chunk of a real file (a manual page, a README, a licence,
Markdown or reStructuredText, an HTML page, a JSON or XML file, C headers,
Python, Perl, JavaScript or shell sources, a package's examples) of a field's
size: a few words up to a few kilobytes. Every item is delivered five ways:

  form             an application/x-www-form-urlencoded field (a wiki or CMS save)
  json             a JSON string value (an API that stores notes)
  multipart-field  a text field of a multipart/form-data body (a form with an upload)
  multipart-file   the content of a file part (an upload of the text as a file)
  query            a query value, cut to QUERY_CAP characters (a search box)

Both multipart shapes are kept: a text field is read by the text rules like a
form field, while a file part's content should not be, so a rule that reads
file content shows up only in multipart-file.

Output is JSON Lines as brivel-ruletest reads them, with expect "pass" and
class "benign-<delivery>-<source>"; the extra keys "delivery" and "source" are
for the measuring script (brivel-ruletest ignores them).

Deterministic: files are listed in sorted order and sampled with a fixed seed,
so the same machine gives the same set. Sources that are missing (a minimal
Debian without manual pages, say) are skipped and the other kinds fill in.

Python standard library only.
"""

import argparse
import glob
import gzip
import json
import os
import random
import re
import sys
import urllib.parse

HOST = "wiki.example.org"
UA = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
BOUNDARY = "----formdata-brivel-9c3b17e04a5d2f68"
QUERY_CAP = 512          # characters of text in a query value (a search box)
MAX_FILE_BYTES = 4 << 20  # files above this are read only this far
DELIVERIES = ("form", "json", "multipart-field", "multipart-file", "query")

# Source kinds: a name, the glob patterns (recursive) that find its files,
# the declared type of its upload, and how its text is cleaned.
SOURCES = [
    ("manpage", ["/usr/share/man/man[1-8]/*.gz"], "text/plain", "troff"),
    ("doc", ["/usr/share/doc/*/README*", "/usr/share/doc/*/NEWS*", "/usr/share/doc/*/*.txt",
             "/usr/share/doc/*/*.txt.gz", "/usr/share/doc/*/copyright", "/usr/share/common-licenses/*"],
     "text/plain", "plain"),
    ("markdown", ["/usr/share/doc/**/*.md", "/usr/share/doc/**/*.md.gz", "/usr/share/doc/**/*.markdown",
                  "/usr/share/doc/**/*.rst", "/usr/share/cmake*/Help/**/*.rst"], "text/markdown", "plain"),
    ("html", ["/usr/share/doc/**/*.html", "/usr/share/doc/**/*.htm"], "text/html", "html"),
    ("json", ["/usr/share/**/*.json"], "application/json", "plain"),
    ("xml", ["/usr/share/**/*.xml", "/usr/share/**/*.xsd", "/usr/share/**/*.svg"], "application/xml", "plain"),
    ("c", ["/usr/include/**/*.h", "/usr/share/doc/**/examples/**/*.c"], "text/x-c", "plain"),
    ("python", ["/usr/lib/python3/**/*.py", "/usr/lib/python3.*/**/*.py"], "text/x-python", "plain"),
    ("perl", ["/usr/share/perl/**/*.pm", "/usr/share/perl5/**/*.pm"], "text/x-perl", "plain"),
    ("javascript", ["/usr/share/javascript/**/*.js", "/usr/share/nodejs/**/*.js"], "text/javascript", "plain"),
    ("shell", ["/usr/share/bash-completion/completions/*", "/usr/share/doc/**/examples/**/*.sh"],
     "text/x-shellscript", "plain"),
    ("example", ["/usr/share/doc/*/examples/**/*"], "text/plain", "plain"),
]


def list_files(patterns):
    found = set()
    for p in patterns:
        for f in glob.glob(p, recursive=True):
            if f.endswith(".min.js") or "/node_modules/" in f:
                continue
            try:
                if os.path.isfile(f) and not os.path.islink(f) and os.path.getsize(f) > 64:
                    found.add(f)
            except OSError:
                pass
    return sorted(found)


def read_text(path):
    """The file's text, or None when it is not UTF-8 text."""
    try:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES)
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        # A cut at the read limit may split a character.
        try:
            return data[:-3].decode("utf-8") if len(data) == MAX_FILE_BYTES else None
        except UnicodeDecodeError:
            return None


_TROFF_ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),   # font changes
    (re.compile(r"\\s[+-]?\d"), ""),               # size changes
    (re.compile(r"\\\*?\(..|\\\*?\[[^\]]*\]"), ""),  # named characters and strings
    (re.compile(r"\\[-&e|^%]"), lambda m: {"\\-": "-", "\\e": "\\"}.get(m.group(0), "")),
    (re.compile(r"\\\""), None),                    # comment: handled per line
]


def strip_troff(text):
    """Roughly what `man` shows: macros dropped, their arguments kept."""
    out = []
    for line in text.splitlines():
        if line.startswith(('.\\"', "'\\\"", '.\\}')) or line.strip() in (".", "'"):
            continue
        if line.startswith((".", "'")):
            m = re.match(r"^[.'](\S+)\s*(.*)$", line)
            if not m:
                continue
            macro, args = m.group(1), m.group(2)
            if macro in ("SH", "SS", "B", "I", "BR", "IR", "RB", "RI", "BI", "IB", "TP", "IP", "Nm", "Nd",
                         "Sh", "Ss", "Fl", "Ar", "Op", "Pa", "Xr", "Dv", "Ev", "Em", "It", "Li", "Cm"):
                args = args.replace('"', "")
                if macro in ("BR", "IR", "RB", "RI", "BI", "IB"):
                    args = "".join(args.split())
                if args:
                    out.append(args)
            continue
        line = line.split('\\"', 1)[0]
        for pattern, repl in _TROFF_ESCAPES[:4]:
            line = pattern.sub(repl, line)
        out.append(line)
    return "\n".join(out)


_SCRIPT_STYLE = re.compile(r"<(script|style)\b.*?</\1\s*>", re.S | re.I)
_BODY = re.compile(r"<body\b[^>]*>(.*)</body>", re.S | re.I)


def clean_html(text):
    """The page's body markup. Script and style elements go: an editor field
    holds markup, and the sanitiser of any real CMS drops them, so keeping
    them would measure doxygen's jQuery, not text people write."""
    m = _BODY.search(text)
    if m:
        text = m.group(1)
    return _SCRIPT_STYLE.sub("", text)


CLEANERS = {"troff": strip_troff, "plain": lambda t: t, "html": clean_html}


def pick_size(rng):
    r = rng.random()
    if r < 0.3:
        return rng.randint(20, 200)
    if r < 0.8:
        return rng.randint(200, 1500)
    return rng.randint(1500, 4000)


def chunk(text, rng):
    """A run of whole lines of about the chosen size from a random place."""
    lines = text.splitlines()
    if not lines:
        return None
    size = pick_size(rng)
    start = rng.randrange(len(lines))
    out, n = [], 0
    for line in lines[start:]:
        if n and n + len(line) > size:
            break
        out.append(line)
        n += len(line) + 1
    piece = "\n".join(out).strip()
    if len(piece) > size:  # one long line: cut at a word
        cut = piece.rfind(" ", 0, size)
        piece = piece[: cut if cut > size // 2 else size]
    # Text, not whitespace or punctuation rows.
    if sum(ch.isalpha() for ch in piece) < max(8, len(piece) // 10):
        return None
    if BOUNDARY in piece:
        return None
    return piece


def cap_words(text, cap):
    if len(text) <= cap:
        return text
    cut = text.rfind(" ", 0, cap)
    return text[: cut if cut > cap // 2 else cap]


def headers(extra):
    h = {"Host": HOST, "User-Agent": UA, "Accept": "text/html,application/xhtml+xml,*/*;q=0.8",
         "Accept-Language": "en-GB,en;q=0.7", "Cookie": "wiki_session=5d41402abc4b2a76b9719d911017c592",
         "Referer": "https://%s/wiki/Special:Edit" % HOST}
    h.update(extra)
    return h


def multipart(parts):
    body = []
    for name, filename, ctype, value in parts:
        d = 'Content-Disposition: form-data; name="%s"' % name
        if filename is not None:
            d += '; filename="%s"' % filename
        head = d + "\r\n" + ("Content-Type: %s\r\n" % ctype if ctype else "")
        body.append("--%s\r\n%s\r\n%s\r\n" % (BOUNDARY, head, value))
    return "".join(body) + "--%s--\r\n" % BOUNDARY


def upload_name(path):
    base = os.path.basename(path)
    if base.endswith(".gz"):
        base = base[:-3]
    return re.sub(r"[^A-Za-z0-9._-]", "_", base) or "file.txt"


def deliver(delivery, source, ctype, path, text, title):
    cls = "benign-%s-%s" % (delivery, source)
    c = {"name": "%s %s" % (cls, path), "class": cls, "expect": "pass", "delivery": delivery, "source": source}
    q = urllib.parse.quote_plus
    if delivery == "form":
        c.update(method="POST", uri="/wiki/index.php?action=submit",
                 body="title=%s&text=%s&summary=%s&wpSave=Save" % (q(title), q(text), q("copy edit")),
                 headers=headers({"Content-Type": "application/x-www-form-urlencoded"}))
    elif delivery == "json":
        c.update(method="POST", uri="/api/v1/notes",
                 body=json.dumps({"title": title, "body": text, "tags": ["docs", source], "draft": False}),
                 headers=headers({"Content-Type": "application/json", "Accept": "application/json"}))
    elif delivery == "multipart-field":
        c.update(method="POST", uri="/forum/post",
                 body=multipart([("subject", None, None, title), ("message", None, None, text)]),
                 headers=headers({"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}))
    elif delivery == "multipart-file":
        c.update(method="POST", uri="/files/upload",
                 body=multipart([("description", None, None, title),
                                 ("attachment", upload_name(path), ctype, text)]),
                 headers=headers({"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}))
    elif delivery == "query":
        c.update(method="GET", uri="/search?q=%s&fulltext=1" % q(cap_words(text, QUERY_CAP)), headers=headers({}))
    else:
        raise ValueError(delivery)
    return c


def package_owners():
    """Path -> owning package, from dpkg's file lists (empty off Debian)."""
    owners = {}
    for lst in sorted(glob.glob("/var/lib/dpkg/info/*.list")):
        pkg = os.path.basename(lst)[: -len(".list")].split(":")[0]
        try:
            with open(lst, encoding="utf-8", errors="replace") as f:
                for line in f:
                    owners[line.rstrip("\n")] = pkg
        except OSError:
            pass
    return owners


def items_of(patterns, cleaner, want, rng, owners):
    """Up to `want` chunks of the files the patterns find. Only files a
    package ships count, and packages take turns, so one package with
    thousands of pages (a cloud SDK's manual, an icon theme) cannot make up a
    kind on its own: round after round, each package gives a chunk of its next
    file."""
    by_pkg = {}
    for f in list_files(patterns):
        pkg = owners.get(f) if owners else f.split("/")[3] if f.count("/") > 3 else "-"
        if pkg is not None:
            by_pkg.setdefault(pkg, []).append(f)
    pkgs = sorted(by_pkg)
    rng.shuffle(pkgs)
    for p in pkgs:
        rng.shuffle(by_pkg[p])
    got = []
    texts = {}
    for rnd in range(64):
        progressed = False
        for pkg in pkgs:
            if len(got) >= want:
                return got
            files = by_pkg[pkg]
            if not files:
                continue
            path = files[rnd % len(files)]
            if path not in texts:
                raw = read_text(path)
                texts[path] = CLEANERS[cleaner](raw) if raw is not None else ""
                if len(texts) > 400:  # keep memory bounded on large trees
                    texts.pop(next(iter(texts)))
            text = texts.get(path)
            if not text:
                files.remove(path)
                continue
            piece = chunk(text, rng)
            if piece:
                got.append((path, piece))
                progressed = True
        if not progressed and not any(by_pkg.values()):
            break
    return got


def title_of(path, rng):
    words = re.findall(r"[A-Za-z]{3,}", path)
    return " ".join(w.capitalize() for w in words[-2:]) or "Notes %d" % rng.randint(1, 999)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-o", "--output", default="-", help="JSON Lines file to write (default: stdout)")
    ap.add_argument("-n", "--items", type=int, default=4400, help="text items; each makes %d requests" % len(DELIVERIES))
    ap.add_argument("--seed", type=int, default=24, help="sampling seed")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    # Twice an even share is gathered from each kind; the kinds short of text
    # are served first and what they leave goes to the others.
    share = max(1, args.items // len(SOURCES))
    owners = package_owners()
    pools = {source: items_of(patterns, cleaner, 2 * share, random.Random("%d/%s" % (args.seed, source)), owners)
             for source, patterns, _, cleaner in SOURCES}
    found = {}
    remaining, left = args.items, len(pools)
    for source in sorted(pools, key=lambda s: (len(pools[s]), s)):
        take = min(len(pools[source]), remaining // left)
        if take:
            found[source] = pools[source][:take]
        remaining -= take
        left -= 1

    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    n = 0
    ctypes = {s[0]: s[2] for s in SOURCES}
    for source in sorted(found):
        for path, text in found[source]:
            title = title_of(path, rng)
            for d in DELIVERIES:
                out.write(json.dumps(deliver(d, source, ctypes[source], path, text, title), ensure_ascii=False) + "\n")
                n += 1
    if out is not sys.stdout:
        out.close()
    counts = ", ".join("%s %d" % (s, len(found[s])) for s in sorted(found))
    print("benign_corpus: %d requests from %d items (%s)" % (n, n // len(DELIVERIES), counts), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
