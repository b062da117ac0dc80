"""scripts/check-layers on a small tree: three folders standing on each other
(low, mid, high), tests and testing/ folders and app/main.cpp reaching up, and
one planted include from the lowest folder up to the highest."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-layers")
PLANTED = os.path.join(HERE, "planted")


def check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_planted_back_include_is_named(self):
        run = check(PLANTED)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("app/low -> app/high   (app/low/low.cpp:2)", run.stderr)
        self.assertIn("app/mid -> app/low   (app/mid/mid.hpp:2)", run.stderr)

    def test_without_it_the_tree_passes_though_tests_reach_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "tree")
            shutil.copytree(PLANTED, root)
            with open(os.path.join(root, "app", "low", "low.cpp"), "w") as f:
                f.write('#include "app/low/low.hpp"\n')
            run = check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
