"""The architecture engine and its set-up script, run as shipped (COMPANIONS_DIR names the
build's share/plorin/scripts; the source folder otherwise) on real git repositories made in
temporary folders."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("COMPANIONS_DIR") or os.path.join(HERE, "..", "..", "companions")
ENGINE = os.path.join(SCRIPTS, "archengine.py")
SETUP = os.path.join(SCRIPTS, "archsetup.py")

GIT_ENV = {
    "GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_AUTHOR_DATE": "2026-01-01T00:00:00Z", "GIT_COMMITTER_DATE": "2026-01-01T00:00:00Z",
    "GIT_CONFIG_NOSYSTEM": "1",
}


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class Repo:
    def __init__(self, files, commit=True):
        self.dir = tempfile.mkdtemp(prefix="arch-repo-")
        self.home = tempfile.mkdtemp(prefix="arch-home-")
        self.env = dict(os.environ, HOME=self.home, **GIT_ENV)
        self.git("init", "-q", "-b", "main")
        write(self.dir, files)
        if commit:
            self.commit("first")

    def git(self, *args):
        subprocess.run(["git", "-C", self.dir, *args], check=True, env=self.env,
                       stdout=subprocess.DEVNULL)

    def commit(self, message, files=None):
        if files:
            write(self.dir, files)
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


def run_engine(path, label="Proj", scope=".", meta=None, env=None):
    out_dir = tempfile.mkdtemp(prefix="arch-out-")
    out = os.path.join(out_dir, "arch-1.html")
    argv = [sys.executable, ENGINE, path, label, scope, out] + ([meta] if meta is not None else [])
    proc = subprocess.run(argv, capture_output=True, text=True, env=env)
    model_text = None
    if os.path.exists(out + ".model.json"):
        with open(out + ".model.json", encoding="utf-8") as f:
            model_text = f.read()
    shutil.rmtree(out_dir)
    return proc, model_text


def model_of(path, **kw):
    proc, text = run_engine(path, **kw)
    assert proc.returncode == 0, proc.stderr
    return json.loads(text)


def files_by_id(model):
    return {f["id"]: f for f in model["files"]}


def edges(model):
    return {(e["from"], e["to"]) for e in model["edges"]}


# One small project per language: each file imports the next the way that language does, and
# one import names a package outside the project, which must give no edge.
LANGUAGE_PROJECTS = {
    "c++": ({
        "CMakeLists.txt": "project(x)\n",
        "src/net/socket.hpp": "#pragma once\nstruct Socket { int fd; };\n",
        "src/net/socket.cpp": '#include "net/socket.hpp"\n#include <vector>\nint open_socket(int a) {\n  return a;\n}\n',
        "src/app/main.cpp": '// Starts the server.\n#include "../net/socket.hpp"\n#include "util.h"\nint main() {\n  return 0;\n}\n',
        "src/app/util.h": "int helper(int);\n",
    }, {("src/net/socket.cpp", "src/net/socket.hpp"), ("src/app/main.cpp", "src/net/socket.hpp"),
        ("src/app/main.cpp", "src/app/util.h")},
        {"src/net/socket.cpp": "src/net", "src/app/main.cpp": "src/app"}),
    "python": ({
        "pyproject.toml": "[project]\nname='shop'\n",
        "shop/__init__.py": "",
        "shop/api/routes.py": '"""HTTP routes of the shop."""\nimport requests\nfrom shop.db import models\nfrom . import auth\n\ndef index():\n    pass\n',
        "shop/api/auth.py": "from ..db.models import User\nclass Guard:\n    pass\n",
        "shop/db/models.py": "class User:\n    pass\n\nclass Order:\n    pass\n",
    }, {("shop/api/routes.py", "shop/db/models.py"), ("shop/api/routes.py", "shop/api/auth.py"),
        ("shop/api/auth.py", "shop/db/models.py")},
        {"shop/api/routes.py": "shop/api", "shop/db/models.py": "shop/db"}),
    "typescript": ({
        "package.json": '{"name":"web"}\n',
        "src/ui/App.tsx": "import React from 'react';\nimport { cart } from '../state/cart';\nimport './style.css';\nexport function App() { return null; }\n",
        "src/state/cart.ts": "export const cart = [];\nexport * from './items';\n",
        "src/state/items/index.ts": "export interface Item { id: string }\n",
        "src/state/load.js": "const c = require('./cart.js');\nmodule.exports = c;\n",
    }, {("src/ui/App.tsx", "src/state/cart.ts"), ("src/state/cart.ts", "src/state/items/index.ts"),
        ("src/state/load.js", "src/state/cart.ts")},
        {"src/ui/App.tsx": "src/ui", "src/state/items/index.ts": "src/state"}),
    "go": ({
        "go.mod": "module example.com/svc\n\ngo 1.22\n",
        "cmd/server/main.go": 'package main\n\nimport (\n\t"fmt"\n\t"example.com/svc/internal/store"\n)\n\nfunc main() { fmt.Println(store.Open()) }\n',
        "internal/store/store.go": "package store\n\ntype DB struct{}\n\nfunc Open() *DB { return nil }\n",
        "internal/store/store_test.go": 'package store\nimport "testing"\nfunc TestOpen(t *testing.T) {}\n',
    }, {("cmd/server/main.go", "internal/store/store.go")},
        {"cmd/server/main.go": "cmd/server", "internal/store/store.go": "internal/store"}),
    "rust": ({
        "Cargo.toml": "[package]\nname='tool'\n",
        "src/main.rs": "mod parser;\nmod net;\nuse crate::parser::Token;\nfn main() {}\n",
        "src/parser.rs": "use crate::net::client::Client;\npub struct Token;\npub fn parse() {}\n",
        "src/net/mod.rs": "pub mod client;\n",
        "src/net/client.rs": "use super::Config;\npub struct Client;\n",
    }, {("src/main.rs", "src/parser.rs"), ("src/main.rs", "src/net/mod.rs"),
        ("src/parser.rs", "src/net/client.rs"), ("src/net/mod.rs", "src/net/client.rs"),
        ("src/net/client.rs", "src/net/mod.rs")},
        {"src/parser.rs": "src", "src/net/client.rs": "src/net"}),
    "java": ({
        "pom.xml": "<project/>\n",
        "src/main/java/com/acme/shop/api/OrderController.java": "package com.acme.shop.api;\nimport com.acme.shop.db.OrderRepo;\nimport java.util.List;\npublic class OrderController {\n    public List<String> list() { return null; }\n}\n",
        "src/main/java/com/acme/shop/db/OrderRepo.java": "package com.acme.shop.db;\npublic interface OrderRepo {}\n",
    }, {("src/main/java/com/acme/shop/api/OrderController.java",
         "src/main/java/com/acme/shop/db/OrderRepo.java")},
        {"src/main/java/com/acme/shop/api/OrderController.java": "src/main/java/com/acme/shop/api",
         "src/main/java/com/acme/shop/db/OrderRepo.java": "src/main/java/com/acme/shop/db"}),
}


class EngineLanguages(unittest.TestCase):
    def test_dependencies_and_areas_per_language(self):
        for language, (files, want_edges, want_areas) in LANGUAGE_PROJECTS.items():
            with self.subTest(language=language):
                repo = Repo(files)
                try:
                    model = model_of(repo.dir, label="Proj")
                    self.assertEqual(edges(model), want_edges)
                    by_id = files_by_id(model)
                    for f, area in want_areas.items():
                        self.assertEqual(by_id[f]["comp"], area, f)
                    self.assertEqual(model["root"], "Proj")
                    # every file's area has its component entry, and the counts agree
                    comps = {c["id"]: c for c in model["components"]}
                    for f in model["files"]:
                        self.assertIn(f["comp"], comps)
                        self.assertTrue(f["cursor"].startswith("cursor://file/" + repo.dir + "/"))
                        self.assertRegex(f["cursor"], r":\d+$")
                    self.assertEqual(sum(c["files"] for c in comps.values()), len(model["files"]))
                    self.assertEqual(len(model["symbols"]), sum(f["nsym"] for f in model["files"]))
                finally:
                    repo.close()

    def test_symbols_and_own_summaries(self):
        repo = Repo(LANGUAGE_PROJECTS["python"][0] | LANGUAGE_PROJECTS["c++"][0])
        try:
            by_id = files_by_id(model_of(repo.dir))
            self.assertEqual(by_id["shop/db/models.py"]["nsym"], 2)
            self.assertEqual(by_id["shop/api/routes.py"]["doc"], "HTTP routes of the shop.")
            self.assertEqual(by_id["shop/api/routes.py"]["dsrc"], "doc")
            self.assertEqual(by_id["src/app/main.cpp"]["doc"], "Starts the server.")
            self.assertEqual(by_id["shop/db/models.py"]["doc"], "")
            # the editor link points at the first symbol's line
            self.assertTrue(by_id["src/net/socket.cpp"]["cursor"].endswith("socket.cpp:3"))
        finally:
            repo.close()


class EngineHistory(unittest.TestCase):
    def test_churn_changed_and_containers(self):
        repo = Repo({"package.json": "{}\n", "src/a/one.ts": "export const a = 1;\n",
                     "src/b/two.ts": "export const b = 1;\n",
                     "server/go.mod": "module x\n", "server/main.go": "package main\n"})
        try:
            for i in range(12):
                repo.commit("a%d" % i, {"src/a/one.ts": "export const a = %d;\n" % i})
            repo.commit("b", {"src/b/two.ts": "export const b = 2;\n"})
            by_id = files_by_id(model_of(repo.dir, label="Shop"))
            self.assertEqual(by_id["src/a/one.ts"]["churn"], 13)
            self.assertEqual(by_id["src/b/two.ts"]["churn"], 2)
            self.assertTrue(by_id["src/b/two.ts"]["changed"])
            self.assertFalse(by_id["server/main.go"]["changed"], "last touched 13 commits ago")
            # the top folder's container is named after the project; a build file makes another
            self.assertEqual(by_id["src/a/one.ts"]["container"], "Shop")
            self.assertEqual(by_id["server/main.go"]["container"], "server")
            # an edit in the working tree, and a new untracked file, count as changed
            write(repo.dir, {"server/main.go": "package main\n\nfunc main() {}\n",
                             "src/c/new.ts": "export const c = 3;\n"})
            by_id = files_by_id(model_of(repo.dir))
            self.assertTrue(by_id["server/main.go"]["changed"])
            self.assertTrue(by_id["src/c/new.ts"]["changed"])
            self.assertEqual(by_id["src/c/new.ts"]["churn"], 0)
        finally:
            repo.close()

    def test_a_nested_container_is_not_split_off_its_parent(self):
        # web/ is the only folder of the top container once server/ (its own build) is set
        # apart, so the top container's areas are the folders below web/src
        repo = Repo({"package.json": "{}", "web/src/cart/a.ts": "", "web/src/net/b.ts": "",
                     "server/go.mod": "module s\n", "server/jobs/c.go": "package jobs\n"})
        try:
            by_id = files_by_id(model_of(repo.dir, label="Shop"))
            self.assertEqual({f: e["comp"] for f, e in by_id.items()},
                             {"web/src/cart/a.ts": "web/src/cart", "web/src/net/b.ts": "web/src/net",
                              "server/jobs/c.go": "server/jobs"})
            self.assertEqual(by_id["server/jobs/c.go"]["container"], "server")
        finally:
            repo.close()

    def test_ignored_and_dependency_folders_are_left_out(self):
        repo = Repo({".gitignore": "generated/\n", "src/x/a.py": "import b\n",
                     "generated/big.py": "x = 1\n", "node_modules/lib/index.js": "x\n",
                     "src/x/b.py": ""})
        try:
            ids = set(files_by_id(model_of(repo.dir)))
            self.assertEqual(ids, {"src/x/a.py", "src/x/b.py"})
        finally:
            repo.close()

    def test_names_that_are_not_text_are_left_out_and_others_kept(self):
        repo = Repo({"src/ü ber/Straße.py": "def f():\n    pass\n"}, commit=False)
        try:
            with open(os.path.join(os.fsencode(repo.dir), b"src", b"bad\xff.py"), "wb") as f:
                f.write(b"x = 1\n")
            repo.commit("names")
            proc, text = run_engine(repo.dir)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(set(files_by_id(json.loads(text))), {"src/ü ber/Straße.py"})
        finally:
            repo.close()

    def test_links_are_never_followed(self):
        outside = tempfile.mkdtemp(prefix="arch-outside-")
        repo = Repo({"src/a/main.py": "x = 1\n"}, commit=False)
        try:
            write(outside, {"secret.py": "# the user's private notes\n", "lib/b.py": "# notes\n"})
            os.symlink(os.path.join(outside, "secret.py"), os.path.join(repo.dir, "src/a/notes.py"))
            os.symlink(os.path.join(outside, "lib"), os.path.join(repo.dir, "src/lib"))
            repo.commit("links")
            _, text = run_engine(repo.dir)
            self.assertEqual(set(files_by_id(json.loads(text))), {"src/a/main.py"})
            self.assertNotIn("private notes", text)
        finally:
            repo.close()
            shutil.rmtree(outside)

    def test_a_folder_without_git_is_analysed_too(self):
        folder = tempfile.mkdtemp(prefix="arch-plain-")
        try:
            write(folder, {"lib/core/a.py": "from lib.core import b\n", "lib/core/b.py": "",
                           "node_modules/x/y.js": ""})
            model = model_of(folder)
            self.assertEqual(set(files_by_id(model)), {"lib/core/a.py", "lib/core/b.py"})
            self.assertEqual(edges(model), {("lib/core/a.py", "lib/core/b.py")})
            self.assertFalse(any(f["changed"] for f in model["files"]))
        finally:
            shutil.rmtree(folder)


class EngineDeterminism(unittest.TestCase):
    def test_same_tree_same_model_bytes(self):
        files = {}
        for lang_files, _, _ in LANGUAGE_PROJECTS.values():
            files.update(lang_files)
        a = Repo(files)
        # the same files created in the reverse order, in another folder with the same name
        b = Repo(dict(reversed(list(files.items()))))
        try:
            _, first = run_engine(a.dir)
            _, again = run_engine(a.dir)
            self.assertEqual(first, again)
            _, other = run_engine(b.dir)
            self.assertEqual(first.replace(a.dir, "ROOT"), other.replace(b.dir, "ROOT"))
            # the user's locale does not leak into the result
            _, localised = run_engine(a.dir, env=dict(os.environ, LC_ALL="C", LANG="C"))
            self.assertEqual(first, localised)
        finally:
            a.close()
            b.close()


class EngineDeclared(unittest.TestCase):
    def test_manifest_raises_coverage_and_flow_is_picked_up(self):
        repo = Repo(LANGUAGE_PROJECTS["python"][0])
        try:
            model = model_of(repo.dir)
            self.assertEqual(model["coverage"], 0)
            self.assertNotIn("flow", model)
            write(repo.dir, {
                ".veskel/arch.json": json.dumps({
                    "components": {"shop/api": {"name": "API", "summary": "Routes."},
                                   "shop/db": {"name": "", "summary": "no name: not declared"}},
                    "files": {"shop/db/models.py": "The tables."}}),
                ".veskel/flow.json": json.dumps({
                    "layers": ["Web", "Data"],
                    "nodes": [{"id": "db", "label": "Postgres", "layer": "Data", "kind": "datastore"}, "junk"],
                    "flows": [{"name": "Order", "steps": ["API → DB: insert", 3]}]}),
            })
            model = model_of(repo.dir)
            by_id = files_by_id(model)
            # shop/api holds 2 of the 4 files, plus models.py declared on its own: 3 of 4
            self.assertEqual(model["coverage"], 75)
            self.assertEqual(by_id["shop/db/models.py"]["doc"], "The tables.")
            self.assertEqual(by_id["shop/db/models.py"]["dsrc"], "agent")
            self.assertEqual(by_id["shop/api/routes.py"]["dsrc"], "doc")
            comps = {c["id"]: c for c in model["components"]}
            self.assertEqual(comps["shop/api"]["name"], "API")
            self.assertNotIn("name", comps["shop/db"])
            self.assertEqual(model["flow"]["layers"], ["Web", "Data"])
            self.assertEqual(model["flow"]["nodes"], [{"id": "db", "label": "Postgres", "layer": "Data", "kind": "datastore", "note": ""}])
            self.assertEqual(model["flow"]["flows"], [{"name": "Order", "steps": ["API → DB: insert"]}])
            self.assertFalse(by_id["shop/db/models.py"]["stale"])
            # code edited after the summary was written: the summary is stale
            later = os.stat(os.path.join(repo.dir, ".veskel/arch.json")).st_mtime + 10
            os.utime(os.path.join(repo.dir, "shop/db/models.py"), (later, later))
            self.assertTrue(files_by_id(model_of(repo.dir))["shop/db/models.py"]["stale"])
        finally:
            repo.close()

    def test_broken_or_linked_declarations_count_as_absent(self):
        repo = Repo(LANGUAGE_PROJECTS["python"][0])
        outside = tempfile.mkdtemp(prefix="arch-outside-")
        try:
            write(outside, {"flow.json": json.dumps({"layers": ["Stolen"]}),
                            "arch.json": json.dumps({"files": {"shop/db/models.py": "x"}})})
            cases = {
                "not JSON": lambda: write(repo.dir, {".veskel/arch.json": "{", ".veskel/flow.json": "[1"}),
                "links to files outside": lambda: (
                    os.symlink(os.path.join(outside, "flow.json"), os.path.join(repo.dir, ".veskel/flow.json")),
                    os.symlink(os.path.join(outside, "arch.json"), os.path.join(repo.dir, ".veskel/arch.json"))),
                "a linked folder": lambda: os.symlink(outside, os.path.join(repo.dir, ".veskel")),
            }
            for name, lay_down in cases.items():
                with self.subTest(name):
                    shutil.rmtree(os.path.join(repo.dir, ".veskel"), ignore_errors=True)
                    if os.path.islink(os.path.join(repo.dir, ".veskel")):
                        os.unlink(os.path.join(repo.dir, ".veskel"))
                    if name != "a linked folder":
                        os.makedirs(os.path.join(repo.dir, ".veskel"))
                    lay_down()
                    model = model_of(repo.dir)
                    self.assertEqual(model["coverage"], 0)
                    self.assertNotIn("flow", model)
        finally:
            repo.close()
            shutil.rmtree(outside)


class EngineArguments(unittest.TestCase):
    def test_scope_and_meta(self):
        repo = Repo(LANGUAGE_PROJECTS["python"][0])
        try:
            scoped = model_of(repo.dir, scope="shop/db")
            self.assertEqual(set(files_by_id(scoped)), {"models.py"})
            limited = model_of(repo.dir, meta='{"maxFiles": 2}')
            self.assertEqual(len(limited["files"]), 2)
        finally:
            repo.close()

    def test_failures_exit_non_zero_with_a_reason_and_write_nothing(self):
        repo = Repo({"a.py": ""})
        try:
            cases = {
                "missing folder": ([os.path.join(repo.dir, "nope"), "P", "."], "not a folder"),
                "scope outside": ([repo.dir, "P", "../.."], "scope must be a folder inside"),
                "meta not JSON": ([repo.dir, "P", ".", "{"], "meta is not JSON"),
                "meta not an object": ([repo.dir, "P", ".", "[1]"], "meta must be a JSON object"),
            }
            for name, (args, reason) in cases.items():
                with self.subTest(name):
                    meta = args[3] if len(args) == 4 else None
                    proc, text = run_engine(args[0], args[1], args[2], meta=meta)
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn(reason, proc.stderr)
                    self.assertIsNone(text)
            proc = subprocess.run([sys.executable, ENGINE, repo.dir], capture_output=True, text=True)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("usage", proc.stderr)
        finally:
            repo.close()


class SetupPrompt(unittest.TestCase):
    def run_setup(self, path, label="Shop"):
        return subprocess.run([sys.executable, SETUP, path, label, "."], capture_output=True, text=True)

    def test_prompt_lists_the_areas_and_the_files_to_write(self):
        repo = Repo(LANGUAGE_PROJECTS["python"][0])
        try:
            proc = self.run_setup(repo.dir)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(os.path.join(repo.dir, ".veskel", "_setup.md"), encoding="utf-8") as f:
                prompt = f.read()
            self.assertIn("# Set up the architecture map of Shop", prompt)
            for needle in (".veskel/arch.json", ".veskel/flow.json", "`shop/api`", "`shop/db`",
                           "`shop/api/routes.py` — HTTP routes of the shop."):
                self.assertIn(needle, prompt)
            # the prompt the engine then reads back is what the agent writes; the setup itself
            # declares nothing
            self.assertEqual(model_of(repo.dir)["coverage"], 0)
            self.assertEqual(os.listdir(SCRIPTS).count("__pycache__"), 0)
        finally:
            repo.close()

    def test_never_writes_through_a_link(self):
        repo = Repo({"a.py": ""})
        outside = tempfile.mkdtemp(prefix="arch-outside-")
        try:
            victim = os.path.join(outside, "victim.txt")
            write(outside, {"victim.txt": "keep me"})
            os.makedirs(os.path.join(repo.dir, ".veskel"))
            os.symlink(victim, os.path.join(repo.dir, ".veskel", "_setup.md"))
            self.assertEqual(self.run_setup(repo.dir).returncode, 0)
            with open(victim) as f:
                self.assertEqual(f.read(), "keep me")
            self.assertFalse(os.path.islink(os.path.join(repo.dir, ".veskel", "_setup.md")))
            # a linked .veskel folder is refused outright
            shutil.rmtree(os.path.join(repo.dir, ".veskel"))
            os.symlink(outside, os.path.join(repo.dir, ".veskel"))
            proc = self.run_setup(repo.dir)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("cannot write the set-up prompt", proc.stderr)
            self.assertEqual(sorted(os.listdir(outside)), ["victim.txt"])
        finally:
            repo.close()
            shutil.rmtree(outside)


if __name__ == "__main__":
    unittest.main()
