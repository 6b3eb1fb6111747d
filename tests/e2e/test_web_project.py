"""The project server over real sockets on 127.0.0.1: a taskboard project."""
import json
import os
import resource
import socket
import subprocess
import tempfile
import time
import unittest

from vorlan import BINARY, dump, run
from test_web_local import exchange, split, start, stop

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "web")
PASSWORD = "correct horse battery"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
       "frame-ancestors 'none'; form-action 'self'")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True).encode()


class ProjectServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.project = os.path.join(cls.root, "board")
        code, out, _, err = run("new", cls.project, "--template", "taskboard")
        assert code == 0, (out, err)
        cls.sha = out["project_sha256"]
        cls.data = os.path.join(cls.root, "data")
        cls.proc, cls.started = start(["serve", cls.project, "--data-dir", cls.data, "--port", "0"])
        cls.origin = cls.started["url"]
        cls.address = cls.origin[len("http://"):]
        cls.port = int(cls.address.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def raw(self, method, path, body=None, headers=None, browser=True):
        fields = {"Host": self.address}
        if body is not None:
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
            if browser:
                fields.update({"Origin": self.origin, "X-Vorlan-Client": "1"})
            fields.update({"Content-Type": "application/json", "Content-Length": str(len(body))})
        fields.update(headers or {})
        head = "%s %s HTTP/1.1\r\n" % (method, path)
        head += "".join("%s: %s\r\n" % (k, v) for k, v in fields.items() if v is not None)
        return exchange(self.port, head.encode() + b"\r\n" + (body or b""))

    def call(self, method, path, body=None, headers=None):
        """(status, header lines, parsed body)"""
        line, lines, data = split(self.raw(method, path, body, headers))
        return int(line.split(" ")[1]), lines, json.loads(data)

    def sign_in(self, name):
        status, _, reply = self.call("POST", "/auth/register", {"username": name, "password": PASSWORD})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["user"]["username"], name)
        status, lines, reply = self.call("POST", "/auth/login", {"username": name, "password": PASSWORD})
        self.assertEqual(status, 200, reply)
        cookie = [l for l in lines if l.startswith("Set-Cookie: ")]
        self.assertEqual(len(cookie), 1)
        pair = cookie[0][len("Set-Cookie: "):].split(";")[0]
        self.assertTrue(cookie[0].endswith("; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200"))
        return pair, reply["csrf"]

    def test_start_line(self):
        self.assertEqual(list(self.started), ["listen", "ok", "profile", "project_sha256", "url", "workers"])
        self.assertEqual(self.started["listen"], self.origin)
        self.assertEqual(self.started["workers"], 4)
        self.assertEqual(self.started["profile"], "application-0.2")
        self.assertEqual(self.started["project_sha256"], self.sha)
        self.assertNotEqual(self.port, 0)

    def test_assets_byte_for_byte(self):
        for path, name, kind in [("/", "index.html", "text/html"), ("/app.js", "app.js", "text/javascript"),
                                 ("/sdk.mjs", "sdk.mjs", "text/javascript"), ("/app.css", "app.css", "text/css")]:
            with open(os.path.join(ASSETS, name), "rb") as f:
                body = f.read()
            expected = ("HTTP/1.1 200 OK\r\nContent-Type: %s; charset=utf-8\r\nContent-Length: %d\r\n"
                        "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: %s\r\n\r\n"
                        % (kind, len(body), CSP)).encode() + body
            with self.subTest(path=path):
                self.assertEqual(self.raw("GET", path), expected)

    def test_schema_and_ui(self):
        code, described, _, _ = run("check", self.project)
        self.assertEqual(code, 0)
        status, _, schema = self.call("GET", "/api/schema")
        self.assertEqual((status, schema), (200, described))
        status, _, ui = self.call("GET", "/api/ui")
        self.assertEqual(status, 200)
        self.assertEqual(list(ui), ["ok", "ui"])
        self.assertEqual(self.call("GET", "/api/ui?x=1")[2], {"error": "NOT_FOUND: unknown route", "ok": False})

    def test_request_errors_are_400(self):
        wrong_host = "localhost:%d" % self.port
        cases = [
            (self.raw("GET", "/", headers={"Host": wrong_host}), "Host mismatch or unsupported Transfer-Encoding"),
            (self.raw("GET", "/", headers={"Origin": "http://" + wrong_host}), "cross-origin request denied"),
            (self.raw("GET", "/", headers={"Content-Length": "1"}), "body limit 64 KiB; GET bodies unsupported"),
            (self.raw("POST", "/api/list", {"args": []}, browser=False),
             "POST requires matching Origin, JSON and X-Vorlan-Client: 1"),
            (self.raw("GET", "/", headers={"X-Pad": "a" * 9000}), "header limit 8 KiB"),
            (self.raw("PUT", "/"), "only GET/POST HTTP/1.1 supported"),
            (self.raw("POST", "/api/list", b"[1,"), "JSON: EOF while parsing a value at line 1 column 3"),
        ]
        for reply, error in cases:
            with self.subTest(error=error):
                line, lines, body = split(reply)
                self.assertEqual(line, "HTTP/1.1 400 Bad Request")
                self.assertIn("Connection: close", lines)
                self.assertEqual(body, compact({"error": error, "ok": False}))

    def test_account_session_and_route_calls(self):
        cookie, csrf = self.sign_in("alice")
        status, _, session = self.call("GET", "/api/session", headers={"Cookie": cookie})
        self.assertEqual((status, session["csrf"], session["user"]["username"]), (200, csrf, "alice"))
        signed = {"Cookie": cookie, "X-Vorlan-CSRF": csrf}

        status, _, reply = self.call("POST", "/api/create", {"args": ["Write tests"], "request_id": "r-1"}, signed)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["result"], {"ok": True, "value": "1"})
        self.assertTrue(reply["committed"])
        again = self.call("POST", "/api/create", {"args": ["Write tests"], "request_id": "r-1"}, signed)
        self.assertEqual(again[2], reply)
        status, _, listed = self.call("POST", "/api/list", {"args": []}, signed)
        self.assertEqual(listed["result"], [{"done": False, "id": "1", "title": "Write tests"}])

        self.assertEqual(self.call("POST", "/api/list", {"args": []}, {"Cookie": cookie}),
                         (403, self.call("POST", "/api/list", {"args": []}, {"Cookie": cookie})[1],
                          {"error": "FORBIDDEN: CSRF token mismatch", "ok": False}))
        self.assertEqual(self.call("POST", "/api/list", {"args": []})[0], 401)
        self.assertEqual(self.call("POST", "/api/nothing", {"args": []}, signed)[2],
                         {"error": "NOT_FOUND: unexported route", "ok": False})

        status, lines, out = self.call("POST", "/auth/logout", {}, signed)
        self.assertEqual((status, out), (200, {"ok": True}))
        self.assertIn("Set-Cookie: %s=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" % cookie.split("=")[0], lines)
        self.assertEqual(self.call("POST", "/api/list", {"args": []}, signed)[2],
                         {"error": "AUTH: login required", "ok": False})

    def test_request_id_is_bound_to_its_route(self):
        # The same argument text under one id on another route is a conflict,
        # not a replay of the first route's reply, and the route does not run.
        cookie, csrf = self.sign_in("reuse")
        signed = {"Cookie": cookie, "X-Vorlan-CSRF": csrf}
        status, _, created = self.call("POST", "/api/create", {"args": ["1"], "request_id": "shared-id"}, signed)
        self.assertEqual((status, created["result"]), (200, {"ok": True, "value": "1"}))
        before = dump(self.data)
        status, _, reply = self.call("POST", "/api/remove", {"args": ["1"], "request_id": "shared-id"}, signed)
        self.assertEqual((status, reply),
                         (409, {"error": "CONFLICT: request id was used for another operation", "ok": False}))
        self.assertEqual(dump(self.data), before)
        status, _, listed = self.call("POST", "/api/list", {"args": []}, signed)
        self.assertEqual(listed["result"], [{"done": False, "id": "1", "title": "1"}])
        status, _, removed = self.call("POST", "/api/remove", {"args": ["1"], "request_id": "another-id"}, signed)
        self.assertEqual((status, removed["result"]), (200, {"ok": True, "value": True}))

    def test_busy_server_answers_503_at_once(self):
        held = []
        try:
            # Four workers each hold a silent client, then the queue fills.
            for _ in range(4):
                held.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            time.sleep(0.3)
            for _ in range(32):
                held.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            time.sleep(0.3)
            began = time.monotonic()
            reply = exchange(self.port, b"GET / HTTP/1.1\r\nHost: " + self.address.encode() + b"\r\n\r\n",
                             close_write=False)
            self.assertLess(time.monotonic() - began, 1.5)
            line, lines, body = split(reply)
            self.assertEqual(line, "HTTP/1.1 503 Service Unavailable")
            self.assertEqual(body, b'{"error":"server busy","ok":false}')
            # A silent client is answered by its deadline, 3 s after acceptance.
            held[0].settimeout(5)
            data = b""
            while True:
                chunk = held[0].recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertLess(time.monotonic() - began, 4.5)
            self.assertEqual(split(data)[0], "HTTP/1.1 400 Bad Request")
            self.assertIn(json.loads(split(data)[2])["error"], ("incomplete request", "request deadline exceeded"))
        finally:
            for conn in held:
                conn.close()
        # Once the queue drains the server answers again.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = split(self.raw("GET", "/api/ui"))[0]
            if line == "HTTP/1.1 200 OK":
                break
            time.sleep(0.2)
        self.assertEqual(line, "HTTP/1.1 200 OK")


class DescriptorExhaustion(unittest.TestCase):
    def test_running_out_of_descriptors_does_not_stop_the_server(self):
        root = tempfile.mkdtemp()
        project = os.path.join(root, "board")
        self.assertEqual(run("new", project)[0], 0)
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))
        proc = subprocess.Popen([BINARY, "serve", project, "--data-dir",
                                 os.path.join(root, "data"), "--port", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        try:
            line = proc.stdout.readline()
            started = json.loads(line)
            address = started["url"][len("http://"):]
            port = int(address.rsplit(":", 1)[1])
            held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(40)]
            time.sleep(0.5)
            self.assertIsNone(proc.poll())
            for conn in held:
                conn.close()
            request = b"GET /api/ui HTTP/1.1\r\nHost: " + address.encode() + b"\r\n\r\n"
            deadline = time.monotonic() + 15
            status = ""
            while time.monotonic() < deadline and not status.endswith("200 OK"):
                status = split(exchange(port, request))[0]
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()


class Startup(unittest.TestCase):
    def test_public_origin_rules_and_bound_port(self):
        root = tempfile.mkdtemp()
        project = os.path.join(root, "board")
        self.assertEqual(run("new", project)[0], 0)
        data = os.path.join(root, "data")
        for origin, error in [("http://app.example.com", "PUBLIC_ORIGIN: HTTPS origin required"),
                              ("https://app.example.com/x", "PUBLIC_ORIGIN: DNS host with optional port, no path")]:
            code, out, _, _ = run("serve", project, "--data-dir", data, "--port", "0", "--public-origin", origin)
            self.assertEqual((code, out), (1, {"error": error, "ok": False}))
        proc, started = start(["serve", project, "--data-dir", data, "--port", "0",
                               "--public-origin", "https://app.example.com:8443"])
        try:
            self.assertEqual(started["url"], "https://app.example.com:8443")
            port = int(started["listen"].rsplit(":", 1)[1])
            good = b"GET /api/ui HTTP/1.1\r\nHost: app.example.com:8443\r\n\r\n"
            self.assertEqual(split(exchange(port, good))[0], "HTTP/1.1 200 OK")
            local = b"GET /api/ui HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
            self.assertEqual(split(exchange(port, local))[0], "HTTP/1.1 400 Bad Request")
        finally:
            stop(proc)


if __name__ == "__main__":
    unittest.main()
