#!/usr/bin/env python3
"""Local stand-in for the AI-brain service: standard library only, lexical scoring.

Scores are on 0..1: classification ranks labels best first as {ranked: [{label, score}]},
ranking answers {ranked: [{index, score}]} with ties in the order the candidates came.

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


# Words that say nothing about what a text is about.
STOP = frozenset(
    "a an the is are was were be been being to of in on at for and or but with by from as it its "
    "this that these those we i you he she they our my your their me us them do does did not no "
    "so if then than there here has have had will would can could should just also about into "
    "up out over after before".split()
)


def stem(word):
    for suffix in ("ing", "ed", "es", "s"):
        if len(word) > len(suffix) + 2 and word.endswith(suffix):
            return word[: -len(suffix)]
    return word


def content_words(text):
    """The text's words, lower-cased and stemmed, without stop words (all of them if only stop
    words are left)."""
    all_words = [stem(w) for w in words(text)]
    kept = [w for w in all_words if w not in STOP]
    return kept or all_words


def word_match(a, b):
    """Equal words, or one inside the other (a word also matches inside a longer one) when the
    shorter has at least three letters (two for other scripts, whose stems carry particles)."""
    if a == b:
        return True
    short, long_ = (a, b) if len(a) <= len(b) else (b, a)
    return len(short) >= (3 if short.isascii() else 2) and short in long_


def similarity(text_words, example_words):
    """How well a text matches one example, 0..1: the F2 measure of the example's words found in
    the text (recall, weighted more, as a message says more than its example) and the text's
    words found in the example (precision)."""
    t, e = set(text_words), set(example_words)
    if not t or not e:
        return 0.0
    recall = sum(1 for w in e if any(word_match(w, x) for x in t)) / len(e)
    precision = sum(1 for w in t if any(word_match(w, x) for x in e)) / len(t)
    if recall == 0 or precision == 0:
        return 0.0
    return 5 * precision * recall / (4 * precision + recall)


def ranked_labels(text, classes):
    """[(label, score)] best first; a class scores as its best example; ties keep class order."""
    tw = content_words(text)
    scored = []
    for order, (name, examples) in enumerate(classes):
        best = max((similarity(tw, content_words(x)) for x in examples), default=0.0)
        scored.append((-round(best, 4), order, name))
    scored.sort()
    return [{"label": name, "score": -neg} for neg, _, name in scored]


def label_answer(text, classes):
    ranked = ranked_labels(text, classes)
    return {"ranked": ranked, "label": ranked[0]["label"] if ranked else None, "backend": "lexical"}


def rank_scores(query, candidates):
    """Each candidate's share (0..1) of the query's terms it holds, a term matching inside longer
    words and weighted by how rare it is among the candidates."""
    terms = sorted(set(content_words(query)))
    texts = [str(c).lower() for c in candidates]
    if not terms or not texts:
        return [0.0] * len(texts)
    n = len(texts)
    held = {t: [t in x for x in texts] for t in terms}
    weight = {}
    for t in terms:
        df = sum(held[t])
        weight[t] = math.log(1 + (n - df + 0.5) / (df + 0.5))
    total = sum(weight.values()) or 1.0
    return [sum(weight[t] for t in terms if held[t][i]) / total for i in range(n)]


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
    # Equal scores keep the order the caller sent (the application sends its own best first).
    order = sorted(enumerate(rank_scores(query, cands)), key=lambda p: (-p[1], p[0]))
    return {"ranked": [{"index": i, "score": round(s, 4)} for i, s in order[:top_k]], "backend": "lexical"}


def do_classify(body):
    text = want(body, "text", str)
    labels = strings(body, "labels")
    return label_answer(text, [(label, [label]) for label in labels])


def example_list(examples):
    if isinstance(examples, list):
        return [str(x) for x in examples]
    return [str(examples)]


def do_fewshot(body):
    text = want(body, "text", str)
    classes = body.get("classes")
    pairs = []
    if isinstance(classes, dict):
        for name, examples in classes.items():
            pairs.append((str(name), example_list(examples)))
    elif isinstance(classes, list):
        for entry in classes:
            if isinstance(entry, dict) and "label" in entry:
                pairs.append((str(entry["label"]), example_list(entry.get("examples", []))))
            else:
                pairs.append((str(entry), [str(entry)]))
    else:
        raise BadRequest("classes: expected an object or a list")
    return label_answer(text, pairs)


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
