"""Debian's Chromium driven through chromium-driver by python3-selenium, as
the browser tests of the service's pages use it: headless, in a fresh
profile, with the background traffic of a desktop browser turned off, and
with its console and network logs kept for the tests to read."""

import json
import os
import shutil
import tempfile

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # python3-selenium is not installed
    webdriver = None

# A phone's width (CSS pixels): the pages must fit it.
PHONE_WIDTH, PHONE_HEIGHT = 390, 844
# A host name that the browser resolves to loopback but that is not a secure
# context (only localhost and loopback addresses are): the page served under
# it has no WebCrypto, as over plain HTTP on the internet.
INSECURE_HOST = "insecure.test"
WAIT_SECONDS = 60


def missing() -> str:
    """Why the browser cannot be started here, or "" when it can."""
    if webdriver is None:
        return "python3-selenium is not installed"
    for program in ("chromium", "chromedriver"):
        if executable(program) is None:
            return f"{program} is not installed"
    return ""


def executable(name):
    variable = "QUILLVAULT_" + name.upper()
    return os.environ.get(variable) or shutil.which(name) or (
        f"/usr/bin/{name}" if os.path.exists(f"/usr/bin/{name}") else None)


class Browser:
    """One headless Chromium with its own empty profile, closed by quit()."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="quillvault-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = executable("chromium")
        for argument in ("--headless=new", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-quic", "--disable-extensions",
                         # Minimal roots and containers may have a small /dev/shm.
                         "--disable-dev-shm-usage",
                         f"--user-data-dir={self.profile}",
                         f"--window-size={PHONE_WIDTH},{PHONE_HEIGHT}",
                         f"--host-resolver-rules=MAP {INSECURE_HOST} 127.0.0.1"):
            options.add_argument(argument)
        # Chromium refuses to start its sandbox as root; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=executable("chromedriver")),
                                       options=options)
        self.driver.set_script_timeout(WAIT_SECONDS)
        self.console = []
        self.requests = []

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def wait_until(self, condition, message=""):
        """Waits for `condition(driver)` to be true (the page's own work, such
        as a key derivation, takes a moment); fails after a generous limit."""
        return WebDriverWait(self.driver, WAIT_SECONDS).until(condition, message)

    def element(self, element_id):
        return self.driver.find_element("id", element_id)

    def shown(self, element_id) -> bool:
        return self.element(element_id).is_displayed()

    def wait_shown(self, element_id):
        self.wait_until(lambda _: self.shown(element_id), f"#{element_id} never appeared")

    def text_of(self, element_id) -> str:
        """The element's text exactly (textContent, not the rendered text)."""
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def collect_logs(self):
        """Moves the browser's new console lines and network requests into
        self.console and self.requests; a request that the browser refused to
        send has the reason in "blocked" ("csp" for the page's policy)."""
        self.console += self.driver.get_log("browser")
        by_id = {}
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                request = params["request"]
                record = {"method": request["method"], "url": request["url"],
                          "body": request.get("postData"), "blocked": None}
                by_id[params["requestId"]] = record
                self.requests.append(record)
            elif message.get("method") == "Network.loadingFailed" and params["requestId"] in by_id:
                by_id[params["requestId"]]["blocked"] = params.get("blockedReason")

    def take_logs(self):
        """The console lines and requests since the last call."""
        self.collect_logs()
        console, requests = self.console, self.requests
        self.console, self.requests = [], []
        return console, requests
