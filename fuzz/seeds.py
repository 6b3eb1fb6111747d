#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUTDIR/<target>/.

Seeds come from three places: the hand-written cases below, the fixed
programs in fuzz/programs, and the texts embedded in the unit tests
(tests/unit/*/*.cpp string literals) and examples/ (*.vorlan, *.json).
Existing files are kept; names are content hashes, so rerunning is cheap.
"""
import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"

SOURCES = [
    b"",
    b"module m;\nfn main() -> Int effects [pure] {\n    return 1;\n}\n",
    b"module m;\r\nfn f(x: Int) -> Int effects [pure] { return -9223372036854775808 + x; }\r\n",
    b"module a.b.c;\n// comment\nrecord P { x: Int, y: List<String>, }\n"
    b"fn f(p: P) -> P effects [pure] { return P { y: [\"a\\u{41}\", \"\\n\\t\\\\\"], x: p.x * 2, }; }\n",
    b"module m;\nfn f(xs: List<Int>, i: Int) -> Int effects [pure] {\n"
    b"    let mut s: Int = 0;\n    let mut j: Int = 0;\n    while (j < len(xs)) { s = s + xs[j]; j = j + 1; }\n"
    b"    if (s > 10 || !(i == 3) && s != 2) { return s / i % 7; } else { return xs[i]; }\n}\n",
    b"module m;\nfn f(r: Result<Int>) -> String effects [pure] {\n"
    b"    if (is_ok(r)) { return int_to_string(result_value(r)); }\n    return error_message(r);\n}\n"
    b"fn g() -> Result<Int> effects [pure] { return err(\"no\"); }\n",
    b"module m;\nfn put(k: String, v: Int) -> Unit effects [storage] {\n"
    b"    let old: Int = store_read(k, 0);\n    store_write(k, old + v);\n}\n",
    b"module m;\nfn f(s: String) -> Bool effects [pure] {\n"
    b"    return string_contains(string_lower(string_trim(s)), \"\xc3\xa9\") && string_len(s) >= 2;\n}\n",
    b"module m;\nfn f() -> List<Int> effects [pure] {\n"
    b"    let xs: List<Int> = [];\n    let ys: List<Int> = list_push(xs, 1);\n"
    b"    return list_remove(list_set(ys, 0, 5), 0);\n}\n",
    b"module m;\nfn r(n: Int) -> Int effects [pure] { if (n <= 0) { return 0; } return 1 + r(n - 1); }\n"
    b"fn main() -> Int effects [pure] { return r(100); }\n",
    b"module m;\nfn u() -> Unit effects [pure] { fail(\"stop\"); }\nfn v() -> Unit effects [pure] { let x: Unit = (); }\n",
    # Scalar code around calls of declared functions, in loops.
    b"module m;\nfn g(x: Int) -> Int effects [pure] { if (x > 6) { fail(\"boom\"); } return x * 2; }\n"
    b"fn f() -> Int effects [pure] {\n    let mut s: Int = 0;\n    let mut i: Int = 0;\n"
    b"    while (i < 10) { s = s + g(i) + i; i = i + 1; }\n    return s;\n}\n"
    b"fn h(n: Int, b: Bool) -> Int effects [pure] {\n    let a: Int = n + 1;\n    let c: Int = a * g(a - n) - n;\n"
    b"    if (b && c > 0 || !b) { return c % 7; }\n    return a / g(0);\n}\n"
    b"fn k(b: Bool) -> Bool effects [pure] { let mut x: Bool = b; let mut n: Int = 0;\n"
    b"    while (n < 40) { x = !x && g(n % 5) >= 0 || x; n = n + 1; } return x; }\n",
    # Lists longer than one chunk, shared and changed.
    b"module m;\nfn f() -> List<List<Int>> effects [pure] {\n"
    b"    let mut xs: List<Int> = [];\n    let mut i: Int = 0;\n"
    b"    while (i < 150) { xs = list_push(xs, i); i = i + 1; }\n"
    b"    let a: List<Int> = xs;\n    let b: List<Int> = list_set(xs, 64, -1);\n"
    b"    let c: List<Int> = list_remove(b, 0);\n    xs = list_set(xs, 149, 0);\n"
    b"    return [a, b, c, xs, list_push(a, len(c))];\n}\n",
    b"module m;\nrecord R { xs: List<Int>, n: Int }\n"
    b"fn f(r: R) -> List<R> effects [pure] {\n    let mut out: List<R> = [r];\n    let mut i: Int = 0;\n"
    b"    while (i < 70) { let s: R = out[i]; out = list_push(out, R { xs: list_push(s.xs, i), n: s.n + 1 }); i = i + 1; }\n"
    b"    out = list_set(out, 0, out[69]);\n    return list_remove(out, 3);\n}\n",
    b"module m;\nfn w() -> Int effects [storage] {\n    let mut xs: List<String> = store_read(\"xs\", []);\n"
    b"    let mut i: Int = 0;\n    while (i < 80) { xs = list_push(xs, int_to_string(i)); i = i + 1; }\n"
    b"    store_write(\"xs\", xs);\n    let ys: List<String> = store_read(\"xs\", []);\n"
    b"    store_write(\"ys\", list_remove(ys, 65));\n    return len(xs) + len(ys);\n}\n",
    b"module m;\nfn f() -> Bool effects [pure] {\n    let mut a: List<List<Int>> = [];\n    let mut i: Int = 0;\n"
    b"    while (i < 66) { a = list_push(a, [i, i]); i = i + 1; }\n    let b: List<List<Int>> = list_set(a, 65, [0]);\n"
    b"    return a[65][0] == b[65][0] || len(a[65]) == len(b[65]) || len(a[0]) != 2;\n}\n",
    # Errors of every stage.
    b"module m;\nfn f() -> Int effects [pure] { return 00; }\n",
    b"module m;\nfn f() -> Int effects [pure] { return 9223372036854775808; }\n",
    b"module m;\nfn f() -> Int effects [pure] { let x: Int = \"a\"; return x; }\n",
    b"module m;\nfn f() -> Int effects [pure] { if (true) { return 1; } }\n",
    b"module m;\nfn f() -> Int effects [pure] { return store_read(\"k\", 1); }\n",
    b"module m;\nuse n as x;\nfn f() -> Int effects [pure] { return 1; }\n",
    b"module m;\nrecord T { xs: List<T> }\nfn f() -> Int effects [pure] { return 1; }\n",
    b"module m;\nfn f() -> Int effects [pure] { return ((((((((((1)))))))))); }\n",
    b"module m;\nfn f() -> Int effects [pure] { return 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1; }\n",
    b"module m;\nfn f() -> Int effects [pure] { /* x */ return 1; }\n",
    b"module m;\nfn f() -> Int effects [pure] { return a...b ?? c?.d => e :: f @intent; }\n",
    b"module m;\nfn f() -> Int effects [pure] { let caf\xc3\xa9: Int = 1; return \"\\u{D800}\\q\x01\"; }\n",
    b"\xef\xbb\xbfmodule m;\nfn f() -> Int effects [pure] { return 1;\r }\n",
    b"module m;\nfn f() -> Int effects [pure] { return \"unterminated\n; }\n",
    b"module m;\nfn f() -> Int effects [pure] { return 1; }\xff\n",
    b"module m;\nfn len() -> Int effects [pure] { return 1; }\n",
    b"module m;\nrecord Int { x: Int }\nfn f() -> Int effects [pure] { return 1; }\n",
    b"module m;\nfn f(x: Int, x: Int) -> Int effects [pure] { return x; }\n",
    b"module m;\nfn f() -> Int effects [pure] { return 1; let y: Int = 2; }\n",
]

PROJECTS = [
    (b"module main;\nuse models as m;\nfn list() -> List<m.Task> effects [pure] { return [m.Task { title: \"a\" }]; }\n"
     b"fn count() -> Int effects [pure] { return m.size(list()); }\n",
     b"module models;\nrecord Task { title: String }\nfn size(xs: List<Task>) -> Int effects [pure] { return len(xs); }\n"),
    (b"module app.main;\nuse app.data as d;\nfn save(k: String) -> Unit effects [storage] { d.put(k); }\n",
     b"module app.data;\nfn put(k: String) -> Unit effects [storage] { store_write(k, d()); }\n"
     b"fn d() -> Int effects [pure] { return 1; }\n"),
    (b"module a;\nuse b as b;\nfn f() -> Int effects [pure] { return b.g(); }\n",
     b"module b;\nuse a as a;\nfn g() -> Int effects [pure] { return 1; }\n"),
    (b"module main;\nuse models as m;\nfn f(m: Int) -> Int effects [pure] { return m; }\n",
     b"module models;\nrecord R { x: Int }\n"),
    (b"module main;\nuse models as m;\nfn f() -> Int effects [pure] { return m.missing(); }\n",
     b"module models;\nfn len(xs: List<Int>) -> Int effects [pure] { return 0; }\n"),
    (b"module main;\nfn f() -> Int effects [pure] { return 1; }\n", b"module other;\nrecord R { }\n"),
    (b"module main;\nuse models as m;\nuse models as n;\nfn f() -> m.R effects [pure] { return n.R { x: 1 }; }\n",
     b"module models;\nrecord R { x: Int }\n"),
]

JSON_TEXTS = [
    b"", b" ", b"null", b"true", b"false", b"0", b"-0", b"42", b"-1.5e+3", b"1e400", b"-1e400", b"0.1",
    b"18446744073709551615", b"18446744073709551616", b"-9223372036854775808", b"-9223372036854775809",
    b"\"\"", b"\"a\\u0061\\n\\\"\\\\\\/\\b\\f\\r\\t\"", b"\"\\uD83D\\uDE00\"", b"\"\\uD800\"", b"\"\xc3\xa9\xf0\x9f\x98\x80\"",
    b"\"\xed\xa0\x80\"", b"\"\xc0\x80\"", b"\"\x01\"", b"[]", b"{}", b"[1,2,[3,{\"a\":null}]]",
    b"{\"a\":1,\"a\":2}", b"{\"a\":1,\"\\u0061\":2}", b"{\"a\":{\"a\":1}}", b"[] x", b"[] \n\t\r", b"[1,]", b"{\"a\":1,}",
    b"[" * 127 + b"]" * 127, b"[" * 128 + b"]" * 128, b"{\"a\":" * 126 + b"1" + b"}" * 126,
    b"{\"schema\":\"vorlan.application-store/0.2\",\"module\":\"m\",\"entries\":{\"k\":{\"type\":\"Int\",\"value\":\"5\"}}}",
    b"[\"vorlan.application-store/0.2\",\"m\",{}]", b"\xef\xbb\xbf{}", b"{\"a\" 1}", b"tru", b"01", b"1.", b".5", b"+1",
]

# Storage entries of the shapes the machine reads.
ITEM = {"name": "pen", "qty": "3", "tags": ["red", "\u00c9"]}
STORAGE = [
    {},
    {"k": {"type": "Int", "value": "5"}},
    {"k": {"type": "Int", "value": 5}},
    {"k": {"type": "String", "value": "x"}},
    {"items": {"type": "List(Record(\"Item\"))", "value": [ITEM, ITEM]}},
    {"a": {"type": "String", "value": " Hi "}, "b": {"type": "Bool", "value": True},
     "c": {"type": "Result(String)", "value": {"ok": False, "error": "bad"}},
     "unit": {"type": "Unit", "value": None}, "nested": {"type": "List(List(Int))", "value": [["1", 2], []]}},
    {"k": {"type": "Int", "value": "05"}},
    {"k": {"type": "Int", "value": True}},
    {"k": ["Int", "5"]},
    {"k": {"type": "Int", "value": "5", "extra": 1}},
    {"deep": {"type": "List(List(Int))", "value": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}},
    {f"k{i}": {"type": "Int", "value": str(i)} for i in range(129)},
]


def fixed_entries():
    """(program, function) in the order fuzz_execute numbers them."""
    out = []
    for prog in ("shop.vorlan", "store.vorlan", "lists.vorlan"):
        text = (FUZZ / "programs" / prog).read_text()
        names = sorted(re.findall(r"^fn (\w+)\(", text, re.M))
        out += [(prog, n) for n in names]
    return out


ORDER = {"id": "1", "items": [ITEM, {"name": "cup", "qty": 40, "tags": []}], "paid": True,
         "note": {"ok": True, "value": "n"}}
ARGS = {
    "echo_int": [["9007199254740991"], [9007199254740992], ["-0"], ["+1"], [1.0], ["9223372036854775808"]],
    "echo_all": [["1", True, "s", None, ["1", 2], {"ok": True, "value": "3"}],
                 ["1", False, "s", None, [], {"ok": False, "error": "e"}], ["1", True, "s", None, [], {"ok": True}]],
    "total": [[ORDER], [dict(ORDER, note={"ok": False, "error": "late"})], [dict(ORDER, extra=1)]],
    "words": [["  \u0130STANBUL\u00a0 ", "i"], ["abc", ""], ["\u1680x\u3000", "x"]],
    "arith": [["-9223372036854775808", "-1"], ["7", "0"], ["-7", "2"], ["9223372036854775807", "9223372036854775807"]],
    "pick": [[["a", "b", "c"], "0", "1"], [["a"], "-1", "0"], [["a", "b"], "1", "1"]],
    "grid": [[[[{"ok": True, "value": "1"}, {"ok": False, "error": ""}], []]]],
    "fact": [["20"], ["21"], ["100"]],
    "check": [[ORDER, "10"], [ORDER, "1000"]],
    "same": [[ORDER, ORDER]],
    "add": [["k", "1"], ["k", "-10"], ["bad key", "1"], ["", "1"], ["a" * 65, "1"]],
    "push": [["items", ITEM], ["k", ITEM]],
    "names": [["items"]],
    "read_all": [["a", "b", "c"], ["k", "k", "k"]],
    "move_key": [["a", "z"], ["k", "a"]],
    "count": [["k", "3"], ["x", "200"]],
    "peek": [["k"]],
    "variants": [[list(range(70)), "65", "3", "-1"], [list(range(130)), "0", "129", "7"], [["1"], "0", "0", "2"]],
    "grow": [["100", "3", "70"], ["200", "1", "199"], ["5", "2", "9"]],
    "shuffle": [[{"items": list(range(80)), "names": ["a"], "inner": [[1], list(range(66))]}, "1", "70"]],
    "equal": [[[list(range(65)), [1]], [list(range(65)), [2]], "1"], [[[1]], [[1]], "0"]],
    "swap": [[[str(i) for i in range(100)], "3", "97"], [["a", "a"], "0", "1"]],
}


def store_seeds():
    schema = "vorlan.application-store/0.2"
    seeds = [dump({"schema": schema, "module": "m", "entries": e}) for e in STORAGE]
    seeds += [dump([schema, "m", STORAGE[1]]), dump([schema, "m"]), dump([schema, "m", {}, 1]), dump([]),
              dump({"schema": schema, "module": "other", "entries": {}}), dump({"schema": schema, "module": "m"}),
              dump({"schema": schema, "module": "m", "entries": {}, "extra": 1}), dump({"schema": 1}), b"",
              b"{\"schema\":\"x\",\"schema\":\"y\"}", dump("m")]
    return seeds


def dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def execute_seeds():
    seeds = []
    entries = fixed_entries()
    for index, (prog, name) in enumerate(entries):
        for args in ARGS.get(name, [[]]):
            for limits in (0x00, 0x15, 0x3F):
                storages = STORAGE if prog == "store.vorlan" or limits == 0 else [None]
                for store in storages[:4] if limits else storages:
                    data = bytes([index, limits]) + dump(args)
                    if store is not None:
                        data += b"\x00" + dump(store)
                    seeds.append(data)
    return seeds


STRING_LITERAL = re.compile(rb'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
C_ESCAPES = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"0": b"\0", b"\\": b"\\", b'"': b'"', b"'": b"'"}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i:i + 1]
        if c == b"\\" and i + 1 < len(body):
            nxt = body[i + 1:i + 2]
            if nxt == b"x":
                m = re.match(rb"[0-9a-fA-F]{1,2}", body[i + 2:])
                if m:
                    out += bytes([int(m.group(), 16)])
                    i += 2 + len(m.group())
                    continue
            out += C_ESCAPES.get(nxt, nxt)
            i += 2
        else:
            out += c
            i += 1
    return bytes(out)


def fixtures():
    """Texts embedded in the unit tests and the examples: (sources, jsons)."""
    sources, jsons = [], []
    for path in sorted((ROOT / "tests" / "unit").glob("*/*.cpp")):
        data = path.read_bytes()
        # Adjacent literals ("a" "b") form one text.
        for m in STRING_LITERAL.finditer(data):
            text = m.group(2) if m.group(2) is not None else unescape(m.group(3))
            stripped = text.strip()
            if b"module" in text and (b"fn " in text or b"record " in text):
                sources.append(text)
            elif stripped[:1] in (b"{", b"[") and len(text) < 4096:
                jsons.append(text)
    for path in sorted((ROOT / "examples").rglob("*")):
        if path.suffix == ".vorlan":
            sources.append(path.read_bytes())
        elif path.suffix == ".json":
            jsons.append(path.read_bytes())
    return sources, jsons


def write(directory, items):
    directory.mkdir(parents=True, exist_ok=True)
    for data in items:
        name = hashlib.sha1(data).hexdigest()
        path = directory / name
        if not path.exists():
            path.write_bytes(data)


TEMPLATES = ROOT / "assets" / "templates"
HOST = b"Host: 127.0.0.1:3441\r\n"
ORIGIN = b"Origin: http://127.0.0.1:3441\r\n"


def templates():
    """(name, manifest bytes, main, models, tests.json) in sorted name order."""
    out = []
    for d in sorted(p for p in TEMPLATES.iterdir() if p.is_dir()):
        read = lambda rel: (d / rel).read_bytes() if (d / rel).exists() else b""
        out.append((d.name, read("vorlan.app.json"), read("src/main.vorlan"), read("src/models.vorlan"),
                    read("tests.json")))
    return out


def literals(pattern):
    """String literals of the unit tests under tests/unit/<pattern> (C escapes undone)."""
    out = []
    for path in sorted((ROOT / "tests" / "unit").glob(pattern)):
        for m in STRING_LITERAL.finditer(path.read_bytes()):
            out.append(m.group(2) if m.group(2) is not None else unescape(m.group(3)))
    return out


def manifest_seeds(found_jsons):
    seeds = [t[1] for t in templates()]
    seeds += [j for j in found_jsons if b"vorlan.web-project" in j or b"\"routes\"" in j]
    for t in templates():
        m = json.loads(t[1])
        m["extensions"] = {"files": True, "changes": True,
                           "connectors": [{"id": "weather", "url": "https://api.example.com/v1?q=1", "access": "user",
                                           "bearer_env": "TOKEN"},
                                          {"id": "local", "url": "http://127.0.0.1:9/x", "access": "public",
                                           "loopback_test": True}],
                           "webhooks": [{"id": "hook", "route": m["routes"][0]["id"], "secret_env": "HOOK_SECRET"}]}
        m["storage_scope"] = "shared"
        m["migrations"] = [{"from": 1, "to": 2, "entries": [{"key": "items", "function": "upgrade"}]}]
        seeds.append(dump(m))
        seeds.append(dump([m[k] for k in m]))
    return seeds


def http_seeds():
    body = b'{"args":["a",1,true],"request_id":"r-1"}'
    length = b"Content-Length: %d\r\n" % len(body)
    post = b"Content-Type: application/json\r\nX-Vorlan-Client: 1\r\n"
    seeds = [
        b"GET / HTTP/1.1\r\n" + HOST + b"\r\n",
        b"GET /api/ui HTTP/1.1\r\n" + HOST + ORIGIN + b"Cookie: a=b; vorlan_0123456789abcdef=tok\r\n\r\n",
        b"GET /x?y=%20 HTTP/1.1\r\nhOsT:\t127.0.0.1:3441 \r\nContent-Length: 0\r\n\r\n",
        b"POST /api/list HTTP/1.1\r\n" + HOST + ORIGIN + post + length + b"\r\n" + body,
        b"POST /hooks/hook HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\n" + length +
        b"X-Vorlan-Timestamp: 1767225600\r\nX-Vorlan-Signature: " + b"ab" * 32 + b"\r\n\r\n" + body,
        b"POST /ext/files/put HTTP/1.1\r\n" + HOST + ORIGIN + post + b"Content-Length: 24\r\n\r\n"
        b'{"name":"a","data":"AA=="}',
        b"POST /api/x HTTP/1.1\r\n" + HOST + ORIGIN + post + b"Content-Length: 2\r\n\r\n{]",
        b"POST /api/x HTTP/1.1\r\n" + HOST + ORIGIN + post + b"Content-Length: 65537\r\n\r\n",
        b"POST /api/x HTTP/1.1\r\n" + HOST + ORIGIN + post + b"Transfer-Encoding: chunked\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + HOST + b"X-Pad: " + b"a" * (8192 - 49) + b"\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + HOST + b"X-Pad: " + b"a" * 8200,
        b"GET / HTTP/1.1\r\n" + HOST + b"host: 127.0.0.1:3441\r\n\r\n",
        b"GET / HTTP/1.1\r\n" + HOST + b"X_Bad: 1\r\n\r\n",
        b"GET  / HTTP/1.1\r\n\r\n", b"get / HTTP/1.1\r\n\r\n", b"GET / HTTP/1.0\r\n\r\n",
    ]
    seeds += [t for t in literals("web_project/*.cpp") if b"HTTP/1.1" in t]
    return seeds


def project_dir_seeds():
    seeds = [b"\x00".join(t[1:]) for t in templates()]
    seeds += [b"\x00".join(t[1:4] + (b"[]",)) for t in templates()]
    for t in templates():
        m = json.loads(t[1])
        m["sources"] = ["src/main.vorlan", "../outside.vorlan"]
        seeds.append(b"\x00".join((dump(m),) + t[2:]))
    return seeds


def hook_seeds():
    texts = [b"", b"AAAA", b"QQ==", b"QR==", b"QUI=", b"QUJD", b"=AAA", b"AA=A", b"A===", b"Zm9v YmFy",
             b"+/+/", b"-_-_", b"vorlan_0123456789abcdef=tok", b" a=b ;vorlan_0123456789abcdef= t ;",
             b"vorlan_0123456789abcdef=1; vorlan_0123456789abcdef=2", b"\xc2\xa0vorlan_0123456789abcdef=x\xe3\x80\x80",
             b"1767225600\x00" + b"0" * 64 + b"\x00{\"id\":\"e1\",\"args\":[]}",
             b"+1767225600\x00" + b"f" * 64 + b"\x00{}", b"01767225600\x00\x00", b"-9223372036854775808\x00x\x00",
             b"9223372036854775808\x00\x00", b"17672256OO\x00" + b"A" * 64 + b"\x00"]
    seeds = []
    for text in texts:
        for flags, secret in ((0, 0), (1, 0), (3 | (62 << 2), 0), (3 | (2 << 2), 0), (2 | (32 << 2), 1), (3 | (32 << 2), 2)):
            seeds.append(bytes([flags, secret]) + text)
    return seeds


def route_seeds():
    seeds = []
    for index, (name, manifest, _, _, tests) in enumerate(templates()):
        routes = json.loads(manifest)["routes"]
        try:
            cases = json.loads(tests)
        except ValueError:
            cases = []
        calls = []
        for n, case in enumerate(cases):
            entry, args = (case["entry"], case["args"]) if isinstance(case, dict) else (case[0], case[1])
            for r, route in enumerate(routes):
                if route["entry"] != entry:
                    continue
                client = args[1:] if route.get("actor") else args
                caller = 4 if route["access"] == "admin" else 1
                calls.append(bytes([index, r, caller]) + b"r%d\x00" % n + dump(client) + b"\x00")
        for start in range(0, len(calls), 8):
            seeds.append(b"".join(calls[start:start + 8]))
        for call in calls[:16]:
            seeds.append(call)
            seeds.append(call[:2] + bytes([2]) + call[3:])  # bob, at his receipt limit
            seeds.append(call[:2] + bytes([3]) + call[3:])  # carol, at her key limit
            seeds.append(call[:2] + bytes([0]) + call[3:])  # nobody
    return seeds


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-fuzz" / "corpus")
    programs = [p.read_bytes() for p in sorted((FUZZ / "programs").glob("*.vorlan"))]
    found_sources, found_jsons = fixtures()
    sources = SOURCES + programs + found_sources
    write(out / "fuzz_compile", sources)
    write(out / "fuzz_run", sources)
    projects = [a + b"\x00" + b for a, b in PROJECTS]
    projects += [s for s in sources if b"module " in s]
    write(out / "fuzz_project", projects)
    write(out / "fuzz_json", JSON_TEXTS + found_jsons + [dump(s) for s in STORAGE])
    write(out / "fuzz_execute", execute_seeds())
    write(out / "fuzz_store", store_seeds() + found_jsons)
    write(out / "fuzz_manifest", manifest_seeds(found_jsons))
    write(out / "fuzz_http_request", http_seeds())
    write(out / "fuzz_ui_contract", [])  # the target writes the templates' screens (VORLAN_FUZZ_SEEDS)
    write(out / "fuzz_project_dir", project_dir_seeds())
    write(out / "fuzz_base64_cookie_hooks", hook_seeds())
    write(out / "fuzz_route", route_seeds())
    for target in ("fuzz_compile", "fuzz_project", "fuzz_json", "fuzz_execute", "fuzz_run", "fuzz_store",
                   "fuzz_manifest", "fuzz_http_request", "fuzz_ui_contract", "fuzz_project_dir",
                   "fuzz_base64_cookie_hooks", "fuzz_route"):
        print(f"{target}: {len(list((out / target).iterdir()))} files")


if __name__ == "__main__":
    main()
