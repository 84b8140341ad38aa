#!/usr/bin/python3
"""The include check's rule for folders that use the stores through their interfaces alone, over a
small tree: `mw` uses `store`, which `store/impls` implements on the driver `drivers/pg`.

usage: check_includes_test.py CHECK_INCLUDES_SCRIPT"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = None

CLEAN_RULES = {
    "drivers/pg": ("", "", "PkgConfig::LIBPQ"),
    "store/impls": ("store drivers/pg", "", ""),
    "store": ("", "", ""),
    "mw": ("store", "", ""),
}
CLEAN_FILES = {
    "drivers/pg/connection.hpp": "#include <libpq-fe.h>\n",
    "store/impls/pg_store.hpp": '#include "store/store.hpp"\n#include "drivers/pg/connection.hpp"\n',
    "store/store.hpp": "#include <string>\n",
    "mw/auth.hpp": '#include "store/store.hpp"\n',
    "mw/auth.cpp": '#include "mw/auth.hpp"\n',
}


def run_check(rules, files):
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        lines = [f"sentrel_{prefix.replace('/', '_')}|{prefix}|{public}|{private}|{linked}"
                 for prefix, (public, private, linked) in rules.items()]
        (root / "rules.txt").write_text("\n".join(lines) + "\n")
        for name, text in files.items():
            (root / "src" / name).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / name).write_text(text)
        return subprocess.run([sys.executable, SCRIPT, "--rules", str(root / "rules.txt"), str(root / "src"),
                               "--driver-free", "mw", "--store-internals", "drivers", "store/impls",
                               "--driver-libraries", "PkgConfig::LIBPQ", "--driver-headers", "libpq-fe.h"],
                              capture_output=True, text=True)


class DriverFreeRule(unittest.TestCase):
    def test_interfaces_alone_pass(self):
        checked = run_check(CLEAN_RULES, CLEAN_FILES)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_what_reaches_behind_the_interfaces_fails(self):
        cases = [
            # (what changes, the rules' and files' changes, what the failures name)
            ("an interface header that includes a driver's header", {},
             {"store/store.hpp": "#include <libpq-fe.h>\n"},
             ["mw/auth.hpp: reaches the driver header <libpq-fe.h>: mw/auth.hpp -> store/store.hpp -> <libpq-fe.h>"]),
            ("an interface that includes and links its implementation",
             {"store": ("store/impls", "", ""), "store/impls": ("drivers/pg", "", "")},
             {"store/store.hpp": '#include "store/impls/pg_store.hpp"\n',
              "store/impls/pg_store.hpp": '#include "drivers/pg/connection.hpp"\n'},
             ["sentrel_mw links store/impls: mw -> store -> store/impls",
              "mw/auth.cpp: reaches 'store/impls/pg_store.hpp' behind the store interfaces: "
              "mw/auth.cpp -> mw/auth.hpp -> store/store.hpp -> store/impls/pg_store.hpp"]),
            ("a driver library linked privately, however deep", {"store": ("", "", "PkgConfig::LIBPQ")}, {},
             ["sentrel_mw links PkgConfig::LIBPQ: mw -> store -> PkgConfig::LIBPQ"]),
            ("a source that includes a driver's header itself", {},
             {"mw/auth.cpp": '#include "mw/auth.hpp"\n#include <libpq-fe.h>\n'},
             ["mw/auth.cpp: reaches the driver header <libpq-fe.h>"]),
        ]
        for name, rules, files, failures in cases:
            with self.subTest(name):
                checked = run_check(CLEAN_RULES | rules, CLEAN_FILES | files)
                self.assertNotEqual(checked.returncode, 0)
                for failure in failures:
                    self.assertIn(failure, checked.stderr)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
