"""Every template: `new` writes it, `check` loads it and `test` passes its cases."""
import json
import os
import tempfile
import unittest

from vorlan import run

TEMPLATES = ["taskboard", "inventory", "booking", "operations", "commerce", "community", "integrations"]
CASES = {"taskboard": 4, "inventory": 4, "booking": 4, "operations": 18, "commerce": 20, "community": 13,
         "integrations": 11}
DESCRIPTION_KEYS = ["extensions", "module", "name", "ok", "project_sha256", "records", "routes", "schema",
                    "storage_scope", "storage_version"]


class Templates(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def new(self, name):
        path = os.path.join(self.tmp.name, name)
        status, reply, _, _ = run("new", path, "--template", name)
        self.assertEqual(status, 0, reply)
        return path, reply

    def test_each_template_checks_and_passes_its_tests(self):
        for name in TEMPLATES:
            with self.subTest(template=name):
                path, created = self.new(name)
                self.assertEqual(sorted(created), ["ok", "path", "project_sha256", "template"])
                self.assertEqual(created["path"], path)
                self.assertEqual(created["template"], name)

                status, described, out, _ = run("check", path)
                self.assertEqual(status, 0, described)
                self.assertEqual(list(described), DESCRIPTION_KEYS)
                self.assertEqual(described["schema"], "vorlan.web-api/0.2")
                self.assertEqual(described["module"], name + ".main")
                self.assertEqual(described["project_sha256"], created["project_sha256"])
                self.assertEqual(run("inspect", path)[2], out)

                status, report, first, _ = run("test", path)
                self.assertEqual(status, 0, report)
                self.assertEqual(list(report), ["cases", "failed", "ok", "passed"])
                self.assertEqual(report["passed"], CASES[name])
                self.assertEqual(report["failed"], 0)
                self.assertEqual([c["case"] for c in report["cases"]], list(range(1, CASES[name] + 1)))
                self.assertTrue(all(c["passed"] and c["steps"] > 0 for c in report["cases"]))
                # Each run starts from empty storage.
                self.assertEqual(run("test", path)[2], first)

    def test_written_files(self):
        path, _ = self.new("integrations")
        names = sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs)
        self.assertEqual(names, [".gitignore", "README.md", "src/main.vorlan", "src/models.vorlan", "tests.json",
                                 "vorlan.app.json"])
        with open(os.path.join(path, ".gitignore")) as f:
            self.assertEqual(f.read(), ".vorlan/\n*.sqlite3*\n")
        with open(os.path.join(path, "README.md")) as f:
            readme = f.read()
        self.assertTrue(readme.startswith("# integrations\n\n"))
        for line in ("vorlan-app check .", "vorlan-app test .", "vorlan-app serve . --data-dir .vorlan/data --port 3441"):
            self.assertIn(line, readme)
        with open(os.path.join(path, "vorlan.app.json")) as f:
            manifest = json.load(f)
        self.assertEqual(list(manifest), ["schema", "name", "module", "sources", "ui", "storage_version",
                                          "storage_scope", "extensions", "routes"])
        self.assertEqual(manifest["extensions"]["webhooks"],
                         [{"id": "payments", "route": "settle", "secret_env": "VORLAN_PAYMENT_WEBHOOK_SECRET"}])

    def test_default_template_is_taskboard_with_personal_scope(self):
        path = os.path.join(self.tmp.name, "plain")
        status, created, _, _ = run("new", path)
        self.assertEqual(status, 0, created)
        self.assertEqual(created["template"], "taskboard")
        _, described, _, _ = run("inspect", path)
        self.assertEqual(described["storage_scope"], "personal")
        self.assertEqual([r["id"] for r in described["routes"]], ["list", "create", "complete", "rename", "remove"])
        task = 'Record("taskboard.models::Task")'
        self.assertEqual(described["routes"][0], {"access": "user", "actor": False, "entry": "list", "id": "list",
                                                  "parameters": [], "result": "List(%s)" % task, "write": False})
        self.assertEqual(described["records"], {"taskboard.models::Task": {"done": "Bool", "id": "Int",
                                                                           "title": "String"}})
        self.assertEqual(described["storage_version"], 1)

    def test_shared_templates_hide_the_actor_parameter(self):
        path, _ = self.new("commerce")
        _, described, _, _ = run("inspect", path)
        self.assertEqual(described["storage_scope"], "shared")
        buy = next(r for r in described["routes"] if r["id"] == "buy")
        self.assertTrue(buy["actor"])
        self.assertEqual([p["name"] for p in buy["parameters"]], ["product", "quantity"])


if __name__ == "__main__":
    unittest.main()
