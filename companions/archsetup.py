#!/usr/bin/env python3
"""Writes the set-up prompt with which the user's own agent names and describes the parts of a
project for the architecture map.

    archsetup.py PATH LABEL SCOPE

Writes PATH/.veskel/_setup.md. The prompt lists the areas the engine found and asks the agent
to write .veskel/arch.json (names and summaries) and .veskel/flow.json (the runtime flow),
which the engine reads on its next run. Nothing here calls an AI. Python standard library only.
Exits 0 on success; otherwise 2 with the reason on stderr.
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # the scripts folder may be read-only, and stays as shipped
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archengine  # noqa: E402  (the engine ships beside this script)

# Files named per area in the prompt, the busiest first, so a large project stays readable.
FILES_PER_AREA = 8

ARCH_EXAMPLE = {
    "components": {"<area id>": {"name": "Short human name", "summary": "One or two sentences."}},
    "files": {"<file path>": "One sentence on what this file does."},
}
FLOW_EXAMPLE = {
    "layers": ["Client", "API", "Storage"],
    "nodes": [
        {"id": "web", "label": "Web app", "layer": "Client", "kind": "actor", "note": "React UI"},
        {"id": "db", "label": "Postgres", "layer": "Storage", "kind": "datastore", "note": ""},
    ],
    "flows": [{"name": "Checkout", "steps": ["Web app → API: POST /orders", "API: writes the order"]}],
}


def prompt_for(model, project):
    files_by_area = {}
    for f in model["files"]:
        files_by_area.setdefault(f["comp"], []).append(f)
    lines = [
        "# Set up the architecture map of %s" % model["root"],
        "",
        "You are documenting the project in `%s` for its architecture map." % project,
        "Read the code (do not change any of it) and write two JSON files in `.veskel/` inside",
        "the project folder. Use only what the code shows; say so when you are unsure.",
        "",
        "## 1. `.veskel/arch.json`: names and summaries",
        "",
        "For every area listed below give a short human name and a summary of one or two",
        "sentences; for the important files give a one-sentence summary. Keys are the area ids",
        "and file paths exactly as listed (paths relative to the project folder).",
        "",
        "```json",
        json.dumps(ARCH_EXAMPLE, indent=2, ensure_ascii=False),
        "```",
        "",
        "## 2. `.veskel/flow.json`: the runtime flow",
        "",
        "The layers from top to bottom, the main parts at run time (`kind` is \"actor\",",
        "\"datastore\", \"external\" or \"service\") and the main end-to-end flows, each step",
        "written as `Actor → Target: what happens` or `Actor: what happens`.",
        "",
        "```json",
        json.dumps(FLOW_EXAMPLE, indent=2, ensure_ascii=False),
        "```",
        "",
        "## Areas found (%d files, %d areas)" % (len(model["files"]), len(model["components"])),
        "",
    ]
    for comp in model["components"]:
        members = sorted(files_by_area.get(comp["id"], ()),
                         key=lambda f: (-f["churn"], -f["deg"], f["id"]))
        deps = ", ".join("`%s`" % d for d in comp["deps"]) or "none"
        lines.append("### `%s` (%s, %d files; uses %s)" % (comp["id"], comp["container"],
                                                            comp["files"], deps))
        for f in members[:FILES_PER_AREA]:
            lines.append("- `%s`%s" % (f["id"], " — " + f["doc"] if f["doc"] else ""))
        if len(members) > FILES_PER_AREA:
            lines.append("- … and %d more" % (len(members) - FILES_PER_AREA))
        lines.append("")
    lines += [
        "When both files are written, say \"Architecture map set up\" and stop; the map",
        "refreshes by itself.",
        "",
    ]
    return "\n".join(lines)


def write_prompt(project, text):
    """Writes .veskel/_setup.md without following a link at either step: a cloned repository
    could ship either as a link pointing anywhere."""
    top = os.open(project, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            os.mkdir(".veskel", 0o755, dir_fd=top)
        except FileExistsError:
            pass
        folder = os.open(".veskel", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                         dir_fd=top)
        try:
            tmp = "._setup.md.%d" % os.getpid()
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644, dir_fd=folder)
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    f.write(text)
                    f.flush()
                    os.fsync(f.fileno())
                # rename replaces a link named _setup.md itself, never what it points to
                os.rename(tmp, "_setup.md", src_dir_fd=folder, dst_dir_fd=folder)
            except BaseException:
                try:
                    os.unlink(tmp, dir_fd=folder)
                except OSError:
                    pass
                raise
        finally:
            os.close(folder)
    finally:
        os.close(top)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: archsetup.py PATH LABEL SCOPE\n")
        return 2
    path, label, scope = argv[1:4]
    try:
        model = archengine.build_model(path, label, scope or ".")
        project = os.path.realpath(path)
        write_prompt(project, prompt_for(model, project))
    except archengine.EngineError as e:
        sys.stderr.write("%s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("cannot write the set-up prompt: %s\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
