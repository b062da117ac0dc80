"""scripts/check-layers on a small tree: three folders standing on each other
(low, mid, high), tests and testing/ folders and app/main.cpp reaching up, and
one planted include from the lowest folder up to the highest. Every way of
writing that back-include is planted in a tree of its own and must be seen."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-layers")
PLANTED = os.path.join(HERE, "planted")

# low.cpp without its back-include, and with includes that are no edge: a
# system header, a name found beside the file, one found from the root.
CLEAN_LOW = '#include <string>\n#include "low.hpp"\n#include "app/low/low.hpp"\n'

# (name, {file: text} added to the clean tree, the edge the cycle must show)
BACK_INCLUDES = [
    ("angled", {"app/low/low.cpp": CLEAN_LOW + "#include <app/high/high.hpp>\n"},
     "app/low -> app/high   (app/low/low.cpp:4)"),
    ("relative", {"app/low/low.cpp": CLEAN_LOW + '#include "../high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low.cpp:4)"),
    ("relative_from_a_subfolder", {"app/low/detail/walk.cpp": '#include "../../high/high.hpp"\n'},
     "app/low -> app/high   (app/low/detail/walk.cpp:1)"),
    ("relative_through_the_root_name", {"app/low/low.cpp": '#include "app/mid/../high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low.cpp:1)"),
    ("spaced_directive", {"app/low/low.cpp": '  #  include   "app/high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low.cpp:1)"),
    ("header_right_in_app", {"app/entry.hpp": '#pragma once\n#include "app/high/high.hpp"\n',
                             "app/low/low.cpp": '#include "app/entry.hpp"\n'},
     "app/entry.* -> app/high   (app/entry.hpp:2)"),
    ("source_beside_a_header_right_in_app",
     {"app/entry.hpp": "#pragma once\n", "app/entry.cpp": '#include "app/high/high.hpp"\n',
      "app/low/low.cpp": '#include <app/entry.hpp>\n'},
     "app/low -> app/entry.*   (app/low/low.cpp:1)"),
    ("ipp", {"app/low/low.ipp": '#include "app/high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low.ipp:1)"),
    ("inc", {"app/low/table.inc": '#include "app/high/high.hpp"\n'},
     "app/low -> app/high   (app/low/table.inc:1)"),
    ("tpp", {"app/low/low.tpp": '#include "app/high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low.tpp:1)"),
    ("h", {"app/low/low_c.h": '#include "app/high/high.hpp"\n'},
     "app/low -> app/high   (app/low/low_c.h:1)"),
]


def check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def clean_tree(tmp):
    root = os.path.join(tmp, "tree")
    shutil.copytree(PLANTED, root)
    write(root, "app/low/low.cpp", CLEAN_LOW)
    return root


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class CheckLayers(unittest.TestCase):
    def test_the_planted_back_include_is_named(self):
        run = check(PLANTED)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("app/low -> app/high   (app/low/low.cpp:2)", run.stderr)
        self.assertIn("app/mid -> app/low   (app/mid/mid.hpp:2)", run.stderr)

    def test_without_it_the_tree_passes_though_tests_reach_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = check(clean_tree(tmp))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_every_form_of_the_back_include_is_seen(self):
        for name, files, edge in BACK_INCLUDES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = clean_tree(tmp)
                for rel, text in files.items():
                    write(root, rel, text)
                run = check(root)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(edge, run.stderr)

    def test_a_file_right_in_app_that_stands_on_everything_is_no_circle(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = clean_tree(tmp)
            write(root, "app/lib.hpp", "#pragma once\n")
            write(root, "app/lib.cpp", '#include "app/lib.hpp"\n#include "app/high/high.hpp"\n')
            write(root, "app/main.cpp", '#include "app/lib.hpp"\n')
            run = check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
