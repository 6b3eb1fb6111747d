"""The first open of a new project data directory: killed with SIGKILL at
random moments (and as soon as the database file shows) it leaves nothing
that stops the next command, and two first opens at once both succeed on
one database."""
import json
import os
import random
import sqlite3
import subprocess
import time
import unittest

import stress
from stress import scale

KILLS = scale(10, 80)
RACES = scale(6, 40)

TABLES = ["kv", "login_attempts", "meta", "requests", "sessions", "users"]


def schema(data):
    """(table names, meta keys) of the data directory's database."""
    db = stress.open_ro(data)
    try:
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        keys = [row[0] for row in db.execute("SELECT key FROM meta ORDER BY key")]
        return tables, keys
    finally:
        db.close()


def schema_objects(data):
    """How many schema objects the file holds; 0 for an empty file, None when
    a killed creation left a hot journal that only a writer may roll back."""
    db = sqlite3.connect("file:%s?mode=ro" % stress.database(data), uri=True, timeout=10)
    try:
        return db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
    except sqlite3.OperationalError as error:
        if "readonly" not in str(error):
            raise
        return None
    finally:
        db.close()


class FirstOpen(unittest.TestCase):
    def setUp(self):
        self.root = stress.workspace(self)
        self.project = stress.new_project(self.root)

    def add_user(self, data, name):
        """A started user-add whose credentials are all there to read at once."""
        path = os.path.join(self.root, name + ".json")
        with open(path, "w") as out:
            json.dump({"username": name, "password": stress.PASSWORD}, out)
        with open(path, "rb") as credentials:
            return subprocess.Popen([stress.BINARY, "user-add", self.project, "--data-dir", data],
                                    stdin=credentials, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def assert_created(self, data):
        self.assertEqual(schema(data), (TABLES, ["module", "schema", "storage_scope", "storage_version"]))

    def test_killed_first_opens_leave_a_usable_directory(self):
        began = time.monotonic()
        server = stress.Server(self.project, os.path.join(self.root, "timing"))
        span = time.monotonic() - began
        server.kill()
        rng = random.Random(5)
        blank = 0
        for k in range(KILLS):
            data = os.path.join(self.root, "data-%d" % k)
            proc = subprocess.Popen([stress.BINARY, "serve", self.project, "--data-dir", data, "--port", "0"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if k % 2:
                time.sleep(rng.uniform(0.0, span))
            else:
                # Aimed: the moment the database file exists, before its schema does.
                deadline = time.monotonic() + span * 3
                while time.monotonic() < deadline and proc.poll() is None and \
                        not os.path.exists(stress.database(data)):
                    pass
            proc.kill()
            proc.wait(timeout=30)
            if os.path.exists(stress.database(data)) and schema_objects(data) == 0:
                blank += 1
            user = stress.add_user(self.project, data, "user%d" % k)
            self.assertEqual(user["username"], "user%d" % k)
            self.assert_created(data)
        stress.report("first_open_crash", kills=KILLS, start_seconds="%.3f" % span, blank_files_created=blank)

    def test_two_first_opens_at_once_share_one_database(self):
        for k in range(RACES):
            data = os.path.join(self.root, "race-%d" % k)
            started = [self.add_user(data, "%s%d" % (name, k)) for name in ("ann", "bob")]
            for proc in started:
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, out + err)
            self.assert_created(data)
            db = stress.open_ro(data)
            try:
                names = [row[0] for row in db.execute("SELECT username FROM users ORDER BY username")]
            finally:
                db.close()
            self.assertEqual(names, ["ann%d" % k, "bob%d" % k])
        stress.report("first_open_race", rounds=RACES)


if __name__ == "__main__":
    unittest.main()
