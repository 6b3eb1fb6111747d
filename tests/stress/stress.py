"""Shared pieces of the stress tests: the binary, the mode, real servers and
raw HTTP over 127.0.0.1, and read-only looks at the project database.

argv[1] is the vorlan-app binary. VORLAN_STRESS=short (set by CTest) runs the
short form; anything else runs the long form."""
import json
import os
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("VORLAN_APP", "build/vorlan-app")
SHORT = os.environ.get("VORLAN_STRESS", "long") == "short"
PASSWORD = "correct horse battery"
LOOPBACK = "127.0.0.1"


def scale(short, long):
    return short if SHORT else long


def report(name, **figures):
    """One line of figures on standard error, collected from the test logs."""
    sys.stderr.write("STRESS %s %s\n" % (name, " ".join("%s=%s" % kv for kv in sorted(figures.items()))))
    sys.stderr.flush()


def run(*args, stdin=None, env=None, timeout=60):
    """Runs the binary; returns (exit status, parsed JSON line or None, stdout, stderr)."""
    proc = subprocess.run([BINARY, *args], input=stdin, capture_output=True, env=env, timeout=timeout)
    out = proc.stdout.decode("utf-8", "replace")
    parsed = json.loads(out) if out.endswith("\n") and out.count("\n") == 1 else None
    return proc.returncode, parsed, out, proc.stderr.decode("utf-8", "replace")


def new_project(root, template="taskboard"):
    project = os.path.join(root, template)
    code, out, raw, err = run("new", project, "--template", template)
    if code != 0:
        raise AssertionError("new failed: %s %s" % (raw, err))
    return project


def add_user(project, data, name, role="user"):
    credentials = json.dumps({"username": name, "password": PASSWORD}).encode()
    code, out, raw, err = run("user-add", project, "--data-dir", data, "--role", role, stdin=credentials)
    if code != 0:
        raise AssertionError("user-add failed: %s %s" % (raw, err))
    return out["user"]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True).encode()


def read_all(conn, timeout):
    """Reads until the peer closes or resets, or `timeout` seconds pass."""
    conn.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = conn.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def split(reply):
    """(status or 0, {lower-case name: value}, body bytes) of raw reply bytes."""
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep:
        return 0, {}, b""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, body


class Server:
    """One `vorlan-app serve` process; always ended with kill()."""

    def __init__(self, project, data, port=0, env=None, preexec_fn=None, timeout=30.0):
        self.project, self.data = project, data
        self.proc = subprocess.Popen([BINARY, "serve", project, "--data-dir", data, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     preexec_fn=preexec_fn)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            line += chunk
        if not line.endswith(b"\n"):
            self.kill()
            raise AssertionError("no start-up line: %r" % line)
        self.started = json.loads(line)
        self.origin = self.started["url"]
        self.address = self.started["listen"][len("http://"):]
        self.port = int(self.address.rsplit(":", 1)[1])
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        """SIGKILL and reap, once; returns what the process wrote on standard
        error, and fails on a sanitizer report in it."""
        if self.proc.stderr.closed:
            return ""
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
        try:
            err = self.proc.stderr.read().decode("utf-8", "replace")
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
        if "Sanitizer" in err or "runtime error:" in err:
            raise AssertionError("sanitizer report from the server:\n" + err[-4000:])
        return err

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def database_fds(self):
        """Descriptors open on the database file itself. SQLite keeps a closed
        connection's descriptor for reuse while another connection of the
        process holds a lock on the file, so these may stay above their
        starting count, up to one per connection open at once."""
        base = "/proc/%d/fd" % self.pid
        count = 0
        for name in os.listdir(base):
            try:
                count += os.readlink(os.path.join(base, name)).endswith("/app.sqlite3")
            except FileNotFoundError:
                pass
        return count

    def quiet_fds(self, timeout=5.0):
        """The descriptor count once no connection is open: a worker keeps one
        for up to 100 ms after its reply while it drains."""
        deadline = time.monotonic() + timeout
        time.sleep(0.15)
        count = self.fds()
        while time.monotonic() < deadline:
            time.sleep(0.15)
            again = self.fds()
            if again == count:
                break
            count = again
        return count

    def settle_fds(self, baseline, timeout=8.0):
        """The descriptor count once it is back at baseline, or the last count seen."""
        deadline = time.monotonic() + timeout
        count = self.fds()
        while count > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
            count = self.fds()
        return count

    def head(self, method, path, body=b"", headers=None, browser=True):
        fields = {"Host": self.address}
        if method == "POST":
            if browser:
                fields.update({"Origin": self.origin, "X-Vorlan-Client": "1"})
            fields.update({"Content-Type": "application/json", "Content-Length": str(len(body))})
        fields.update(headers or {})
        text = "%s %s HTTP/1.1\r\n" % (method, path)
        text += "".join("%s: %s\r\n" % (k, v) for k, v in fields.items() if v is not None)
        return text.encode("utf-8") + b"\r\n"

    def exchange(self, raw, timeout=10.0):
        """Sends raw bytes, reads until the server closes; returns the bytes."""
        with socket.create_connection((LOOPBACK, self.port), timeout=timeout) as conn:
            conn.sendall(raw)
            return read_all(conn, timeout)

    def request(self, method, path, body=None, headers=None, browser=True, timeout=10.0):
        """(status, header fields, body bytes)"""
        if body is None:
            body = b"" if method == "GET" else b"{}"
        elif not isinstance(body, bytes):
            body = json.dumps(body).encode()
        return split(self.exchange(self.head(method, path, body, headers, browser) + body, timeout))

    def call(self, method, path, body=None, headers=None, browser=True):
        """(status, parsed body)"""
        status, _, data = self.request(method, path, body, headers, browser)
        return status, json.loads(data) if data else None

    def login(self, name):
        """(Cookie header value, signed headers) of a fresh session."""
        status, fields, data = self.request("POST", "/auth/login", {"username": name, "password": PASSWORD})
        if status != 200:
            raise AssertionError("login failed: %d %r" % (status, data))
        cookie = fields["set-cookie"].split(";")[0]
        return cookie, {"Cookie": cookie, "X-Vorlan-CSRF": json.loads(data)["csrf"]}

    def healthy(self):
        """A normal request is answered correctly."""
        status, fields, data = self.request("GET", "/api/ui")
        return status == 200 and fields.get("connection") == "close" and json.loads(data).get("ok") is True


def database(data):
    return os.path.join(data, "app.sqlite3")


def open_ro(data):
    return sqlite3.connect("file:%s?mode=ro" % database(data), uri=True, timeout=10)


def integrity(data):
    db = open_ro(data)
    try:
        return [row[0] for row in db.execute("PRAGMA integrity_check")]
    finally:
        db.close()


def dump(data):
    """Every table's rows, sorted, read in one read-only snapshot."""
    db = open_ro(data)
    try:
        db.execute("BEGIN")
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return {name: sorted(db.execute('SELECT * FROM "%s"' % name).fetchall(), key=repr) for name in tables}
    finally:
        db.close()


def workspace(test):
    """A temporary directory removed after the test."""
    root = tempfile.mkdtemp(prefix="vorlan-stress-")
    test.addCleanup(__import__("shutil").rmtree, root, True)
    return root
