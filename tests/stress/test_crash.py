"""A served taskboard under 16 concurrent writers, killed with SIGKILL at random
moments and restarted on the same data directory: acknowledged writes survive
and replay byte for byte, unacknowledged ones are whole or absent, and the
database file stays sound."""
import base64
import hashlib
import json
import os
import random
import socket
import subprocess
import threading
import time
import unittest

import stress
from stress import LOOPBACK, Server, scale

CLIENTS = 16
KILLS = scale(3, 20)
FILE_KILLS = scale(2, 10)
WRITES_PER_CLIENT = 450  # below the template's 500 tasks per account


class Client(threading.Thread):
    """Creates tasks with fresh request ids; records what was acknowledged."""
    path = "/api/create"
    limit = WRITES_PER_CLIENT

    def __init__(self, index, cookie, csrf, target, stop):
        super().__init__(daemon=True)
        self.index, self.target, self.stop = index, target, stop
        self.signed = {"Cookie": cookie, "X-Vorlan-CSRF": csrf}
        self.acked = {}     # request id -> (title, reply bytes)
        self.unacked = {}   # request id -> title
        self.failure = None

    def body(self, rid, title):
        return json.dumps({"args": [title], "request_id": rid}).encode()

    def send(self, server_port, address, origin, rid, title):
        body = self.body(rid, title)
        head = ("POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nX-Vorlan-Client: 1\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\nCookie: %s\r\nX-Vorlan-CSRF: %s\r\n\r\n"
                % (self.path, address, origin, len(body), self.signed["Cookie"], self.signed["X-Vorlan-CSRF"]))
        with socket.create_connection((LOOPBACK, server_port), timeout=10) as conn:
            conn.sendall(head.encode() + body)
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        return stress.split(data)

    def run(self):
        n = 0
        try:
            while not self.stop.is_set() and n < self.limit:
                rid, title = "c%d-%d" % (self.index, n), "task %d of client %d" % (n, self.index)
                n += 1
                port, address, origin = self.target
                try:
                    status, fields, data = self.send(port, address, origin, rid, title)
                except OSError:
                    status, fields, data = 0, {}, b""
                if status == 200 and fields.get("content-length") != str(len(data)):
                    status = 0  # the reply was cut by the kill
                if status == 200:
                    self.check(json.loads(data))
                    self.acked[rid] = (title, data)
                else:
                    # Refused connection, reset, cut reply or 503 while the
                    # database is locked: not acknowledged.
                    if status not in (0, 503):
                        raise AssertionError("unexpected reply %d %r" % (status, data))
                    self.unacked[rid] = title
                    time.sleep(0.02)
        except Exception as failure:  # reported by the test
            self.failure = failure

    def check(self, reply):
        if reply.get("committed") is not True or reply["result"].get("ok") is not True:
            raise AssertionError("acknowledged write not committed: %r" % reply)


class FileClient(Client):
    """Puts small files with fresh ids; the id plays the request id."""
    path = "/ext/files/put"
    limit = 120  # below the 128 files an account may keep

    def content(self, rid):
        return ("bytes of %s " % rid).encode() * 5

    def body(self, rid, title):
        return json.dumps({"id": rid, "name": title, "mime": "text/plain",
                           "base64": base64.b64encode(self.content(rid)).decode()}).encode()

    def check(self, reply):
        if reply.get("replayed") is not False or reply.get("ok") is not True:
            raise AssertionError("acknowledged put not new: %r" % reply)


class CrashSafety(unittest.TestCase):
    def setUp(self):
        root = stress.workspace(self)
        self.project = stress.new_project(root)
        self.data = root + "/data"
        self.users = [stress.add_user(self.project, self.data, "writer%02d" % i) for i in range(CLIENTS)]
        self.server = Server(self.project, self.data)

    def tearDown(self):
        self.server.kill()

    def restart(self, early=None):
        self.server.kill()
        if early is not None:
            # Killed again while it opens the database, before its start line.
            proc = subprocess.Popen([stress.BINARY, "serve", self.project, "--data-dir", self.data, "--port",
                                     str(self.server.port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(early)
            proc.kill()
            proc.wait(timeout=30)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.server = Server(self.project, self.data, port=self.server.port)
                return
            except AssertionError:
                # The port may be held for a moment; the start line tells.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def items(self, user_id):
        db = stress.open_ro(self.data)
        try:
            rows = dict(db.execute("SELECT key,value FROM kv WHERE owner=?", (user_id,)).fetchall())
            receipts = {rid: response for rid, response in
                        db.execute("SELECT request_id,response FROM requests WHERE owner=?", (user_id,))}
        finally:
            db.close()
        # Stored entries are typed: {"type": ..., "value": ...}, integers as text.
        items = json.loads(rows["items"])["value"] if "items" in rows else []
        following = int(json.loads(rows["next"])["value"]) if "next" in rows else 1
        return items, following, receipts

    def test_kills_lose_no_acknowledged_write(self):
        rng = random.Random(1234)
        sessions = [self.server.login(user["username"]) for user in self.users]
        stop = threading.Event()
        target = [self.server.port, self.server.address, self.server.origin]
        clients = [Client(i, cookie, signed["X-Vorlan-CSRF"], target, stop)
                   for i, (cookie, signed) in enumerate(sessions)]
        for client in clients:
            client.start()
        survived = 0
        try:
            for k in range(KILLS):
                time.sleep(rng.uniform(0.2, 1.2))
                self.restart(rng.uniform(0.0, 0.05) if k % 3 == 1 else None)
                survived += 1
                self.assertEqual(stress.integrity(self.data), ["ok"])
                self.assertTrue(all(client.is_alive() or client.failure is None for client in clients))
            time.sleep(0.3)
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=30)
        for client in clients:
            self.assertIsNone(client.failure)
            self.assertFalse(client.is_alive())

        acked = unacked = applied = 0
        for client, user, (cookie, signed) in zip(clients, self.users, sessions):
            items, following, receipts = self.items(user["id"])
            titles = [item["title"] for item in items]
            # Whole tasks only: ids run 1..n with the counter just past them.
            self.assertEqual([item["id"] for item in items], [str(i) for i in range(1, len(items) + 1)])
            self.assertEqual(following, len(items) + 1)
            self.assertEqual(len(set(titles)), len(titles))
            by_title = {item["title"]: item["id"] for item in items}
            for rid, (title, reply) in client.acked.items():
                self.assertIn(title, by_title, rid)
                self.assertEqual(json.loads(reply)["result"]["value"], by_title[title])
                self.assertEqual(receipts[rid].encode(), reply)
                acked += 1
            for rid, title in client.unacked.items():
                # A task without its receipt, or a receipt without its task,
                # would be half a write.
                self.assertEqual(title in by_title, rid in receipts, rid)
                applied += title in by_title
                unacked += 1
            # Every receipt belongs to a request this client sent.
            self.assertLessEqual(set(receipts), set(client.acked) | set(client.unacked))
            self.assertEqual(len(receipts), len(items))

        # Replays after the last restart: the same bytes for the acknowledged,
        # exactly one task for every request once it is retried.
        for client, user, (cookie, signed) in zip(clients, self.users, sessions):
            for rid, (title, reply) in client.acked.items():
                status, _, data = self.server.request("POST", "/api/create", client.body(rid, title), signed)
                self.assertEqual((status, data), (200, reply))
            for rid, title in client.unacked.items():
                status, _, data = self.server.request("POST", "/api/create", client.body(rid, title), signed)
                self.assertEqual(status, 200, data)
            items, _, _ = self.items(user["id"])
            titles = sorted(item["title"] for item in items)
            sent = sorted([t for t, _ in client.acked.values()] + list(client.unacked.values()))
            self.assertEqual(titles, sent)
        self.assertEqual(stress.integrity(self.data), ["ok"])
        self.assertGreater(acked, 0)
        stress.report("crash", kills_survived=survived, writes_acknowledged_verified=acked,
                      writes_unacknowledged=unacked, unacknowledged_found_applied=applied)


class FileCrashSafety(unittest.TestCase):
    """Files and their change revision are written in one transaction."""

    def setUp(self):
        root = stress.workspace(self)
        self.project = stress.new_project(root, "integrations")
        self.data = root + "/data"
        self.env = dict(os.environ, VORLAN_PAYMENT_WEBHOOK_SECRET="whsec-" + "c" * 40)
        self.users = [stress.add_user(self.project, self.data, "filer%02d" % i) for i in range(CLIENTS)]
        self.server = Server(self.project, self.data, env=self.env)

    def tearDown(self):
        self.server.kill()

    def test_kills_lose_no_acknowledged_file(self):
        rng = random.Random(99)
        sessions = [self.server.login(user["username"]) for user in self.users]
        stop = threading.Event()
        target = [self.server.port, self.server.address, self.server.origin]
        clients = [FileClient(i, cookie, signed["X-Vorlan-CSRF"], target, stop)
                   for i, (cookie, signed) in enumerate(sessions)]
        for client in clients:
            client.start()
        try:
            for _ in range(FILE_KILLS):
                time.sleep(rng.uniform(0.2, 1.0))
                self.server.kill()
                self.server = Server(self.project, self.data, port=self.server.port, env=self.env)
                self.assertEqual(stress.integrity(self.data), ["ok"])
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=30)
        acked = 0
        db = stress.open_ro(self.data)
        try:
            for client, user in zip(clients, self.users):
                self.assertIsNone(client.failure)
                files = {fid: (name, sha, size) for fid, name, sha, size in db.execute(
                    "SELECT id,name,sha256,length(data) FROM web_files WHERE owner=?", (user["id"],))}
                revision = db.execute("SELECT coalesce(max(revision),0) FROM web_revisions WHERE owner=?",
                                      (user["id"],)).fetchone()[0]
                # One bump per stored file: neither is ever kept without the other.
                self.assertEqual(revision, len(files))
                for rid, (title, reply) in client.acked.items():
                    content = client.content(rid)
                    self.assertEqual(files[rid], (title, hashlib.sha256(content).hexdigest(), len(content)))
                    acked += 1
                for rid in client.unacked:
                    if rid in files:
                        self.assertEqual(files[rid][1], hashlib.sha256(client.content(rid)).hexdigest())
                self.assertLessEqual(set(files), set(client.acked) | set(client.unacked))
        finally:
            db.close()
        self.assertGreater(acked, 0)
        stress.report("crash_files", kills_survived=FILE_KILLS, files_acknowledged_verified=acked)


if __name__ == "__main__":
    unittest.main()
