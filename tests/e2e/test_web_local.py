"""The local single-source server over real sockets on 127.0.0.1."""
import json
import os
import select
import socket
import subprocess
import tempfile
import time
import unittest

from vorlan import BINARY, run

SOURCE = """module app.counter;

fn bump(by: Int) -> Int effects [storage] {
    let n: Int = store_read("count", 0) + by;
    store_write("count", n);
    return n;
}

fn crash() -> Int effects [pure] {
    return 1 / 0;
}
"""

PAGE = "<!doctype html><p>h\u00e9</p>"
CSP = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
       "base-uri 'none'; frame-ancestors 'none'; form-action 'none'")


def start(args, timeout=10.0):
    """Starts the binary; returns (process, start-up object) once its line is printed."""
    proc = subprocess.Popen([BINARY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        line += chunk
    if not line.endswith(b"\n"):
        proc.kill()
        proc.wait(timeout=10)
        raise AssertionError("no start-up line: %r %r" % (line, proc.stderr.read()))
    return proc, json.loads(line)


def stop(proc):
    proc.kill()
    proc.wait(timeout=10)
    proc.stdout.close()
    proc.stderr.close()


def exchange(port, raw, timeout=5.0, close_write=True):
    """Sends raw bytes, reads until the server closes; returns the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(raw)
        if close_write:
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # a busy server answers at once and may have closed already
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = conn.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], lines[1:], body


class LocalServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.source = os.path.join(cls.root, "counter.vorlan")
        with open(cls.source, "w") as f:
            f.write(SOURCE)
        cls.page = os.path.join(cls.root, "page.html")
        with open(cls.page, "w", encoding="utf-8") as f:
            f.write(PAGE)
        cls.data = os.path.join(cls.root, "data")
        cls.proc, cls.started = start(["serve", cls.source, "--data-dir", cls.data, "--ui", cls.page, "--port", "0"])
        cls.address = cls.started["url"][len("http://"):]
        cls.port = int(cls.address.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def get(self, extra=b"", line=b"GET / HTTP/1.1"):
        if extra:
            extra += b"\r\n"
        return exchange(self.port, line + b"\r\nHost: " + self.address.encode() + b"\r\n" + extra + b"\r\n")

    def post(self, body, headers=None):
        if isinstance(body, str):
            body = body.encode()
        fields = {"Host": self.address, "Content-Type": "application/json", "X-Vorlan-Local": "1",
                  "Content-Length": str(len(body))}
        fields.update(headers or {})
        head = "".join("%s: %s\r\n" % (k, v) for k, v in fields.items() if v is not None)
        return exchange(self.port, b"POST /api/call HTTP/1.1\r\n" + head.encode() + b"\r\n" + body)

    def assert_error(self, reply, status, error):
        line, _, body = split(reply)
        self.assertEqual(line, "HTTP/1.1 %d %s" % (status, "Bad Request" if status == 400 else
                                                    "Unprocessable Content"))
        self.assertEqual(body, json.dumps({"error": error, "ok": False}, separators=(",", ":"),
                                          ensure_ascii=False).encode())

    def test_start_line(self):
        self.assertEqual(list(self.started), ["local_only", "ok", "profile", "url"])
        self.assertEqual(self.started["profile"], "application-0.2")
        self.assertTrue(self.started["local_only"] and self.started["ok"])
        self.assertNotEqual(self.port, 0)
        self.assertTrue(os.path.isdir(self.data))

    def test_page_exact_reply(self):
        body = PAGE.encode()
        expected = ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                    "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Security-Policy: %s\r\n\r\n" % (len(body), CSP)).encode() + body
        self.assertEqual(self.get(), expected)

    def test_call_writes_the_store(self):
        line, headers, body = split(self.post('{"entry":"bump","args":["2"]}'))
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: application/json", headers)
        reply = json.loads(body)
        self.assertEqual(list(reply), ["ok", "profile", "result", "steps"])
        first = int(reply["result"])
        reply = json.loads(split(self.post('{"args":["3"],"entry":"bump"}', {"X-Vorlan-Local": None,
                                                                              "X-VORLAN-LOCAL": "1"}))[2])
        self.assertEqual(int(reply["result"]), first + 3)
        with open(os.path.join(self.data, "store.json")) as f:
            self.assertEqual(json.load(f)["entries"]["count"]["value"], str(first + 3))

    def test_call_failures_are_422(self):
        self.assert_error(self.post('{"entry":"nothing","args":[]}'), 422, "unknown entry function")
        line, _, body = split(self.post('{"entry":"crash","args":[]}'))
        self.assertEqual(line, "HTTP/1.1 422 Unprocessable Content")
        self.assertTrue(json.loads(body)["error"].startswith("VOR-E-APP-RUNTIME at byte "))

    def test_request_refusals(self):
        addr = self.address.encode()
        name = b"localhost:" + str(self.port).encode()
        cases = [
            (self.get(b"X-Pad: " + b"a" * 9000), "header limit 8 KiB"),
            (self.get(b"X-Bad: \xff"), "invalid HTTP header"),
            (self.get(b"NoColon"), "invalid header"),
            (self.get(b"X_Y: 1"), "invalid header name"),
            (self.get(b": 1"), "invalid header name"),
            (self.get(b"host: " + addr), "duplicate header"),
            (exchange(self.port, b"GET / HTTP/1.1\r\nHost: " + name + b"\r\n\r\n"), "loopback Host mismatch"),
            (exchange(self.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"), "loopback Host mismatch"),
            (exchange(self.port, b"GET / HTTP/1.1\r\n\r\n"), "loopback Host mismatch"),
            (self.get(b"Transfer-Encoding: chunked"), "Transfer-Encoding is unsupported"),
            (self.get(b"Origin: http://" + name), "cross-origin request denied"),
            (self.get(b"Content-Length: +5"), "invalid Content-Length"),
            (self.get(b"Content-Length: "), "invalid Content-Length"),
            (self.get(line=b"GET /index.html HTTP/1.1"), "unsupported request"),
            (self.get(line=b"GET / HTTP/1.0"), "unsupported request"),
            (self.get(line=b"GET /?x=1 HTTP/1.1"), "unsupported request"),
            (self.get(b"Content-Length: 3"), "unsupported request"),
            (self.post("{}", {"Content-Type": "application/json; charset=utf-8"}),
             "JSON and X-Vorlan-Local: 1 required"),
            (self.post("{}", {"X-Vorlan-Local": None}), "JSON and X-Vorlan-Local: 1 required"),
            (self.post("{}", {"Content-Length": None}), "body limit 64 KiB"),
            # Refused before any body byte is read.
            (self.post("{}", {"Content-Length": "65537"}), "body limit 64 KiB"),
            (self.post("{}", {"Content-Length": "5"}), "incomplete request"),
            (self.post("[1,"), "JSON: EOF while parsing a value at line 1 column 3"),
            (self.post("[]"), "request object required"),
            (self.post('{"entry":"main","args":[],"x":1}'), "entry and args required; extra fields rejected"),
            (self.post('{"entry":"main"}'), "entry and args required; extra fields rejected"),
            (self.post('{"entry":1,"args":[]}'), "entry must be String"),
        ]
        for reply, error in cases:
            with self.subTest(error=error):
                self.assert_error(reply, 400, error)

    def test_header_of_exactly_8192_bytes(self):
        start = b"GET / HTTP/1.1\r\nHost: " + self.address.encode() + b"\r\nX-Pad: "
        raw = start + b"a" * (8192 - len(start) - 4) + b"\r\n\r\n"
        self.assertEqual(len(raw), 8192)
        self.assertEqual(split(exchange(self.port, raw))[0], "HTTP/1.1 200 OK")

    def test_post_without_origin_accepted_with_own_origin_too(self):
        ok = self.post('{"entry":"bump","args":["0"]}', {"Origin": "http://" + self.address})
        self.assertEqual(split(ok)[0], "HTTP/1.1 200 OK")

    def test_stalled_client_then_next_served(self):
        # A client that sends nothing holds the server for at most 2 seconds;
        # the one queued behind it gets its own deadline once accepted.
        stalled = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            began = time.monotonic()
            stalled.sendall(b"GET / HTTP/1.1\r\n")
            reply = self.get()
            self.assertEqual(split(reply)[0], "HTTP/1.1 200 OK")
            self.assertLess(time.monotonic() - began, 4.5)
            data = b""
            while True:
                chunk = stalled.recv(4096)
                if not chunk:
                    break
                data += chunk
            # The read that outlives the deadline fails with the system's text.
            self.assert_error(data, 400, "Resource temporarily unavailable (os error 11)")
        finally:
            stalled.close()

    def test_a_client_that_vanishes_does_not_stop_the_server(self):
        for _ in range(3):
            conn = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            conn.close()
        self.assertEqual(split(self.get())[0], "HTTP/1.1 200 OK")


class Startup(unittest.TestCase):
    def test_port_in_use_and_store_failure(self):
        root = tempfile.mkdtemp()
        source = os.path.join(root, "counter.vorlan")
        with open(source, "w") as f:
            f.write(SOURCE)
        page = os.path.join(root, "page.html")
        with open(page, "w") as f:
            f.write("<p>x</p>")
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = str(busy.getsockname()[1])
            code, out, _, _ = run("serve", source, "--data-dir", os.path.join(root, "d"), "--ui", page, "--port", port)
            self.assertEqual((code, out), (1, {"error": "Address already in use (os error 98)", "ok": False}))
        blocker = os.path.join(root, "file")
        with open(blocker, "w") as f:
            f.write("x")
        code, out, _, _ = run("serve", source, "--data-dir", os.path.join(blocker, "d"), "--ui", page, "--port", "0")
        self.assertEqual(code, 1)
        self.assertFalse(out["ok"])


if __name__ == "__main__":
    unittest.main()
