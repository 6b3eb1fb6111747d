"""A shared template served for real: the actor comes from the session and the
template's own permission rules hold across accounts."""
import json
import os
import tempfile
import unittest

from vorlan import run
from test_web_local import exchange, split, start, stop

PASSWORD = "correct horse battery"


class SharedTemplate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.project = os.path.join(cls.tmp.name, "shop")
        status, reply, _, _ = run("new", cls.project, "--template", "commerce")
        assert status == 0, reply
        cls.data = os.path.join(cls.tmp.name, "data")
        creds = json.dumps({"username": "manager", "password": PASSWORD}).encode()
        status, reply, _, _ = run("user-add", cls.project, "--data-dir", cls.data, "--role", "admin", stdin=creds)
        assert status == 0, reply
        cls.proc, started = start(["serve", cls.project, "--data-dir", cls.data, "--port", "0"])
        cls.origin = started["url"]
        cls.address = cls.origin[len("http://"):]
        cls.port = int(cls.address.rsplit(":", 1)[1])
        cls.requests = 0

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)
        cls.tmp.cleanup()

    def post(self, path, body, headers=None):
        body = json.dumps(body).encode()
        fields = {"Host": self.address, "Origin": self.origin, "X-Vorlan-Client": "1",
                  "Content-Type": "application/json", "Content-Length": str(len(body))}
        fields.update(headers or {})
        head = "POST %s HTTP/1.1\r\n" % path + "".join("%s: %s\r\n" % kv for kv in fields.items()) + "\r\n"
        line, lines, data = split(exchange(self.port, head.encode() + body))
        return int(line.split(" ")[1]), lines, json.loads(data)

    def sign_in(self, name, register=True):
        if register:
            status, _, reply = self.post("/auth/register", {"username": name, "password": PASSWORD})
            self.assertEqual(status, 200, reply)
        status, lines, reply = self.post("/auth/login", {"username": name, "password": PASSWORD})
        self.assertEqual(status, 200, reply)
        cookie = next(l for l in lines if l.startswith("Set-Cookie: "))[len("Set-Cookie: "):].split(";")[0]
        return {"Cookie": cookie, "X-Vorlan-CSRF": reply["csrf"]}

    def call(self, who, route, args):
        type(self).requests += 1
        return self.post("/api/" + route, {"args": args, "request_id": "r-%d" % self.requests}, who)

    def test_permissions_follow_the_signed_in_account(self):
        manager = self.sign_in("manager", register=False)
        alice = self.sign_in("alice")
        bob = self.sign_in("bob")

        status, _, reply = self.call(alice, "add_product", ["Lamp", "100", "5"])
        self.assertEqual((status, reply["ok"]), (403, False))
        status, _, reply = self.call(manager, "add_product", ["Lamp", "100", "5"])
        self.assertEqual((status, reply["result"]), (200, {"ok": True, "value": "1"}))

        self.assertEqual(self.call(alice, "buy", ["1", "2"])[2]["result"], {"ok": True, "value": "1"})
        page = self.call(bob, "purchases", ["", "0", "10"])[2]["result"]
        self.assertEqual((page["items"], page["total"]), ([], "0"))
        page = self.call(alice, "purchases", ["", "0", "10"])[2]["result"]
        self.assertEqual(page["total"], "1")
        owner = page["items"][0]["owner"]
        self.assertNotIn(owner, ("", "alice"))  # the account id, not the name
        self.assertEqual(self.call(bob, "cancel_purchase", ["1"])[2]["result"],
                         {"ok": False, "error": "Not permitted."})
        self.assertEqual(self.call(manager, "cancel_purchase", ["1"])[2]["result"], {"ok": True, "value": "1"})
        stock = self.call(bob, "products", [])[2]["result"]
        self.assertEqual(stock, [{"id": "1", "name": "Lamp", "price": "100", "stock": "5"}])


if __name__ == "__main__":
    unittest.main()
