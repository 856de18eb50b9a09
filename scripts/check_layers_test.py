#!/usr/bin/env python3
"""Tests of scripts/check-layers: the real tree, and small trees with faults planted in them."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check-layers"
ROOT = SCRIPT.parent.parent

LAYERS = """
[apart]
tests/* *_test.cpp */fixtures/*
[top]
relay
core
base
relay: base
[core]
sync
ops
store
"""

# A tree that keeps the layers above; each case plants files over it.
GOOD = {
    "base/bytes.h": "",
    "core/store/db.h": '#include "base/bytes.h"\n',
    "core/store/db.cpp": '#include "core/store/db.h"\n',
    "core/ops/post.cpp": '#include "core/store/db.h"\n',
    "core/sync/pass.cpp": '#include "core/ops/post.h"\n#include "core/store/db.h"\n',
    "core/ops/post.h": "",
    "relay/main.cpp": '#include "base/bytes.h"\n',
    # Test code may include anything.
    "core/store/db_test.cpp": '#include "core/sync/pass.h"\n',
    "core/store/fixtures/fake.h": '#include "core/sync/pass.h"\n',
    "core/store/test_support.h": '#include "core/sync/pass.h"\n',  # a header no product source reaches
    "tests/e2e.cpp": '#include "relay/main.h"\n',
}


def run(root, *args):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *args], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_planted_faults(self):
        cases = [
            # name, files planted over GOOD, texts the failure must name (none: it passes)
            ("the good tree", {}, []),
            ("a back include, named by file and line",
             {"core/store/db.cpp": '#include "core/store/db.h"\n\n#include "core/ops/post.h"\n'},
             ["core/store/db.cpp:3: includes core/ops/post.h, but core/store sits below core/ops"]),
            ("a back include in a header a product source reaches",
             {"core/store/db.h": '#include "core/sync/pass.h"\n'},
             ["core/store/db.h:1: includes core/sync/pass.h"]),
            ("a back include by a name beside the file",
             {"core/store/db.cpp": '#include "../ops/post.h"\n'},
             ["core/store/db.cpp:1: includes core/ops/post.h, but core/store sits below core/ops"]),
            ("a back include between top-level folders",
             {"base/bytes.h": '#include "core/store/db.h"\n'},
             ["base/bytes.h:1: includes core/store/db.h, but base sits below core in [top]"]),
            ("an include the folder's own list does not allow",
             {"relay/main.cpp": '#include "core/store/db.h"\n'},
             ["relay/main.cpp:1: includes core/store/db.h, but relay may include only base"]),
            ("two folders on one level that include each other",
             {"layers": LAYERS.replace("sync\nops\n", "sync ops\n"),
              "core/ops/post.cpp": '#include "core/sync/pass.h"\n'},
             ["core/ops and core/sync include each other: core/ops/post.cpp:1 (core/sync/pass.h) and "
              "core/sync/pass.cpp:1 (core/ops/post.h)"]),
            ("a folder the layers do not name", {"core/links/link.cpp": '#include "core/store/db.h"\n'},
             ["the folder core/links has no place in [core]"]),
            ("an included folder the layers do not name", {"core/ops/post.cpp": '#include "core/links/link.h"\n'},
             ["the folder core/links has no place in [core]"]),
            ("a root file without a pattern", {"core/state.cpp": ""}, ["the root file core/state.cpp has no place"]),
            ("root files at the ground, placed by their pattern",
             {"layers": LAYERS + "*.*\n", "core/state.h": "", "core/store/db.cpp": '#include "core/state.h"\n'}, []),
            ("a root file placed by its pattern includes upwards",
             {"layers": LAYERS + "*.*\n", "core/state.cpp": '#include "core/store/db.h"\n'},
             ["core/state.cpp:1: includes core/store/db.h, but core/*.* (root files) sits below core/store"]),
        ]
        for name, planted, wanted in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                files = {**GOOD, "layers": LAYERS, **planted}
                for path, text in files.items():
                    (Path(folder) / path).parent.mkdir(parents=True, exist_ok=True)
                    (Path(folder) / path).write_text(text)
                result = run(folder, "--layers", str(Path(folder) / "layers"))
                self.assertEqual(result.returncode, 1 if wanted else 0, result.stderr)
                for text in wanted:
                    self.assertIn(text, result.stderr)

    def test_only_checks_the_named_sections(self):
        with tempfile.TemporaryDirectory() as folder:
            for path, text in {**GOOD, "layers": LAYERS, "core/store/db.cpp": '#include "core/ops/post.h"\n'}.items():
                (Path(folder) / path).parent.mkdir(parents=True, exist_ok=True)
                (Path(folder) / path).write_text(text)
            layers = ["--layers", str(Path(folder) / "layers")]
            self.assertEqual(run(folder, *layers, "--only", "top").returncode, 0)
            self.assertEqual(run(folder, *layers, "--only", "core").returncode, 1)
            self.assertEqual(run(folder, *layers, "--only", "nothing").returncode, 2)


if __name__ == "__main__":
    unittest.main()
