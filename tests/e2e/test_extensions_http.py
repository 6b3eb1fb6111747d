"""Files, changes, connectors and webhooks through the real project server."""
import base64
import hashlib
import hmac
import http.client
import http.server
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from vorlan import BINARY, dump, run

SOURCE = """module ledger;

record Actor { id: String, username: String, role: String }

fn ingest(actor: Actor, amount: Int) -> Result<Int> effects [storage] {
    if (amount < 0) { return err("negative amount"); }
    let total: Int = store_read("total", 0) + amount;
    store_write("total", total);
    return ok(total);
}

fn total(actor: Actor) -> Int effects [storage] {
    return store_read("total", 0);
}

fn screen() -> List<List<String>> effects [pure] {
    return [["page", "Ledger", "Extensions test"]];
}
"""

SECRET = "whsec-" + "k" * 40
PASSWORD = "correct horse battery"


class Upstream(http.server.BaseHTTPRequestHandler):
    """Answers connector calls on 127.0.0.1 by path and counts them."""
    hits = []

    def do_GET(self):
        Upstream.hits.append((self.path, self.headers.get("Accept")))
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/data")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"rates": ["1.25", 3]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ExtensionsOverHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorlan-ext-")
        cls.upstream = http.server.HTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=cls.upstream.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        up = "http://127.0.0.1:%d" % cls.upstream.server_address[1]
        project = os.path.join(cls.tmp, "ledger")
        os.mkdir(project)
        with open(os.path.join(project, "ledger.vorlan"), "w") as f:
            f.write(SOURCE)
        manifest = {
            "schema": "vorlan.web-project/0.2", "name": "Ledger", "module": "ledger",
            "sources": ["ledger.vorlan"], "ui": "screen", "storage_scope": "shared", "storage_version": 1,
            "routes": [{"id": "ingest", "entry": "ingest", "access": "admin", "write": True, "actor": True},
                       {"id": "total", "entry": "total", "access": "user", "actor": True}],
            "extensions": {
                "files": True, "changes": True,
                "connectors": [
                    {"id": "rates", "url": up + "/data", "access": "user", "loopback_test": True},
                    {"id": "moved", "url": up + "/moved", "access": "user", "loopback_test": True},
                    {"id": "audit", "url": up + "/data", "access": "admin", "loopback_test": True},
                    {"id": "private", "url": "https://10.0.0.5/data", "access": "user"},
                    {"id": "metadata", "url": "https://169.254.169.254/latest", "access": "user"},
                ],
                "webhooks": [{"id": "payments", "route": "ingest", "secret_env": "VORLAN_TEST_PAYMENTS"}],
            },
        }
        with open(os.path.join(project, "vorlan.app.json"), "w") as f:
            json.dump(manifest, f)
        cls.data = os.path.join(cls.tmp, "data")
        status, out, raw, err = run("user-add", project, "--data-dir", cls.data, "--role", "admin",
                                    stdin=json.dumps({"username": "root", "password": PASSWORD}).encode())
        if status != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            cls.upstream.shutdown()
            cls.upstream.server_close()
            raise AssertionError("user-add failed: " + raw + err)
        env = dict(os.environ, VORLAN_TEST_PAYMENTS=SECRET)
        cls.server = subprocess.Popen([BINARY, "serve", project, "--data-dir", cls.data, "--port", "0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        ready, _, _ = select.select([cls.server.stdout], [], [], 20)
        line = cls.server.stdout.readline() if ready else b""
        if not line:
            cls.tearDownClass()
            raise AssertionError("server did not start")
        start = json.loads(line)
        cls.port = int(start["listen"].rsplit(":", 1)[1])
        cls.origin = "http://127.0.0.1:%d" % cls.port
        cls.sessions = {}

    @classmethod
    def tearDownClass(cls):
        server = getattr(cls, "server", None)
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=5)
            server.stdout.close()
            server.stderr.close()
        cls.upstream.shutdown()
        cls.upstream.server_close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- HTTP helpers

    def request(self, path, body=b"{}", headers=None, session=None, raw=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            h = {"Host": "127.0.0.1:%d" % self.port, "Content-Type": "application/json"}
            if not path.startswith("/hooks/"):
                h.update({"Origin": self.origin, "X-Vorlan-Client": "1"})
            if session is not None:
                h["Cookie"] = session[0]
                h["X-Vorlan-CSRF"] = session[1]
            h.update(headers or {})
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            conn.request("POST", path, body=data, headers=h)
            reply = conn.getresponse()
            payload = reply.read()
            return reply.status, json.loads(payload), reply.getheader("Set-Cookie")
        finally:
            conn.close()

    def login(self, name, register=True):
        if name in self.sessions:
            return self.sessions[name]
        if register:
            status, body, _ = self.request("/auth/register", {"username": name, "password": PASSWORD})
            self.assertEqual(status, 200, body)
        status, body, cookie = self.request("/auth/login", {"username": name, "password": PASSWORD})
        self.assertEqual(status, 200, body)
        session = (cookie.split(";", 1)[0], body["csrf"], body["user"])
        self.sessions[name] = session
        return session

    def ext(self, path, body, who="alice"):
        session = self.login(who, register=who != "root")
        status, reply, _ = self.request(path, body, session=session)
        return status, reply

    def deliver(self, raw, timestamp=None, secret=SECRET, hook="payments"):
        ts = str(int(time.time())) if timestamp is None else timestamp
        sig = hmac.new(secret.encode(), ts.encode() + b"." + raw, hashlib.sha256).hexdigest()
        status, reply, _ = self.request("/hooks/" + hook, raw,
                                        headers={"x-vorlan-timestamp": ts, "x-vorlan-signature": sig})
        return status, reply

    # -- the session gate

    def test_every_post_behind_the_session_gate_needs_the_csrf_value(self):
        cookie, csrf, _ = self.login("root", register=False)
        other = self.login("erin")[1]
        wrong = csrf[:-1] + ("0" if csrf[-1] != "0" else "1")
        self.assertNotEqual(csrf.upper(), csrf)
        signed = (cookie, csrf)
        kept = {"id": "gate-kept", "name": "kept.txt", "mime": "text/plain", "base64": "a2VwdA=="}
        self.assertEqual(self.request("/ext/files/put", kept, session=signed)[0], 200)
        # Each would change a row, reach the upstream or answer 200 if let through.
        posts = [
            ("/api/ingest", {"args": ["7"], "request_id": "gate-ingest"}),
            ("/api/total", {"args": []}),
            ("/ext/files/put", {"id": "gate-new", "name": "new.txt", "mime": "text/plain", "base64": "bmV3"}),
            ("/ext/files/delete", {"id": "gate-kept"}),
            ("/ext/files/get", {"id": "gate-kept"}),
            ("/ext/files/list", {}),
            ("/ext/changes", {}),
            ("/ext/connect/rates", {}),
            ("/auth/logout", {}),
        ]
        variants = [("none", None), ("wrong", wrong), ("upper-cased", csrf.upper()), ("another session's", other)]
        for path, body in posts:
            for name, value in variants:
                with self.subTest(path=path, csrf=name):
                    before, hits = dump(self.data), len(Upstream.hits)
                    headers = {"Cookie": cookie}
                    if value is not None:
                        headers["X-Vorlan-CSRF"] = value
                    status, reply, set_cookie = self.request(path, body, headers=headers)
                    self.assertEqual((status, reply), (403, {"error": "FORBIDDEN: CSRF token mismatch", "ok": False}))
                    self.assertIsNone(set_cookie)
                    self.assertEqual(dump(self.data), before)
                    self.assertEqual(len(Upstream.hits), hits)
        # The session is still live, and the kept file still there.
        status, reply, _ = self.request("/ext/files/get", {"id": "gate-kept"}, session=signed)
        self.assertEqual((status, reply["file"]["name"]), (200, "kept.txt"))

    # -- files and changes

    def test_files_need_a_session(self):
        status, body, _ = self.request("/ext/files/list")
        self.assertEqual((status, body), (401, {"error": "AUTH: login required", "ok": False}))

    def test_file_round_trip_replay_and_conflict(self):
        data = bytes(range(256)) * 4
        put = {"id": "scan-1", "name": "Scan \u00fc.pdf", "mime": "application/pdf",
               "base64": base64.b64encode(data).decode()}
        digest = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.ext("/ext/files/put", put),
                         (200, {"bytes": 1024, "id": "scan-1", "ok": True, "replayed": False, "sha256": digest}))
        self.assertEqual(self.ext("/ext/files/put", put)[1]["replayed"], True)
        status, body = self.ext("/ext/files/put", dict(put, name="other.pdf"))
        self.assertEqual((status, body["error"]), (409, "CONFLICT: file id already used"))
        status, body = self.ext("/ext/files/get", {"id": "scan-1"})
        self.assertEqual(status, 200)
        self.assertEqual(base64.b64decode(body["file"]["base64"]), data)
        self.assertEqual(self.ext("/ext/files/get", {"id": "scan-1"}, who="bob")[0], 404)
        status, body = self.ext("/ext/files/list", {})
        self.assertEqual([f["id"] for f in body["files"]], ["scan-1"])
        status, body = self.ext("/ext/files/put", dict(put, id="x2", base64="AAA"))
        self.assertEqual((status, body["error"]), (422, "INPUT: invalid base64"))

    def test_largest_file_fits_the_request_limit(self):
        data = b"\xab" * 262144
        put = {"id": "big", "name": "big.bin", "mime": "application/octet-stream",
               "base64": base64.b64encode(data).decode()}
        status, body = self.ext("/ext/files/put", put, who="carol")
        self.assertEqual((status, body.get("bytes")), (200, 262144), body)

    def test_cursor_moves_with_route_writes(self):
        first = self.ext("/ext/changes", {}, who="dave")[1]["cursor"]
        self.assertEqual(self.ext("/ext/changes", {}, who="dave")[1]["cursor"], first)
        status, body = self.ext("/ext/changes", {"since": first}, who="dave")
        self.assertEqual((status, body["error"]), (422, "INPUT: missing or unexpected field"))
        root = self.login("root", register=False)
        status, body, _ = self.request("/api/ingest", {"args": ["2"], "request_id": "cursor-1"}, session=root)
        self.assertEqual(status, 200, body)
        self.assertNotEqual(self.ext("/ext/changes", {}, who="dave")[1]["cursor"], first)

    # -- connectors

    def test_connectors(self):
        before = len(Upstream.hits)
        self.assertEqual(self.ext("/ext/connect/rates", {}), (200, {"data": {"rates": ["1.25", 3]}, "ok": True}))
        self.assertEqual(Upstream.hits[-1], ("/data", "application/json"))
        cases = [
            ("/ext/connect/moved", {}, 422, "UPSTREAM: non-success response; redirects are not followed"),
            ("/ext/connect/audit", {}, 403, "FORBIDDEN: administrator required"),
            ("/ext/connect/rates", {"q": 1}, 422, "INPUT: missing or unexpected field"),
            ("/ext/connect/nothing", {}, 404, "NOT_FOUND: connector not configured"),
            ("/ext/connect/", {}, 404, "NOT_FOUND: connector not configured"),
            ("/ext/connect", {}, 404, "NOT_FOUND: extension disabled or unknown"),
            ("/ext/connect/private", {}, 422, "UPSTREAM: connection failed"),
            ("/ext/connect/metadata", {}, 422, "UPSTREAM: connection failed"),
        ]
        for path, body, status, error in cases:
            with self.subTest(path=path):
                self.assertEqual(self.ext(path, body), (status, {"error": error, "ok": False}))
        self.assertEqual(len(Upstream.hits), before + 2)  # rates and moved only
        self.assertEqual(self.ext("/ext/connect/audit", {}, who="root")[0], 200)

    # -- webhooks

    def test_webhook_delivery_replay_and_conflict(self):
        event = b'{"id":"evt-100","args":["40"]}'
        self.assertEqual(self.deliver(event), (200, {"ok": True}))
        self.assertEqual(self.deliver(event), (200, {"ok": True}))
        status, body = self.deliver(b'{"id":"evt-100","args":["41"]}')
        self.assertEqual((status, body["error"]), (409, "CONFLICT: request id was used for another operation"))
        status, body = self.deliver(b'{"id":"evt-101","args":["-5"]}')
        self.assertEqual((status, body["error"]), (422, "INPUT: webhook rejected by application"))

    def test_webhook_refusals(self):
        event = b'{"id":"evt-200","args":["1"]}'
        old = str(int(time.time()) - 400)
        cases = [
            (self.deliver(event, secret="wrong" * 8), 403, "FORBIDDEN: invalid webhook signature"),
            (self.deliver(event, timestamp=old), 403, "FORBIDDEN: invalid or expired webhook signature"),
            (self.deliver(event, timestamp="+" + str(int(time.time()))), 403,
             "FORBIDDEN: invalid or expired webhook signature"),
            (self.deliver(event, hook="nobody"), 404, "NOT_FOUND: webhook not configured"),
            (self.deliver(b'{"id":"a.b","args":[]}'), 422, "INPUT: invalid event id"),
        ]
        for (status, body), want_status, error in cases:
            with self.subTest(error=error):
                self.assertEqual((status, body), (want_status, {"error": error, "ok": False}))

    def test_client_cannot_take_a_delivery_receipt(self):
        # An administrator reusing the id a naive scheme would derive must
        # not turn the later delivery into a conflict.
        root = self.login("root", register=False)
        guessed = hashlib.sha256(b"payments:evt-300").hexdigest()
        status, body, _ = self.request("/api/ingest", {"args": ["1"], "request_id": guessed}, session=root)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.deliver(b'{"id":"evt-300","args":["1"]}'), (200, {"ok": True}))


if __name__ == "__main__":
    unittest.main()
