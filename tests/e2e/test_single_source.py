import fcntl
import hashlib
import json
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest

from vorlan import BINARY, run

COUNTER = """module app.counter;

fn bump(by: Int) -> Int effects [storage] {
    let n: Int = store_read("count", 0) + by;
    store_write("count", n);
    return n;
}

fn peek() -> Int effects [storage] {
    return store_read("count", 0);
}

fn same() -> Int effects [storage] {
    let n: Int = store_read("count", 0);
    store_write("count", n);
    return n;
}

fn refuse(by: Int) -> Result<Int> effects [storage] {
    store_write("count", by);
    return err("refused");
}

fn crash() -> Int effects [storage] {
    store_write("count", 99);
    return 1 / 0;
}

fn three() -> Int effects [pure] {
    return 3;
}

fn echo(text: String) -> String effects [pure] {
    return text;
}
"""

BUSY = "STORAGE_BUSY: cannot acquire storage lock: Resource temporarily unavailable (os error 11)"
NOT_REGULAR = "a regular file is required (no symlink)"
SCHEMA = "STORAGE_SCHEMA: wrong module, schema or key count"


def document(count, module="app.counter"):
    return ('{"schema":"vorlan.application-store/0.2","module":"%s","entries":'
            '{"count":{"type":"Int","value":"%d"}}}' % (module, count))


class Fixture(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.source = self.write("counter.vorlan", COUNTER)
        self.data = os.path.join(self.root, "data")
        self.store = os.path.join(self.data, "store.json")

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def call(self, entry, args="[]", data=True):
        extra = ["--data-dir", self.data] if data else []
        return run("call", self.source, entry, "--args", args, *extra)

    def assert_fails(self, outcome, error):
        status, reply, out, err = outcome
        self.assertEqual((status, reply), (1, {"error": error, "ok": False}), out + err)

    def assert_result(self, outcome, result, steps=None):
        status, reply, out, err = outcome
        self.assertEqual(status, 0, out + err)
        self.assertEqual(list(reply), ["ok", "profile", "result", "steps"])
        self.assertEqual((reply["ok"], reply["profile"], reply["result"]), (True, "application-0.2", result))
        self.assertIsInstance(reply["steps"], int)
        if steps is not None:
            self.assertEqual(reply["steps"], steps)

    def read_store(self):
        with open(self.store, "rb") as f:
            return f.read().decode()


class Options(Fixture):
    def test_commands_and_options_are_checked_before_the_source(self):
        missing = os.path.join(self.root, "missing.vorlan")
        cases = [
            (["test", missing], "unknown command"),
            (["inspect", self.source], "unknown command"),
            (["check", missing, "--data-dir", self.data], "option not allowed for this command"),
            (["call", missing, "three", "--ui", "x"], "option not allowed for this command"),
            (["call", missing, "three", "--port", "1"], "option not allowed for this command"),
            (["serve", missing, "--args", "[]"], "option not allowed for this command"),
            (["serve", missing, "--role", "user"], "option not allowed for this command"),
            (["check", missing], "IO: No such file or directory (os error 2)"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assert_fails(run(*args), error)

    def test_source_must_be_a_regular_file_within_256_kib(self):
        link = os.path.join(self.root, "link.vorlan")
        os.symlink(self.source, link)
        self.assert_fails(run("check", link), NOT_REGULAR)
        head = "module m;\nfn f() -> Int effects [pure] {\n    return 1;\n}\n// "
        exact = self.write("exact.vorlan", head + "x" * (262144 - len(head) - 1) + "\n")
        self.assertEqual(os.path.getsize(exact), 262144)
        status, reply, out, _ = run("check", exact)
        self.assertEqual(status, 0, out)
        over = self.write("over.vorlan", head + "x" * (262145 - len(head) - 1) + "\n")
        self.assert_fails(run("check", over), "file size limit exceeded")

    def test_compile_failure_is_the_diagnostic_text(self):
        bad = self.write("bad.vorlan", "module m;\n")
        self.assert_fails(run("check", bad), "VOR-E-APP-SYNTAX at byte 10: at least one declaration required")


class Check(Fixture):
    def test_check_lists_functions_sorted_with_effects(self):
        status, _, out, err = run("check", self.source)
        self.assertEqual((status, err), (0, ""))
        functions = ",".join('{"effect":"%s","name":"%s"}' % (effect, name) for name, effect in [
            ("bump", "storage"), ("crash", "storage"), ("echo", "pure"), ("peek", "storage"),
            ("refuse", "storage"), ("same", "storage"), ("three", "pure")])
        digest = hashlib.sha256(COUNTER.encode()).hexdigest()
        self.assertEqual(out, '{"functions":[%s],"module":"app.counter","ok":true,"profile":"application-0.2",'
                              '"source_sha256":"%s"}\n' % (functions, digest))


class Call(Fixture):
    def test_reply_of_a_pure_entry(self):
        status, _, out, _ = self.call("three", data=False)
        self.assertEqual((status, out), (0, '{"ok":true,"profile":"application-0.2","result":"3","steps":3}\n'))
        self.assert_result(run("call", self.source, "echo", "--args", '["h\\u00e9llo"]'), "h\u00e9llo", steps=3)
        self.assert_result(run("call", self.source, "three"), "3")  # --args defaults to []

    def test_call_errors(self):
        cases = [
            (["call", self.source, "nope"], "unknown entry function"),
            (["call", self.source, "bump", "--args", '["1"]'], "storage effect requires --data-dir"),
            (["call", self.source, "nope", "--args", "[1,]"], "JSON: trailing comma at line 1 column 4"),
            (["call", self.source, "echo", "--args", '{"a":1,"a":2}'], "JSON: duplicate JSON key at line 1 column 10"),
            (["call", self.source, "echo", "--args", '["\\ud800"]'],
             "JSON: unpaired surrogate in hex escape at line 1 column 9"),
            (["call", self.source, "three", "--args", "[1]"],
             "VOR-E-APP-RUNTIME at byte 0: INPUT: argument count mismatch"),
            (["call", self.source, "echo", "--args", "[1.0]"],
             "VOR-E-APP-RUNTIME at byte 0: INPUT: String required"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assert_fails(run(*args), error)

    def test_argument_text_limit_is_64_kib(self):
        exact = '["' + "a" * (65536 - 4) + '"]'
        self.assertEqual(len(exact), 65536)
        self.assert_result(run("call", self.source, "echo", "--args", exact), "a" * 65532)
        # One byte more fails before the text is even read as JSON.
        over = '["' + "a" * (65537 - 4) + '"]'
        self.assert_fails(run("call", self.source, "echo", "--args", over), "argument JSON limit 64 KiB")
        self.assert_fails(run("call", self.source, "echo", "--args", "[" * 65537), "argument JSON limit 64 KiB")

    def test_pure_entry_opens_no_store(self):
        deep = os.path.join(self.data, "a", "b")
        self.assert_result(run("call", self.source, "three", "--data-dir", deep), "3")
        self.assertFalse(os.path.exists(self.data))
        # Nor does it care about a damaged or locked store.
        os.makedirs(self.data)
        self.write(self.store, "{")
        with open(os.path.join(self.data, "store.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assert_result(self.call("three"), "3")


class Storage(Fixture):
    def test_storage_persists_across_calls(self):
        self.assert_result(self.call("peek"), "0", steps=5)
        self.assertEqual(sorted(os.listdir(self.data)), ["store.lock"])  # nothing changed, nothing written
        self.assert_result(self.call("bump", '["2"]'), "2")
        self.assert_result(self.call("bump", "[3]"), "5")
        self.assertEqual(self.read_store(), document(5))
        self.assertEqual(os.stat(self.store).st_mode & 0o777, 0o600)
        self.assert_result(self.call("peek"), "5")
        self.assertEqual(sorted(os.listdir(self.data)), ["store.json", "store.lock"])

    def test_missing_data_directory_is_created_several_levels_deep(self):
        self.data = os.path.join(self.root, "x", "y", "z")
        self.store = os.path.join(self.data, "store.json")
        self.assert_result(self.call("bump", '["1"]'), "1")
        self.assertEqual(self.read_store(), document(1))

    def test_nothing_is_written_when_nothing_may_be_saved(self):
        self.assert_result(self.call("bump", '["4"]'), "4")
        before = os.stat(self.store)
        time.sleep(0.01)
        cases = [
            ("refuse", '["7"]', {"error": "refused", "ok": False}, None),
            ("same", "[]", "4", None),
            ("crash", "[]", None, "VOR-E-APP-RUNTIME at byte 0: ARITHMETIC: overflow or zero divisor"),
            ("bump", '["x"]', None, "VOR-E-APP-RUNTIME at byte 0: INPUT: signed int64 required"),
        ]
        for entry, args, result, error in cases:
            with self.subTest(entry=entry):
                outcome = self.call(entry, args)
                if error is None:
                    self.assert_result(outcome, result)
                else:
                    self.assert_fails(outcome, error)
                after = os.stat(self.store)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(self.read_store(), document(4))
        self.assertEqual(sorted(os.listdir(self.data)), ["store.json", "store.lock"])

    def test_lock_held_by_another_process(self):
        os.makedirs(self.data)
        holder = subprocess.Popen(
            ["python3", "-c", "import fcntl, sys\n"
             "f = open(sys.argv[1], 'a')\n"
             "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", os.path.join(self.data, "store.lock")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assert_fails(self.call("bump", '["1"]'), BUSY)
            self.assert_fails(self.call("peek"), BUSY)
            self.assertFalse(os.path.exists(self.store))
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
        self.assert_result(self.call("bump", '["1"]'), "1")

    def test_damaged_store_is_refused(self):
        os.makedirs(self.data)
        rows = ",".join('"k%d":{"type":"Int","value":"1"}' % k for k in range(129))
        cases = [
            ("", "JSON: EOF while parsing a value at line 1 column 0"),
            (document(1)[:-1], "JSON: EOF while parsing an object at line 1 column 110"),
            (document(1) + "\n{}", "JSON: trailing characters at line 2 column 1"),
            (document(1).replace('"module"', '"schema":"x","module"'), "JSON: duplicate JSON key at line 1 column 49"),
            (document(1)[:-1] + ',"extra":true}',
             "STORAGE_CORRUPT: unknown field `extra`, expected one of `schema`, `module`, `entries`"),
            ('{"schema":"vorlan.application-store/0.2","module":"app.counter"}',
             "STORAGE_CORRUPT: missing field `entries`"),
            ('{"schema":"vorlan.application-store/0.2","module":"app.counter","entries":[]}',
             "STORAGE_CORRUPT: invalid type: sequence, expected a map"),
            ("[]", "STORAGE_CORRUPT: invalid length 0, expected struct Document with 3 elements"),
            (document(1, module="other"), SCHEMA),
            ('{"schema":"vorlan.application-store/0.2","module":"app.counter","entries":{%s}}' % rows, SCHEMA),
            (b'{"schema":"vorlan.application-store/0.2","module":"app.counter\xff","entries":{}}',
             "JSON: invalid UTF-8 in string at line 1 column 63"),
        ]
        for text, error in cases:
            with self.subTest(text=text[:80]):
                self.write(self.store, text)
                self.assert_fails(self.call("bump", '["1"]'), error)
                with open(self.store, "rb") as f:
                    self.assertEqual(f.read(), text.encode() if isinstance(text, str) else text)
        # The array form of the document is read too.
        self.write(self.store, '["vorlan.application-store/0.2","app.counter",'
                               '{"count":{"type":"Int","value":"6"}}]')
        self.assert_result(self.call("bump", '["1"]'), "7")
        self.assertEqual(self.read_store(), document(7))

    def test_links_are_refused(self):
        real = os.path.join(self.root, "real")
        os.makedirs(real)
        os.symlink(real, self.data)
        self.assert_fails(self.call("bump", '["1"]'), "storage requires a regular directory")
        self.assert_fails(run("call", self.source, "bump", "--args", '["1"]', "--data-dir", self.data + "/"),
                          "storage requires a regular directory")
        os.remove(self.data)
        os.makedirs(self.data)
        elsewhere = self.write("elsewhere.json", document(1))
        os.symlink(elsewhere, self.store)
        self.assert_fails(self.call("bump", '["1"]'), NOT_REGULAR)
        os.remove(self.store)
        os.remove(os.path.join(self.data, "store.lock"))
        os.symlink(elsewhere, os.path.join(self.data, "store.lock"))
        self.assert_fails(self.call("bump", '["1"]'), NOT_REGULAR)
        with open(elsewhere) as f:
            self.assertEqual(f.read(), document(1))

    def test_killed_call_never_leaves_a_half_written_store(self):
        # A fat store makes every commit write a few megabytes, so kills land
        # inside the write as well as around it.
        rows = {"pad%d" % k: {"type": "String", "value": "p" * 30000} for k in range(100)}
        rows["count"] = {"type": "Int", "value": "0"}
        os.makedirs(self.data)
        self.write(self.store, json.dumps({"schema": "vorlan.application-store/0.2", "module": "app.counter",
                                           "entries": rows}, separators=(",", ":")))
        command = [BINARY, "call", self.source, "bump", "--args", '["1"]', "--data-dir", self.data]
        started = time.monotonic()
        self.assertEqual(subprocess.run(command, capture_output=True).returncode, 0)
        duration = time.monotonic() - started
        rng = random.Random(7)
        last = 1
        for _ in range(40):
            proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, duration * 1.2))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            with open(self.store, "rb") as f:
                doc = json.loads(f.read())
            count = int(doc["entries"]["count"]["value"])
            self.assertIn(count, (last, last + 1))
            self.assertEqual(len(doc["entries"]), 101)
            last = count
        # Leftover temporaries or a dead holder's lock never block the next call.
        self.assert_result(self.call("bump", '["1"]'), str(last + 1))


class Serve(Fixture):
    def test_serve_checks_in_order(self):
        page = self.write("page.html", "<p>hi</p>")
        latin1 = self.write("latin1.html", b"<p>\xe9</p>")
        big = self.write("big.html", b"x" * (1048576 + 1))
        exact = self.write("exact.html", b"x" * 1048576)
        # A data directory that is a file stops the server before it listens.
        not_dir = self.write("not-a-dir", "x")
        cases = [
            ([], "--ui HTML required"),
            (["--data-dir", self.data], "--ui HTML required"),
            (["--ui", os.path.join(self.root, "none.html")], "IO: No such file or directory (os error 2)"),
            (["--ui", big], "file size limit exceeded"),
            (["--ui", latin1, "--port", "x"], "UI must be UTF-8"),
            (["--ui", page, "--port", "65536", "--data-dir", self.data], "invalid port"),
            (["--ui", page, "--port", "-1", "--data-dir", self.data], "invalid port"),
            (["--ui", page, "--port", "", "--data-dir", self.data], "invalid port"),
            (["--ui", page, "--port", "+", "--data-dir", self.data], "invalid port"),
            (["--ui", page, "--port", "1 ", "--data-dir", self.data], "invalid port"),
            (["--ui", page], "--data-dir required"),
            (["--ui", page, "--port", "0"], "--data-dir required"),
            (["--ui", page, "--port", "+80"], "--data-dir required"),
            (["--ui", page, "--port", "65535"], "--data-dir required"),
            (["--ui", exact, "--data-dir", not_dir, "--port", "0"], "storage requires a regular directory"),
        ]
        for options, error in cases:
            with self.subTest(options=options):
                self.assert_fails(run("serve", self.source, *options), error)


class Example(Fixture):
    """The shipped to-do example, as the demo runs it."""

    def test_todo_list(self):
        self.source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "todo.vorlan")
        status, reply, out, _ = run("check", self.source)
        self.assertEqual(status, 0, out)
        self.assertEqual([(f["name"], f["effect"]) for f in reply["functions"]], [
            ("add", "storage"), ("clean_title", "pure"), ("complete", "storage"), ("open_count", "storage"),
            ("tasks", "storage")])

        def task(id, title, done=False):
            return {"done": done, "id": str(id), "title": title}
        self.assert_result(self.call("add", '["  Buy milk "]'), {"ok": True, "value": task(1, "Buy milk")})
        self.assert_result(self.call("add", '["Call the bank"]'), {"ok": True, "value": task(2, "Call the bank")})
        saved = self.read_store()
        self.assert_result(self.call("add", '["   "]'), {"error": "title required", "ok": False})
        self.assert_result(self.call("complete", "[9]"), {"error": "no task 9", "ok": False})
        self.assertEqual(self.read_store(), saved)
        self.assert_result(self.call("complete", '["1"]'), {"ok": True, "value": task(1, "Buy milk", True)})
        self.assert_result(self.call("open_count"), "1")
        self.assert_result(self.call("tasks"), [task(1, "Buy milk", True), task(2, "Call the bank")])
        self.assert_result(self.call("clean_title", '[" x "]', data=False), {"ok": True, "value": "x"})


if __name__ == "__main__":
    unittest.main()
