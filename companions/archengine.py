#!/usr/bin/env python3
"""Architecture engine: reads a project folder and writes its architecture model.

    archengine.py PATH LABEL SCOPE OUTPUT.html [META]

Writes OUTPUT.html (a static summary page) and OUTPUT.html.model.json (the model the map
reads). Components come from the folder layout and the build files, dependencies from the
imports of each language, churn and the changed flags from git history, and names, summaries
and flows from what the user's agent declared under .veskel/ ("arch.json", "flow.json").

The same tree and history always give the same model: every list is sorted and nothing
depends on the clock, the locale or the order the file system lists a folder in.
Python standard library only. Exits 0 on success; otherwise 2 with the reason on stderr.
"""

import html
import json
import os
import posixpath
import re
import subprocess
import sys
import tempfile

# A source file above this size is listed but not read (generated or vendored code).
MAX_READ_BYTES = 1_000_000
# History read for churn: the newest commits only, so a long-lived repository stays fast.
CHURN_COMMITS = 2000
# "Recently changed": touched by one of the newest commits, or modified in the working tree.
RECENT_COMMITS = 10

LANGUAGES = {
    ".c": "c", ".h": "c", ".cc": "cpp", ".cpp": "cpp", ".cxx": "cpp", ".hpp": "cpp",
    ".hh": "cpp", ".hxx": "cpp", ".ipp": "cpp",
    ".py": "python", ".pyi": "python",
    ".ts": "ts", ".tsx": "ts", ".mts": "ts", ".cts": "ts",
    ".js": "js", ".jsx": "js", ".mjs": "js", ".cjs": "js",
    ".go": "go", ".rs": "rust", ".java": "java", ".kt": "kotlin",
}

# Folders never analysed: dependencies, build output, caches and tool state.
SKIP_DIRS = {
    ".git", ".hg", ".svn", ".veskel", "node_modules", "bower_components", "vendor",
    "third_party", "__pycache__", ".venv", "venv", ".tox", ".mypy_cache", ".pytest_cache",
    "dist", "build", "out", "target", ".next", ".nuxt", ".gradle", ".idea", ".vscode",
    "coverage", ".cache",
}

# A folder holding one of these is a container (a unit the project builds on its own).
BUILD_FILES = (
    "package.json", "Cargo.toml", "go.mod", "pom.xml", "build.gradle", "build.gradle.kts",
    "CMakeLists.txt", "meson.build", "pyproject.toml", "setup.py", "setup.cfg", "Makefile",
)

# Layout folders that hold code but name no area of their own; the area is the folder below.
SOURCE_ROOTS = {"src", "lib", "source", "sources", "app", "pkg", "internal", "cmd", "main",
                "java", "kotlin", "include"}


class EngineError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Reading the tree


def git(root, *args):
    """Standard output of a git command in `root`, or None when git or the repository is not
    there. The locale is fixed so the output does not depend on the user's language."""
    env = dict(os.environ, LC_ALL="C", GIT_OPTIONAL_LOCKS="0")
    try:
        proc = subprocess.run(["git", "-C", root, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, check=False)
    except OSError:
        return None
    if proc.returncode != 0:
        return None
    return proc.stdout.decode("utf-8", "surrogateescape")


def git_toplevel(root):
    out = git(root, "rev-parse", "--show-toplevel")
    return os.path.realpath(out.strip()) if out else None


def skipped(rel):
    return any(part in SKIP_DIRS or part.startswith(".") for part in rel.split("/")[:-1])


def list_files(root, top):
    """Every file below `root`, as paths relative to it with "/" separators, sorted. Inside a
    git repository git's own list (tracked plus untracked, ignored ones left out) is used."""
    names = None
    if top is not None:
        out = git(root, "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", ".")
        if out is not None:
            names = set()
            for name in out.split("\0"):
                if name:
                    names.add(name)
    if names is None:
        names = set()
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith(".")]
            rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
            for f in files:
                names.add(f if rel_folder == "." else rel_folder + "/" + f)
    return sorted(n for n in names if not skipped(n) and utf8(n))


def utf8(name):
    """Whether a file name is text: a name that is not UTF-8 cannot be shown, nor written into
    the model, which is UTF-8."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def inside(root, path):
    """Whether `path` is a regular file reached without a link, inside `root`."""
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    real = os.path.realpath(path)
    return real.startswith(root.rstrip(os.sep) + os.sep)


def read_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_READ_BYTES + 1)
    except OSError:
        return None
    if len(data) > MAX_READ_BYTES or b"\0" in data[:8192]:
        return None
    return data.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------
# Symbols, imports and the file's own summary, per language

SYMBOL_PATTERNS = {
    "python": [re.compile(r"^[ \t]*(?:async[ \t]+)?def[ \t]+([A-Za-z_]\w*)", re.M),
               re.compile(r"^[ \t]*class[ \t]+([A-Za-z_]\w*)", re.M)],
    "ts": [re.compile(r"^[ \t]*(?:export[ \t]+)?(?:default[ \t]+)?(?:async[ \t]+)?function\*?[ \t]+"
                      r"([A-Za-z_$][\w$]*)", re.M),
           re.compile(r"^[ \t]*(?:export[ \t]+)?(?:default[ \t]+)?(?:abstract[ \t]+)?"
                      r"(?:class|interface|enum|type)[ \t]+([A-Za-z_$][\w$]*)", re.M),
           re.compile(r"^[ \t]*export[ \t]+(?:const|let|var)[ \t]+([A-Za-z_$][\w$]*)", re.M)],
    "go": [re.compile(r"^func[ \t]+(?:\([^)]*\)[ \t]*)?([A-Za-z_]\w*)", re.M),
           re.compile(r"^type[ \t]+([A-Za-z_]\w*)", re.M)],
    "rust": [re.compile(r"^[ \t]*(?:pub(?:\([^)]*\))?[ \t]+)?(?:async[ \t]+)?(?:unsafe[ \t]+)?"
                        r"(?:fn|struct|enum|trait|type|mod)[ \t]+([A-Za-z_]\w*)", re.M)],
    "java": [re.compile(r"^[ \t]*(?:(?:public|private|protected|static|final|abstract|sealed|data|"
                        r"open|internal)[ \t]+)*(?:class|interface|enum|record|object)[ \t]+"
                        r"([A-Za-z_]\w*)", re.M),
             re.compile(r"^[ \t]+(?:(?:public|private|protected|static|final|abstract|synchronized)"
                        r"[ \t]+)+[\w<>\[\],. ?]+[ \t]+([A-Za-z_]\w*)[ \t]*\(", re.M),
             re.compile(r"^[ \t]*(?:(?:private|public|internal|override|suspend)[ \t]+)*fun[ \t]+"
                        r"(?:<[^>]*>[ \t]*)?([A-Za-z_]\w*)", re.M)],
    "c": [re.compile(r"^(?:[A-Za-z_][\w:<>,*& ]*[ \t*&]+)?([A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*)"
                     r"[ \t]*\([^;{}]*\)[ \t\w]*(?:\{|$)", re.M),
          re.compile(r"^[ \t]*(?:typedef[ \t]+)?(?:struct|class|union|enum(?:[ \t]+class)?)[ \t]+"
                     r"([A-Za-z_]\w*)[^;]*$", re.M)],
}
SYMBOL_PATTERNS["js"] = SYMBOL_PATTERNS["ts"]
SYMBOL_PATTERNS["cpp"] = SYMBOL_PATTERNS["c"]
SYMBOL_PATTERNS["kotlin"] = SYMBOL_PATTERNS["java"]
C_NOT_SYMBOLS = {"if", "for", "while", "switch", "return", "sizeof", "else", "do", "catch"}

IMPORT_PATTERNS = {
    "c": [re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)],
    "python": [re.compile(r"^[ \t]*from[ \t]+(\.*[\w.]*)[ \t]+import[ \t]+([\w, \t*()]+)", re.M),
               re.compile(r"^[ \t]*import[ \t]+([\w., \t]+)", re.M)],
    "ts": [re.compile(r"""(?:^|[;\s])(?:import|export)\b[^'"`;]*?\bfrom[ \t]*['"]([^'"]+)['"]""", re.M),
           re.compile(r"""(?:^|[;\s])import[ \t]*['"]([^'"]+)['"]""", re.M),
           re.compile(r"""\b(?:require|import)[ \t]*\([ \t]*['"]([^'"]+)['"][ \t]*\)""")],
    "go": [re.compile(r'^[ \t]*import[ \t]+(?:[\w.]+[ \t]+)?"([^"]+)"', re.M),
           re.compile(r'^import[ \t]*\(([^)]*)\)', re.M)],
    "rust": [re.compile(r"^[ \t]*(?:pub(?:\([^)]*\))?[ \t]+)?mod[ \t]+([A-Za-z_]\w*)[ \t]*;", re.M),
             re.compile(r"^[ \t]*(?:pub(?:\([^)]*\))?[ \t]+)?use[ \t]+((?:crate|super|self)(?:::\w+)+)", re.M)],
    "java": [re.compile(r"^[ \t]*import[ \t]+(?:static[ \t]+)?([\w.]+)", re.M)],
}
IMPORT_PATTERNS["cpp"] = IMPORT_PATTERNS["c"]
IMPORT_PATTERNS["js"] = IMPORT_PATTERNS["ts"]
IMPORT_PATTERNS["kotlin"] = IMPORT_PATTERNS["java"]

JS_EXTENSIONS = (".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts")


def symbols_of(lang, text):
    """(name, line) of each declaration, in the order they appear."""
    found = {}
    for pattern in SYMBOL_PATTERNS.get(lang, ()):
        for m in pattern.finditer(text):
            name = m.group(1)
            if lang in ("c", "cpp") and name.split("::")[-1] in C_NOT_SYMBOLS:
                continue
            start = m.start(1)
            found.setdefault(start, name)
    out = []
    for start in sorted(found):
        out.append((found[start], text.count("\n", 0, start) + 1))
    return out


def first_sentence(text, limit=160):
    text = " ".join(text.split())
    if not text:
        return ""
    m = re.search(r"(?<=[.!?])\s", text)
    if m and m.start() <= limit:
        text = text[:m.start()]
    return text if len(text) <= limit else text[:limit - 1].rstrip() + "…"


PY_DOCSTRING = re.compile(r'\A(?:[ \t]*(?:#[^\n]*)?\n)*[ \t]*[rRuU]?("""|\'\'\')(.*?)\1', re.S)
LEADING_LINE_COMMENTS = re.compile(r"\A(?:[ \t]*\n)*((?:[ \t]*(?://|#)[^\n]*\n)+)")
LEADING_BLOCK_COMMENT = re.compile(r"\A(?:[ \t]*\n)*[ \t]*/\*+(.*?)\*/", re.S)
NOT_A_SUMMARY = re.compile(r"^(?:!|-\*-|eslint|@ts-|prettier|copyright|\(c\)|spdx|license|"
                           r"pragma|clang-format|nolint|go:build|\+build|use strict)", re.I)


def own_summary(lang, text):
    """The file's opening documentation: a module docstring or a leading comment block."""
    if lang == "python":
        m = PY_DOCSTRING.match(text)
        if m:
            return first_sentence(m.group(2))
    candidates = []
    m = LEADING_LINE_COMMENTS.match(text)
    if m:
        lines = [re.sub(r"^[ \t]*(?://+|#+)[ \t]?", "", line) for line in m.group(1).splitlines()]
        candidates.append(lines)
    m = LEADING_BLOCK_COMMENT.match(text)
    if m:
        candidates.append([re.sub(r"^[ \t]*\*+[ \t]?", "", line) for line in m.group(1).splitlines()])
    for lines in candidates:
        kept = [line for line in lines if line.strip() and not NOT_A_SUMMARY.match(line.strip())]
        if kept:
            return first_sentence(" ".join(kept))
    return ""


def raw_imports(lang, text):
    out = []
    for index, pattern in enumerate(IMPORT_PATTERNS.get(lang, ())):
        for m in pattern.finditer(text):
            if lang == "python" and index == 0:  # from X import a, b
                base = m.group(1)
                names = [n.strip() for n in m.group(2).replace("(", " ").replace(")", " ").split(",")]
                out.append(base)
                for n in names:
                    n = n.split()[0] if n.split() else ""
                    if n and n != "*":
                        out.append(base + ("" if base.endswith(".") else ".") + n)
            elif lang == "python":
                for part in m.group(1).split(","):
                    part = part.split()
                    if part:
                        out.append(part[0])
            elif lang == "go" and index == 1:  # import ( "a"; "b" )
                out.extend(re.findall(r'"([^"]+)"', m.group(1)))
            else:
                out.append(m.group(1))
    return out


class Resolver:
    """Turns an import of one file into the files of the project it names."""

    def __init__(self, files, go_modules):
        self.files = set(files)
        self.by_suffix = {}
        for f in files:
            parts = f.split("/")
            for i in range(len(parts)):
                self.by_suffix.setdefault("/".join(parts[i:]), []).append(f)
        self.dirs = {}
        for f in files:
            self.dirs.setdefault(posixpath.dirname(f), []).append(f)
        self.go_modules = go_modules  # [(module path, folder)], longest module first

    def suffix(self, rel, near):
        """The file whose path ends with `rel`; among several, the one nearest to `near`."""
        hits = self.by_suffix.get(rel)
        if not hits:
            return None
        if len(hits) == 1:
            return hits[0]

        def distance(f):
            a, b = posixpath.dirname(f).split("/"), near.split("/")
            common = 0
            while common < min(len(a), len(b)) and a[common] == b[common]:
                common += 1
            return (len(a) + len(b) - 2 * common, f)
        return min(hits, key=distance)

    def resolve(self, lang, source, spec):
        here = posixpath.dirname(source)
        if lang in ("c", "cpp"):
            local = posixpath.normpath(posixpath.join(here, spec))
            if local in self.files:
                return [local]
            hit = self.suffix(posixpath.normpath(spec).lstrip("./"), here)
            return [hit] if hit else []
        if lang in ("ts", "js"):
            if not spec.startswith("."):
                spec = spec[2:] if spec.startswith("@/") else None
                if spec is None:
                    return []
                base = spec
                candidates = [posixpath.join(p, base) for p in ("src", "")]
            else:
                candidates = [posixpath.normpath(posixpath.join(here, spec))]
            for base in candidates:
                stem = re.sub(r"\.(?:js|jsx|mjs|cjs)$", "", base)
                options = [base] + [stem + e for e in JS_EXTENSIONS] + \
                          [base + "/index" + e for e in JS_EXTENSIONS]
                for o in options:
                    if o in self.files:
                        return [o]
            return []
        if lang == "python":
            if spec.startswith("."):
                dots = len(spec) - len(spec.lstrip("."))
                folder = here
                for _ in range(dots - 1):
                    folder = posixpath.dirname(folder)
                rest = spec[dots:].replace(".", "/")
                base = posixpath.join(folder, rest) if rest else folder
                for o in (base + ".py", base + "/__init__.py"):
                    if o in self.files:
                        return [o]
                return []
            rel = spec.replace(".", "/")
            for o in (rel + ".py", rel + "/__init__.py"):
                hit = self.suffix(o, here)
                if hit:
                    return [hit]
            return []
        if lang == "go":
            for module, folder in self.go_modules:
                if spec == module or spec.startswith(module + "/"):
                    sub = spec[len(module):].lstrip("/")
                    target = posixpath.normpath(posixpath.join(folder, sub)) if sub else folder
                    target = "" if target == "." else target
                    members = sorted(f for f in self.dirs.get(target, ())
                                     if f.endswith(".go") and not f.endswith("_test.go"))
                    # one edge per imported package, to the file named after it when there is
                    # one: an edge to every file would grow with the square of the package size
                    named = posixpath.join(target, posixpath.basename(target) + ".go") \
                        if target else None
                    if named in members:
                        return [named]
                    return members[:1]
            return []
        if lang == "rust":
            if "::" not in spec:  # `mod name;`
                stem = source[:-len("/mod.rs")] if source.endswith("/mod.rs") else \
                    (here if posixpath.basename(source) in ("lib.rs", "main.rs") else source[:-3])
                for o in (posixpath.join(stem, spec + ".rs"), posixpath.join(stem, spec, "mod.rs")):
                    if o in self.files:
                        return [o]
                return []
            parts = spec.split("::")
            if parts[0] == "crate":
                folder = here
                while folder and posixpath.basename(folder) != "src":
                    folder = posixpath.dirname(folder)
                folder = folder or "src"
            else:
                # the folder a module's children live in: its own for mod.rs and the crate
                # roots, else the folder named after the file
                own = here if posixpath.basename(source) in ("mod.rs", "lib.rs", "main.rs") \
                    else source[:-3]
                folder = own if parts[0] == "self" else posixpath.dirname(own)
            names = parts[1:]
            for n in range(len(names), -1, -1):
                base = posixpath.join(folder, *names[:n]) if n else folder
                options = [base + ".rs", base + "/mod.rs"] if n else \
                    [base + "/mod.rs", base + ".rs", base + "/lib.rs", base + "/main.rs"]
                for o in options:
                    if o in self.files and o != source:
                        return [o]
            return []
        if lang in ("java", "kotlin"):
            parts = spec.split(".")
            for n in range(len(parts), 1, -1):
                rel = "/".join(parts[:n])
                for ext in (".java", ".kt"):
                    hit = self.suffix(rel + ext, here)
                    if hit:
                        return [hit]
            return []
        return []


# ---------------------------------------------------------------------------------------------
# Containers and areas from the folder layout and the build files


def containers_of(files, root_name):
    """Folder -> container name for every folder holding a build file; the top folder is
    always one, named after the project."""
    found = {"": root_name}
    for f in files:
        folder, name = posixpath.split(f)
        if name in BUILD_FILES and folder:
            found[folder] = folder
    return found


def container_folder(path, containers):
    folder = posixpath.dirname(path)
    while folder:
        if folder in containers:
            return folder
        folder = posixpath.dirname(folder)
    return ""


def area_of(path, container, child_dirs):
    """The area of a file: from its container's folder down through layout folders ("src",
    "main", "java", …) and through folders that are the only subfolder of their parent (a
    package's own folder, "com/acme"), then one folder more: the first level where the code
    splits into several parts."""
    rel = path[len(container) + 1:] if container else path
    parts = rel.split("/")[:-1]
    base = container
    for i, part in enumerate(parts):
        here = posixpath.join(base, part) if base else part
        alone = len(child_dirs.get(base, ())) == 1
        if (part in SOURCE_ROOTS or alone) and i + 1 < len(parts):
            base = here
            continue
        return here
    return container or "."


# ---------------------------------------------------------------------------------------------
# History


def churn_and_recent(root, top):
    """Per project-relative path: the commits touching it among the newest ones, and whether it
    is recently changed (newest commits or the working tree)."""
    churn, recent = {}, set()
    if top is None:
        return churn, recent
    prefix = os.path.relpath(root, top).replace(os.sep, "/")
    prefix = "" if prefix == "." else prefix + "/"

    def local(name):
        if not name.startswith(prefix):
            return None
        return name[len(prefix):]

    log = git(top, "-c", "core.quotepath=off", "log", "--no-merges", "--no-renames",
              "--format=%x00", "--name-only", "-n", str(CHURN_COMMITS), "HEAD")
    if log:
        commits = log.split("\0")[1:]  # each commit's block begins with the NUL of its format
        for index, commit in enumerate(commits):
            for name in commit.splitlines():
                name = name.strip()
                rel = local(name) if name else None
                if rel:
                    churn[rel] = churn.get(rel, 0) + 1
                    if index < RECENT_COMMITS:
                        recent.add(rel)
    status = git(top, "-c", "core.quotepath=off", "status", "--porcelain", "-z",
                 "--untracked-files=all")
    if status:
        entries = status.split("\0")
        i = 0
        while i < len(entries):
            entry = entries[i]
            i += 1
            if len(entry) < 4:
                continue
            code, name = entry[:2], entry[3:]
            if "R" in code or "C" in code:
                i += 1  # the origin of a rename follows
            rel = local(name)
            if rel:
                recent.add(rel)
    return churn, recent


# ---------------------------------------------------------------------------------------------
# What the agent declared


def read_declared(root):
    """.veskel/arch.json and .veskel/flow.json, each read only when it is a regular file inside
    the project (never through a link) and well-formed; a broken file counts as absent."""
    def load(name):
        folder = os.path.join(root, ".veskel")
        path = os.path.join(folder, name)
        if os.path.islink(folder) or os.path.islink(path) or not os.path.isfile(path):
            return None
        try:
            with open(path, "r", encoding="utf-8") as f:
                value = json.load(f)
        except (OSError, ValueError):
            return None
        return value if isinstance(value, dict) else None

    manifest = load("arch.json") or {}
    components = {}
    for key, value in sorted((manifest.get("components") or {}).items()):
        if isinstance(value, dict):
            name = value.get("name")
            summary = value.get("summary")
            if isinstance(name, str) and isinstance(summary, str) and name.strip() and summary.strip():
                components[key] = {"name": name.strip(), "summary": summary.strip()}
    files = {}
    for key, value in sorted((manifest.get("files") or {}).items()):
        if isinstance(value, str) and value.strip():
            files[key] = value.strip()
    mtime = None
    try:
        mtime = os.stat(os.path.join(root, ".veskel", "arch.json")).st_mtime
    except OSError:
        pass
    flow = load("flow.json")
    if flow is not None:
        flow = clean_flow(flow)
    return components, files, mtime, flow


def clean_flow(flow):
    def text(v):
        return v if isinstance(v, str) else ""
    layers = [text(x) for x in flow.get("layers") or [] if isinstance(x, str)]
    nodes = []
    for n in flow.get("nodes") or []:
        if isinstance(n, dict) and isinstance(n.get("id"), str):
            nodes.append({"id": n["id"], "label": text(n.get("label")) or n["id"],
                          "layer": text(n.get("layer")), "kind": text(n.get("kind")),
                          "note": text(n.get("note"))})
    flows = []
    for f in flow.get("flows") or []:
        if isinstance(f, dict):
            steps = [s for s in f.get("steps") or [] if isinstance(s, str)]
            flows.append({"name": text(f.get("name")), "steps": steps})
    return {"layers": layers, "nodes": nodes, "flows": flows}


# ---------------------------------------------------------------------------------------------
# The model


def parse_meta(meta):
    if not meta:
        return {}
    try:
        value = json.loads(meta)
    except ValueError as e:
        raise EngineError("meta is not JSON: %s" % e)
    if not isinstance(value, dict):
        raise EngineError("meta must be a JSON object")
    return value


def build_model(path, label, scope=".", meta=None):
    meta = meta or {}
    project = os.path.realpath(path)
    if not os.path.isdir(project):
        raise EngineError("not a folder: %s" % path)
    if os.path.isabs(scope) or ".." in scope.replace("\\", "/").split("/"):
        raise EngineError("scope must be a folder inside the project: %s" % scope)
    root = os.path.realpath(os.path.join(project, scope))
    if root != project and not root.startswith(project + os.sep):
        raise EngineError("scope must be a folder inside the project: %s" % scope)
    if not os.path.isdir(root):
        raise EngineError("scope is not a folder: %s" % scope)
    root_name = label.strip() if label and label.strip() else os.path.basename(root) or root

    top = git_toplevel(root)
    all_files = list_files(root, top)
    # A link is never followed: a cloned repository could point one at any file of the user's,
    # whose opening lines would then show as a summary on the map.
    sources = [f for f in all_files if posixpath.splitext(f)[1].lower() in LANGUAGES
               and inside(root, os.path.join(root, f))]
    limit = meta.get("maxFiles")
    if isinstance(limit, int) and limit > 0:
        sources = sources[:limit]

    containers = containers_of(all_files, root_name)
    child_dirs = {}
    for f in sources:
        folder = posixpath.dirname(f)
        while folder:
            parent = posixpath.dirname(folder)
            if folder not in containers:  # a nested container is no part of its parent's split
                child_dirs.setdefault(parent, set()).add(folder)
            folder = parent

    go_modules = []
    for f in all_files:
        if posixpath.basename(f) == "go.mod":
            text = read_text(os.path.join(root, f)) or ""
            m = re.search(r"^module[ \t]+(\S+)", text, re.M)
            if m:
                go_modules.append((m.group(1), posixpath.dirname(f) or ""))
    go_modules.sort(key=lambda x: (-len(x[0]), x[0]))
    resolver = Resolver(sources, go_modules)

    churn, recent = churn_and_recent(root, top)
    declared_areas, declared_files, declared_at, flow = read_declared(project)

    entries, symbols, edges = {}, [], set()
    for f in sources:
        lang = LANGUAGES[posixpath.splitext(f)[1].lower()]
        full = os.path.join(root, f)
        text = read_text(full)
        syms = symbols_of(lang, text) if text is not None else []
        container = container_folder(f, containers)
        area = area_of(f, container, child_dirs)
        doc, dsrc = "", ""
        if f in declared_files:
            doc, dsrc = declared_files[f], "agent"
        elif text is not None:
            doc = own_summary(lang, text)
            dsrc = "doc" if doc else ""
        stale = False
        if dsrc == "agent" and declared_at is not None:
            try:
                stale = os.stat(full).st_mtime > declared_at
            except OSError:
                pass
        line = syms[0][1] if syms else 1
        entries[f] = {
            "id": f,
            "label": posixpath.basename(f),
            "lang": lang,
            "comp": area,
            "container": containers[container],
            "doc": doc,
            "dsrc": dsrc,
            "churn": churn.get(f, 0),
            "nsym": len(syms),
            "cursor": "cursor://file/%s:%d" % (full, line),
            "changed": f in recent,
            "stale": stale,
        }
        for name, sline in syms:
            symbols.append({"name": name, "file": f, "line": sline})
        if text is not None:
            for spec in raw_imports(lang, text):
                for target in resolver.resolve(lang, f, spec):
                    if target != f:
                        edges.add((f, target))

    degree = {f: 0 for f in entries}
    for a, b in edges:
        degree[a] += 1
        degree[b] += 1
    for f, e in entries.items():
        e["deg"] = degree[f]

    areas = {}
    for e in entries.values():
        a = areas.setdefault(e["comp"], {"id": e["comp"], "container": e["container"],
                                         "files": 0, "churn": 0})
        a["files"] += 1
        a["churn"] += e["churn"]
    area_deps = {}
    for a, b in sorted(edges):
        ca, cb = entries[a]["comp"], entries[b]["comp"]
        if ca != cb:
            area_deps.setdefault(ca, set()).add(cb)
    components = []
    for area_id in sorted(areas):
        a = areas[area_id]
        comp = {"id": area_id, "container": a["container"], "files": a["files"],
                "churn": a["churn"], "deps": sorted(area_deps.get(area_id, ()))}
        if area_id in declared_areas:
            comp["name"] = declared_areas[area_id]["name"]
            comp["summary"] = declared_areas[area_id]["summary"]
        components.append(comp)

    declared_files_count = sum(1 for e in entries.values()
                               if e["comp"] in declared_areas or e["dsrc"] == "agent")
    coverage = round(100 * declared_files_count / len(entries)) if entries else 0
    if declared_files_count and coverage == 0:
        coverage = 1  # something is declared: the map must not read it as "not set up"

    container_names = sorted({a["container"] for a in areas.values()})
    model = {
        "root": root_name,
        "scope": scope,
        "files": [entries[f] for f in sorted(entries)],
        "symbols": symbols,
        "containers": container_names,
        "components": components,
        "edges": [{"from": a, "to": b} for a, b in sorted(edges)],
        "coverage": coverage,
    }
    if flow is not None:
        model["flow"] = flow
    return model


def write_atomic(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".arch-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def render_html(model):
    esc = html.escape
    rows = []
    for comp in model["components"]:
        rows.append("<tr><td>%s</td><td>%s</td><td>%d</td><td>%d</td><td>%s</td></tr>" % (
            esc(comp["id"]), esc(comp["container"]), comp["files"], comp["churn"],
            esc(", ".join(comp["deps"]))))
    return ("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head><body>\n"
            "<h1>%s</h1>\n<p>%d files, %d symbols, %d areas, declared %s%%</p>\n"
            "<table><tr><th>Area</th><th>Container</th><th>Files</th><th>Churn</th>"
            "<th>Depends on</th></tr>\n%s\n</table></body></html>\n") % (
        esc(model["root"]), esc(model["root"]), len(model["files"]), len(model["symbols"]),
        len(model["components"]), model["coverage"], "\n".join(rows))


def main(argv):
    if len(argv) not in (5, 6):
        sys.stderr.write("usage: archengine.py PATH LABEL SCOPE OUTPUT.html [META]\n")
        return 2
    path, label, scope, out = argv[1:5]
    meta = argv[5] if len(argv) == 6 else ""
    try:
        model = build_model(path, label, scope or ".", parse_meta(meta))
        write_atomic(out, render_html(model))
        write_atomic(out + ".model.json",
                     json.dumps(model, ensure_ascii=False, sort_keys=True, separators=(",", ":")))
    except EngineError as e:
        sys.stderr.write("%s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("%s\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
