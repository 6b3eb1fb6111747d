"""The JSON file store's commit, watched with strace: the new document
reaches the disk before it replaces store.json, and the directory entry of
the replacement after. A process kill cannot show this (the page cache
outlives the process), so the system calls themselves are checked.

Without a working strace the test exits with status 77, which CTest reports
as skipped, after a line saying why."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from vorlan import BINARY

SOURCE = """module box;

fn put(v: Int) -> Int effects [storage] {
    store_write("v", v);
    return v;
}
"""

TRACED = "openat,open,creat,write,pwrite64,writev,fsync,fdatasync,sync_file_range,rename,renameat,renameat2,close"
# pid, name, arguments, result; -y writes each descriptor as fd<path>.
LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)(?:<.*>)?(?: .*)?$")
FD = re.compile(r"^(\d+)<(.*)>$")


def strace_problem():
    """Why strace cannot watch a process here, or None."""
    if shutil.which("strace") is None:
        return "strace is not installed (scripts/install-deps installs it)"
    probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=none", "true"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "strace may not trace here: " + probe.stderr.decode("utf-8", "replace").strip()
    return None


def first_argument(args):
    return args.split(", ", 1)[0]


def descriptor_path(argument):
    match = FD.match(argument)
    return match.group(2) if match else None


def quoted(args, index):
    """The index-th quoted string among the arguments."""
    return re.findall(r'"((?:[^"\\]|\\.)*)"', args)[index]


class CommitOrder(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="vorlan-commit-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.source = os.path.join(self.root, "box.vorlan")
        with open(self.source, "w") as f:
            f.write(SOURCE)
        self.data = os.path.join(self.root, "data")

    def traced_call(self, value):
        """The successful traced calls of one committing `call`, in order."""
        trace = os.path.join(self.root, "trace")
        # LeakSanitizer cannot stop a traced process's threads at exit.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "256", "-o", trace, "-e", "trace=" + TRACED,
                               BINARY, "call", self.source, "put", "--args", '["%d"]' % value,
                               "--data-dir", self.data], capture_output=True, env=env, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode("utf-8", "replace"))
        self.assertIn(b'"ok":true', proc.stdout)
        calls, pending = [], {}
        with open(trace) as f:
            for line in f:
                line = line.rstrip("\n")
                # A call another thread interrupted comes in two pieces.
                pid = line.split(" ", 1)[0]
                if line.endswith(" <unfinished ...>"):
                    pending[pid] = line[:-len(" <unfinished ...>")]
                    continue
                resumed = re.match(r"^\d+ +<\.\.\. \w+ resumed>(.*)$", line)
                if resumed and pid in pending:
                    line = pending.pop(pid) + resumed.group(1)
                match = LINE.match(line)
                if match and int(match.group(4)) >= 0:
                    calls.append((match.group(2), match.group(3), int(match.group(4))))
        os.unlink(trace)
        return calls

    def check_order(self, calls):
        data = self.data
        created = [i for i, (name, args, _) in enumerate(calls)
                   if name in ("openat", "open") and "O_CREAT" in args and "O_EXCL" in args
                   and re.search(r'"\.store-\d+-\d+\.tmp"', args)]
        self.assertEqual(len(created), 1, "one temporary is created")
        opened = created[0]
        temporary = os.path.join(data, re.search(r'"(\.store-\d+-\d+\.tmp)"', calls[opened][1]).group(1))

        def on(i, path):
            return descriptor_path(first_argument(calls[i][1])) == path

        writes = [i for i in range(opened, len(calls)) if calls[i][0] in ("write", "pwrite64", "writev")
                  and on(i, temporary)]
        flushes = [i for i in range(opened, len(calls)) if calls[i][0] in ("fsync", "fdatasync") and on(i, temporary)]
        renames = [i for i, (name, args, _) in enumerate(calls) if name in ("rename", "renameat", "renameat2")
                   and os.path.basename(temporary) in args and quoted(args, -1).endswith("store.json")]
        self.assertTrue(writes, "the document is written to the temporary")
        self.assertEqual(len(renames), 1, "the temporary is renamed over store.json once")
        renamed = renames[0]
        self.assertTrue([i for i in flushes if writes[-1] < i < renamed],
                        "the temporary is flushed after its last write and before the rename")
        dir_flushes = [i for i in range(renamed + 1, len(calls)) if calls[i][0] in ("fsync", "fdatasync")
                       and on(i, data)]
        self.assertTrue(dir_flushes, "the directory is flushed after the rename")

    def test_temporary_flushed_before_rename_directory_after(self):
        # The first commit creates store.json, the second replaces it.
        for value in (1, 2):
            with self.subTest(commit=value):
                self.check_order(self.traced_call(value))
        with open(os.path.join(self.data, "store.json")) as f:
            self.assertIn('"v":{"type":"Int","value":"2"}', f.read())
        self.assertEqual(sorted(os.listdir(self.data)), ["store.json", "store.lock"])


if __name__ == "__main__":
    problem = strace_problem()
    if problem:
        sys.stderr.write("SKIPPED: the store's commit order needs strace; %s\n" % problem)
        sys.exit(77)
    unittest.main()
