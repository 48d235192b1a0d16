"""The service's pages in a real browser (Debian's Chromium, headless)
against a real quillvault-server on loopback: notes made by the client open
in the page byte for byte and the other way round, loading the page spends
nothing, the click spends one view, a wrong password is asked again without
a second request, the delete address deletes, and the pages load nothing
from elsewhere and break none of their own security policy.

Screenshots of the page's states go to the suite's output folder
(QUILLVAULT_E2E_OUTPUT, set by CTest)."""

import contextlib
import json
import os
import re
import tempfile
import unittest
import urllib.error
import urllib.request

import browser
import harness
import reference_crypto
import server_process

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "crypto")
OUTPUT = os.environ.get("QUILLVAULT_E2E_OUTPUT") or os.path.join(
    tempfile.gettempdir(), "quillvault-e2e-output")
PASSWORD_SYMBOLS = re.compile(r"^[A-Za-z0-9_-]{24}$")

CONTENT_SECURITY_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

# Texts that must come out of the page exactly as they went into the client.
NOTES = {
    "ascii": "Plain ASCII: the meeting moved to 10:30, room B.",
    "non_ascii": "Grüße aus Köln · 東京 · Привет · emoji 🙂 and a combining e\u0301",
    "line_breaks": "  leading spaces\nunix line\r\nwindows line\n\n\ttab, then trailing \n\n",
    "byte_order_mark": "\ufeffstarts with a byte order mark",
    "one_mib": ("0123456789abcdef" * 4 + "\n") * (1024 * 1024 // 65),
}


def unavailable() -> str:
    if not os.path.exists(server_process.SERVER_PROGRAM):
        return "quillvault-server is not built"
    return browser.missing()


def start_server(stack: contextlib.ExitStack, *options):
    """A real server on a fresh SQLite file, without a limit on creates (a
    test class makes many notes from one address)."""
    return stack.enter_context(server_process.RunningServer("--create-rate-limit", "0", *options))


def save_screenshot(page: "browser.Browser", name: str):
    os.makedirs(OUTPUT, exist_ok=True)
    page.driver.save_screenshot(os.path.join(OUTPUT, name))


class PageTestCase(unittest.TestCase):
    """One server and one browser for each class; every test checks
    afterwards that no request left the service's origin and that the
    browser reported no policy violation."""

    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        with contextlib.ExitStack() as stack:
            cls.server = start_server(stack)
            cls.page = browser.Browser()
            stack.callback(cls.page.quit)
            cls.resources = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls.resources.close()

    def setUp(self):
        self.page.driver.get("about:blank")
        self.page.take_logs()
        self.other_origins = []

    def start_other_server(self, *options):
        """A second server for one test (with other settings)."""
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        other = start_server(stack, *options)
        self.other_origins.append(other.url)
        return other

    def tearDown(self):
        console, requests = self.page.take_logs()
        origins = (self.server.url, f"http://{browser.INSECURE_HOST}:{self.server.port}",
                   *self.other_origins)
        for request in requests:
            if request["url"] == "about:blank":
                continue
            self.assertTrue(request["url"].startswith(origins), request["url"])
        for line in console:
            self.assertNotIn("Content Security Policy", line["message"])
            self.assertNotIn("Refused to", line["message"])

    # Helpers.

    def create_with_client(self, content: str, *options, server=None) -> dict:
        url = (server or self.server).url
        run = harness.run(["--server", url, "create", "--output", "json", *options],
                          stdin=content.encode("utf-8"))
        self.assertEqual(run.status, 0, run.stderr)
        return json.loads(run.stdout)

    def view_with_client(self, url: str) -> harness.Run:
        return harness.run(["--server", self.server.url, "view", url])

    def view_count(self, note_id: str) -> int:
        """The note's view count, by one more view through the API."""
        with urllib.request.urlopen(f"{self.server.url}/api/v1/notes/{note_id}") as reply:
            return json.loads(reply.read())["view_count"] - 1

    def open_in_page(self, url: str):
        self.page.driver.get(url)
        self.page.wait_until(lambda driver: not driver.find_element("id", "open")
                             .get_attribute("disabled"), "the page never got ready")
        self.page.element("open").click()

    def api_gets(self, requests, note_id):
        return [r for r in requests
                if r["method"] == "GET" and r["url"].endswith(f"/api/v1/notes/{note_id}")]


class ViewPageTest(PageTestCase):
    def test_notes_made_by_the_client_open_byte_for_byte(self):
        for name, content in NOTES.items():
            with self.subTest(name):
                created = self.create_with_client(content)
                self.open_in_page(created["url"])
                self.page.wait_shown("opened")
                self.assertEqual(self.page.text_of("note-text"), content)
                self.assertEqual(self.page.text_of("views"), "Views: 1 (no limit)")
                self.assertTrue(self.page.text_of("expiry").startswith("Expires: "))
                self.assertFalse(self.page.shown("last-view"))

    def test_a_password_with_spaces_opens_from_the_address_the_browser_encoded(self):
        created = self.create_with_client("chosen by hand", "--password",
                                          "correct horse battery staple")
        self.assertTrue(created["url"].endswith("#correct horse battery staple"))
        self.open_in_page(created["url"])
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), "chosen by hand")

    def test_loading_the_page_spends_nothing_and_the_click_one_view(self):
        # A server of its own, whose access log is read once it has stopped.
        server = self.start_other_server()
        created = self.create_with_client(
            "Seen once per click.\nThe door code is 4711; the key is in the drawer.\n",
            "--max-views", "3", server=server)
        view_url = created["url"].split("#")[0]

        # A preview bot's fetch: the page's bytes, no script run. It is the
        # same page for any ID, existing or not.
        with urllib.request.urlopen(view_url) as reply:
            page = reply.read()
            headers = reply.headers
        with urllib.request.urlopen(f"{server.url}/view/Nonexistent1") as reply:
            self.assertEqual(reply.read(), page)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(headers["Content-Security-Policy"], CONTENT_SECURITY_POLICY)
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIn("noindex", headers["X-Robots-Tag"])
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertIn(b'<meta name="robots" content="noindex', page)
        self.assertNotIn(b"<script>", page)
        self.assertNotIn(b"style=", page)

        # The browser loads the page: the fragment leaves the address bar, the
        # ID is shown, and nothing is fetched before the click.
        self.page.driver.get(created["url"])
        self.page.wait_until(lambda d: not d.find_element("id", "open").get_attribute("disabled"))
        self.assertEqual(self.page.driver.current_url, view_url)
        self.assertEqual(self.page.text_of("note-id"), created["id"])
        save_screenshot(self.page, "view-1-before-the-click.png")
        _, requests = self.page.take_logs()
        self.assertEqual(self.api_gets(requests, created["id"]), [])

        # The click, from the keyboard: one GET, one view.
        self.page.driver.execute_script("document.getElementById('open').focus()")
        self.page.driver.switch_to.active_element.send_keys(" ")
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("views"), "Views left: 2 of 3")
        save_screenshot(self.page, "view-2-the-note.png")
        _, requests = self.page.take_logs()
        self.assertEqual(len(self.api_gets(requests, created["id"])), 1)

        # What the server saw: the page three times (two plain fetches and
        # the browser's), the note once.
        self.assertEqual(server.stop(), 0)
        routes = [line.split(" ")[:2] for line in server.log().splitlines()]
        self.assertEqual(routes.count(["GET", "/view/{id}"]), 3)
        self.assertEqual(routes.count(["GET", "/api/v1/notes/{id}"]), 1)

    def test_a_wrong_password_is_asked_again_without_a_second_request(self):
        content = "opened at the second try\n"
        created = self.create_with_client(content)
        password = created["password"]
        self.open_in_page(created["url"].split("#")[0] + "#not-the-password")
        self.page.wait_shown("password-form")
        self.assertIn("Wrong password", self.page.text_of("password-reason"))
        # The field has the focus: the person types at once.
        self.assertEqual(self.page.driver.switch_to.active_element.get_attribute("id"), "password")
        save_screenshot(self.page, "view-3-wrong-password.png")

        self.page.driver.switch_to.active_element.send_keys("still wrong\n")
        self.page.wait_until(lambda _: self.page.text_of("status") == "" and
                             self.page.element("password-submit").is_enabled())
        self.assertFalse(self.page.shown("opened"))
        self.page.driver.switch_to.active_element.send_keys(password + "\n")
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), content)

        _, requests = self.page.take_logs()
        self.assertEqual(len(self.api_gets(requests, created["id"])), 1)
        self.assertEqual(self.view_count(created["id"]), 1)

    def test_the_copy_button_puts_the_text_on_the_clipboard(self):
        content = "to the clipboard\nwith two lines"
        created = self.create_with_client(content)
        self.page.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.server.url,
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.open_in_page(created["url"])
        self.page.wait_shown("opened")
        self.page.element("copy").click()
        self.page.wait_until(lambda _: self.page.text_of("copy-status") == "Copied.")
        pasted = self.page.driver.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0](String(e)))")
        self.assertEqual(pasted, content)

    def test_a_link_without_password_asks_for_it_before_the_click(self):
        created = self.create_with_client("typed before the fetch")
        self.page.driver.get(created["url"].split("#")[0])
        self.page.wait_shown("password-form")
        self.page.element("password").send_keys(created["password"])
        self.page.element("open").click()
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), "typed before the fetch")

    def test_a_one_view_note_opened_in_the_page_is_gone_for_the_client(self):
        created = self.create_with_client("read me once", "--max-views", "1")
        self.open_in_page(created["url"])
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), "read me once")
        self.assertTrue(self.page.shown("last-view"))
        self.assertEqual(self.page.text_of("views"), "Views left: 0 of 1")
        run = self.view_with_client(created["url"])
        self.assertEqual(run.status, 1)
        self.assertIn("410", run.stderr)

        # The page too says so, on a click.
        self.open_in_page(created["url"])
        self.page.wait_until(lambda _: "410" in self.page.text_of("status"))

    def test_the_delete_address_deletes_the_note(self):
        created = self.create_with_client("to be deleted")
        self.page.driver.get(created["delete_url"])
        self.page.wait_shown("delete")
        self.assertEqual(self.page.driver.current_url, created["url"].split("#")[0])
        self.page.element("delete-now").click()
        self.page.wait_until(lambda _: self.page.text_of("delete-status") == "The note was deleted.")
        run = self.view_with_client(created["url"])
        self.assertEqual(run.status, 1)
        self.assertIn("404", run.stderr)

    def test_the_delete_address_opens_with_the_password_before_the_bars(self):
        created = self.create_with_client("delete access, but read first")
        self.open_in_page(created["delete_url"])
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), "delete access, but read first")
        self.assertTrue(self.page.shown("delete"))

    def test_the_policy_refuses_what_comes_from_elsewhere_and_says_so(self):
        # The check after every test reads the browser's log: here a script
        # of the test (which the policy does not govern) asks the page for an
        # image from another origin and an inline script, which the page's
        # policy must refuse, in the log, before the request leaves.
        created = self.create_with_client("policy")
        self.page.driver.get(created["url"])
        self.page.wait_until(lambda d: not d.find_element("id", "open").get_attribute("disabled"))
        self.page.driver.execute_script("""
            const image = document.createElement("img");
            image.src = "http://elsewhere.test/pixel.png";
            document.body.append(image);
            const script = document.createElement("script");
            script.textContent = "document.title = 'inline ran'";
            document.body.append(script);""")
        refusals = []
        self.page.wait_until(lambda driver: refusals.extend(
            line["message"] for line in driver.get_log("browser")
            if "Content Security Policy" in line["message"]) or len(refusals) == 2)
        self.assertTrue(any("img-src" in line for line in refusals), refusals)
        self.assertTrue(any("script-src" in line for line in refusals), refusals)
        self.assertNotEqual(self.page.driver.title, "inline ran")
        _, requests = self.page.take_logs()
        self.assertEqual([r["blocked"] for r in requests if "elsewhere.test" in r["url"]], ["csp"])

    def test_under_a_base_path_the_pages_work_below_it(self):
        other = self.start_other_server("--base-path", "/notes")
        base = other.url + "/notes"
        run = harness.run(["--server", base, "create", "--output", "json"],
                          stdin=b"behind a proxy's path")
        self.assertEqual(run.status, 0, run.stderr)
        created = json.loads(run.stdout)
        self.assertTrue(created["url"].startswith(base + "/view/"), created["url"])
        self.open_in_page(created["url"])
        self.page.wait_shown("opened")
        self.assertEqual(self.page.text_of("note-text"), "behind a proxy's path")

        # BASE without its "/" leads to BASE/, whose addresses stay below it.
        self.page.driver.get(base)
        self.page.wait_until(lambda _: self.page.element("create").is_enabled())
        self.assertEqual(self.page.driver.current_url, base + "/")
        self.page.element("content").send_keys("made below the base path")
        self.page.element("create").click()
        self.page.wait_shown("created")
        share = self.page.element("share-url").get_attribute("value")
        self.assertTrue(share.startswith(base + "/view/"), share)
        # The client reads the ID of a URL from a path that begins with
        # /view/: under a base path it is given the ID and the password.
        note_id, password = share[len(base + "/view/"):].split("#")
        run = harness.run(["--server", base, "view", "--password", password, "--", note_id])
        self.assertEqual((run.status, run.stdout), (0, "made below the base path"), run.stderr)
        _, requests = self.page.take_logs()
        for request in requests:
            self.assertTrue(request["url"] == base or request["url"].startswith(base + "/"),
                            request["url"])

    def test_without_a_secure_context_the_page_asks_for_https(self):
        created = self.create_with_client("needs a secure context")
        note_id = created["id"]
        url = f"http://{browser.INSECURE_HOST}:{self.server.port}/view/{note_id}#x"
        self.page.driver.get(url)
        self.page.wait_shown("insecure")
        self.assertIn("This page must be opened over HTTPS", self.page.element("insecure").text)
        self.assertFalse(self.page.shown("open"))
        self.page.driver.get(f"http://{browser.INSECURE_HOST}:{self.server.port}/")
        self.page.wait_shown("insecure")
        self.assertFalse(self.page.shown("create-form"))
        _, requests = self.page.take_logs()
        self.assertEqual(self.api_gets(requests, note_id), [])
        self.assertEqual(self.view_count(note_id), 0)


class CreatePageTest(PageTestCase):
    def create_in_page(self, content, content_type="markdown", expiry="7", views="0"):
        driver = self.page.driver
        driver.get(self.server.url + "/")
        self.page.wait_until(lambda _: self.page.element("create").is_enabled())
        self.page.element("content").send_keys(content)
        for field, value in (("content-type", content_type), ("expiry", expiry),
                             ("max-views", views)):
            driver.execute_script("document.getElementById(arguments[0]).value = arguments[1]",
                                  field, value)
        self.page.element("create").click()
        self.page.wait_shown("created")
        return (self.page.element("share-url").get_attribute("value"),
                self.page.element("delete-url").get_attribute("value"))

    def test_a_note_made_in_the_page_opens_with_the_client(self):
        content = "Made in the browser: Grüße 🙂\nsecond line\n"
        share, delete = self.create_in_page(content, "plaintext", "1", "3")
        save_screenshot(self.page, "create-note-created.png")
        match = re.fullmatch(re.escape(self.server.url) + r"/view/([A-Za-z0-9]{12})#(.*)", share)
        self.assertIsNotNone(match, share)
        note_id, password = match.groups()
        self.assertRegex(password, PASSWORD_SYMBOLS)
        self.assertTrue(delete.startswith(share + "||"), delete)
        self.assertEqual(self.page.driver.switch_to.active_element.get_attribute("id"),
                         "created-title")

        run = self.view_with_client(share)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.out, content.encode("utf-8"))

        # The request was the client's: sealed bytes, salt and nonce in
        # padded Base64, the chosen settings, and no password anywhere.
        _, requests = self.page.take_logs()
        posts = [r for r in requests if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["url"], self.server.url + "/api/v1/notes")
        body = json.loads(posts[0]["body"], object_pairs_hook=list)
        self.assertEqual([key for key, _ in body],
                         ["encrypted_content", "salt", "nonce", "content_type",
                          "expires_in_days", "max_views"])
        fields = dict(body)
        self.assertEqual(fields["content_type"], "plaintext")
        self.assertEqual(fields["expires_in_days"], 1)
        self.assertEqual(fields["max_views"], 3)
        self.assertEqual(len(fields["salt"]), 24)
        self.assertTrue(fields["salt"].endswith("=="))
        self.assertEqual(len(fields["nonce"]), 32)
        self.assertEqual(reference_crypto.open_sealed(
            fields["encrypted_content"], fields["salt"], fields["nonce"], password),
            content.encode("utf-8"))
        for request in requests:
            self.assertNotIn(password, request["url"])
            self.assertNotIn(password, request["body"] or "")

        with urllib.request.urlopen(f"{self.server.url}/api/v1/notes/{note_id}") as reply:
            stored = json.loads(reply.read())
        self.assertEqual(stored["expires_at"] - stored["created_at"], 86400)
        self.assertEqual(stored["max_views"], 3)
        self.assertEqual(stored["content_type"], "plaintext")

    def test_never_and_unlimited_are_sent_as_null(self):
        self.create_in_page("no limits", expiry="0", views="0")
        _, requests = self.page.take_logs()
        body = json.loads([r for r in requests if r["method"] == "POST"][0]["body"])
        self.assertIsNone(body["expires_in_days"])
        self.assertIsNone(body["max_views"])
        self.assertEqual(body["content_type"], "markdown")

    def test_an_empty_note_is_refused_before_anything_is_sent(self):
        self.page.driver.get(self.server.url + "/")
        self.page.wait_until(lambda _: self.page.element("create").is_enabled())
        self.page.element("create").click()
        self.page.wait_until(lambda _: self.page.text_of("content-problem") ==
                             "Content cannot be empty")
        self.assertEqual(self.page.driver.switch_to.active_element.get_attribute("id"), "content")
        _, requests = self.page.take_logs()
        self.assertEqual([r for r in requests if r["method"] == "POST"], [])

    def test_every_control_has_a_label_or_a_name(self):
        created = self.create_with_client("labels")
        for url in (self.server.url + "/", created["url"]):
            self.page.driver.get(url)
            unnamed = self.page.driver.execute_script("""
                const missing = [];
                for (const control of document.querySelectorAll("input, select, textarea")) {
                  if (control.labels.length === 0) missing.push(control.id);
                }
                for (const button of document.querySelectorAll("button")) {
                  if (button.textContent.trim() === "") missing.push(button.id);
                }
                if (document.documentElement.lang !== "en") missing.push("html lang");
                return missing;""")
            self.assertEqual(unnamed, [], url)

    def test_pages_fit_a_phone_width(self):
        share, _ = self.create_in_page("a note with a long line " * 40)
        for url in (self.server.url + "/", share):
            self.page.driver.get(url)
            if "/view/" in url:
                self.page.wait_until(lambda d: not d.find_element("id", "open")
                                     .get_attribute("disabled"))
                self.page.element("open").click()
                self.page.wait_shown("opened")
            overflow = self.page.driver.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            self.assertLessEqual(overflow, 0, url)

    def test_addresses_are_read_and_built_as_the_client_does(self):
        self.page.driver.get(self.server.url + "/")
        self.page.wait_until(lambda _: self.page.element("create").is_enabled())
        results = self.page.driver.execute_async_script(ADDRESS_SCRIPT)
        self.assertEqual(results, {
            # The fragment: password candidates in order, and the token.
            "": [[], None],
            "#": [[], None],
            "#pw": [["pw"], None],
            "#pw||tok": [["pw", "pw||tok"], "tok"],
            "#pw||tok||more": [["pw", "pw||tok||more"], "tok"],
            "#pw||": [["pw", "pw||"], ""],
            "#||tok": [["", "||tok"], "tok"],
            "#two%20words": [["two%20words", "two words"], None],
            "#100%": [["100%"], None],
            # The base URL and the note ID of a page's address.
            "/": ["https://example.test", None],
            "/view/abc123": ["https://example.test", "abc123"],
            "/notes/": ["https://example.test/notes", None],
            "/notes/view/abc123": ["https://example.test/notes", "abc123"],
            "/view/abc123/": ["https://example.test", None],
            # The addresses of a new note.
            "share": "https://example.test/notes/view/abc123#pw",
            "delete": "https://example.test/notes/view/abc123#pw||tok",
        })

    def test_the_page_crypto_matches_the_vectors_and_the_client(self):
        with open(os.path.join(TESTDATA, "vectors.json"), encoding="utf-8") as file:
            vectors = json.load(file)
        with open(os.path.join(TESTDATA, "wycheproof_xchacha20_poly1305_test.json"),
                  encoding="utf-8") as file:
            wycheproof = [case for group in json.load(file)["testGroups"]
                          for case in group["tests"]]
        sealed_here = reference_crypto.seal("sealed by the reference: é\n".encode("utf-8"),
                                            "pass word")
        self.page.driver.get(self.server.url + "/")
        self.page.wait_until(lambda _: self.page.element("create").is_enabled())
        failures = self.page.driver.execute_async_script(VECTOR_SCRIPT, vectors, wycheproof,
                                                         list(sealed_here))
        self.assertEqual(failures["problems"], [])
        self.assertGreater(failures["checked"], len(wycheproof))
        encrypted_content, salt, nonce = failures["sealed_in_page"]
        self.assertEqual(reference_crypto.open_sealed(encrypted_content, salt, nonce, "pass word"),
                         "sealed in the page: é\n".encode("utf-8"))


# Runs in the page: the address module on a table of fragments and paths.
ADDRESS_SCRIPT = r"""
const done = arguments[0];
(async () => {
  const m = await import(new URL("assets/note-address.js", location.href));
  const results = {};
  for (const hash of ["", "#", "#pw", "#pw||tok", "#pw||tok||more", "#pw||", "#||tok",
                      "#two%20words", "#100%"]) {
    const read = m.readFragment(hash);
    results[hash] = [read.passwords, read.token];
  }
  for (const pathname of ["/", "/view/abc123", "/notes/", "/notes/view/abc123", "/view/abc123/"]) {
    const address = { origin: "https://example.test", pathname };
    results[pathname] = [m.baseUrlOf(address), m.noteIdOf(address)];
  }
  results.share = m.shareUrl("https://example.test/notes", "abc123", "pw");
  results.delete = m.deleteUrl("https://example.test/notes", "abc123", "pw", "tok");
  done(results);
})().catch((error) => done(String(error)));
"""

# Runs in the page: the module's functions against the known answers; a list
# of what disagreed comes back.
VECTOR_SCRIPT = r"""
const [vectors, wycheproof, sealedHere, done] = arguments;
(async () => {
  const m = await import(new URL("assets/note-crypto.js", location.href));
  const { hchacha } = await import(new URL("assets/chacha.js", location.href));
  const hex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
  const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const problems = [];
  let checked = 0;
  const expect = (what, got, want) => {
    checked++;
    if (got !== want) problems.push(`${what}: ${got} != ${want}`);
  };
  for (const v of vectors.hchacha20) {
    const out = new Uint32Array(8);
    const k = new Uint32Array(hex(v.key).buffer), n = new Uint32Array(hex(v.nonce).buffer);
    hchacha(new Uint32Array([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]), k, n, out);
    expect("hchacha20", toHex(new Uint8Array(out.buffer)), v.subkey);
  }
  for (const v of vectors.xchacha20_poly1305) {
    const sealed = m.sealBytes(hex(v.key), hex(v.nonce), hex(v.plaintext), hex(v.aad));
    expect("xchacha20_poly1305 seal", toHex(sealed), v.ciphertext + v.tag);
    const opened = m.openBytes(hex(v.key), hex(v.nonce), sealed, hex(v.aad));
    expect("xchacha20_poly1305 open", opened && toHex(opened), v.plaintext);
  }
  for (const c of wycheproof) {
    const what = `wycheproof ${c.tcId}`;
    let opened = null;
    try {
      opened = m.openBytes(hex(c.key), hex(c.iv), hex(c.ct + c.tag), hex(c.aad));
    } catch {
      opened = null;
    }
    if (c.result === "valid") {
      expect(what + " seal", toHex(m.sealBytes(hex(c.key), hex(c.iv), hex(c.msg), hex(c.aad))),
             c.ct + c.tag);
      expect(what + " open", opened && toHex(opened), c.msg);
    } else {
      expect(what + " refused", opened, null);
    }
  }
  for (const v of vectors.pbkdf2_hmac_sha256) {
    const dk = await m.pbkdf2Sha256(hex(v.password), hex(v.salt), v.iterations, v.dklen);
    expect(`pbkdf2 ${v.source}`, toHex(dk), v.dk);
  }
  for (const v of vectors.base64) {
    expect(`base64 encode ${v.input_text}`, m.encodeBase64(hex(v.input)), v.base64);
    expect(`base64 decode ${v.base64}`, toHex(m.decodeBase64(v.base64)), v.input);
  }
  for (const bad of ["Zm9v\n", "Zm8", "Zm9=", "Zm-_", "Zg", "Zh==", " Zg==", "Zg==Zg==", "===="]) {
    expect(`base64 refuses ${JSON.stringify(bad)}`, m.decodeBase64(bad), null);
  }
  const password = m.generatePassword();
  expect("password length", password.length, m.PASSWORD_LENGTH);
  expect("password symbols", /^[A-Za-z0-9_-]+$/.test(password), true);
  const [encrypted_content, salt, nonce] = sealedHere;
  expect("opens the reference's note",
         await m.decryptContent({ encrypted_content, salt, nonce }, "pass word"),
         "sealed by the reference: é\n");
  let wrong = "";
  try {
    await m.decryptContent({ encrypted_content, salt, nonce }, "pass word ");
  } catch (error) {
    wrong = error.message;
  }
  expect("wrong password", wrong, m.WRONG_PASSWORD);
  const mine = await m.encryptContent("sealed in the page: é\n", "pass word");
  done({ problems, checked, sealed_in_page: [mine.encrypted_content, mine.salt, mine.nonce] });
})().catch((error) => done({ problems: [String(error)], checked: 0, sealed_in_page: [] }));
"""


if __name__ == "__main__":
    unittest.main()
