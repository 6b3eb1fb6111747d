"""Shared helpers for the end-to-end tests: run the real binary."""
import json
import os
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
