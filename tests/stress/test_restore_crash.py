"""Restore killed with SIGKILL at random moments: the database is the old one
or the whole backup, never a mixture, the server starts on it, and the
temporaries killed restores leave are removed by the next restore."""
import json
import os
import random
import subprocess
import time
import unittest

import stress
from stress import Server, scale

KILLS = scale(8, 40)


def temporary_tokens(data):
    """The tokens of the restore temporaries (with their -wal, -shm, -journal) in the directory."""
    return sorted({name[len("restore-"):].split(".", 1)[0] for name in os.listdir(data) if name.startswith("restore-")})


class RestoreCrash(unittest.TestCase):
    def setUp(self):
        root = stress.workspace(self)
        self.root = root
        self.project = stress.new_project(root)
        self.data = root + "/data"
        stress.add_user(self.project, self.data, "frank")

    def write(self, titles):
        server = Server(self.project, self.data)
        try:
            _, signed = server.login("frank")
            for title in titles:
                status, reply = server.call("POST", "/api/create", {"args": [title], "request_id": title.replace(" ", "-")}, signed)
                self.assertEqual(status, 200, reply)
        finally:
            server.kill()

    def state(self):
        tables = stress.dump(self.data)
        return tables["kv"], tables["users"]

    def test_killed_restores_leave_old_or_new(self):
        self.write(["before %d" % k for k in range(20)])
        backup = os.path.join(self.root, "backup.sqlite3")
        code, out, raw, err = stress.run("backup", self.project, "--data-dir", self.data, "--output", backup)
        self.assertEqual(code, 0, raw + err)
        restored = self.state()
        self.write(["after %d" % k for k in range(20)])
        current = self.state()
        self.assertNotEqual(current, restored)

        # Kill moments spread over the time a whole restore takes here.
        began = time.monotonic()
        code, _, raw, err = stress.run("restore", self.project, "--data-dir", self.data, "--backup", backup)
        span = time.monotonic() - began
        self.assertEqual(code, 0, raw + err)
        self.write(["after again %d" % k for k in range(5)])
        current = self.state()
        rng = random.Random(7)
        outcomes = {"old": 0, "new": 0}
        temporaries_seen = 0
        for _ in range(KILLS):
            proc = subprocess.Popen([stress.BINARY, "restore", self.project, "--data-dir", self.data,
                                     "--backup", backup], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, span * 1.2))
            proc.kill()
            proc.wait(timeout=30)
            # A restore removes what earlier ones left before it makes its own.
            tokens = temporary_tokens(self.data)
            self.assertLessEqual(len(tokens), 1, tokens)
            temporaries_seen += len(tokens)
            self.assertEqual(stress.integrity(self.data), ["ok"])
            now = self.state()
            self.assertIn(now, (current, restored))
            outcomes["old" if now == current else "new"] += 1
            # The server opens it and answers.
            server = Server(self.project, self.data)
            try:
                self.assertTrue(server.healthy())
            finally:
                server.kill()
            if now == restored:
                # Back to the newer state for the next round.
                self.write(["again %d" % outcomes["new"]])
                current = self.state()
        code, out, raw, err = stress.run("restore", self.project, "--data-dir", self.data, "--backup", backup)
        self.assertEqual((code, out), (0, {"ok": True, "sessions_invalidated": True}), raw + err)
        self.assertEqual(self.state(), restored)
        left = [name for name in os.listdir(self.data) if name.startswith("restore-")]
        self.assertEqual(left, [])
        stress.report("restore_crash", kills=KILLS, restore_seconds="%.3f" % span, kept_old=outcomes["old"], restored_whole=outcomes["new"],
                      temporaries_removed=temporaries_seen)


if __name__ == "__main__":
    unittest.main()
