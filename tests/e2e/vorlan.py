"""Shared helpers for the end-to-end tests: run the real binary."""
import json
import os
import sqlite3
import subprocess
import sys

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("VORLAN_APP", "build/vorlan-app")


def run(*args, stdin=None, cwd=None, env=None):
    """Runs the binary; returns (exit status, parsed JSON line, raw stdout, stderr)."""
    proc = subprocess.run([BINARY, *args], input=stdin, capture_output=True, cwd=cwd, env=env, timeout=60)
    out = proc.stdout.decode("utf-8", "replace")
    parsed = None
    if out.endswith("\n") and out.count("\n") == 1:
        parsed = json.loads(out)
    return proc.returncode, parsed, out, proc.stderr.decode("utf-8", "replace")


def dump(data):
    """Every table's rows of the project database in data directory `data`,
    sorted, read in one read-only snapshot."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "app.sqlite3"), uri=True, timeout=10)
    try:
        db.execute("BEGIN")
        names = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return {name: sorted(db.execute('SELECT * FROM "%s"' % name).fetchall(), key=repr) for name in names}
    finally:
        db.close()
