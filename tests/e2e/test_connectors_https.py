"""Connectors over real HTTPS, inside a private network and mount namespace.

The file re-runs itself under `unshare --net --mount`: there it brings lo
up with public-looking IPv4 and IPv6 addresses and a private one, mounts its
own /etc/hosts and certificate directory (a test CA made with openssl), and
runs a recording TLS endpoint on port 443 next to the project server.
Nothing leaves the namespace. Without the rights to make one the test is
skipped (exit 77), unless VORLAN_REQUIRE_NETNS or CI=true asks for it, in
which case that is a failure.
"""
import http.client
import http.server
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vorlan import BINARY

SKIP_STATUS = 77
INSIDE = "VORLAN_NETNS_CHILD"
PUBLIC = "93.184.216.34"
PRIVATE = "10.0.0.5"
PUBLIC6 = "2400:cb00::1"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # libcurl's compiled-in bundle and CA path (curl-config --ca)
TOKEN = "tok_" + "Zq9-" * 10 + "end"
PASSWORD = "correct horse battery"
PROXY_PORT = 3128

HOSTS = f"""127.0.0.1 localhost
{PUBLIC} data.example.com wrongname.example.com selfsigned.example.com expired.example.com
{PRIVATE} private.example.com
127.0.0.1 loopback.example.com
{PUBLIC6} v6.example.com
{PUBLIC} mixed.example.com
{PRIVATE} mixed.example.com
"""

# Every name the CA-signed certificate covers, the refused ones included,
# so only the resolver can stop those calls.
GOOD_NAMES = ["data.example.com", "v6.example.com", "private.example.com", "loopback.example.com",
              "mixed.example.com"]

SOURCE = """module hub;

fn ping() -> String effects [pure] {
    return "pong";
}

fn screen() -> List<List<String>> effects [pure] {
    return [["page", "Hub", "Connectors over HTTPS"]];
}
"""

OPENSSL_CONFIG = """[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
[ca]
default_ca = test_ca
[test_ca]
dir = $ENV::CADIR
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


# -- outside: make the namespace or say why not

def unshare_refusal():
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    if os.geteuid() != 0:
        return "unshare --net --mount needs root"
    probe = subprocess.run(["unshare", "--net", "--mount", "--", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "unshare --net --mount is not permitted: " + probe.stderr.decode("utf-8", "replace").strip()
    return None


def outside():
    refusal = unshare_refusal()
    if refusal is not None:
        if os.environ.get("VORLAN_REQUIRE_NETNS") or os.environ.get("CI") == "true":
            print("FAILED: connector HTTPS test cannot run here: " + refusal, file=sys.stderr)
            return 1
        print("skipped: connector HTTPS test needs a private network namespace: " + refusal)
        return SKIP_STATUS
    child = subprocess.run(["unshare", "--net", "--mount", "--", sys.executable, os.path.abspath(__file__),
                            BINARY, *sys.argv[1:]], env=dict(os.environ, **{INSIDE: "1"}), timeout=110)
    return child.returncode


# -- inside: network, mounts, certificates

def sh(*args, env=None):
    proc = subprocess.run(list(args), capture_output=True, env=env, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), proc.stderr.decode("utf-8", "replace")))


class Certificates:
    """A test CA and the server certificates, made with the openssl tool."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pki")
        os.mkdir(self.dir)
        self.config = self.path("openssl.cnf")
        with open(self.config, "w") as f:
            f.write(OPENSSL_CONFIG)
        open(self.path("index.txt"), "w").close()
        with open(self.path("serial"), "w") as f:
            f.write("1000\n")
        self.key("ca")
        self.openssl("req", "-x509", "-new", "-key", self.path("ca.key"), "-subj", "/CN=Vorlan Test Root",
                     "-days", "3650", "-extensions", "ca_ext", "-out", self.path("ca.pem"))
        self.signed("good", GOOD_NAMES, "20240101000000Z", "20350101000000Z")
        self.signed("othername", ["other.example.net"], "20240101000000Z", "20350101000000Z")
        self.signed("expired", ["expired.example.com"], "20200101000000Z", "20210101000000Z")
        self.key("selfsigned")
        self.openssl("req", "-x509", "-new", "-key", self.path("selfsigned.key"),
                     "-subj", "/CN=selfsigned.example.com", "-days", "3650", "-extensions", "leaf_ext",
                     "-out", self.path("selfsigned.pem"), san=["selfsigned.example.com"])

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args, san=("unused.invalid",)):
        env = dict(os.environ, SAN=",".join("DNS:" + n for n in san), CADIR=self.dir)
        sh("openssl", args[0], "-config", self.config, *args[1:], env=env)

    def key(self, name):
        sh("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-out", self.path(name + ".key"))

    def signed(self, name, names, start, end):
        self.key(name)
        self.openssl("req", "-new", "-key", self.path(name + ".key"), "-subj", "/CN=" + names[0],
                     "-out", self.path(name + ".csr"))
        self.openssl("ca", "-batch", "-notext", "-cert", self.path("ca.pem"), "-keyfile", self.path("ca.key"),
                     "-in", self.path(name + ".csr"), "-out", self.path(name + ".pem"),
                     "-startdate", start, "-enddate", end, "-extensions", "leaf_ext", san=names)

    def context(self, name):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path(name + ".pem"), self.path(name + ".key"))
        return context


def prepare_namespace(root, certs):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "addr", "add", PUBLIC + "/32", "dev", "lo")
    sh("ip", "addr", "add", PRIVATE + "/32", "dev", "lo")
    sh("ip", "-6", "addr", "add", PUBLIC6 + "/128", "dev", "lo")
    hosts = os.path.join(root, "hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    sh("mount", "--bind", hosts, "/etc/hosts")
    # Only the test CA: the whole certificate directory is replaced, so
    # neither the bundle nor the hashed CA path holds any other root.
    trust = os.path.join(root, "trust")
    os.mkdir(trust)
    shutil.copy(certs.path("ca.pem"), os.path.join(trust, os.path.basename(CA_BUNDLE)))
    sh("mount", "--bind", trust, os.path.dirname(CA_BUNDLE))


# -- the recording endpoints

class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = []  # local address of every accepted connection
        self.requests = []  # (path, Accept, Authorization) of every request read

    def add(self, kind, item):
        with self.lock:
            getattr(self, kind).append(item)

    def mark(self):
        with self.lock:
            return len(self.connections), len(self.requests)

    def since(self, mark):
        with self.lock:
            return self.connections[mark[0]:], self.requests[mark[1]:]


def wait_for_close(sock, seconds):
    """Holds a connection until the client drops it, bounded in time."""
    sock.settimeout(seconds)
    try:
        sock.recv(1)
    except (OSError, ssl.SSLError):
        pass


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.recorder.add("requests", (self.path, self.headers.get("Accept"),
                                              self.headers.get("Authorization")))
        path = self.path
        if path == "/data":
            self.reply(200, json.dumps({"rates": ["1.25", 3], "source": "https"}).encode())
        elif path == "/exact":
            self.reply(200, b'"' + b"a" * 65534 + b'"')
        elif path == "/big":
            self.reply(200, b'"' + b"a" * 65535 + b'"')
        elif path == "/big-chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            body = b'"' + b"a" * 65535 + b'"'
            for i in range(0, len(body), 8192):
                piece = body[i:i + 8192]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/moved":
            self.reply(302, b"", location="https://data.example.com/data")
        elif path == "/text":
            self.reply(200, b"rates: 1.25")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"rates": [')
            self.wfile.flush()
            wait_for_close(self.connection, 10)
        elif path == "/silent":
            wait_for_close(self.connection, 10)
            self.close_connection = True
        else:
            self.reply(500, b"{}")

    def reply(self, status, body, location=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TlsEndpoint(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Port 443 on every address of the namespace, IPv4 and IPv6; the
    certificate follows SNI."""
    daemon_threads = True
    allow_reuse_address = True
    address_family = socket.AF_INET6

    def __init__(self, certs, recorder):
        super().__init__(("::", 443), Upstream)
        self.recorder = recorder
        by_name = {"wrongname.example.com": certs.context("othername"),
                   "selfsigned.example.com": certs.context("selfsigned"),
                   "expired.example.com": certs.context("expired")}
        self.context = certs.context("good")

        def pick(sock, name, _):
            if name in by_name:
                sock.context = by_name[name]
        self.context.sni_callback = pick

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        sock, peer = self.socket.accept()
        self.recorder.add("connections", sock.getsockname()[0].removeprefix("::ffff:"))
        return sock, peer

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return  # the client refused the certificate
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            tls.close()


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """Stands where the proxy variables point; only counts who comes."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, recorder):
        super().__init__(("127.0.0.1", PROXY_PORT), socketserver.BaseRequestHandler)
        self.recorder = recorder

    def get_request(self):
        sock, peer = self.socket.accept()
        self.recorder.add("connections", sock.getsockname()[0])
        return sock, peer


# -- the table

def connector(cid, url, bearer=None):
    record = {"id": cid, "url": url, "access": "user"}
    if bearer is not None:
        record["bearer_env"] = bearer
    return record


# Sixteen, as many as a manifest may hold.
CONNECTORS = [
    connector("rates", "https://data.example.com/data", "VORLAN_E2E_TOKEN"),
    connector("exact", "https://data.example.com/exact"),
    connector("big", "https://data.example.com/big"),
    connector("big-chunked", "https://data.example.com/big-chunked"),
    connector("moved", "https://data.example.com/moved"),
    connector("v6", "https://v6.example.com/data"),
    connector("text", "https://data.example.com/text"),
    connector("stall", "https://data.example.com/stall"),
    connector("silent", "https://data.example.com/silent"),
    connector("othername", "https://wrongname.example.com/data"),
    connector("selfsigned", "https://selfsigned.example.com/data"),
    connector("expired", "https://expired.example.com/data"),
    connector("private", "https://private.example.com/data"),
    connector("loopback", "https://loopback.example.com/data"),
    connector("mixed", "https://mixed.example.com/data"),
    connector("unset", "https://data.example.com/data", "VORLAN_E2E_UNSET"),
]

FAILED = "UPSTREAM: connection failed"
BEARER = "Bearer " + TOKEN
RATES = {"rates": ["1.25", 3], "source": "https"}

# connector, expected status and body, local addresses of the connections
# made, requests seen (path, Accept, Authorization).
TABLE = [
    ("rates", 200, {"data": RATES, "ok": True}, [PUBLIC], [("/data", "application/json", BEARER)]),
    # A second call sends the token again: nothing of the first call is kept.
    ("rates", 200, {"data": RATES, "ok": True}, [PUBLIC], [("/data", "application/json", BEARER)]),
    ("exact", 200, {"data": "a" * 65534, "ok": True}, [PUBLIC], [("/exact", "application/json", None)]),
    ("big", 422, "UPSTREAM: response exceeds 64 KiB", [PUBLIC], [("/big", "application/json", None)]),
    ("big-chunked", 422, "UPSTREAM: response exceeds 64 KiB", [PUBLIC],
     [("/big-chunked", "application/json", None)]),
    ("moved", 422, "UPSTREAM: non-success response; redirects are not followed", [PUBLIC],
     [("/moved", "application/json", None)]),
    ("v6", 200, {"data": RATES, "ok": True}, [PUBLIC6], [("/data", "application/json", None)]),
    ("text", 422, "UPSTREAM: invalid JSON response", [PUBLIC], [("/text", "application/json", None)]),
    ("stall", 422, "UPSTREAM: incomplete response", [PUBLIC], [("/stall", "application/json", None)]),
    ("silent", 422, FAILED, [PUBLIC], [("/silent", "application/json", None)]),
    ("othername", 422, FAILED, [PUBLIC], []),
    ("selfsigned", 422, FAILED, [PUBLIC], []),
    ("expired", 422, FAILED, [PUBLIC], []),
    ("private", 422, FAILED, [], []),
    ("loopback", 422, FAILED, [], []),
    ("mixed", 422, FAILED, [], []),
    ("unset", 422, "EXTENSION_CONFIG: required secret is not configured", [], []),
]


class ConnectorsOverHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorlan-https-")
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.certs = Certificates(cls.tmp)
        prepare_namespace(cls.tmp, cls.certs)
        cls.recorder = Recorder()
        cls.proxy_recorder = Recorder()
        cls.endpoint = TlsEndpoint(cls.certs, cls.recorder)
        cls.proxy = Proxy(cls.proxy_recorder)
        for server in (cls.endpoint, cls.proxy):
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

        project = os.path.join(cls.tmp, "hub")
        os.mkdir(project)
        with open(os.path.join(project, "hub.vorlan"), "w") as f:
            f.write(SOURCE)
        manifest = {
            "schema": "vorlan.web-project/0.2", "name": "Hub", "module": "hub", "sources": ["hub.vorlan"],
            "ui": "screen", "storage_scope": "personal", "storage_version": 1,
            "routes": [{"id": "ping", "entry": "ping", "access": "user"}],
            "extensions": {"connectors": CONNECTORS},
        }
        with open(os.path.join(project, "vorlan.app.json"), "w") as f:
            json.dump(manifest, f)
        cls.data = os.path.join(cls.tmp, "data")
        proxy = "http://127.0.0.1:%d" % PROXY_PORT
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "vorlan_e2e_unset")}
        env.update(VORLAN_E2E_TOKEN=TOKEN, HTTPS_PROXY=proxy, https_proxy=proxy, HTTP_PROXY=proxy,
                   http_proxy=proxy, ALL_PROXY=proxy, all_proxy=proxy)
        cls.logs = open(os.path.join(cls.tmp, "server.err"), "w+b")
        cls.server = subprocess.Popen([BINARY, "serve", project, "--data-dir", cls.data, "--port", "0"],
                                      stdout=subprocess.PIPE, stderr=cls.logs, env=env)
        ready, _, _ = select.select([cls.server.stdout], [], [], 30)
        line = cls.server.stdout.readline() if ready else b""
        listen = json.loads(line).get("listen") if line else None
        if listen is None:
            raise AssertionError("server did not start: %r" % line)
        cls.port = int(listen.rsplit(":", 1)[1])
        cls.session = cls.sign_in()

    @classmethod
    def tearDownClass(cls):
        server = getattr(cls, "server", None)
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=10)
            server.stdout.close()
        for listener in (getattr(cls, "endpoint", None), getattr(cls, "proxy", None)):
            if listener is not None:
                listener.shutdown()
                listener.server_close()
        if getattr(cls, "logs", None) is not None:
            cls.logs.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def post(cls, path, body, session=None):
        conn = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=20)
        try:
            origin = "http://127.0.0.1:%d" % cls.port
            headers = {"Host": "127.0.0.1:%d" % cls.port, "Origin": origin, "X-Vorlan-Client": "1",
                       "Content-Type": "application/json"}
            if session is not None:
                headers.update({"Cookie": session[0], "X-Vorlan-CSRF": session[1]})
            conn.request("POST", path, body=json.dumps(body).encode(), headers=headers)
            reply = conn.getresponse()
            raw = reply.read()
            return reply.status, json.loads(raw), raw, reply.getheader("Set-Cookie")
        finally:
            conn.close()

    @classmethod
    def sign_in(cls):
        account = {"username": "alice", "password": PASSWORD}
        status, body, raw, _ = cls.post("/auth/register", account)
        if status != 200:
            raise AssertionError("register: %d %r" % (status, raw))
        status, body, raw, cookie = cls.post("/auth/login", account)
        if status != 200:
            raise AssertionError("login: %d %r" % (status, raw))
        return cookie.split(";", 1)[0], body["csrf"]

    def test_connector_table(self):
        for cid, status, want, connections, requests in TABLE:
            with self.subTest(connector=cid):
                mark = self.recorder.mark()
                started = time.monotonic()
                got_status, body, raw, _ = self.post("/ext/connect/" + cid, {}, session=self.session)
                elapsed = time.monotonic() - started
                expected = want if isinstance(want, dict) else {"error": want, "ok": False}
                self.assertEqual((got_status, body), (status, expected))
                self.assertNotIn(TOKEN.encode(), raw)
                # The endpoint may still be finishing the handshake or the
                # request log when the reply arrives.
                deadline = time.monotonic() + 2
                while self.recorder.since(mark) != (connections, requests) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(self.recorder.since(mark), (connections, requests))
                # The stalled and silent upstreams hold on for 10 s: only the
                # call's own 3-second time-out ends those calls sooner.
                self.assertLess(elapsed, 8)
        # Nothing arrived late, after its row was checked.
        self.assertEqual(self.recorder.mark(), (sum(len(row[3]) for row in TABLE),
                                                sum(len(row[4]) for row in TABLE)))
        self.assertEqual(self.proxy_recorder.since((0, 0)), ([], []))
        # The token went out twice; it is in no log and no data file.
        self.logs.seek(0)
        self.assertNotIn(TOKEN.encode(), self.logs.read())
        for folder, _, files in os.walk(self.data):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(TOKEN.encode(), f.read(), name)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(outside())
    unittest.main()
