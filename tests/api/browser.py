"""Debian's chromium driven by selenium, for the page tests.

Each browser gets a fresh profile; screenshots go under the test output
folder (var/test/screenshots) for people to look at.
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
    from selenium.common.exceptions import TimeoutException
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
    if not (APP / "talk.js").exists() or not (APP / "embed.js").exists():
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
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--mute-audio",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                    f"--lang={lang}"):
            opts.add_argument(arg)
        opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_script_timeout(10)
        self.origins = set()

    def get(self, url):
        parts = urllib.parse.urlsplit(url)
        self.origins.add(f"{parts.scheme}://{parts.netloc}")
        self.driver.get(url)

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

    def wait(self, check, timeout=15, what="condition"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(
                lambda d: check())
        except TimeoutException:
            self.shot("timeout-" + what.replace(" ", "-"))
            raise AssertionError(f"{self.name}: timed out waiting for {what}")

    def find(self, css, timeout=15):
        return self.wait(lambda: self.visible(css), timeout, what=css)

    def visible(self, css):
        for el in self.driver.find_elements(By.CSS_SELECTOR, css):
            if el.is_displayed():
                return el
        return None

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def texts(self, css):
        # One round trip: the page may re-render between a lookup and a read.
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(e => e.innerText.trim())", css)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def type(self, css, text, enter=False):
        el = self.find(css)
        el.send_keys(text)
        if enter:
            el.send_keys(Keys.ENTER)
        return el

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
