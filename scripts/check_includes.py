#!/usr/bin/env python3
"""Fails when a back-end file includes against the layering of src/.

  main -> app -> commands/ -> subsystems -> support/

support/ includes no other folder; a subsystem includes only support/, itself and the
subsystems below it; no module includes commands/, platform/ or the root files; only
platform/ and app.* include the desktop toolkit (GTK, WebKit, libsecret, libnotify, GLib).
Usage: check_includes.py [SRC_DIR]
"""
import pathlib
import re
import sys

# Lowest first: each may include those before it.
SUBSYSTEMS = ["support", "graph", "panes", "agents", "work", "missions", "sources", "tools"]
RANK = {name: i for i, name in enumerate(SUBSYSTEMS)}

# Upward includes that the design needs, as (file, include): reason. None: what a lower folder
# needs from a higher one lives with its owner below, or is handed in from above at start-up.
# An entry added here is a visible decision; one that no longer matches an include fails the
# check too.
EXCEPTIONS = {}

TOOLKIT = re.compile(r"#\s*include\s*<(gtk|gdk|webkit2|webkit|libsecret|libnotify|glib|gio|jsc)[/.-]")
QUOTED = re.compile(r'#\s*include\s*"([^"]+)"')


def area_of(rel: str) -> str:
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "root"


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    root_headers = {p.name for p in src.iterdir() if p.is_file()}
    unknown = folders - set(SUBSYSTEMS) - {"commands", "platform"}
    faults = [f"src/{f}/: a folder that is neither a subsystem nor commands/ or platform/" for f in sorted(unknown)]
    used = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        rel = path.relative_to(src).as_posix()
        area = area_of(rel)
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"src/{rel}:{n}"
            if TOOLKIT.search(line) and not (area == "platform" or rel.startswith("app.")):
                faults.append(f"{where}: only platform/ and app include the desktop toolkit: {line.strip()}")
            m = QUOTED.search(line)
            if not m:
                continue
            target = m.group(1)
            first = target.split("/")[0]
            if "/" in target and first in folders:
                to = first
            elif "/" not in target and target in root_headers:
                to = "root"
            elif "/" not in target:
                faults.append(f"{where}: includes \"{target}\" without its folder")
                continue
            else:
                continue  # outside src/ (the broker protocol, generated files)
            if area == "root" or area == "platform" or to == area:
                continue
            if area == "commands":
                if to in ("platform", "root"):
                    faults.append(f"{where}: commands/ includes {target}")
                continue
            if to in ("commands", "platform", "root"):
                faults.append(f"{where}: a module includes {target}")
                continue
            if RANK[to] < RANK[area]:
                continue
            if (rel, target) in EXCEPTIONS:
                used.add((rel, target))
                continue
            faults.append(f"{where}: {area}/ includes {target}, a subsystem above it")
    for key in sorted(set(EXCEPTIONS) - used):
        faults.append(f"exception no longer needed, remove it: src/{key[0]} -> {key[1]}")
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
