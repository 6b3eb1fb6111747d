"""Many concurrent replays of one request id run the route once and all get
the same reply bytes."""
import json
import threading
import time
import unittest

import stress
from stress import Server

REPLAYS = 200
CONNECTIONS = 20  # threads, each sending its share one connection at a time


class ExactlyOnce(unittest.TestCase):
    def setUp(self):
        root = stress.workspace(self)
        self.project = stress.new_project(root)
        self.data = root + "/data"
        self.user = stress.add_user(self.project, self.data, "replayer")
        self.server = Server(self.project, self.data)

    def tearDown(self):
        self.server.kill()

    def test_concurrent_replays_run_the_route_once(self):
        _, signed = self.server.login("replayer")
        body = json.dumps({"args": ["only once"], "request_id": "same-id"}).encode()
        replies, busy, failures = [], [0], []
        lock = threading.Lock()
        start = threading.Barrier(CONNECTIONS)

        def replay(count):
            try:
                start.wait(timeout=30)
                for _ in range(count):
                    deadline = time.monotonic() + 30
                    while True:
                        status, _, data = self.server.request("POST", "/api/create", body, signed)
                        if status != 503 or time.monotonic() > deadline:
                            break
                        # A full queue answers 503 before reading: try again.
                        with lock:
                            busy[0] += 1
                        time.sleep(0.01)
                    with lock:
                        replies.append((status, data))
            except Exception as failure:
                failures.append(failure)

        threads = [threading.Thread(target=replay, args=(REPLAYS // CONNECTIONS,)) for _ in range(CONNECTIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(failures, [])
        self.assertEqual(len(replies), REPLAYS)
        self.assertEqual({status for status, _ in replies}, {200})
        self.assertEqual(len({data for _, data in replies}), 1)
        reply = json.loads(replies[0][1])
        self.assertEqual((reply["committed"], reply["result"]), (True, {"ok": True, "value": "1"}))

        db = stress.open_ro(self.data)
        try:
            rows = dict(db.execute("SELECT key,value FROM kv WHERE owner=?", (self.user["id"],)))
            receipts = db.execute("SELECT request_id,response FROM requests").fetchall()
        finally:
            db.close()
        items = json.loads(rows["items"])["value"]
        self.assertEqual(items, [{"done": False, "id": "1", "title": "only once"}])
        self.assertEqual(json.loads(rows["next"])["value"], "2")
        self.assertEqual(receipts, [("same-id", replies[0][1].decode())])
        stress.report("exactly_once", replays=REPLAYS, busy_retries=busy[0], route_runs=len(items))

    def test_racing_different_calls_under_one_id_run_one_of_them(self):
        _, signed = self.server.login("replayer")
        bodies = [json.dumps({"args": ["title %d" % k], "request_id": "contested"}).encode() for k in range(2)]
        replies, lock = [], threading.Lock()
        start = threading.Barrier(20)

        def call(k):
            start.wait(timeout=30)
            for _ in range(3):
                status, _, data = self.server.request("POST", "/api/create", bodies[k % 2], signed)
                with lock:
                    replies.append((k % 2, status, data))

        threads = [threading.Thread(target=call, args=(k,)) for k in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(len(replies), 60)
        won = {k for k, status, _ in replies if status == 200}
        self.assertEqual(len(won), 1)
        conflict = stress.compact({"error": "CONFLICT: request id was used for another operation", "ok": False})
        for k, status, data in replies:
            self.assertIn((status, data), [(200, [d for j, s, d in replies if j in won and s == 200][0]),
                                           (409, conflict)])
            self.assertEqual(status == 200, k in won)
        db = stress.open_ro(self.data)
        try:
            rows = dict(db.execute("SELECT key,value FROM kv WHERE owner=?", (self.user["id"],)))
        finally:
            db.close()
        self.assertEqual(json.loads(rows["items"])["value"],
                         [{"done": False, "id": "1", "title": "title %d" % won.pop()}])


if __name__ == "__main__":
    unittest.main()
