#!/usr/bin/env python3
"""Local stand-in for the AI-brain service: standard library only, lexical scoring.

Listens on 127.0.0.1:$VESKEL_AI_BRAIN_PORT (default 8757). Every request must carry the
token kept in $VESKEL_AI_BRAIN_TOKEN_FILE in the header X-Brain-Token; the file is read on
every request, and the service exits once the file is gone (its application folder was
removed), so it never outlives the folder that authorises it.
"""
import json
import math
import os
import re
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = "paraphrase-multilingual-MiniLM-L12-v2"
MAX_BODY = 16 * 1024 * 1024
WORD = re.compile(r"\w+", re.UNICODE)


def app_dir():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ.get("HOME", "/"), ".local", "share")
    return os.path.join(data, "VeskelAI")


TOKEN_FILE = os.environ.get("VESKEL_AI_BRAIN_TOKEN_FILE") or os.path.join(app_dir(), "ai-brain.token")
PID_FILE = os.environ.get("VESKEL_AI_BRAIN_PID_FILE")


def read_token():
    try:
        with open(TOKEN_FILE, "r", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def words(text):
    return WORD.findall(str(text).lower())


def bm25(query, docs, k1=1.5, b=0.75):
    """BM25 score of each document for the query's words."""
    toks = [words(d) for d in docs]
    n = len(toks)
    if n == 0:
        return []
    avg = sum(len(t) for t in toks) / n or 1.0
    df = {}
    for t in toks:
        for w in set(t):
            df[w] = df.get(w, 0) + 1
    q = words(query)
    scores = []
    for t in toks:
        tf = {}
        for w in t:
            tf[w] = tf.get(w, 0) + 1
        s = 0.0
        for w in q:
            f = tf.get(w, 0)
            if not f:
                continue
            idf = math.log(1 + (n - df[w] + 0.5) / (df[w] + 0.5))
            s += idf * f * (k1 + 1) / (f + k1 * (1 - b + b * len(t) / avg))
        scores.append(s)
    return scores


def label_scores(text, names, docs):
    scores = bm25(text, docs)
    ranked = sorted(zip(names, scores), key=lambda p: -p[1])
    return {
        "label": ranked[0][0] if ranked else None,
        "scores": [{"label": n, "score": s} for n, s in ranked],
        "backend": "lexical",
    }


class BadRequest(Exception):
    pass


def want(body, key, kind):
    value = body.get(key)
    if not isinstance(value, kind):
        raise BadRequest(f"{key}: wrong or missing value")
    return value


def strings(body, key):
    value = want(body, key, list)
    if not all(isinstance(v, str) for v in value):
        raise BadRequest(f"{key}: expected a list of strings")
    return value


def do_rank(body):
    query = want(body, "query", str)
    cands = strings(body, "candidates")
    top_k = body.get("top_k", 8)
    if not isinstance(top_k, int) or isinstance(top_k, bool) or top_k < 0:
        raise BadRequest("top_k: expected a non-negative integer")
    order = sorted(enumerate(bm25(query, cands)), key=lambda p: (-p[1], p[0]))
    return {"ranked": [{"index": i, "score": s} for i, s in order[:top_k]], "backend": "lexical"}


def do_classify(body):
    text = want(body, "text", str)
    labels = strings(body, "labels")
    return label_scores(text, labels, labels)


def do_fewshot(body):
    text = want(body, "text", str)
    classes = body.get("classes")
    names, docs = [], []
    if isinstance(classes, dict):
        for name, examples in classes.items():
            names.append(name)
            docs.append(" ".join(map(str, examples)) if isinstance(examples, list) else str(examples))
    elif isinstance(classes, list):
        for entry in classes:
            if isinstance(entry, dict) and "label" in entry:
                ex = entry.get("examples", [])
                names.append(str(entry["label"]))
                docs.append(" ".join(map(str, ex)) if isinstance(ex, list) else str(ex))
            else:
                names.append(str(entry))
                docs.append(str(entry))
    else:
        raise BadRequest("classes: expected an object or a list")
    return label_scores(text, names, docs)


POSTS = {
    "/embed": lambda body: (strings(body, "texts"), {"vectors": []})[1],
    "/rank": do_rank,
    "/classify": do_classify,
    "/classify_fewshot": do_fewshot,
}


class Handler(BaseHTTPRequestHandler):
    server_version = "ai-brain-standin/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path.split("?")[0]))

    def reply(self, status, payload):
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        token = read_token()
        given = self.headers.get("X-Brain-Token", "")
        if token and given == token:
            return True
        self.reply(401, {"error": "unauthorised"})
        return False

    def do_GET(self):
        if not self.authorised():
            return
        if self.path == "/health":
            self.reply(200, {"ok": True, "model_loaded": False, "model": MODEL, "backend": "lexical"})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        if not self.authorised():
            return
        handler = POSTS.get(self.path)
        if handler is None:
            self.reply(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
            if length < 0 or length > MAX_BODY:
                self.reply(413, {"error": "body too large"})
                return
            body = json.loads(self.rfile.read(length) or b"null")
            if not isinstance(body, dict):
                raise BadRequest("body: expected a JSON object")
            self.reply(200, handler(body))
        except (BadRequest, ValueError) as e:
            self.reply(400, {"error": str(e)})


def redirect_logs():
    """Without a service manager to collect them, append our output to the log folder."""
    log_dir = os.environ.get("VESKEL_AI_BRAIN_LOG_DIR")
    if not log_dir:
        return
    os.makedirs(log_dir, exist_ok=True)
    for fd, name in ((1, "brain.out.log"), (2, "brain.err.log")):
        f = os.open(os.path.join(log_dir, name), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(f, fd)
        os.close(f)


def main():
    redirect_logs()
    port = int(os.environ.get("VESKEL_AI_BRAIN_PORT", "8757"))
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    stop = threading.Event()

    def shutdown(*_):
        stop.set()

    signal.signal(signal.SIGTERM, shutdown)
    signal.signal(signal.SIGINT, shutdown)
    if PID_FILE:
        with open(PID_FILE, "w", encoding="utf-8") as f:
            f.write(str(os.getpid()))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"ai-brain stand-in listening on 127.0.0.1:{port}", flush=True)
    while not stop.wait(1.0):
        if not os.path.exists(TOKEN_FILE):
            break
    server.shutdown()
    if PID_FILE:
        try:
            with open(PID_FILE, "r", encoding="utf-8") as f:
                mine = f.read().strip() == str(os.getpid())
            if mine:
                os.unlink(PID_FILE)
        except OSError:
            pass


if __name__ == "__main__":
    main()
