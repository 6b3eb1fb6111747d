"""Hostile requests against a served integrations project (files on, admin
routes): each is refused with its exact text and changes no row."""
import base64
import hashlib
import json
import os
import threading
import time
import unittest

import stress
from stress import Server

SECRET = "whsec-" + "s" * 40
REQUEST = "only GET/POST HTTP/1.1 supported"
HOST = "Host mismatch or unsupported Transfer-Encoding"
POST = "POST requires matching Origin, JSON and X-Vorlan-Client: 1"
LOGIN = "AUTH: login required"
CSRF = "FORBIDDEN: CSRF token mismatch"
METADATA = "INPUT: invalid file metadata or size (256 KiB maximum)"
BASE64 = "INPUT: invalid base64"
USERNAME = "INPUT: username must be 3-64 ASCII letters, digits, _, . or -"
FLOOD = "RATE_LIMIT: server authentication rate exceeded; wait one minute"


def environment():
    env = dict(os.environ)
    env["VORLAN_PAYMENT_WEBHOOK_SECRET"] = SECRET
    return env


def issue(rid, amount=5, owner="user1"):
    return json.dumps({"args": [owner, amount], "request_id": rid}).encode()


def put(**fields):
    body = {"id": "doc", "name": "doc.txt", "mime": "text/plain", "base64": base64.b64encode(b"hello").decode()}
    body.update(fields)
    return json.dumps(body).encode()


class SecurityBattery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = stress.tempfile.mkdtemp(prefix="vorlan-stress-")
        cls.project = stress.new_project(cls.root, "integrations")
        cls.data = cls.root + "/data"
        cls.admin = stress.add_user(cls.project, cls.data, "admin1", "admin")
        cls.user = stress.add_user(cls.project, cls.data, "user1")
        cls.server = Server(cls.project, cls.data, env=environment())
        other_root = cls.root + "/other"
        os.mkdir(other_root)
        cls.other_project = stress.new_project(other_root, "taskboard")
        cls.other_data = other_root + "/data"
        stress.add_user(cls.other_project, cls.other_data, "admin1")
        cls.other = Server(cls.other_project, cls.other_data)
        try:
            cls.prepare()
        except Exception:
            cls.server.kill()
            cls.other.kill()
            raise

    @classmethod
    def prepare(cls):
        server = cls.server
        cls.admin_cookie, cls.signed = server.login("admin1")
        cls.user_cookie, cls.user_signed = server.login("user1")
        # Some rows to protect: an invoice, a file and its revision.
        status, _ = server.call("POST", "/api/issue", issue("first"), cls.signed)
        assert status == 200
        status, _ = server.call("POST", "/ext/files/put", put(), cls.signed)
        assert status == 200
        # A session that has been logged out.
        _, cls.dead = server.login("user1")
        status, _ = server.call("POST", "/auth/logout", {}, cls.dead)
        assert status == 200
        # The same username's session on another project.
        cls.other_cookie, cls.other_signed = cls.other.login("admin1")
        # An expired session of the administrator, written as a login would.
        token = os.urandom(32).hex()
        db = stress.sqlite3.connect(stress.database(cls.data), timeout=10)
        try:
            with db:
                db.execute("INSERT INTO sessions(token_hash,user_id,expires) VALUES(?,?,?)",
                           (hashlib.sha256(token.encode()).hexdigest(), cls.admin["id"], int(time.time()) - 1))
        finally:
            db.close()
        cls.expired = {"Cookie": "%s=%s" % (cls.admin_cookie.split("=")[0], token),
                       "X-Vorlan-CSRF": cls.signed["X-Vorlan-CSRF"]}

    @classmethod
    def tearDownClass(cls):
        stress.report("security", refusals_tried=cls.tried)
        cls.server.kill()
        cls.other.kill()
        __import__("shutil").rmtree(cls.root, True)

    tried = 0

    def refused(self, raw, status, text):
        """Sends raw bytes; the reply must be exactly that refusal and no row may change."""
        SecurityBattery.tried += 1
        before = stress.dump(self.data)
        got, fields, body = stress.split(self.server.exchange(raw))
        self.assertEqual((got, body), (status, stress.compact({"error": text, "ok": False})))
        self.assertEqual(fields.get("connection"), "close")
        self.assertNotIn("set-cookie", fields)
        self.assertEqual(stress.dump(self.data), before)

    def post(self, path, body, headers=None, browser=True):
        return self.server.head("POST", path, body, headers, browser) + body

    def test_request_checks(self):
        s, signed = self.server, self.signed
        body = issue("req")
        port = s.port
        cases = [
            (self.post("/api/issue", body, dict(signed, Host="localhost:%d" % port)), HOST),
            (self.post("/api/issue", body, dict(signed, Host="127.0.0.1:%d" % (port + 1))), HOST),
            (self.post("/api/issue", body, dict(signed, Host="127.0.0.1")), HOST),
            (self.post("/api/issue", body, dict(signed, Host=None)), HOST),
            (self.post("/api/issue", body, dict(signed, **{"Transfer-Encoding": "chunked"})), HOST),
            (self.post("/api/issue", body, dict(signed, Origin="http://evil.example")), "cross-origin request denied"),
            (self.post("/api/issue", body, dict(signed, Origin="null")), "cross-origin request denied"),
            (self.post("/api/issue", body, dict(signed, Origin=s.origin + "/")), "cross-origin request denied"),
            (s.head("GET", "/api/session", headers=dict(signed, Origin="http://evil.example")),
             "cross-origin request denied"),
            (self.post("/api/issue", body, dict(signed, Origin=None)), POST),
            (self.post("/api/issue", body, dict(signed, **{"X-Vorlan-Client": None})), POST),
            (self.post("/api/issue", body, dict(signed, **{"X-Vorlan-Client": "2"})), POST),
            (self.post("/api/issue", body, dict(signed, **{"Content-Type": "application/json; charset=utf-8"})), POST),
            (self.post("/api/issue", body, dict(signed, **{"Content-Type": "text/plain"})), POST),
            (self.post("/api/issue", body, dict(signed, **{"x-vorlan-csrf": signed["X-Vorlan-CSRF"]})),
             "duplicate header"),
            (self.post("/api/issue", body, dict(signed, **{"Content-Length": "+%d" % len(body)})), "invalid length"),
            (self.post("/api/issue", body, dict(signed, **{"Content-Length": "9" * 30})), "invalid length"),
            (self.post("/api/issue", body, dict(signed, **{"Content-Length": "65537"})),
             "body limit 64 KiB; GET bodies unsupported"),
            (self.post("/api/issue", body, dict(signed, **{"X_Bad": "1"})), "invalid header"),
            (self.post("/api/issue", body, dict(signed, **{"X-Bad": "a\x01b"})), "invalid header"),
            (b"post /api/issue HTTP/1.1\r\nHost: %s\r\n\r\n" % s.address.encode(), REQUEST),
            (b"POST /api/issue HTTP/1.0\r\nHost: %s\r\n\r\n" % s.address.encode(), REQUEST),
            (b"POST  /api/issue HTTP/1.1\r\nHost: %s\r\n\r\n" % s.address.encode(), REQUEST),
            (b"GET /\xff HTTP/1.1\r\nHost: %s\r\n\r\n" % s.address.encode(), "invalid header"),
            (b"GET / HTTP/1.1 \r\nHost: %s\r\n\r\n" % s.address.encode(), REQUEST),
            (b"GET\t/ HTTP/1.1\r\nHost: %s\r\n\r\n" % s.address.encode(), REQUEST),
            (b"GET / HTTP/1.1\r\nHost: %s\r\nhost: %s\r\n\r\n" % (s.address.encode(), s.address.encode()),
             "duplicate header"),
            # Smuggling shapes: two lengths, a list of lengths, a folded line.
            (self.post("/api/issue", body, dict(signed, **{"content-length": str(len(body))})), "duplicate header"),
            (self.post("/api/issue", body, dict(signed, **{"Content-Length": "%d, %d" % (len(body), len(body))})),
             "invalid length"),
            (self.post("/api/issue", body, dict(signed, **{"X-A": "1\r\n folded"})), "invalid header"),
            (self.post("/api/issue", body, dict(signed, **{"Transfer-Encoding": "identity"})), HOST),
        ]
        for raw, text in cases:
            with self.subTest(text=text, raw=raw[:80]):
                self.refused(raw, 400, text)

    def test_sessions_and_csrf(self):
        body = issue("sess")
        signed = self.signed
        wrong = signed["X-Vorlan-CSRF"][:-1] + ("0" if signed["X-Vorlan-CSRF"][-1] != "0" else "1")
        other_name = self.other_cookie.split("=")[0]
        other_token = self.other_cookie.split("=", 1)[1]
        name = self.admin_cookie.split("=")[0]
        self.assertNotEqual(name, other_name)
        cases = [
            ({"Cookie": signed["Cookie"]}, 403, CSRF),
            (dict(signed, **{"X-Vorlan-CSRF": wrong}), 403, CSRF),
            (dict(signed, **{"X-Vorlan-CSRF": ""}), 403, CSRF),
            (dict(signed, **{"X-Vorlan-CSRF": signed["X-Vorlan-CSRF"] + "0"}), 403, CSRF),
            (dict(signed, **{"X-Vorlan-CSRF": self.user_signed["X-Vorlan-CSRF"]}), 403, CSRF),
            # Another project's cookie is not this server's: no session at all.
            (self.other_signed, 401, LOGIN),
            ({"Cookie": "%s=%s" % (name, other_token), "X-Vorlan-CSRF": self.other_signed["X-Vorlan-CSRF"]}, 401, LOGIN),
            (self.expired, 401, LOGIN),
            (self.dead, 401, LOGIN),
            ({"Cookie": "%s=%s" % (name, other_token.upper()), "X-Vorlan-CSRF": wrong}, 401, LOGIN),
            ({"Cookie": "%s; %s" % (signed["Cookie"], signed["Cookie"]), "X-Vorlan-CSRF": signed["X-Vorlan-CSRF"]},
             401, "AUTH: duplicate session cookie"),
            (self.user_signed, 403, "FORBIDDEN: administrator role required"),
            ({}, 401, LOGIN),
        ]
        for headers, status, text in cases:
            with self.subTest(headers=headers):
                self.refused(self.post("/api/issue", body, headers), status, text)
        # The dead session is no better elsewhere.
        self.refused(self.post("/ext/files/list", b"{}", self.dead), 401, LOGIN)
        self.refused(self.server.head("GET", "/api/session", headers=self.expired), 401, LOGIN)
        self.refused(self.post("/auth/logout", b"{}", {"Cookie": signed["Cookie"]}), 403, CSRF)

    def test_hostile_bodies(self):
        signed = self.signed
        nested = "[" * 200 + "]" * 200
        cases = [
            (b'{"args":["user1",5],"args":["user1",6],"request_id":"dup"}', 400,
             "JSON: duplicate JSON key at line 1 column 26"),
            (b'{"request_id":"a","request_id":"b","args":[]}', 400, "JSON: duplicate JSON key at line 1 column 30"),
            (('{"args":%s,"request_id":"deep"}' % nested).encode(), 400,
             "JSON: recursion limit exceeded at line 1 column 135"),
            (b'{"args":["user1",1e400],"request_id":"big"}', 400, "JSON: number out of range at line 1 column 22"),
            (b'{"args":["user1",-1e400],"request_id":"big"}', 400, "JSON: number out of range at line 1 column 23"),
            (b'{"args":["user1",5],"request_id":"x"} {}', 400, "JSON: trailing characters at line 1 column 39"),
            (b'{"args":["user1",6],"request_id":"first"}', 409, "CONFLICT: request id was used for another operation"),
            (b'{"args":["user1",5],"request_id":"../x"}', 422, "INPUT: an idempotency request id is required"),
            (b'{"args":["user1",5],"request_id":7}', 422, "INPUT: request_id must be String"),
            (b'{"args":["user1",5],"request_id":"r","x":1}', 422, "INPUT: missing or unexpected field"),
            (b'{"args":{"owner":"user1"},"request_id":"o"}', 422, "INPUT: arguments must be an array"),
            (b'[]', 422, "INPUT: JSON object required"),
        ]
        # Integers the reader takes but an Int argument cannot hold.
        cases += [(('{"args":["user1",%s],"request_id":"n%d"}' % (number, k)).encode(), 422,
                   "VOR-E-APP-RUNTIME at byte 0: INPUT: safe integer or decimal string required")
                  for k, number in enumerate(["9007199254740992", "-9007199254740992", "9223372036854775808",
                                              "123456789012345678901234567890", "5.0", "1e300"])]
        for body, status, text in cases:
            with self.subTest(body=body[:60]):
                self.refused(self.post("/api/issue", body, signed), status, text)

    def test_paths(self):
        signed = self.signed
        body = issue("path")
        unknown, unexported = "NOT_FOUND: unknown route", "NOT_FOUND: unexported route"
        gets = ["/../app.js", "/%2e%2e/app.js", "/%2E%2E/app.js", "//app.js", "/app.js/", "/app.js%00",
                "/app.js\x00", "/api/ui/..", "/./app.js", "/api/../api/ui", "/api/ui?x=.."]
        posts = [("/api/../api/issue", unexported), ("/api/%2e%2e/api/issue", unexported),
                 ("/api//issue", unexported), ("/api/issue\x00", unexported), ("/api/issue/", unexported),
                 ("/api/issue%00", unexported), ("//api/issue", unknown), ("/%2e%2e/api/issue", unknown),
                 ("/api", unknown), ("/ext/files/../files/put", "NOT_FOUND: unknown file operation"),
                 ("/ext//files/put", "NOT_FOUND: extension disabled or unknown"),
                 ("/ext/files/put/..", "NOT_FOUND: unknown file operation")]
        for path in gets:
            with self.subTest(path=path):
                self.refused(self.server.head("GET", path, headers=signed), 404, unknown)
        for path, text in posts:
            with self.subTest(path=path):
                payload = put() if path.startswith("/ext/") else body
                self.refused(self.post(path, payload, signed), 404, text)

    def test_file_names_and_base64(self):
        signed = self.signed
        cases = [
            (put(id="../doc2"), METADATA), (put(id="a/b"), METADATA), (put(id="x" * 65), METADATA),
            (put(id="new", name="../../etc/passwd"), METADATA), (put(id="new", name="a\\b"), METADATA),
            (put(id="new", name="a\x00b"), METADATA), (put(id="new", name="a\tb"), METADATA),
            (put(id="new", name="a\u0085b"), METADATA), (put(id="new", name=""), METADATA),
            (put(id="new", mime="Text/Plain"), METADATA),
            (put(id="new", base64="aGVs bG8="), BASE64), (put(id="new", base64="aGVsbG8=\n"), BASE64),
            (put(id="new", base64=" aGVsbG8="), BASE64), (put(id="new", base64="aGVs\r\nbG8="), BASE64),
            (put(id="new", base64="aGVsbG8"), BASE64), (put(id="new", base64="aGVsbG9="), BASE64),
            (put(id="new", base64="aGVsbB=="), BASE64), (put(id="new", base64="aGk=="), BASE64),
            (put(id="new", base64="aGVsbG8-"), BASE64), (put(id="new", base64="a==="), BASE64),
            (put(id="new", base64="aGVs\x00bG8="), BASE64),
            (put(base64=base64.b64encode(b"other").decode()), "CONFLICT: file id already used"),
        ]
        for body, text in cases:
            with self.subTest(body=body[:90]):
                status = 409 if text.startswith("CONFLICT") else 422
                self.refused(self.post("/ext/files/put", body, signed), status, text)
        # Another user cannot see the file by its id.
        self.refused(self.post("/ext/files/get", b'{"id":"doc"}', self.user_signed), 404, "NOT_FOUND: file not found")
        self.refused(self.post("/ext/files/get", b'{"id":"../doc"}', signed), 404, "NOT_FOUND: file not found")
        # The accepted form for comparison: the same bytes, padded, replay without change.
        before = stress.dump(self.data)
        status, reply = self.server.call("POST", "/ext/files/put", put(), signed)
        self.assertEqual((status, reply["replayed"]), (200, True))
        self.assertEqual(stress.dump(self.data), before)


class AuthenticationFlood(unittest.TestCase):
    def test_flood_is_refused_at_thirty_and_changes_nothing(self):
        root = stress.workspace(self)
        project = stress.new_project(root, "taskboard")
        data = root + "/data"
        stress.add_user(project, data, "dave")
        server = Server(project, data)
        self.addCleanup(server.kill)
        before = stress.dump(data)
        replies, lock = [], threading.Lock()

        def attempt(path, count):
            for _ in range(count):
                # An invalid name passes the body checks and the limiter, then
                # fails before any row is touched.
                status, reply = server.call("POST", path, {"username": "ab", "password": "x" * 12})
                with lock:
                    replies.append((status, reply["error"]))

        threads = [threading.Thread(target=attempt, args=(path, 8)) for path in ["/auth/register", "/auth/login"] * 4]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(len(replies), 64)
        self.assertEqual(sorted(set(replies)), [(422, USERNAME), (429, FLOOD)])
        self.assertEqual(replies.count((422, USERNAME)), 30)
        # The right password is refused the same way, before the database.
        for path in ("/auth/login", "/auth/register"):
            before_right = stress.dump(data)
            got, fields, body = server.request("POST", path, {"username": "dave", "password": stress.PASSWORD})
            self.assertEqual((got, body), (429, stress.compact({"error": FLOOD, "ok": False})))
            self.assertNotIn("set-cookie", fields)
            self.assertEqual(stress.dump(data), before_right)
        self.assertEqual(stress.dump(data), before)
        stress.report("flood", attempts=66, admitted=30, refused=36)


if __name__ == "__main__":
    unittest.main()
