"""Database maintenance through the commands: directory modes, the data lock,
migration with a real transform, and restores that must refuse."""
import fcntl
import json
import os
import sqlite3
import stat
import tempfile
import unittest

from vorlan import run

BUSY = "DATABASE_BUSY: stop the server before exclusive maintenance"
CREDENTIALS = b'{"username":"Alice","password":"correct horse battery"}'
TASKS = {"type": 'List(Record("taskboard.models::Task"))',
         "value": [{"done": False, "id": "1", "title": "Buy milk"}]}

TRANSFORM = """
// Version 2 marks every stored task done.
fn finish_all(items: List<models.Task>) -> List<models.Task> effects [pure] {
    let mut out: List<models.Task> = [];
    let mut i: Int = 0;
    while (i < len(items)) {
        let task: models.Task = items[i];
        out = list_push(out, models.Task { id: task.id, title: task.title, done: true });
        i = i + 1;
    }
    return out;
}
"""


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Maintenance(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "board")
        status, reply, _, _ = run("new", self.project)
        self.assertEqual(status, 0, reply)
        self.data = os.path.join(self.tmp.name, "deep", "data")

    def tearDown(self):
        self.tmp.cleanup()

    def ok(self, *args, stdin=None):
        status, reply, out, err = run(*args, stdin=stdin)
        self.assertEqual(status, 0, (args, out, err))
        return reply

    def fails(self, args, error, stdin=None):
        status, reply, _, _ = run(*args, stdin=stdin)
        self.assertEqual((status, reply), (1, {"error": error, "ok": False}), args)

    def db(self, path=None):
        return sqlite3.connect(path or os.path.join(self.data, "app.sqlite3"))

    def add_user(self):
        reply = self.ok("user-add", self.project, "--data-dir", self.data, stdin=CREDENTIALS)
        return reply["user"]

    def test_new_data_directory_is_private(self):
        user = self.add_user()
        self.assertEqual(user["username"], "alice")
        self.assertEqual(mode(os.path.join(self.tmp.name, "deep")), 0o700)
        self.assertEqual(mode(self.data), 0o700)
        self.assertEqual(mode(os.path.join(self.data, "app.sqlite3")), 0o600)
        saved = os.path.join(self.tmp.name, "saved.backup")
        self.ok("backup", self.project, "--data-dir", self.data, "--output", saved)
        self.assertEqual(mode(saved), 0o600)
        self.fails(["backup", self.project, "--data-dir", self.data, "--output", saved],
                   "BACKUP: destination already exists")
        with self.db(saved) as copy:
            self.assertEqual(copy.execute("SELECT username FROM users").fetchall(), [("alice",)])

    def test_output_names_are_files_not_uris(self):
        # A name SQLite could read as a URI is still the file it spells, and
        # the backup and a restore from it stand alone.
        self.add_user()
        for name in ("file:nightly.sqlite3", "file:x.db?mode=memory"):
            status, reply, out, err = run("backup", self.project, "--data-dir", self.data, "--output", name,
                                          cwd=self.tmp.name)
            self.assertEqual(status, 0, (name, out, err))
            path = os.path.join(self.tmp.name, name)
            with self.db(path) as copy:
                self.assertEqual(copy.execute("SELECT username FROM users").fetchall(), [("alice",)])
            self.assertFalse(os.path.exists(path + "-wal"), name)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "nightly.sqlite3")))
        status, reply, out, err = run("restore", self.project, "--data-dir", self.data,
                                      "--backup", "file:nightly.sqlite3", cwd=self.tmp.name)
        self.assertEqual(status, 0, (out, err))

    def test_lock_keeps_maintenance_apart(self):
        self.add_user()
        saved = os.path.join(self.tmp.name, "saved.backup")
        self.ok("backup", self.project, "--data-dir", self.data, "--output", saved)
        lock = os.open(os.path.join(self.data, "app.lock"), os.O_RDWR)
        try:
            # A shared holder (a server, another command) stops a restore only.
            fcntl.flock(lock, fcntl.LOCK_SH)
            self.fails(["restore", self.project, "--data-dir", self.data, "--backup", saved], BUSY)
            self.ok("backup", self.project, "--data-dir", self.data, "--output", saved + "2")
            fcntl.flock(lock, fcntl.LOCK_UN)
            # An exclusive holder (a restore) stops everything else.
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.fails(["user-add", self.project, "--data-dir", self.data], BUSY, stdin=CREDENTIALS)
            self.fails(["backup", self.project, "--data-dir", self.data, "--output", saved + "3"], BUSY)
        finally:
            os.close(lock)
        self.assertFalse(os.path.exists(saved + "3"))
        self.assertEqual(self.ok("restore", self.project, "--data-dir", self.data, "--backup", saved),
                         {"ok": True, "sessions_invalidated": True})

    def test_migrate_rewrites_values_after_backup(self):
        user = self.add_user()
        with self.db() as db:
            db.execute("INSERT INTO kv(owner,key,value) VALUES(?,?,?)",
                       (user["id"], "items", json.dumps(TASKS, separators=(",", ":"), sort_keys=True)))
            db.execute("INSERT INTO requests VALUES(?,?,?,?,?)", (user["id"], "r1", "h", "{}", 2**40))
        manifest_path = os.path.join(self.project, "vorlan.app.json")
        with open(manifest_path) as f:
            manifest = json.load(f)
        manifest["storage_version"] = 2
        manifest["migrations"] = [{"from": 1, "to": 2, "entries": [{"key": "items", "function": "finish_all"}]}]
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        with open(os.path.join(self.project, "src", "main.vorlan"), "a") as f:
            f.write(TRANSFORM)

        older = "MIGRATION_REQUIRED: storage version differs from project"
        self.fails(["user-add", self.project, "--data-dir", self.data], older, stdin=CREDENTIALS)
        before = os.path.join(self.tmp.name, "before.backup")
        self.assertEqual(self.ok("migrate", self.project, "--data-dir", self.data, "--output", before),
                         {"backup": before, "ok": True, "storage_version": 2})
        with self.db() as db:
            (value,) = db.execute("SELECT value FROM kv WHERE key='items'").fetchone()
            self.assertEqual(json.loads(value)["value"], [{"done": True, "id": "1", "title": "Buy milk"}])
            self.assertEqual(json.loads(value)["type"], TASKS["type"])
            self.assertEqual(db.execute("SELECT value FROM meta WHERE key='storage_version'").fetchone(), ("2",))
            self.assertEqual(db.execute("SELECT count(*) FROM requests").fetchone(), (0,))
        with self.db(before) as old:
            self.assertEqual(old.execute("SELECT value FROM meta WHERE key='storage_version'").fetchone(), ("1",))

        # The pre-migration backup belongs to version 1: restoring it is refused.
        self.fails(["restore", self.project, "--data-dir", self.data, "--backup", before], older)
        self.assertEqual([n for n in os.listdir(self.data) if n.startswith("restore-")], [])

    def test_restore_refuses_foreign_and_broken_files(self):
        self.add_user()
        garbage = os.path.join(self.tmp.name, "garbage")
        with open(garbage, "wb") as f:
            f.write(b"not a database" * 100)
        status, reply, _, _ = run("restore", self.project, "--data-dir", self.data, "--backup", garbage)
        self.assertEqual(status, 1)
        self.assertTrue(reply["error"].startswith("DATABASE: "), reply)
        self.fails(["restore", self.project, "--data-dir", self.data, "--backup",
                    os.path.join(self.data, "app.sqlite3")], "RESTORE: source and destination must differ")
        other = os.path.join(self.tmp.name, "other")
        self.ok("new", other, "--template", "inventory")
        other_backup = os.path.join(self.tmp.name, "other.backup")
        self.ok("backup", other, "--data-dir", os.path.join(self.tmp.name, "other-data"), "--output", other_backup)
        self.fails(["restore", self.project, "--data-dir", self.data, "--backup", other_backup],
                   "DATABASE_SCHEMA: wrong project or storage format")
        self.assertEqual([n for n in os.listdir(self.data) if n.startswith("restore-")], [])
        with self.db() as db:
            self.assertEqual(db.execute("SELECT username FROM users").fetchall(), [("alice",)])


if __name__ == "__main__":
    unittest.main()
