"""Project command dispatch: commands, options, `new` destinations, `test` failures."""
import json
import os
import tempfile
import unittest

from vorlan import run

TEMPLATE_ERROR = "TEMPLATE: taskboard, inventory, booking, operations, commerce, community or integrations required"


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.project = os.path.join(cls.tmp.name, "board")
        status, reply, _, _ = run("new", cls.project)
        assert status == 0, reply

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def fails(self, args, error, stdin=None):
        status, reply, _, _ = run(*args, stdin=stdin)
        self.assertEqual(status, 1, args)
        self.assertEqual(reply, {"error": error, "ok": False}, args)

    def test_dispatch_errors(self):
        p = self.project
        cases = [
            (["call", p, "list"], "unknown project command"),
            (["remove", p], "unknown project command"),
            (["check", p, "--data-dir", "x"], "option not allowed for command"),
            (["inspect", p, "--output", "x"], "option not allowed for command"),
            (["test", p, "--template", "taskboard"], "option not allowed for command"),
            (["new", os.path.join(self.tmp.name, "n"), "--output", "x"], "option not allowed for command"),
            # Options are visited in sorted order: --output before --template.
            (["serve", p, "--template", "x", "--output", "y"], "option not allowed for command"),
            (["sdk", p], "--output required"),
            (["serve", p], "--data-dir required"),
            (["backup", p], "--data-dir required"),
            (["migrate", p, "--output", "x"], "--data-dir required"),
            (["restore", p, "--data-dir", os.path.join(self.tmp.name, "d")], "--backup required"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.fails(args, error)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "n")))

    def test_serve_port_must_be_a_16_bit_number(self):
        data = os.path.join(self.tmp.name, "data")
        for port in ("70000", "-1", "", "+", "8o", "65536", "++1"):
            with self.subTest(port=port):
                self.fails(["serve", self.project, "--data-dir", data, "--port", port], "invalid port")

    def test_new_refuses_unknown_templates_and_existing_destinations(self):
        target = os.path.join(self.tmp.name, "fresh")
        self.fails(["new", target, "--template", "Taskboard"], TEMPLATE_ERROR)
        self.assertFalse(os.path.exists(target))
        self.fails(["new", self.project], "PROJECT_NEW: destination must not exist: File exists (os error 17)")
        empty = tempfile.mkdtemp(dir=self.tmp.name)
        self.fails(["new", empty], "PROJECT_NEW: destination must not exist: File exists (os error 17)")
        self.assertEqual(os.listdir(empty), [])
        self.fails(["new", os.path.join(self.tmp.name, "no", "parent")],
                   "PROJECT_NEW: destination must not exist: No such file or directory (os error 2)")

    def test_user_add_reads_bounded_credentials(self):
        p = self.project
        cases = [
            (b"x" * 4097, "INPUT: credentials JSON limit 4 KiB"),
            (b" " * 4096, None),  # read whole, then refused by the JSON reader
            (b"[]", "INPUT: credentials object required"),
            (b'{"username":"a"}', "INPUT: username and password only"),
            (b'{"username":"a","role":"x"}', "INPUT: password required"),
            (b'{"user":"a","password":"b"}', "INPUT: username required"),
            (b'{"username":1,"password":"b"}', "INPUT: username required"),
            (b'{"username":"a","password":"b"}', "--data-dir required"),
        ]
        for stdin, error in cases:
            with self.subTest(stdin=stdin[:40]):
                status, reply, _, _ = run("user-add", p, stdin=stdin)
                self.assertEqual(status, 1)
                if error is None:
                    self.assertTrue(reply["error"].startswith("JSON: "), reply)
                else:
                    self.assertEqual(reply["error"], error)

    def test_database_commands(self):
        p = self.project
        data = os.path.join(self.tmp.name, "db")
        self.fails(["backup", p, "--data-dir", data], "--output required")
        # The database was opened, and so created, before --output was looked at.
        self.assertTrue(os.path.exists(os.path.join(data, "app.sqlite3")))

        creds = json.dumps({"username": "Alice", "password": "correct horse battery"}).encode()
        status, reply, _, _ = run("user-add", p, "--data-dir", data, "--role", "admin", stdin=creds)
        self.assertEqual(status, 0, reply)
        self.assertEqual(sorted(reply), ["ok", "user"])
        self.assertEqual(sorted(reply["user"]), ["id", "role", "username"])
        self.assertEqual((reply["user"]["username"], reply["user"]["role"]), ("alice", "admin"))

        saved = os.path.join(self.tmp.name, "one.backup")
        self.assertEqual(run("backup", p, "--data-dir", data, "--output", saved)[1], {"backup": saved, "ok": True})
        self.assertTrue(os.path.isfile(saved))
        moved = os.path.join(self.tmp.name, "two.backup")
        self.assertEqual(run("migrate", p, "--data-dir", data, "--output", moved)[1],
                         {"backup": moved, "ok": True, "storage_version": 1})
        self.assertTrue(os.path.isfile(moved))
        self.assertEqual(run("restore", p, "--data-dir", data, "--backup", saved)[1],
                         {"ok": True, "sessions_invalidated": True})

        sdk = os.path.join(self.tmp.name, "sdk")
        status, reply, _, _ = run("sdk", p, "--output", sdk)
        self.assertEqual(status, 0, reply)
        self.assertTrue(reply["ok"])
        with open(os.path.join(sdk, "schema.json")) as f:
            self.assertEqual(json.load(f), run("inspect", p)[1])

    def test_test_failures(self):
        root = os.path.join(self.tmp.name, "failing")
        self.assertEqual(run("new", root, "--template", "inventory")[0], 0)
        tests = os.path.join(root, "tests.json")
        cases = [
            ("[]", "PROJECT_TEST: 1-256 cases required"),
            ('[["nothing", [], null]]', "PROJECT_TEST: missing function"),
            ('[{"entry": "list", "args": [], "expected": [], "comment": "x"}]',
             "unknown field `comment`, expected one of `entry`, `args`, `expected`"),
            ('[["create", ["Paper", "1"], {"ok": true, "value": "1"}], ["list", [], []]]',
             'PROJECT_TEST: case 2 expected [], got [{"id":"1","name":"Paper","quantity":"1"}]'),
            ('[["create", ["Paper", 1], {"ok": true, "value": 1}]]',
             'PROJECT_TEST: case 1 expected {"ok":true,"value":1}, got {"ok":true,"value":"1"}'),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                with open(tests, "w") as f:
                    f.write(text)
                self.fails(["test", root], error)
        os.remove(tests)
        self.fails(["test", root], "No such file or directory (os error 2)")
        os.symlink(os.path.join(self.project, "tests.json"), tests)
        self.fails(["test", root], "PROJECT_PATH: symlinks are not supported")


if __name__ == "__main__":
    unittest.main()
