#!/usr/bin/env python3
"""Mirrors a commit (REV, default HEAD) into DIR, rewriting only files whose
bytes changed, so an incremental build of the mirror stays incremental.

    fuzz/snapshot.py DIR [REV]

Fuzzing the live working tree while others edit it can link objects built
from different versions of one header; the mirror only moves by commits.
"""
import io
import pathlib
import subprocess
import sys
import tarfile


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    target = pathlib.Path(sys.argv[1]).resolve()
    rev = sys.argv[2] if len(sys.argv) > 2 else "HEAD"
    data = subprocess.run(["git", "-C", str(root), "archive", "--format=tar", rev],
                          check=True, capture_output=True).stdout
    wanted = set()
    changed = 0
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for member in archive.getmembers():
            if not member.isfile():
                continue
            path = target / member.name
            wanted.add(path)
            content = archive.extractfile(member).read()
            if path.exists() and path.read_bytes() == content:
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            path.chmod(0o755 if member.mode & 0o111 else 0o644)
            changed += 1
    for path in sorted(target.rglob("*"), reverse=True):
        if path.is_file() and path not in wanted:
            path.unlink()
        elif path.is_dir() and not any(path.iterdir()):
            path.rmdir()
    head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", rev],
                          check=True, capture_output=True, text=True).stdout.strip()
    print(f"snapshot of {head}: {changed} files updated", file=sys.stderr)


if __name__ == "__main__":
    main()
