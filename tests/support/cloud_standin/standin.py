#!/usr/bin/python3
"""A loopback stand-in of the hosted database the cloud sync talks to.

A real PostgreSQL server (Debian's, /usr/lib/postgresql/15/bin) on 127.0.0.1 and a free port in
a temporary folder, loaded with schema.sql, and in front of it a small REST and token layer of
our own speaking the client's contract:

  every request        apikey: <key>, Authorization: Bearer <access token, or the key>
  POST /auth/v1/token?grant_type=password       {email, password}
                       -> {access_token, refresh_token, expires_in, token_type, user: {id, email}}
  POST /auth/v1/token?grant_type=refresh_token  {refresh_token} -> the same (single-use tokens)
  POST /auth/v1/logout                          -> 204, the session's tokens revoked
  GET    /rest/v1/<table>?<col>=eq.<v>&order=<col>.asc|desc&limit=<n>
  POST   /rest/v1/<table>[?on_conflict=<cols>]  Prefer: resolution=merge-duplicates|ignore-duplicates
  PATCH  /rest/v1/<table>?<col>=eq.<v>          Prefer: return=representation
  DELETE /rest/v1/<table>?<col>=eq.<v>
  POST   /rest/v1/rpc/<name>                    {args} -> the function's JSON answer

Each request runs as the role cloud_user with app.user_id set to the token's user, so row security
(schema.sql) limits every row to its own user. Test controls live under /__control (no key asked):

  POST /__control/users     {email, password, id?}        add a user -> {id, email}
  POST /__control/expires   {seconds}                     expires_in of tokens issued from now on
  POST /__control/fail      {table, status, times?, method?}  answer the table's next `times`
                            writes (POST, or `method`) with `status`; no `times`: every one
  POST /__control/release   {table?}                      end the failures (of one table or all)
  POST /__control/revoke    {email, refresh?, access?}    revoke the user's refresh tokens
                            (unless refresh is false) and, with access, its access tokens
  GET  /__control/tokens?email=E                          the user's live access and refresh
                            tokens, for tests that check they never leak
  GET  /__control/requests                                every request received: {method, path,
                            query, apikey, bearer ("key", "access" or null), prefer, status}
  DELETE /__control/requests                              forget them
  POST /__control/sql       {sql, params?}                run as the database owner -> {rows} or
                            {rowcount}
  POST /__control/reset                                   empty every table, forget requests,
                            tokens and failures (users stay)

Prints "CLOUD_URL=http://127.0.0.1:<port>" once it answers (and writes it to --ready-file), and
ends on TERM, INT or when its parent dies: the server stopped, its folder removed.

Usage: standin.py [--port N] [--key KEY] [--user EMAIL:PASSWORD[:ID]]... [--expires-in S]
                  [--ready-file PATH] [--log-sql]
"""

import argparse
import ctypes
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import psycopg2
import psycopg2.errors
import psycopg2.extras
import psycopg2.pool
from psycopg2 import sql

PG_BIN = "/usr/lib/postgresql/15/bin"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_KEY = "standin-anon-key"
COLUMN = re.compile(r"^[a-z_][a-z0-9_]*$")
START_BOUND_S = 120  # initdb and the first start on two loaded cores


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # PR_SET_PDEATHSIG: a TERM when the process that started us goes, so no server outlives it.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)
    except OSError:
        pass


class Postgres:
    """One PostgreSQL server in a folder of its own, as the postgres user when we are root."""

    def __init__(self):
        self.as_root = os.geteuid() == 0
        # The postgres user must reach the folder: /tmp, not a test's private temp folder.
        self.root = tempfile.mkdtemp(prefix="plorin-cloud-standin-", dir="/tmp" if self.as_root else None)
        self.data = os.path.join(self.root, "data")
        self.proc = None
        self.port = None
        if self.as_root:
            pw = pwd.getpwnam("postgres")
            os.chown(self.root, pw.pw_uid, pw.pw_gid)

    def _as_owner(self, argv):
        return ["runuser", "-u", "postgres", "--"] + argv if self.as_root else argv

    def start(self):
        subprocess.run(self._as_owner([f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres",
                                       "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=START_BOUND_S)
        deadline = time.monotonic() + START_BOUND_S
        while True:
            self.port = free_port()
            # In our own process group: a TERM to the group that started us reaches it too.
            self.proc = subprocess.Popen(
                self._as_owner([f"{PG_BIN}/postgres", "-D", self.data, "-h", "127.0.0.1",
                                "-p", str(self.port), "-k", self.root, "-c", "fsync=off",
                                "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                                "-c", "max_connections=40"]),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break  # the port was taken meanwhile: another one
                try:
                    psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres",
                                     dbname="postgres", connect_timeout=5).close()
                    return
                except psycopg2.OperationalError:
                    time.sleep(0.05)
            if time.monotonic() >= deadline:
                raise RuntimeError("PostgreSQL did not start")

    def _postmaster(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # INT to the postmaster itself is PostgreSQL's fast shutdown; runuser does not hand
            # an INT on (it waited ten seconds for nothing).
            pid = self._postmaster()
            try:
                os.kill(pid, signal.SIGINT) if pid else self.proc.send_signal(signal.SIGINT)
            except OSError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A postmaster left behind by runuser dying first.
        pid = self._postmaster()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Auth:
    """Users and their sessions: random tokens, single-use refresh tokens."""

    def __init__(self, expires_in):
        self.lock = threading.Lock()
        self.users = {}  # email (lower case) -> {id, email, password}
        self.access = {}  # token -> {user_id, email, session, expires_at}
        self.refresh = {}  # token -> {user_id, email, session}
        self.expires_in = expires_in

    def add_user(self, email, password, user_id=None):
        with self.lock:
            user = {"id": user_id or str(uuid.uuid4()), "email": email, "password": password}
            self.users[email.lower()] = user
            return {"id": user["id"], "email": email}

    def _issue(self, user, session):
        access, refresh = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        self.access[access] = {"user_id": user["id"], "email": user["email"], "session": session,
                               "expires_at": time.time() + self.expires_in}
        self.refresh[refresh] = {"user_id": user["id"], "email": user["email"], "session": session}
        return {"access_token": access, "refresh_token": refresh, "expires_in": self.expires_in,
                "token_type": "bearer", "user": {"id": user["id"], "email": user["email"]}}

    def sign_in(self, email, password):
        with self.lock:
            user = self.users.get(str(email).lower())
            if not user or user["password"] != password:
                return None
            return self._issue(user, secrets.token_hex(8))

    def refresh_session(self, token):
        with self.lock:
            entry = self.refresh.pop(token, None)
            if not entry:
                return None
            user = next((u for u in self.users.values() if u["id"] == entry["user_id"]), None)
            return self._issue(user, entry["session"]) if user else None

    def user_of(self, token):
        """(user id, None) for a live access token, (None, message) otherwise."""
        with self.lock:
            entry = self.access.get(token)
            if not entry:
                return None, "invalid JWT"
            if entry["expires_at"] <= time.time():
                return None, "JWT expired"
            return entry["user_id"], None

    def sign_out(self, token):
        with self.lock:
            entry = self.access.get(token)
            if not entry:
                return False
            session = entry["session"]
            for table in (self.access, self.refresh):
                for t in [t for t, e in table.items() if e["session"] == session]:
                    del table[t]
            return True

    def revoke(self, email, refresh=True, access=False):
        with self.lock:
            user = self.users.get(str(email).lower())
            if not user:
                return 0
            tables = ((self.refresh,) if refresh else ()) + ((self.access,) if access else ())
            gone = 0
            for table in tables:
                for t in [t for t, e in table.items() if e["user_id"] == user["id"]]:
                    del table[t]
                    gone += 1
            return gone

    def kind(self, bearer, key):
        if bearer is None:
            return None
        if bearer == key:
            return "key"
        with self.lock:
            return "access" if bearer in self.access else "unknown"

    def reset(self):
        with self.lock:
            self.access.clear()
            self.refresh.clear()


class HttpError(Exception):
    def __init__(self, status, body):
        super().__init__(status)
        self.status = status
        self.body = body


def pg_error(e):
    """PostgREST's answer for a database error."""
    code = getattr(e, "pgcode", None) or ""
    diag = getattr(e, "diag", None)
    message = (diag.message_primary if diag and diag.message_primary else str(e)).strip()
    body = {"code": code, "message": message, "details": diag.message_detail if diag else None,
            "hint": diag.message_hint if diag else None}
    status = {"23505": 409, "23503": 409, "42501": 403, "P0002": 404, "42883": 404}.get(code, 400)
    return HttpError(status, body)


class Store:
    """The REST operations over the pool, each in one transaction as the signed-in user."""

    def __init__(self, port):
        self.pool = psycopg2.pool.ThreadedConnectionPool(1, 16, host="127.0.0.1", port=port,
                                                         user="postgres", dbname="postgres")
        with open(os.path.join(HERE, "schema.sql")) as f:
            self.admin(f.read())
        self.columns = {}  # table -> {column: type}
        for row in self.admin("SELECT table_name, column_name, data_type FROM information_schema.columns "
                              "WHERE table_schema = 'public'")["rows"]:
            self.columns.setdefault(row["table_name"], {})[row["column_name"]] = row["data_type"]
        self.functions = {r["proname"]: r["args"] for r in self.admin(
            "SELECT proname, proargnames AS args FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
            "WHERE n.nspname = 'public' AND prokind = 'f' AND proname IN ('create_service', 'create_workspace')")["rows"]}

    def admin(self, statement, params=None):
        conn = self.pool.getconn()
        try:
            with conn:
                with conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor) as cur:
                    cur.execute(statement, params)
                    if cur.description is None:
                        return {"rowcount": cur.rowcount}
                    return {"rows": [dict(r) for r in cur.fetchall()]}
        finally:
            self.pool.putconn(conn)

    def as_user(self, user_id, build):
        """Runs build(cur) -> (statement, params) as cloud_user for `user_id` and answers the rows."""
        conn = self.pool.getconn()
        try:
            with conn:
                with conn.cursor() as cur:
                    cur.execute("SET LOCAL ROLE cloud_user")
                    cur.execute("SELECT set_config('app.user_id', %s, true)", (user_id or "",))
                    statement, params = build(cur)
                    cur.execute(statement, params)
                    rows = cur.fetchall() if cur.description is not None else []
                    return [r[0] for r in rows], cur.rowcount
        except psycopg2.Error as e:
            raise pg_error(e) from None
        finally:
            self.pool.putconn(conn)

    def table_columns(self, table):
        cols = self.columns.get(table)
        if cols is None:
            raise HttpError(404, {"code": "42P01", "message": f'relation "public.{table}" does not exist',
                                  "details": None, "hint": None})
        return cols

    def check_column(self, table, column):
        if not COLUMN.match(column) or column not in self.table_columns(table):
            raise HttpError(400, {"code": "42703", "message": f"column {table}.{column} does not exist",
                                  "details": None, "hint": None})

    def where(self, table, filters):
        parts, params = [], []
        for column, value in filters:
            self.check_column(table, column)
            parts.append(sql.SQL("{} = %s").format(sql.Identifier(column)))
            params.append(value)
        if not parts:
            return sql.SQL(""), params
        return sql.SQL(" WHERE ") + sql.SQL(" AND ").join(parts), params

    def select(self, user_id, table, filters, order, limit):
        self.table_columns(table)
        where, params = self.where(table, filters)
        tail = sql.SQL("")
        if order:
            column, _, direction = order.rpartition(".")
            if direction not in ("asc", "desc"):
                raise HttpError(400, {"code": "PGRST100", "message": f"bad order {order}", "details": None, "hint": None})
            self.check_column(table, column)
            tail += sql.SQL(" ORDER BY {} ").format(sql.Identifier(column)) + sql.SQL(direction.upper())
        if limit is not None:
            tail += sql.SQL(" LIMIT %s")
            params.append(limit)
        statement = sql.SQL("SELECT to_jsonb(t) FROM (SELECT * FROM {}{}{}) t").format(
            sql.Identifier(table), where, tail)
        rows, _ = self.as_user(user_id, lambda cur: (statement, params))
        return rows

    def insert(self, user_id, table, rows, on_conflict, resolution, representation):
        if not isinstance(rows, list):
            rows = [rows]
        if not all(isinstance(r, dict) for r in rows):
            raise HttpError(400, {"code": "PGRST102", "message": "rows must be objects", "details": None, "hint": None})
        if not rows:
            return []
        columns = sorted({c for r in rows for c in r})
        for c in columns:
            self.check_column(table, c)
        ident = sql.Identifier(table)
        names = sql.SQL(", ").join(sql.Identifier(c) for c in columns)
        statement = sql.SQL("INSERT INTO {t} ({cols}) SELECT {cols} FROM jsonb_populate_recordset(NULL::{t}, %s)").format(
            t=ident, cols=names)
        if resolution:
            conflict = on_conflict.split(",") if on_conflict else self.primary_key(table)
            for c in conflict:
                self.check_column(table, c)
            target = sql.SQL(", ").join(sql.Identifier(c) for c in conflict)
            rest = [c for c in columns if c not in conflict]
            if resolution == "ignore-duplicates" or not rest:
                statement += sql.SQL(" ON CONFLICT ({}) DO NOTHING").format(target)
            else:
                statement += sql.SQL(" ON CONFLICT ({}) DO UPDATE SET ").format(target) + sql.SQL(", ").join(
                    sql.SQL("{c} = EXCLUDED.{c}").format(c=sql.Identifier(c)) for c in rest)
        statement += sql.SQL(" RETURNING to_jsonb({})").format(ident)
        out, _ = self.as_user(user_id, lambda cur: (statement, [json.dumps(rows)]))
        return out if representation else None

    def primary_key(self, table):
        rows = self.admin("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                          "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = %s::regclass AND i.indisprimary",
                          (table,))["rows"]
        return [r["attname"] for r in rows]

    def update(self, user_id, table, filters, values):
        if not isinstance(values, dict) or not values:
            raise HttpError(400, {"code": "PGRST102", "message": "nothing to update", "details": None, "hint": None})
        for c in values:
            self.check_column(table, c)
        where, params = self.where(table, filters)
        ident = sql.Identifier(table)
        sets = sql.SQL(", ").join(
            sql.SQL("{c} = (jsonb_populate_record(NULL::{t}, %s)).{c}").format(c=sql.Identifier(c), t=ident)
            for c in values)
        statement = sql.SQL("UPDATE {} SET {}{} RETURNING to_jsonb({})").format(ident, sets, where, ident)
        rows, _ = self.as_user(user_id, lambda cur: (statement, [json.dumps(values)] * len(values) + params))
        return rows

    def delete(self, user_id, table, filters):
        self.table_columns(table)
        where, params = self.where(table, filters)
        statement = sql.SQL("DELETE FROM {}{} RETURNING to_jsonb({})").format(
            sql.Identifier(table), where, sql.Identifier(table))
        rows, _ = self.as_user(user_id, lambda cur: (statement, params))
        return rows

    def rpc(self, user_id, name, args):
        known = self.functions.get(name)
        if known is None:
            raise HttpError(404, {"code": "PGRST202", "message": f"Could not find the function public.{name}",
                                  "details": None, "hint": None})
        if not isinstance(args, dict) or set(args) - set(known):
            raise HttpError(404, {"code": "PGRST202", "message": f"Could not find the function public.{name} with those arguments",
                                  "details": None, "hint": None})
        named = [a for a in known if a in args]
        call = sql.SQL("SELECT {}({})").format(sql.Identifier(name), sql.SQL(", ").join(
            sql.SQL("{} => %s").format(sql.Identifier(a)) for a in named))
        values = [args[a] if isinstance(args[a], str) or args[a] is None else json.dumps(args[a]) for a in named]
        rows, _ = self.as_user(user_id, lambda cur: (call, values))
        return rows[0] if rows else None

    def reset(self):
        tables = ", ".join(sorted(self.columns))
        self.admin(f"TRUNCATE {tables} RESTART IDENTITY CASCADE")


class Standin:
    def __init__(self, key, expires_in, log_sql=False):
        self.key = key
        self.auth = Auth(expires_in)
        self.requests = []
        self.requests_lock = threading.Lock()
        self.failures = {}  # (table, method) -> {"status", "left" (None: every)}
        self.failures_lock = threading.Lock()
        self.log_sql = log_sql
        self.store = None

    def take_failure(self, table, method):
        with self.failures_lock:
            f = self.failures.get((table, method))
            if not f:
                return None
            if f["left"] is not None:
                f["left"] -= 1
                if f["left"] <= 0:
                    del self.failures[(table, method)]
            return f["status"]


def make_handler(st):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "cloud-standin"

        def log_message(self, fmt, *args):  # quiet: the request log is the record
            pass

        def answer(self, status, body=None):
            data = b"" if body is None else json.dumps(body).encode()
            self.send_response(status)
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)
            return status

        def read_json(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if not raw:
                return None
            try:
                return json.loads(raw)
            except ValueError:
                raise HttpError(400, {"code": "PGRST102", "message": "Empty or invalid json",
                                      "details": None, "hint": None}) from None

        def handle_any(self, method):
            parts = urlsplit(self.path)
            path = parts.path
            if path.startswith("/__control"):
                try:
                    status, body = self.control(method, path, parts.query)
                except HttpError as e:
                    status, body = e.status, e.body
                except Exception as e:  # a control call's fault is the test's to see
                    status, body = 500, {"message": repr(e)}
                self.answer(status, body)
                return
            auth = self.headers.get("Authorization")
            bearer = auth[7:] if auth and auth.startswith("Bearer ") else None
            record = {"method": method, "path": path, "query": parts.query,
                      "apikey": self.headers.get("apikey") == st.key,
                      "bearer": st.auth.kind(bearer, st.key), "prefer": self.headers.get("Prefer")}
            try:
                status, body = self.serve(method, path, parts.query, bearer)
            except HttpError as e:
                status, body = e.status, e.body
            except Exception as e:
                status, body = 500, {"message": f"stand-in fault: {e!r}"}
            record["status"] = status
            with st.requests_lock:
                st.requests.append(record)
            self.answer(status, body)

        def serve(self, method, path, query, bearer):
            if self.headers.get("apikey") != st.key:
                return 401, {"message": "Invalid API key"}
            if bearer is None:
                return 401, {"message": "No API key found in request"}
            pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=False)
            if path == "/auth/v1/token" and method == "POST":
                grant = dict(pairs).get("grant_type")
                body = self.read_json() or {}
                if grant == "password":
                    session = st.auth.sign_in(body.get("email"), body.get("password"))
                    if not session:
                        return 400, {"error": "invalid_grant", "error_description": "Invalid login credentials"}
                    return 200, session
                if grant == "refresh_token":
                    session = st.auth.refresh_session(body.get("refresh_token"))
                    if not session:
                        return 400, {"error": "invalid_grant",
                                     "error_description": "Invalid Refresh Token: Refresh Token Not Found"}
                    return 200, session
                return 400, {"error": "unsupported_grant_type", "error_description": f"grant_type {grant}"}
            if path == "/auth/v1/logout" and method == "POST":
                if not st.auth.sign_out(bearer):
                    return 401, {"msg": "invalid JWT"}
                return 204, None
            if not path.startswith("/rest/v1/"):
                return 404, {"message": f"no route {method} {path}"}
            user_id = None
            if bearer != st.key:
                user_id, problem = st.auth.user_of(bearer)
                if problem:
                    return 401, {"code": "PGRST301", "message": problem}
            prefer = {p.strip() for p in (self.headers.get("Prefer") or "").split(",") if p.strip()}
            representation = "return=representation" in prefer
            name = path[len("/rest/v1/"):]
            if name.startswith("rpc/") and method == "POST":
                return 200, st.store.rpc(user_id, name[4:], self.read_json() or {})
            if "/" in name:
                return 404, {"message": f"no route {method} {path}"}
            filters, order, limit, on_conflict = [], None, None, None
            for k, v in pairs:
                if k == "order":
                    order = v
                elif k == "limit":
                    limit = int(v)
                elif k == "on_conflict":
                    on_conflict = v
                elif k in ("select", "columns"):
                    continue
                elif v.startswith("eq."):
                    filters.append((k, v[3:]))
                else:
                    return 400, {"code": "PGRST100", "message": f'"failed to parse filter ({v})"'}
            if method in ("POST", "PATCH", "DELETE"):
                failure = st.take_failure(name, method)
                if failure:
                    return failure, {"message": f"injected failure {failure}"}
            if method == "GET":
                return 200, st.store.select(user_id, name, filters, order, limit)
            if method == "POST":
                resolution = None
                if "resolution=merge-duplicates" in prefer:
                    resolution = "merge-duplicates"
                elif "resolution=ignore-duplicates" in prefer:
                    resolution = "ignore-duplicates"
                rows = st.store.insert(user_id, name, self.read_json(), on_conflict, resolution, representation)
                return 201, rows
            if method == "PATCH":
                rows = st.store.update(user_id, name, filters, self.read_json())
                return (200, rows) if representation else (204, None)
            if method == "DELETE":
                rows = st.store.delete(user_id, name, filters)
                return (200, rows) if representation else (204, None)
            return 405, {"message": f"{method} not served"}

        def control(self, method, path, query):
            body = self.read_json() if method in ("POST", "PUT") else None
            body = body or {}
            if path == "/__control/users" and method == "POST":
                return 200, st.auth.add_user(body["email"], body["password"], body.get("id"))
            if path == "/__control/expires" and method == "POST":
                st.auth.expires_in = int(body["seconds"])
                return 200, {"expires_in": st.auth.expires_in}
            if path == "/__control/fail" and method == "POST":
                with st.failures_lock:
                    st.failures[(body["table"], body.get("method", "POST"))] = {
                        "status": int(body["status"]), "left": body.get("times")}
                return 200, {}
            if path == "/__control/release" and method == "POST":
                with st.failures_lock:
                    for k in [k for k in st.failures if "table" not in body or k[0] == body["table"]]:
                        del st.failures[k]
                return 200, {}
            if path == "/__control/revoke" and method == "POST":
                return 200, {"revoked": st.auth.revoke(body["email"], bool(body.get("refresh", True)),
                                                       bool(body.get("access")))}
            if path == "/__control/tokens" and method == "GET":
                # For tests that check the tokens never leak: the user's live ones.
                email = dict(parse_qsl(query)).get("email", "").lower()
                with st.auth.lock:
                    user = st.auth.users.get(email)
                    uid = user["id"] if user else None
                    return 200, {"access": [t for t, e in st.auth.access.items() if e["user_id"] == uid],
                                 "refresh": [t for t, e in st.auth.refresh.items() if e["user_id"] == uid]}
            if path == "/__control/requests":
                with st.requests_lock:
                    if method == "DELETE":
                        st.requests.clear()
                        return 200, []
                    return 200, list(st.requests)
            if path == "/__control/sql" and method == "POST":
                try:
                    return 200, json.loads(json.dumps(st.store.admin(body["sql"], body.get("params")), default=str))
                except psycopg2.Error as e:
                    raise pg_error(e) from None
            if path == "/__control/reset" and method == "POST":
                st.store.reset()
                st.auth.reset()
                with st.requests_lock:
                    st.requests.clear()
                with st.failures_lock:
                    st.failures.clear()
                return 200, {}
            return 404, {"message": f"no control {method} {path}"}

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PATCH(self):
            self.handle_any("PATCH")

        def do_DELETE(self):
            self.handle_any("DELETE")

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", default=DEFAULT_KEY)
    ap.add_argument("--user", action="append", default=[], help="EMAIL:PASSWORD[:ID]")
    ap.add_argument("--expires-in", type=int, default=3600)
    ap.add_argument("--ready-file")
    ap.add_argument("--log-sql", action="store_true")
    args = ap.parse_args()

    die_with_parent()
    pg = Postgres()
    stopping = threading.Event()
    server = None

    def stop(*_):
        stopping.set()
        if server:
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        pg.start()
        if stopping.is_set():
            return 0
        st = Standin(args.key, args.expires_in, args.log_sql)
        st.store = Store(pg.port)
        for spec in args.user:
            email, password, *rest = spec.split(":")
            st.auth.add_user(email, password, rest[0] if rest else None)
        server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(st))
        server.daemon_threads = True
        url = f"http://127.0.0.1:{server.server_address[1]}"
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(url + "\n")
            os.replace(tmp, args.ready_file)
        print(f"CLOUD_URL={url}", flush=True)
        if not stopping.is_set():
            server.serve_forever(poll_interval=0.2)
        server.server_close()
        st.store.pool.closeall()
    finally:
        pg.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
