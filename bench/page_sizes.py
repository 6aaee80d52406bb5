#!/usr/bin/env python3
"""Bytes a browser fetches, gzip-compressed, for the embed script, for the
first load of each page (the built page, then every stylesheet and script it
names, with the modules those import statically) and for each piece a page
loads later on demand (a dynamic import: its module, its styles and its static
imports that the first load has not brought already; a module two pieces share
counts in both, as whichever is opened first fetches it).

Reads Vite's manifest (static/app/.vite/manifest.json) for the modules.
Prints key=value lines (bytes), for bench/run's table:
    embed=…  talk=…  manager=…  mobile=…  register=…
    manager.lazy.office/StatsPage=…  (one line per piece, by its source)
"""
import gzip
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
APP = ROOT / "static" / "app"
PAGES = ("talk", "manager", "mobile", "register")


def gz(data):
    return len(gzip.compress(data, 9))


def size(files):
    return sum(gz((APP / f).read_bytes()) for f in files)


def closure(manifest, key):
    """The files a module brings with it: its own, its styles, and those of its
    static imports, recursively."""
    files, seen, todo = set(), set(), [key]
    while todo:
        k = todo.pop()
        if k in seen:
            continue
        seen.add(k)
        entry = manifest[k]
        files.add(entry["file"])
        files.update(entry.get("css", []))
        todo += entry.get("imports", [])
    return files


def lazy_keys(manifest, keys):
    """Every module dynamically imported from these or from what they load."""
    found, todo = [], list(keys)
    seen = set(keys)
    while todo:
        k = todo.pop(0)
        entry = manifest[k]
        for d in entry.get("imports", []) + entry.get("dynamicImports", []):
            if d in seen:
                continue
            seen.add(d)
            todo.append(d)
            if d in entry.get("dynamicImports", []):
                found.append(d)
    return found


def piece_name(key):
    name = key.removeprefix("src/").removeprefix("workbench/")
    return name.rsplit(".", 1)[0]


def page_sizes(manifest, page):
    html = APP / (page + ".html")
    first = closure(manifest, page + ".html")
    yield page, gz(html.read_bytes()) + size(first)
    for key in lazy_keys(manifest, [page + ".html"]):
        yield f"{page}.lazy.{piece_name(key)}", size(closure(manifest, key) - first)


def main():
    manifest_file = APP / ".vite" / "manifest.json"
    if not (APP / "embed.js").exists() or not manifest_file.exists():
        sys.exit("page_sizes: static/app is not built (scripts/pages)")
    manifest = json.loads(manifest_file.read_text())
    print(f"embed={gz((APP / 'embed.js').read_bytes())}")
    for page in PAGES:
        for key, value in page_sizes(manifest, page):
            print(f"{key}={value}")


if __name__ == "__main__":
    main()
