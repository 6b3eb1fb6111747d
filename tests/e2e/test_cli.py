import os
import subprocess
import tempfile
import unittest

from vorlan import BINARY, run

USAGE = ("usage: vorlan-app check SOURCE | call SOURCE ENTRY --args JSON [--data-dir DIR] | "
         "serve SOURCE --data-dir DIR --ui HTML [--port 3440]")

HELP = [
    "new DIR --template taskboard|inventory|booking|operations|commerce|community",
    "check PROJECT_OR_SOURCE",
    "inspect PROJECT",
    "sdk PROJECT --output NEW_DIR",
    "test PROJECT",
    "serve PROJECT --data-dir DIR [--port 3441] [--public-origin https://host]",
    "user-add PROJECT --data-dir DIR [--role user|admin] (credentials JSON on stdin)",
    "backup PROJECT --data-dir DIR --output NEW_FILE",
    "migrate PROJECT --data-dir DIR --output NEW_BACKUP",
    "restore PROJECT --data-dir DIR --backup FILE",
    "call SOURCE ENTRY --args JSON [--data-dir DIR]",
]


class CommandLine(unittest.TestCase):
    def test_version_is_exact(self):
        status, _, out, err = run("--version")
        self.assertEqual(status, 0)
        self.assertEqual(out, '{"ok":true,"version":"0.2.0-dev.4"}\n')
        self.assertEqual(err, "")

    def test_help_lists_eleven_commands_in_order(self):
        status, reply, _, _ = run("--help", "ignored", "--bogus")
        self.assertEqual(status, 0)
        self.assertEqual(reply, {"commands": HELP, "ok": True})

    def test_no_arguments_prints_usage(self):
        status, _, out, _ = run()
        self.assertEqual(status, 1)
        self.assertEqual(out, '{"error":"%s","ok":false}\n' % USAGE)

    def test_argument_errors(self):
        with tempfile.NamedTemporaryFile(suffix=".vorlan") as src:
            cases = [
                (["check"], "project or source path required"),
                (["call", src.name], "entry required"),
                (["call", src.name, "--args", "[]"], "unknown option []"),
                (["check", src.name, "extra"], "unknown option extra"),
                (["check", src.name, "--help"], "unknown option --help"),
                (["check", src.name, "--args"], "option value required"),
                (["check", src.name, "--args", "1", "--args", "2"], "duplicate option"),
                (["check", src.name, "--Args", "1"], "unknown option --Args"),
                (["test", src.name], "unknown command"),
            ]
            for args, error in cases:
                with self.subTest(args=args):
                    status, reply, _, _ = run(*args)
                    self.assertEqual(status, 1)
                    self.assertEqual(reply, {"error": error, "ok": False})

    def test_option_value_may_begin_with_hyphens(self):
        with tempfile.NamedTemporaryFile(suffix=".vorlan") as src:
            status, reply, _, _ = run("check", src.name, "--ui", "--port")
            self.assertEqual(status, 1)
            # "--port" was taken as the value of --ui, so the pair is complete.
            self.assertNotIn(reply["error"], ("option value required", "unknown option --port"))

    def test_directory_and_new_go_to_project_mode(self):
        with tempfile.TemporaryDirectory() as d:
            for args in (["test", d], ["new", os.path.join(d, "missing", "parent")]):
                with self.subTest(args=args):
                    status, reply, _, _ = run(*args)
                    self.assertEqual(status, 1)
                    self.assertNotEqual(reply["error"], "unknown command")

    def test_invalid_utf8_argument_gives_failure_object(self):
        proc = subprocess.run([BINARY, b"check", b"\xff\xfe.vorlan"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b'{"error":"arguments must be valid UTF-8","ok":false}\n')

    def test_write_failure_exits_one(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "w") as full:
            proc = subprocess.run([BINARY, "--version"], stdout=full, timeout=30)
        self.assertEqual(proc.returncode, 1)

    def test_closed_stdout_exits_one(self):
        r, w = os.pipe()
        os.close(r)
        proc = subprocess.run([BINARY, "--version"], stdout=w, timeout=30)
        os.close(w)
        self.assertEqual(proc.returncode, 1)


if __name__ == "__main__":
    unittest.main()
