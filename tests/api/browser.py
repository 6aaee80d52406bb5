"""Debian's chromium driven by selenium, for the page tests.

Each browser gets a fresh profile; screenshots go under the test output
folder (var/test/screenshots) for people to look at.

The pages redraw whenever news arrives, so a test never keeps an element
across a wait or an action: `wait`, `until`, `click` and `type` find what they
need again on every try, and a try that meets an element the page has just
replaced simply counts as not yet.
"""
import os
import pathlib
import shutil
import tempfile
import urllib.parse

import pytest

from fake_http import FakeHttp

ROOT = pathlib.Path(__file__).resolve().parents[2]
APP = ROOT / "static" / "app"
VAR = pathlib.Path(os.environ.get("VELINOR_VAR", ROOT / "var" / "test"))
SHOTS = VAR / "screenshots"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.common.exceptions import (ElementClickInterceptedException,
                                            ElementNotInteractableException,
                                            NoSuchElementException,
                                            StaleElementReferenceException, TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - scripts/setup installs python3-selenium
    webdriver = None


def missing():
    """Why the page tests cannot run here, or None."""
    if webdriver is None:
        return "python3-selenium is not installed"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"{path} is not installed"
    if not (APP / "talk.html").exists() or not (APP / "embed.js").exists():
        return "the pages are not built (npm run build in web-ui/)"
    return None


def require():
    reason = missing()
    if reason:
        # scripts/test builds everything: there a missing piece is a failure.
        if os.environ.get("VELINOR_REQUIRE_PAGES") == "1":
            pytest.fail(reason)
        pytest.skip(reason)


class Browser:
    """One headless chromium with a profile of its own."""

    def __init__(self, name, width=1200, height=820, lang="zh-CN"):
        self.name = name
        self.profile = tempfile.mkdtemp(prefix="velinor-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        # Frames of other sites stay in their page's process, so that their
        # console (the chat window inside a tenant's page) reaches the log too.
        for arg in ("--disable-site-isolation-trials",
                    "--disable-features=IsolateOrigins,site-per-process"):
            opts.add_argument(arg)
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--mute-audio",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                    f"--lang={lang}"):
            opts.add_argument(arg)
        opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
        # The console, for the policy violations the pages must not cause.
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_script_timeout(10)
        self.origins = set()

    def get(self, url):
        parts = urllib.parse.urlsplit(url)
        self.origins.add(f"{parts.scheme}://{parts.netloc}")
        self.driver.get(url)

    def csp_violations(self):
        """What the console reported against a Content-Security-Policy since
        the last call (a script, style, frame or connection the policy refused)."""
        return [e["message"] for e in self.driver.get_log("browser")
                if "Content Security Policy" in e["message"]]

    def reset(self, name, width, height):
        """Makes a used browser as good as new for the next test: no page, no
        stored data of the sites it saw, the asked size."""
        self.name = name
        self.driver.switch_to.default_content()
        self.driver.get("about:blank")
        for origin in self.origins:
            self.driver.execute_cdp_cmd("Storage.clearDataForOrigin",
                                        {"origin": origin, "storageTypes": "all"})
        self.origins.clear()
        self.driver.set_window_size(width, height)

    def wait(self, check, timeout=15, what="condition", equals=None):
        """Polls check() until it gives something true (or, with `equals`, that
        value) and returns it. A try that meets a replaced element is not yet."""
        last = []

        def poll(_):
            try:
                value = check()
            except (StaleElementReferenceException, NoSuchElementException):
                return False
            last[:] = [value]
            return value == equals if equals is not None else value

        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(poll)
            return last[0]
        except TimeoutException:
            self.shot("timeout-" + what.replace(" ", "-").replace("/", "-")[:80])
            seen = f"; last saw {last[0]!r}" if last else ""
            want = f" ({equals!r})" if equals is not None else ""
            raise AssertionError(f"{self.name}: timed out waiting for {what}{want}{seen}") from None

    def until(self, target, read=None, text=None, timeout=15, what=None):
        """Waits for a shown element of `target` (CSS, or a function that gives
        the candidates) for which read(element) is true, and returns that value
        (True without `read`). The elements are looked up afresh on every try;
        `text` keeps only those showing exactly that text."""
        def check():
            for el in self._locate(target):
                if not el.is_displayed() or (text is not None and el.text != text):
                    continue
                value = read(el) if read else True
                if value:
                    return value
            return None
        return self.wait(check, timeout, what=what or self._name(target, text))

    def click(self, target, text=None, timeout=15, what=None):
        """Clicks the first shown element of `target` (see until) once the page
        lets it be clicked."""
        def press(el):
            try:
                el.click()
            except (ElementClickInterceptedException, ElementNotInteractableException):
                return False
            return True
        return self.until(target, press, text, timeout, what or "click " + self._name(target, text))

    def type(self, css, text, enter=False):
        """Types into the first shown element of `css` (Enter at the end when asked)."""
        keys = text + (Keys.ENTER if enter else "")

        def send(el):
            try:
                el.send_keys(keys)
            except ElementNotInteractableException:
                return False
            return True
        self.until(css, send, what="typing into " + css)

    def visible(self, css):
        """Whether an element of `css` is shown right now."""
        for _ in range(5):
            try:
                return any(el.is_displayed() for el in self._locate(css))
            except StaleElementReferenceException:
                continue
        raise AssertionError(f"{self.name}: {css} is redrawn all the time")

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def texts(self, css):
        # One round trip: the page may re-render between a lookup and a read.
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(e => e.innerText.trim())", css)

    def attrs(self, css, name):
        """An attribute of every element of `css`, read in one round trip."""
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(e => e.getAttribute(arguments[1]))", css, name)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def _locate(self, target):
        if callable(target):
            return target() or []
        return self.driver.find_elements(By.CSS_SELECTOR, target)

    @staticmethod
    def _name(target, text):
        name = target if isinstance(target, str) else getattr(target, "__name__", "element")
        return name + (f" {text!r}" if text is not None else "")

    def shot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(SHOTS / f"{name}.png"))

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="session")
def _browser_pool():
    """Browsers are slow to start on a loaded machine: the tests share them."""
    pool = []
    yield pool
    for b in pool:
        b.quit()


@pytest.fixture
def browsers(_browser_pool):
    """Gives a clean browser on each call (a new one or one a finished test used)."""
    require()
    taken = []

    def open_browser(name, width=1200, height=820):
        free = [b for b in _browser_pool if b not in taken]
        if free:
            b = free[0]
            b.reset(name, width, height)
        else:
            b = Browser(name, width=width, height=height)
            _browser_pool.append(b)
        taken.append(b)
        return b

    yield open_browser
    # The pages work under their policies: nothing they do is refused. A test
    # that provokes a violation on purpose reads it with csp_violations().
    refused = {b.name: b.csp_violations() for b in taken}
    assert not any(refused.values()), refused


class ForeignSite:
    """A plain web site on another origin (localhost, its own port) that serves
    one page, for the embed script."""

    def __init__(self, html):
        page = html.encode()
        self.site = FakeHttp(lambda path: ("text/html; charset=utf-8", page))
        self.url = f"http://localhost:{self.site.port}/"

    def close(self):
        self.site.close()


__all__ = ["Browser", "By", "Keys", "ForeignSite", "browsers", "require", "SHOTS"]
