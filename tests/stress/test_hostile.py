"""Hostile clients against one served taskboard: after each the server answers
a normal request and its descriptors return to their count before."""
import json
import os
import resource
import select
import signal
import socket
import struct
import threading
import time
import unittest

import stress
from stress import LOOPBACK, Server, scale

DROPS = scale(1000, 10000)
RESETS = scale(50, 500)


def connect(port, timeout=10):
    return socket.create_connection((LOOPBACK, port), timeout=timeout)


def reset(conn):
    """Closes with an RST instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = stress.tempfile.mkdtemp(prefix="vorlan-stress-")
        cls.project = stress.new_project(cls.root)
        cls.data = cls.root + "/data"
        cls.server = Server(cls.project, cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        __import__("shutil").rmtree(cls.root, True)

    def setUp(self):
        self.assertTrue(self.server.alive())
        self.assertTrue(self.server.healthy())
        self.baseline = self.server.quiet_fds()

    def tearDown(self):
        # Every test leaves the server answering with no descriptor kept.
        self.assertTrue(self.server.alive())
        deadline = time.monotonic() + 10
        while not self.server.healthy() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.server.healthy())
        self.assertEqual(self.server.settle_fds(self.baseline), self.baseline)

    def busy_free(self, timeout=10.0):
        """Seconds until a normal request is answered 200 again."""
        began = time.monotonic()
        while time.monotonic() - began < timeout:
            if self.server.request("GET", "/api/ui")[0] == 200:
                return time.monotonic() - began
            time.sleep(0.02)
        self.fail("no answer within %.1f s" % timeout)

    def test_drip_fed_requests_are_cut_at_the_deadline(self):
        # One byte every 0.2 s never completes a request within 3 s: two drip
        # their header, two their body after a whole header.
        body_head = self.server.head("POST", "/api/list", b"x" * 100)
        header = b"GET /api/ui HTTP/1.1\r\nHost: " + self.server.address.encode() + b"\r\nX-Slow: " + b"a" * 100
        plans = [(header, b""), (header, b""), (body_head, b'{"args":[' + b" " * 100), (body_head, b" " * 100)]
        conns, replies = [], []
        began = time.monotonic()
        for _, prefix in plans:
            conns.append(connect(self.server.port))
        for conn, (text, prefix) in zip(conns, plans):
            if prefix:
                conn.sendall(text)
        drips = [prefix or text for text, prefix in plans]
        pending = dict(enumerate(conns))
        k = 0
        while pending and time.monotonic() - began < 6:
            readable, _, _ = select.select(list(pending.values()), [], [], 0.2)
            for i in [i for i, conn in pending.items() if conn in readable]:
                replies.append((stress.read_all(pending.pop(i), 2), time.monotonic() - began))
            for conn in pending.values():
                conn.sendall(drips[list(conns).index(conn)][k:k + 1])
            k += 1
        for conn in conns:
            conn.close()
        self.assertEqual(len(replies), len(plans))
        for reply, elapsed in replies:
            status, _, body = stress.split(reply)
            self.assertEqual(status, 400)
            # The last read times out at the deadline, or the deadline is found passed.
            self.assertIn(body, [stress.compact({"error": text, "ok": False})
                                 for text in ("incomplete request", "request deadline exceeded")])
            self.assertGreater(elapsed, 2.8)
            self.assertLess(elapsed, 4.5)

    def test_stalled_connections_fill_the_queue_then_service_resumes(self):
        held = [connect(self.server.port) for _ in range(4)]
        time.sleep(0.2)  # the four workers hold one each
        held += [connect(self.server.port) for _ in range(32)]
        time.sleep(0.2)
        extras = []
        try:
            for _ in range(8):
                began = time.monotonic()
                conn = connect(self.server.port)
                extras.append((conn, began))
            for conn, began in extras:
                status, _, body = stress.split(stress.read_all(conn, 2))
                self.assertEqual((status, body), (503, b'{"error":"server busy","ok":false}'))
                self.assertLess(time.monotonic() - began, 1.5)
        finally:
            for conn, _ in extras:
                conn.close()
            for conn in held:
                conn.close()
        # Closed stalls end at once (a read of 0 bytes), not at their deadline.
        self.assertLess(self.busy_free(), 2.0)

    def test_resets_before_and_after_accept(self):
        # Before: the server is stopped, so the resets reach its backlog.
        os.kill(self.server.pid, signal.SIGSTOP)
        try:
            for _ in range(min(RESETS, 100)):
                reset(connect(self.server.port))
        finally:
            os.kill(self.server.pid, signal.SIGCONT)
        self.busy_free()
        # After: mid-header, after a whole request, and mid-body.
        head = self.server.head("POST", "/api/list", b'{"args":[]}')
        for k in range(RESETS):
            conn = connect(self.server.port)
            if k % 3 == 0:
                conn.sendall(head[:10])
            elif k % 3 == 1:
                conn.sendall(self.server.head("GET", "/app.js"))
            else:
                conn.sendall(head + b'{"ar')
            if k % 10 == 0:
                time.sleep(0.01)  # let a worker be in the middle of it
            reset(conn)
        self.busy_free()
        stress.report("resets", resets=RESETS + min(RESETS, 100))

    def test_client_that_never_reads_its_reply(self):
        conns = []
        try:
            for _ in range(8):
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                conn.settimeout(10)
                conn.connect((LOOPBACK, self.server.port))
                conn.sendall(self.server.head("GET", "/app.js"))
                conns.append(conn)
            # The workers give up on these within their write time-out.
            self.assertLess(self.busy_free(timeout=12), 8)
        finally:
            for conn in conns:
                conn.close()

    def test_many_connections_opened_and_dropped(self):
        dropped, lock = [0], threading.Lock()
        failures = []

        def drop(count):
            try:
                for k in range(count):
                    conn = connect(self.server.port)
                    if k % 2:
                        conn.sendall(b"GET /")
                    conn.close()
                    with lock:
                        dropped[0] += 1
            except Exception as failure:
                failures.append(failure)

        threads = [threading.Thread(target=drop, args=(DROPS // 8,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
        self.assertEqual(failures, [])
        self.assertEqual(dropped[0], DROPS // 8 * 8)
        self.assertLess(self.busy_free(), 5)
        stress.report("drops", connections_dropped=dropped[0])


class DescriptorExhaustion(unittest.TestCase):
    def test_accepting_resumes_once_descriptors_free_up(self):
        root = stress.workspace(self)
        project = stress.new_project(root)
        data = root + "/data"
        stress.add_user(project, data, "carol")
        limit = 32
        server = Server(project, data, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        self.addCleanup(server.kill)
        _, signed = server.login("carol")
        baseline = server.quiet_fds()
        held = [connect(server.port) for _ in range(limit + 40)]
        try:
            time.sleep(0.5)
            # Accepting fails for want of descriptors; the server stays up.
            self.assertTrue(server.alive())
        finally:
            for conn in held:
                conn.close()
        deadline = time.monotonic() + 20
        status = 0
        while time.monotonic() < deadline and status != 200:
            status = server.request("GET", "/api/ui")[0]
            time.sleep(0.05)
        self.assertEqual(status, 200)
        # A write goes through once descriptors are free again.
        status, reply = server.call("POST", "/api/create", {"args": ["after"], "request_id": "d-1"}, signed)
        self.assertEqual((status, reply["committed"]), (200, True))
        self.assertEqual(server.settle_fds(baseline), baseline)
        self.assertTrue(server.alive())

    def test_writes_short_of_descriptors_fail_cleanly_and_replay_once(self):
        root = stress.workspace(self)
        project = stress.new_project(root)
        data = root + "/data"
        stress.add_user(project, data, "erin")
        server = Server(project, data)
        self.addCleanup(server.kill)
        baseline = server.quiet_fds()
        database_baseline = server.database_fds()
        _, signed = server.login("erin")
        # UBSan's vptr check reads memory through a pipe the first time it
        # meets a type, so short of descriptors it would report a sound
        # object as invalid. Every kind of request the shortage meets runs
        # once before it, with descriptors to spare: both writes (the second
        # loads the rows the first made) and a read.
        for k in range(2):
            status, reply = server.call("POST", "/api/create", {"args": ["warm %d" % k], "request_id": "warm-%d" % k},
                                        signed)
            self.assertEqual((status, reply["committed"]), (200, True))
        self.assertEqual(server.call("POST", "/api/list", {"args": []}, signed)[0], 200)
        server.quiet_fds()
        # Room for four stalled clients and a little more. The database
        # connections were all opened at the start, so what runs short is
        # the sockets: a request may wait past its deadline to be accepted.
        limit = baseline + 8
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (limit, limit))
        unavailable = stress.compact({"error": "DATABASE: storage unavailable; retry the same request id", "ok": False})
        late = stress.compact({"error": "request deadline exceeded", "ok": False})
        bodies = [json.dumps({"args": ["short %d" % k], "request_id": "short-%d" % k}).encode() for k in range(3)]
        outcomes = []
        held = [connect(server.port) for _ in range(4)]
        try:
            time.sleep(0.3)
            threads = [threading.Thread(target=lambda b=b: outcomes.append(
                server.request("POST", "/api/create", b, signed, timeout=15)[::2])) for b in bodies]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=30)
        finally:
            for conn in held:
                conn.close()
        self.assertEqual(len(outcomes), 3)
        for status, reply in outcomes:
            if status == 200:
                self.assertTrue(json.loads(reply)["committed"])
            else:
                self.assertIn((status, reply), [(503, unavailable), (400, late)])
        self.assertTrue(server.alive())
        for body in bodies:
            status, reply = server.call("POST", "/api/create", body, signed)
            self.assertEqual((status, reply.get("committed")), (200, True), reply)
        status, reply = server.call("POST", "/api/list", {"args": []}, signed)
        self.assertEqual(sorted(item["title"] for item in reply["result"]),
                         ["short 0", "short 1", "short 2", "warm 0", "warm 1"])
        self.assertEqual(stress.integrity(data), ["ok"])
        # Sockets all closed; the database descriptors those of the start,
        # give or take one that SQLite keeps for reuse per connection
        # reopened, and not growing under more writes.
        kept = server.database_fds() - database_baseline
        self.assertEqual(server.settle_fds(baseline + kept), baseline + kept)
        self.assertLessEqual(kept, 4)
        outcomes_more = []

        def more(k):
            for n in range(6):
                outcomes_more.append(server.call("POST", "/api/create", {"args": ["more %d %d" % (k, n)],
                                                                         "request_id": "more-%d-%d" % (k, n)},
                                                 signed)[0])

        # One at a time: room under the limit for each connection.
        more(0)
        more(1)
        self.assertEqual(outcomes_more, [200] * 12)
        self.assertLessEqual(server.database_fds() - database_baseline, 4)
        stress.report("descriptors", outcomes=",".join(str(status) for status, _ in outcomes))


if __name__ == "__main__":
    unittest.main()
