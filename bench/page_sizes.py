#!/usr/bin/env python3
"""Bytes a browser fetches, gzip-compressed, for the embed script and for the
first load of each page: the built page, then every stylesheet and script it
names under /static/app/, with the modules those scripts import statically
(the modules loaded only on demand are not counted).

Prints key=value lines (bytes), for bench/run's table:
    embed=…  talk=…  manager=…  mobile=…  register=…
"""
import gzip
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
APP = ROOT / "static" / "app"
PAGES = ("talk", "manager", "mobile", "register")
ASSET = re.compile(r'(?:href|src)="/static/app/([^"]+)"')
# Static imports in Vite's output: import{…}from"./x.js" and import"./x.js".
IMPORT = re.compile(r'(?:\bfrom|\bimport)\s*"(\./[^"]+\.js)"')


def gz(data):
    return len(gzip.compress(data, 9))


def first_load(page):
    seen, todo, total = set(), [], gz(page.read_bytes())
    todo += ASSET.findall(page.read_text())
    while todo:
        rel = todo.pop()
        path = (APP / rel).resolve()
        if path in seen:
            continue
        seen.add(path)
        data = path.read_bytes()
        total += gz(data)
        if path.suffix == ".js":
            todo += [str((path.parent / m).resolve().relative_to(APP)) for m in IMPORT.findall(data.decode())]
    return total


def main():
    if not (APP / "embed.js").exists():
        sys.exit("page_sizes: static/app is not built (scripts/pages)")
    print(f"embed={gz((APP / 'embed.js').read_bytes())}")
    for name in PAGES:
        print(f"{name}={first_load(APP / (name + '.html'))}")


if __name__ == "__main__":
    main()
