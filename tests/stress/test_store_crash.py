"""Single-source calls with the storage effect killed with SIGKILL at random
moments, and at the moment their temporary appears: store.json is always a whole document, and a temporary left between
its creation and the rename is gone after the next storage write."""
import json
import os
import random
import subprocess
import time
import unittest

import stress
from stress import scale

KILLS = scale(25, 300)

# Half a MiB of document per commit, so the write and its flush take long
# enough for kills to land between the temporary's creation and the rename.
SOURCE = """module stress.blob;

fn fill(n: Int) -> Int effects [storage] {
    let mut text: String = "x";
    while (string_len(text) < 32768) {
        text = text + text;
    }
    let mut i: Int = 0;
    while (i < 16) {
        store_write("b" + int_to_string(i), text + int_to_string(n));
        i = i + 1;
    }
    return n;
}

fn last() -> String effects [storage] {
    return store_read("b0", "none");
}
"""


def temporaries(data):
    return sorted(name for name in os.listdir(data) if name.startswith(".store-") and name.endswith(".tmp"))


class StoreCrash(unittest.TestCase):
    def setUp(self):
        root = stress.workspace(self)
        self.source = os.path.join(root, "blob.vorlan")
        with open(self.source, "w") as out:
            out.write(SOURCE)
        self.data = os.path.join(root, "data")

    def call(self, entry, *args):
        return stress.run("call", self.source, entry, "--args", json.dumps(list(args)), "--data-dir", self.data)

    def document_is_whole(self):
        with open(os.path.join(self.data, "store.json"), "rb") as raw:
            document = json.loads(raw.read())
        self.assertEqual((document["schema"], document["module"]), ("vorlan.application-store/0.2", "stress.blob"))
        self.assertEqual(len(document["entries"]), 16)

    def test_killed_calls_leave_no_temporary_behind_the_next_write(self):
        began = time.monotonic()
        code, out, raw, err = self.call("fill", "0")
        span = time.monotonic() - began
        self.assertEqual((code, out and out["result"]), (0, "0"), raw + err)
        rng = random.Random(11)
        left_behind = 0
        for k in range(1, KILLS + 1):
            proc = subprocess.Popen([stress.BINARY, "call", self.source, "fill", "--args", json.dumps([str(k)]),
                                     "--data-dir", self.data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if k % 2:
                time.sleep(rng.uniform(span * 0.3, span * 1.1))
            else:
                # Aimed: the moment the temporary shows, or when the call should be over.
                deadline = time.monotonic() + span * 3
                while time.monotonic() < deadline and not temporaries(self.data) and proc.poll() is None:
                    pass
            proc.kill()
            proc.wait(timeout=30)
            self.document_is_whole()
            left = temporaries(self.data)
            self.assertLessEqual(len(left), 1, left)  # only what this kill left
            left_behind += len(left)
            # A call that only reads writes nothing and leaves the directory alone.
            code, out, raw, err = self.call("last")
            self.assertEqual(code, 0, raw + err)
            self.assertEqual(temporaries(self.data), left)
            code, out, raw, err = self.call("fill", str(-k))
            self.assertEqual(code, 0, raw + err)
            self.assertEqual(temporaries(self.data), [])
        stress.report("store_crash", kills=KILLS, call_seconds="%.3f" % span, temporaries_removed=left_behind)


if __name__ == "__main__":
    unittest.main()
