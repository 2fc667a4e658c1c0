#!/usr/bin/python3
"""Drives a WordPress site with headless Chromium, once straight against the
application and once through brivel-proxy, and prints one table: each flow,
whether it worked straight and through the proxy, and what was seen.

Started by scripts/realapp-check.sh, which sets up the site and the proxies.
Exit status: 0 when every flow that works straight also works through the
proxy (and nothing arrived changed), 1 otherwise.
"""

import argparse
import hashlib
import http.client
import json
import os
import struct
import subprocess
import sys
import time
import traceback
import urllib.parse
import urllib.request
import zlib

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WORDPRESS = "/usr/share/wordpress"

# What an author of a technical blog writes: a query, a shell pipeline, a
# script and markup shown as code. Each of these shapes looks like an attack
# to a naive filter; a site that publishes them must still be able to save.
POST_TITLE = "Reporting query for the orders of last week"
POST_SQL = ("SELECT o.id, o.total FROM orders o WHERE o.created_at > NOW() - INTERVAL 7 DAY "
            "AND o.status = 'paid' ORDER BY o.total DESC LIMIT 10;")
POST_SHELL = "grep -c 'ERROR' /var/log/app/*.log | sort -t: -k2 -n | tail -3"
POST_SCRIPT = "<script>document.getElementById('total').textContent = rows.length;</script>"


def escape_html(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


POST_CONTENT = (
    "<!-- wp:paragraph -->\n<p>To list the <strong>ten largest</strong> paid orders of the last "
    "week, run this in the <em>reporting</em> database:</p>\n<!-- /wp:paragraph -->\n\n"
    "<!-- wp:code -->\n<pre class=\"wp-block-code\"><code>" + escape_html(POST_SQL) +
    "</code></pre>\n<!-- /wp:code -->\n\n"
    "<!-- wp:paragraph -->\n<p>Then count the errors per log file:</p>\n<!-- /wp:paragraph -->\n\n"
    "<!-- wp:code -->\n<pre class=\"wp-block-code\"><code>" + escape_html(POST_SHELL) +
    "</code></pre>\n<!-- /wp:code -->\n\n"
    "<!-- wp:paragraph -->\n<p>The page shows the count with:</p>\n<!-- /wp:paragraph -->\n\n"
    "<!-- wp:code -->\n<pre class=\"wp-block-code\"><code>" + escape_html(POST_SCRIPT) +
    "</code></pre>\n<!-- /wp:code -->\n\n"
    "<!-- wp:html -->\n<table class=\"orders\"><tr><th>Order</th><th>Total</th></tr>"
    "<tr><td><a href=\"/?s=order+1042\">#1042</a></td><td>&euro;1,250.00</td></tr></table>\n"
    "<!-- /wp:html -->"
)

COMMENT_TEXT = ("Thanks, this saved me an afternoon! On MariaDB I had to write "
                "INTERVAL 7 DAY in capitals, and my report's WHERE clause also needed "
                "status != 'refunded'. Isn't that worth a note?")

# A shop's staff page quoting the payment provider's test card: the editor
# must get the text back as stored, or saving writes over it.
CARD_POST = ("<!-- wp:paragraph -->\n<p>For checkout tests use the card 4111 1111 1111 1111, "
             "any future expiry date and CVC 123.</p>\n<!-- /wp:paragraph -->")

TAGLINE = "Notes on SQL, shell & the web - orders, logs and reports"

FETCH_JS = """
const [url, headers, done] = arguments;
fetch(url, {headers: headers || {}, cache: 'no-store', redirect: 'follow', credentials: 'include'})
  .then(async r => {
    const buf = await r.arrayBuffer();
    const digest = await crypto.subtle.digest('SHA-256', buf);
    const hex = Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('');
    const h = {};
    r.headers.forEach((v, k) => { h[k] = v; });
    let text = '';
    try { text = new TextDecoder('utf-8', {fatal: false}).decode(buf.slice(0, 200000)); } catch (e) {}
    done({status: r.status, sha256: hex, length: buf.byteLength, headers: h, url: r.url, text: text});
  })
  .catch(e => done({error: String(e)}));
"""


class FlowFailed(Exception):
    pass


class Skipped(Exception):
    pass


def plain_quotes(text):
    """WordPress shows typed quotes as typographic ones (wptexturize)."""
    for fancy, plain in (("\u2018", "'"), ("\u2019", "'"), ("\u201c", '"'), ("\u201d", '"')):
        text = text.replace(fancy, plain)
    return " ".join(text.split())


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------- test files

def make_png(path, width=900, height=600):
    """A photo-sized PNG of noise (so it does not compress away) with a
    gradient, written by hand so the check needs no imaging library."""
    rows = bytearray()
    seed = os.urandom(width * height * 3)
    for y in range(height):
        rows.append(0)
        line = bytearray(seed[y * width * 3:(y + 1) * width * 3])
        for x in range(0, width * 3, 3):
            line[x] = (line[x] & 0x3F) + (x * 191 // (width * 3))
            line[x + 2] = (line[x + 2] & 0x3F) + (y * 191 // height)
        rows += line

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def make_pdf(path, padding_bytes):
    """A valid PDF with one text page and a large embedded stream, over the
    proxy's 10 MiB inspection buffer. Its cross-reference table is the digit
    runs (ten-digit offsets) that a card masker must never touch, and the
    page text carries a card-shaped number."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
    ]
    text = (b"BT /F1 18 Tf 72 720 Td (Invoice 2026-1042) Tj 0 -24 Td "
            b"(Card on file: 4111 1111 1111 1111) Tj 0 -24 Td (Total EUR 1250.00) Tj ET")
    objects.append(b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    blob = os.urandom(padding_bytes)
    objects.append(b"<< /Length %d >>\nstream\n" % len(blob) + blob + b"\nendstream")
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


# ------------------------------------------------------------------- browser

def new_browser(downloads, origins):
    options = webdriver.ChromeOptions()
    # The checks hash what arrives with WebCrypto, which a page only has in a
    # secure context: these plain-HTTP test origins are declared as such.
    options.add_argument("--unsafely-treat-insecure-origin-as-secure=" + ",".join(origins))
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1400,1000", "--no-proxy-server", "--disable-extensions",
                "--no-first-run", "--disable-background-networking"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": downloads})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(120)
    return driver


def wait_for(driver, condition, timeout=30, what="the page"):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.2).until(condition)
    except TimeoutException:
        raise FlowFailed("timed out waiting for %s (at %s, title %r: %s)" %
                         (what, driver.current_url, driver.title, page_excerpt(driver)))


def page_excerpt(driver, limit=160):
    try:
        text = driver.find_element(By.TAG_NAME, "body").text
    except WebDriverException:
        return ""
    return " ".join(text.split())[:limit]


def browser_fetch(driver, url, headers=None):
    result = driver.execute_async_script(FETCH_JS, url, headers or {})
    if result.get("error"):
        raise FlowFailed("fetch %s: %s" % (url, result["error"]))
    return result


# -------------------------------------------------------------------- the run

class Site:
    def __init__(self, label, base, args, uploads):
        self.label = label
        self.base = base.rstrip("/")
        self.netloc = urllib.parse.urlsplit(self.base).netloc
        self.args = args
        self.uploads = uploads      # file name -> URL path, filled by the upload flows
        self.post = None            # {"id", "link"} of the post the administrator saved
        self.suffix = label

    def url(self, path):
        return self.base + path


class Runner:
    def __init__(self, args):
        self.args = args
        self.rows = []              # flow names in order
        self.results = {}           # (flow, label) -> (status, note)
        self.password = open(args.password_file).read().strip()
        self.files = {}
        self.uploaded_paths = {}    # file kind -> {label: path}

    def record(self, flow, label, status, note):
        if flow not in self.rows:
            self.rows.append(flow)
        self.results[(flow, label)] = (status, note)
        print("  %-8s %-40s %-5s %s" % (label, flow, status, note), flush=True)

    def run_flow(self, flow, site, func, *extra):
        started = time.monotonic()
        try:
            note = func(site, *extra) or ""
            status = "ok"
        except Skipped as e:
            status, note = "skip", str(e)
        except FlowFailed as e:
            status, note = "FAIL", str(e)
        except WebDriverException as e:
            status, note = "FAIL", "browser: " + " ".join(str(e).split())[:200]
        except Exception as e:  # a fault of the driver itself is a failed flow, shown whole
            status, note = "FAIL", "%s: %s" % (type(e).__name__, e)
            traceback.print_exc()
        self.record(flow, site.label, status, "%s (%.1f s)" % (note, time.monotonic() - started)
                    if note else "(%.1f s)" % (time.monotonic() - started))
        return status == "ok"

    # ------------------------------------------------------ administrator

    def admin_login(self, site):
        d = self.driver
        d.delete_all_cookies()
        d.get(site.url("/wp-login.php"))
        wait_for(d, lambda d: d.find_elements(By.ID, "user_login"), what="the login form")
        d.find_element(By.ID, "user_login").send_keys(self.args.user)
        d.find_element(By.ID, "user_pass").send_keys(self.password)
        d.find_element(By.ID, "wp-submit").click()
        wait_for(d, lambda d: "/wp-admin" in d.current_url or d.find_elements(By.ID, "login_error"),
                 what="the dashboard after logging in")
        landed = urllib.parse.urlsplit(d.current_url)
        if landed.netloc != site.netloc:
            raise FlowFailed("after logging in the browser is at %s, not on %s" % (d.current_url, site.netloc))
        if "/wp-admin" not in landed.path:
            raise FlowFailed("not logged in: " + page_excerpt(d))
        return "landed on %s%s" % (landed.netloc, landed.path)

    def admin_dashboard(self, site):
        d = self.driver
        d.get(site.url("/wp-admin/index.php"))
        wait_for(d, lambda d: d.find_elements(By.ID, "dashboard-widgets"), what="the dashboard widgets")
        heading = d.find_element(By.CSS_SELECTOR, ".wrap h1").text
        return "heading %r" % heading

    def open_editor(self, site, path):
        d = self.driver
        d.get(site.url(path))
        wait_for(d, lambda d: d.execute_script(
            "return !!(window.wp && wp.data && wp.data.select('core/editor') "
            "&& wp.data.select('core/editor').getCurrentPostId())"), timeout=60, what="the block editor")

    def save_in_editor(self, edits):
        """Saves the post open in the block editor the way its Publish and
        Update buttons do (the editor's store, then the REST API)."""
        saved = self.driver.execute_async_script("""
            const [edits, done] = arguments;
            const editor = wp.data.dispatch('core/editor');
            editor.editPost(edits);
            editor.savePost().then(() => {
              const sel = wp.data.select('core/editor');
              const notices = wp.data.select('core/notices').getNotices()
                .filter(n => n.status === 'error').map(n => n.content);
              done({id: sel.getCurrentPostId(), link: sel.getPermalink(),
                    failed: sel.didPostSaveRequestFail(), notices: notices});
            }).catch(e => done({failed: true, notices: [String(e)]}));
        """, edits)
        if saved.get("failed"):
            raise FlowFailed("saving failed: %s" % "; ".join(saved.get("notices") or ["no message"]))
        return saved

    def stored_content(self, post_id):
        """The post as the database holds it, past every layer in between."""
        out = subprocess.run(["mariadb", "--socket=" + self.args.db_socket, "-u", "root", "-N", "-B", "-r",
                              "-e", "SELECT post_content FROM wp_posts WHERE ID = %d" % int(post_id),
                              "wordpress"], check=True, capture_output=True, text=True).stdout
        return out[:-1] if out.endswith("\n") else out

    def admin_post(self, site):
        d = self.driver
        self.open_editor(site, "/wp-admin/post-new.php")
        title = "%s (%s)" % (POST_TITLE, site.label)
        saved = self.save_in_editor({"title": title, "content": POST_CONTENT, "status": "publish"})
        # What the application stored must be what the author typed: read it
        # back through the same channel, unrendered.
        stored = d.execute_async_script("""
            const [id, done] = arguments;
            wp.apiFetch({path: '/wp/v2/posts/' + id + '?context=edit'})
              .then(p => done({raw: p.content.raw, title: p.title.raw, status: p.status}))
              .catch(e => done({error: (e && (e.message || e.code)) || String(e)}));
        """, saved["id"])
        if stored.get("error"):
            raise FlowFailed("reading the post back failed: %s" % stored["error"])
        if stored["raw"] != POST_CONTENT or stored["title"] != title:
            raise FlowFailed("the editor reads back another text than was typed")
        if self.stored_content(saved["id"]) != POST_CONTENT:
            raise FlowFailed("the database holds another text than was typed")
        site.post = {"id": saved["id"], "link": saved["link"], "title": title}
        return "post %s published via the REST API, stored byte-identical" % saved["id"]

    def admin_card_round_trip(self, site):
        d = self.driver
        self.open_editor(site, "/wp-admin/post-new.php")
        title = "Checkout testing (%s)" % site.label
        saved = self.save_in_editor({"title": title, "content": CARD_POST, "status": "draft"})
        if self.stored_content(saved["id"]) != CARD_POST:
            raise FlowFailed("the first save stored another text")
        # Open it again and add a line, as an editor does: the editor saves
        # the text it was given, so it must have been given what is stored.
        self.open_editor(site, "/wp-admin/post.php?post=%d&action=edit" % int(saved["id"]))
        shown = d.execute_script("return wp.data.select('core/editor').getEditedPostContent()")
        addition = "\n\n<!-- wp:paragraph -->\n<p>Checked again before the release.</p>\n<!-- /wp:paragraph -->"
        d.execute_script("wp.data.dispatch('core/block-editor').insertBlocks("
                         "wp.blocks.createBlock('core/paragraph', {content: arguments[0]}))",
                         "Checked again before the release.")
        self.save_in_editor({})
        stored = self.stored_content(saved["id"])
        if stored != CARD_POST + addition:
            raise FlowFailed("adding a line changed the stored text to %r (the editor was given %r)" %
                             (stored[27:100], shown[27:100]))
        return "draft %s: the added line saved, the rest kept as stored" % saved["id"]

    def admin_upload(self, site, kind):
        d = self.driver
        source = self.files[kind]
        d.get(site.url("/wp-admin/media-new.php"))
        wait_for(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#plupload-upload-ui input[type=file]"),
                 what="the media uploader")
        d.find_element(By.CSS_SELECTOR, "#plupload-upload-ui input[type=file]").send_keys(source)

        def finished(d):
            done = d.find_elements(By.CSS_SELECTOR, "#media-items .copy-attachment-url")
            if done:
                return ("ok", done[0].get_attribute("data-clipboard-text"))
            errors = d.find_elements(By.CSS_SELECTOR, "#media-items .error-div, #media-items .error")
            if errors and errors[0].text.strip():
                return ("error", " ".join(errors[0].text.split()))
            return None

        state, value = wait_for(d, finished, timeout=120, what="the upload to finish")
        if state == "error":
            raise FlowFailed("upload refused: %s" % value)
        path = urllib.parse.urlsplit(value).path
        if urllib.parse.urlsplit(value).netloc != site.netloc:
            raise FlowFailed("the uploaded file's address %s is not on %s" % (value, site.netloc))
        self.uploaded_paths.setdefault(kind, {})[site.label] = path
        return "%s, %d bytes" % (path, os.path.getsize(source))

    def admin_settings(self, site):
        d = self.driver
        d.get(site.url("/wp-admin/options-general.php"))
        wait_for(d, lambda d: d.find_elements(By.ID, "blogdescription"), what="the settings form")
        field = d.find_element(By.ID, "blogdescription")
        field.clear()
        tagline = "%s (%s)" % (TAGLINE, site.label)
        field.send_keys(tagline)
        d.find_element(By.ID, "submit").click()
        wait_for(d, lambda d: d.find_elements(By.ID, "setting-error-settings_updated")
                 or not d.find_elements(By.ID, "blogdescription"), what="the settings to be saved")
        if not d.find_elements(By.ID, "setting-error-settings_updated"):
            raise FlowFailed("not saved: %s" % page_excerpt(d))
        kept = d.find_element(By.ID, "blogdescription").get_attribute("value")
        if kept != tagline:
            raise FlowFailed("tagline saved as %r" % kept)
        landed = urllib.parse.urlsplit(d.current_url).netloc
        if landed != site.netloc:
            raise FlowFailed("redirected to %s" % d.current_url)
        return "tagline saved, back on %s" % landed

    def admin_logout(self, site):
        d = self.driver
        d.get(site.url("/wp-admin/index.php"))
        link = wait_for(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#wp-admin-bar-logout a"),
                        what="the log-out link")[0].get_attribute("href")
        d.get(link)
        wait_for(d, lambda d: "loggedout=true" in d.current_url, what="the logged-out page")
        landed = urllib.parse.urlsplit(d.current_url).netloc
        if landed != site.netloc:
            raise FlowFailed("logged out onto %s" % d.current_url)
        d.get(site.url("/wp-admin/index.php"))
        wait_for(d, lambda d: d.find_elements(By.ID, "user_login"), what="the login form after logging out")
        return "logged out, admin pages ask for a login again"

    # ------------------------------------------------------------- visitor

    def visitor_front(self, site):
        d = self.driver
        d.get(site.url("/"))
        wait_for(d, lambda d: d.find_elements(By.CSS_SELECTOR, "main, .wp-site-blocks"), what="the front page")
        if "Brivel check blog" not in d.title:
            raise FlowFailed("title %r: %s" % (d.title, page_excerpt(d)))
        links = [a.get_attribute("href") or "" for a in d.find_elements(By.TAG_NAME, "a")]
        foreign = [h for h in links if h.startswith("http") and urllib.parse.urlsplit(h).netloc not in
                   (site.netloc, "wordpress.org")]
        if foreign:
            raise FlowFailed("links leave the site: %s" % foreign[:3])
        return "%d links, all on %s" % (len(links), site.netloc)

    def visitor_pages_unchanged(self, site):
        """The pages a visitor gets are the application's, byte for byte but
        for the site's address: whatever the proxy inspects or masks, it
        must not rewrite markup."""
        post, from_other = self.post_under_test(site)
        straight = self.sites[0]
        d = self.driver
        d.get(site.url("/"))
        for path in ("/", urllib.parse.urlsplit(post["link"]).path):
            got = browser_fetch(d, site.url(path))["text"]
            req = urllib.request.Request(straight.url(path), headers={"Accept-Encoding": "identity"})
            with urllib.request.urlopen(req, timeout=60) as resp:
                sent = resp.read().decode("utf-8", "replace")[:200000]
            # The site's address as the page spells it: plain, and escaped
            # inside links that carry it as a parameter (oEmbed discovery).
            for a, b in ((straight.netloc, site.netloc),
                         (urllib.parse.quote(straight.netloc, safe=""), urllib.parse.quote(site.netloc, safe=""))):
                sent = sent.replace(a, b)
            if got != sent:
                at = next((i for i, (a, b) in enumerate(zip(got, sent)) if a != b), min(len(got), len(sent)))
                raise FlowFailed("%s differs from the application's at byte %d: %r, sent %r" %
                                 (path, at, got[max(0, at - 30):at + 30], sent[max(0, at - 30):at + 30]))
        return "the front page and the post as the application sent them%s" % from_other

    def post_under_test(self, site):
        """The post this run's administrator saved or, when that was refused,
        the one the other run saved, so the visitor flows still run."""
        if site.post:
            return site.post, ""
        for other in self.sites:
            if other.post:
                link = urllib.parse.urlsplit(other.post["link"])._replace(netloc=site.netloc).geturl()
                return dict(other.post, link=link), " (post saved %s)" % other.label
        raise Skipped("no post was saved by the administrator flow")

    def visitor_post(self, site):
        post, from_other = self.post_under_test(site)
        d = self.driver
        d.get(post["link"])
        wait_for(d, lambda d: d.find_elements(By.CSS_SELECTOR, "pre code"), what="the post's code blocks")
        codes = [c.get_attribute("textContent") for c in d.find_elements(By.CSS_SELECTOR, "pre code")]
        expected = [POST_SQL, POST_SHELL, POST_SCRIPT]
        if codes[:3] != expected:
            raise FlowFailed("code blocks differ: %r" % codes[:3])
        if urllib.parse.urlsplit(d.current_url).netloc != site.netloc:
            raise FlowFailed("the post opened at %s" % d.current_url)
        return "post %s shows its three code blocks verbatim%s" % (post["id"], from_other)

    def visitor_search(self, site):
        post, from_other = self.post_under_test(site)
        d = self.driver
        d.get(site.url("/?s=" + urllib.parse.quote_plus("largest paid orders")))
        wait_for(d, lambda d: d.find_elements(By.CSS_SELECTOR, "main, .wp-site-blocks"), what="the results")
        titles = [a.text for a in d.find_elements(By.CSS_SELECTOR, "main h2 a, .wp-block-post-title a")]
        if post["title"] not in titles:
            raise FlowFailed("the post is not among the results %r: %s" % (titles, page_excerpt(d)))
        return "%d result(s), the post among them%s" % (len(titles), from_other)

    def visitor_comment(self, site):
        post, from_other = self.post_under_test(site)
        d = self.driver
        d.get(post["link"])
        wait_for(d, lambda d: d.find_elements(By.ID, "comment"), what="the comment form")
        text = "%s [%s %d]" % (COMMENT_TEXT, site.label, int(time.time()))
        d.find_element(By.ID, "comment").send_keys(text)
        d.find_element(By.ID, "author").send_keys("Dana O'Neil")
        d.find_element(By.ID, "email").send_keys("dana@example.com")
        d.find_element(By.CSS_SELECTOR, "#commentform [type=submit]").click()
        wait_for(d, lambda d: "#comment-" in d.current_url or "wp-comments-post" in d.current_url
                 or not d.find_elements(By.ID, "comment"), what="the comment to be posted")
        if "#comment-" not in d.current_url:
            raise FlowFailed("not posted (at %s): %s" % (d.current_url, page_excerpt(d)))
        shown = [c.get_attribute("textContent") for c in
                 d.find_elements(By.CSS_SELECTOR, ".comment-content, .wp-block-comment-content")]
        if not any(text in plain_quotes(s) for s in shown):
            raise FlowFailed("the comment is not shown back verbatim")
        if urllib.parse.urlsplit(d.current_url).netloc != site.netloc:
            raise FlowFailed("redirected to %s" % d.current_url)
        return "posted, awaiting moderation, shown back verbatim%s" % from_other

    def visitor_feed(self, site):
        post, from_other = self.post_under_test(site)
        d = self.driver
        d.get(site.url("/"))
        r = browser_fetch(d, site.url("/?feed=rss2"))
        if r["status"] != 200 or "<rss" not in r["text"]:
            raise FlowFailed("HTTP %s, %s" % (r["status"], r["text"][:120]))
        if post["title"] not in r["text"]:
            raise FlowFailed("the feed does not carry the post")
        return "%s, %d bytes, coding %s%s" % (r["headers"].get("content-type", "?"), r["length"],
                                               r["headers"].get("content-encoding", "none"), from_other)

    STATIC = [
        "/wp-includes/css/dashicons.min.css",
        "/wp-includes/js/jquery/jquery.min.js",
        "/wp-includes/images/w-logo-blue.png",
        "/wp-includes/fonts/dashicons.woff2",
        "/wp-includes/fonts/dashicons.svg",
    ]

    def visitor_static(self, site):
        d = self.driver
        d.get(site.url("/"))
        seen = []
        for path in self.STATIC:
            r = browser_fetch(d, site.url(path))
            expected = sha256_file(os.path.realpath(WORDPRESS + path))
            if r["status"] != 200 or r["sha256"] != expected:
                raise FlowFailed("%s: HTTP %s, %d bytes, SHA-256 %s (file %s)" %
                                 (path, r["status"], r["length"], r["sha256"][:12], expected[:12]))
            seen.append("%s %s" % (path.rsplit(".", 1)[1], r["headers"].get("content-encoding", "-")))
        return "%d assets identical by SHA-256 (%s)" % (len(self.STATIC), ", ".join(seen))

    def uploaded_path(self, site, kind):
        paths = self.uploaded_paths.get(kind, {})
        if site.label in paths:
            return paths[site.label], ""
        if paths:
            label, path = next(iter(paths.items()))
            return path, " (uploaded %s)" % label
        raise Skipped("nothing was uploaded")

    def visitor_download(self, site, kind):
        path, note = self.uploaded_path(site, kind)
        d = self.driver
        d.get(site.url("/"))
        r = browser_fetch(d, site.url(path))
        expected = sha256_file(self.files[kind])
        if r["status"] != 200:
            raise FlowFailed("HTTP %s for %s%s" % (r["status"], path, note))
        if r["sha256"] != expected:
            raise FlowFailed("%s%s: %d bytes, SHA-256 %s, the file's %s" %
                             (path, note, r["length"], r["sha256"][:16], expected[:16]))
        return "%d bytes, SHA-256 identical, %s%s" % (r["length"], r["headers"].get("content-type"), note)

    def visitor_compression(self, site):
        d = self.driver
        d.get(site.url("/"))
        codings = []
        for path in ("/", "/wp-includes/css/dashicons.min.css", "/wp-includes/js/jquery/jquery.min.js"):
            r = browser_fetch(d, site.url(path))
            coding = r["headers"].get("content-encoding", "")
            if r["status"] != 200 or coding not in ("gzip", "br", "zstd", "deflate"):
                raise FlowFailed("%s: HTTP %s, Content-Encoding %r" % (path, r["status"], coding))
            vary = r["headers"].get("vary", "")
            if "accept-encoding" not in vary.lower():
                raise FlowFailed("%s: %s without Vary: Accept-Encoding" % (path, coding))
            codings.append("%s %s" % (path.rsplit("/", 1)[1] or "page", coding))
        return ", ".join(codings)

    def visitor_ranges(self, site):
        path, note = self.uploaded_path(site, "pdf")
        whole = open(self.files["pdf"], "rb").read()
        parts = urllib.parse.urlsplit(site.base)
        checks = []

        def request(headers):
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            return resp, body

        resp, body = request({"Range": "bytes=1000-2023"})
        if resp.status != 206 or body != whole[1000:2024]:
            raise FlowFailed("bytes=1000-2023: HTTP %d, %d bytes%s" % (resp.status, len(body), note))
        etag = resp.getheader("ETag")
        checks.append("single 206 %s" % resp.getheader("Content-Range"))
        resp, body = request({"Range": "bytes=-100"})
        if resp.status != 206 or body != whole[-100:]:
            raise FlowFailed("bytes=-100: HTTP %d, %d bytes" % (resp.status, len(body)))
        resp, body = request({"Range": "bytes=0-9,5000-5009"})
        ctype = resp.getheader("Content-Type", "")
        if (resp.status != 206 or not ctype.startswith("multipart/byteranges")
                or whole[0:10] not in body or whole[5000:5010] not in body):
            raise FlowFailed("bytes=0-9,5000-5009: HTTP %d, %s" % (resp.status, ctype))
        checks.append("multipart 206")
        if etag:
            resp, body = request({"Range": "bytes=0-99", "If-Range": etag})
            if resp.status != 206 or body != whole[:100]:
                raise FlowFailed("If-Range with the current ETag: HTTP %d" % resp.status)
            resp, body = request({"Range": "bytes=0-99", "If-Range": '"stale"'})
            if resp.status != 200 or hashlib.sha256(body).digest() != hashlib.sha256(whole).digest():
                raise FlowFailed("If-Range with a stale ETag: HTTP %d, %d bytes" % (resp.status, len(body)))
            checks.append("If-Range current 206 / stale 200 whole")
        accept = resp.getheader("Accept-Ranges")
        return "%s on the PDF%s; Accept-Ranges %s" % (", ".join(checks), note, accept)

    def raw_login_redirect(self, site):
        """Logs in with a plain HTTP client and reads the redirect itself:
        Location and cookies must name the address the client used."""
        parts = urllib.parse.urlsplit(site.base)
        body = urllib.parse.urlencode({"log": self.args.user, "pwd": self.password, "wp-submit": "Log In",
                                       "redirect_to": site.url("/wp-admin/"), "testcookie": "1"})
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        conn.request("POST", "/wp-login.php", body=body, headers={
            "Content-Type": "application/x-www-form-urlencoded",
            "Cookie": "wordpress_test_cookie=WP%20Cookie%20check"})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        location = resp.getheader("Location", "")
        cookies = resp.msg.get_all("Set-Cookie") or []
        if resp.status != 302:
            raise FlowFailed("HTTP %d, no redirect" % resp.status)
        if urllib.parse.urlsplit(location).netloc != site.netloc:
            raise FlowFailed("Location: %s (not %s)" % (location, site.netloc))
        with_domain = [c.split(";")[0].split("=")[0] for c in cookies if "domain=" in c.lower()]
        if with_domain:
            raise FlowFailed("cookies with a Domain attribute: %s" % with_domain)
        return "302 Location %s, %d cookies without Domain" % (location, len(cookies))

    # ---------------------------------------------------------------- order

    def run_site(self, site):
        print("%s: %s" % (site.label, site.base), flush=True)
        self.driver = new_browser(self.args.work, [site.base])
        try:
            logged_in = self.run_flow("admin: log in (redirect stays on host)", site, self.admin_login)
            admin_flows = [
                ("admin: dashboard", self.admin_dashboard),
                ("admin: save a post with code/SQL/HTML", self.admin_post),
                ("admin: re-save a post quoting a test card number", self.admin_card_round_trip),
                ("admin: upload an image (media library)", self.admin_upload, "png"),
                ("admin: upload a 12 MiB PDF (media library)", self.admin_upload, "pdf"),
                ("admin: edit settings", self.admin_settings),
                ("admin: log out", self.admin_logout),
            ]
            for flow in admin_flows:
                if logged_in:
                    self.run_flow(flow[0], site, *flow[1:])
                else:
                    self.record(flow[0], site.label, "skip", "not logged in")
            self.driver.delete_all_cookies()
            for flow in [
                ("visitor: front page", self.visitor_front),
                ("visitor: read a post", self.visitor_post),
                ("visitor: pages arrive unchanged", self.visitor_pages_unchanged),
                ("visitor: search", self.visitor_search),
                ("visitor: comment form", self.visitor_comment),
                ("visitor: RSS feed", self.visitor_feed),
                ("visitor: static assets (css, js, png, woff2, svg)", self.visitor_static),
                ("visitor: download the uploaded image", self.visitor_download, "png"),
                ("visitor: download the uploaded PDF", self.visitor_download, "pdf"),
                ("compressed pages when the browser asks", self.visitor_compression),
                ("ranges on a media file", self.visitor_ranges),
            ]:
                self.run_flow(flow[0], site, *flow[1:])
        finally:
            self.driver.quit()

    def main(self):
        work = self.args.work
        self.files["png"] = os.path.join(work, "photo-check.png")
        self.files["pdf"] = os.path.join(work, "invoice-check.pdf")
        make_png(self.files["png"])
        make_pdf(self.files["pdf"], 12 << 20)
        straight = Site("straight", self.args.straight, self.args, {})
        proxied = Site("proxied", self.args.proxied, self.args, {})
        plain = Site("proxied", self.args.plain_proxy, self.args, {})
        self.sites = [straight, proxied]
        for site in self.sites:
            self.run_site(site)
        flow = "login redirect, upstream's own Host (raw HTTP)"
        self.run_flow(flow, straight, self.raw_login_redirect)
        self.run_flow(flow, plain, self.raw_login_redirect)
        return self.report()

    def report(self):
        width = max(len(r) for r in self.rows)
        print()
        print("| %-*s | straight | proxied | notes |" % (width, "flow"))
        print("|%s|----------|---------|-------|" % ("-" * (width + 2)))
        regressions = straight_failures = 0
        for flow in self.rows:
            s_status, s_note = self.results.get((flow, "straight"), ("-", ""))
            p_status, p_note = self.results.get((flow, "proxied"), ("-", ""))
            if s_status == "ok" and p_status != "ok":
                regressions += 1
            if s_status != "ok":
                straight_failures += 1
            note = p_note
            if s_status != "ok":
                note = "straight: %s; proxied: %s" % (s_note, p_note)
            print("| %-*s | %-8s | %-7s | %s |" % (width, flow, s_status, p_status, note.replace("|", "/")))
        print()
        print("%d flow(s) work straight but not through the proxy; %d fail straight." %
              (regressions, straight_failures))
        return 1 if regressions or straight_failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--straight", required=True)
    parser.add_argument("--proxied", required=True)
    parser.add_argument("--plain-proxy", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--db-socket", required=True)
    return Runner(parser.parse_args()).main()


if __name__ == "__main__":
    sys.exit(main())
