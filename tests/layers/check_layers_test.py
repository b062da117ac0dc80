"""scripts/check-layers on a small tree built with CMake and Ninja: three
folders standing on each other (low, mid, high), tests and testing/ folders
and app/main.cpp reaching up, and one planted include from the lowest folder
up to the highest. Every way of writing that back-include that the compiler
reads is planted in turn and must be seen; includes the compiler does not
read must not be."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-layers")
PLANTED = os.path.join(HERE, "planted")
CMAKE = os.environ.get("CMAKE", "cmake")
NINJA = os.environ.get("NINJA", "ninja")

BUILD_FILE = """cmake_minimum_required(VERSION 3.25)
project(planted CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
file(GLOB_RECURSE sources CONFIGURE_DEPENDS app/*.cpp zarn-tools/*.cpp)
add_library(planted OBJECT ${sources})
target_include_directories(planted PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_features(planted PRIVATE cxx_std_20)
"""

# low.cpp without its back-include, and with includes that are no edge: a
# system header, a name found beside the file, one found from the root.
CLEAN_LOW = '#include <string>\n#include "low.hpp"\n#include "app/low/low.hpp"\n'

# Text that names the highest header but that the compiler never includes.
NOT_READ = CLEAN_LOW + (
    '#if 0\n#include "app/high/high.hpp"\n#endif\n'
    '/*\n#include "app/high/high.hpp"\n*/\n'
    '// #include "app/high/high.hpp"\n'
    'const char* kText = R"(\n#include "app/high/high.hpp"\n)";\n'
    '#define UNUSED "app/high/high.hpp"\n'
)

EDGE = "app/low -> app/high   (app/low/low.cpp reads app/high/high.hpp)"

# (name, {file: text} added to the clean tree, {link: target}, the edge
# the cycle must show)
BACK_INCLUDES = [
    ("angled", {"app/low/low.cpp": CLEAN_LOW + "#include <app/high/high.hpp>\n"}, {}, EDGE),
    ("relative", {"app/low/low.cpp": CLEAN_LOW + '#include "../high/high.hpp"\n'}, {}, EDGE),
    ("relative_from_a_subfolder",
     {"app/low/detail/walk.cpp": '#include "../../high/high.hpp"\n'}, {},
     "app/low -> app/high   (app/low/detail/walk.cpp reads app/high/high.hpp)"),
    ("through_the_root_name",
     {"app/low/low.cpp": CLEAN_LOW + '#include "app/mid/../high/high.hpp"\n'}, {}, EDGE),
    ("macro", {"app/low/low.cpp": CLEAN_LOW + '#define H "app/high/high.hpp"\n#include H\n'}, {},
     EDGE),
    ("macro_made_of_pieces",
     {"app/low/low.cpp": CLEAN_LOW + "#define STR(x) #x\n#define NAME(d) STR(app/d/high.hpp)\n"
                                     "#include NAME(high)\n"}, {}, EDGE),
    ("include_next", {"app/low/low.cpp": CLEAN_LOW + '#include_next "app/high/high.hpp"\n'}, {},
     EDGE),
    ("digraph", {"app/low/low.cpp": CLEAN_LOW + '%:include "app/high/high.hpp"\n'}, {}, EDGE),
    ("behind_a_comment",
     {"app/low/low.cpp": CLEAN_LOW + '/* see below */ #include "app/high/high.hpp"\n'}, {}, EDGE),
    ("line_continuation",
     {"app/low/low.cpp": CLEAN_LOW + '#inc\\\nlude \\\n  "app/high/high.hpp"\n'}, {}, EDGE),
    ("byte_order_mark_on_line_1",
     {"app/low/low.cpp": '\ufeff#include "app/high/high.hpp"\n' + CLEAN_LOW}, {}, EDGE),
    ("header_in_capitals",
     {"app/low/Shim.HPP": '#pragma once\n#include "app/high/high.hpp"\n',
      "app/low/low.cpp": CLEAN_LOW + '#include "Shim.HPP"\n'}, {},
     "app/low -> app/high   (app/low/low.cpp reads app/high/high.hpp)"),
    ("header_without_extension",
     {"app/low/shim": '#pragma once\n#include "app/high/high.hpp"\n',
      "app/low/low.cpp": CLEAN_LOW + '#include "app/low/shim"\n'}, {}, EDGE),
    ("linked_folder",
     {"app/low/low.cpp": CLEAN_LOW + '#include "app/low/up/high.hpp"\n'}, {"app/low/up": "../high"},
     EDGE),
    ("header_right_in_app",
     {"app/entry.hpp": '#pragma once\n#include "app/high/high.hpp"\n',
      "app/low/low.cpp": CLEAN_LOW + '#include "app/entry.hpp"\n'}, {},
     "app/entry.* -> app/high   (app/entry.hpp reads app/high/high.hpp)"),
    ("source_beside_a_header_right_in_app",
     {"app/entry.hpp": "#pragma once\n", "app/entry.cpp": '#include "app/high/high.hpp"\n',
      "app/low/low.cpp": CLEAN_LOW + '#include <app/entry.hpp>\n'}, {},
     "app/low -> app/entry.*   (app/low/low.cpp reads app/entry.hpp)"),
    ("included_ipp",
     {"app/low/low.ipp": '#include "app/high/high.hpp"\n',
      "app/low/low.cpp": CLEAN_LOW + '#include "low.ipp"\n'}, {}, EDGE),
]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Planted:
    """A copy of the planted tree with its own build."""

    def __init__(self, tmp):
        self.root = os.path.join(tmp, "tree")
        self.build = os.path.join(tmp, "build")
        shutil.copytree(PLANTED, self.root, symlinks=True)
        write(self.root, "CMakeLists.txt", BUILD_FILE)
        self.run([CMAKE, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}", "-S", self.root,
                  "-B", self.build])

    @staticmethod
    def run(args):
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{args} failed:\n{done.stdout}{done.stderr}")

    def check(self):
        self.run([NINJA, "-C", self.build])
        return subprocess.run(
            [sys.executable, CHECK, "--build", self.build, "--ninja", NINJA, self.root],
            capture_output=True, text=True)

    def plant(self, files, links):
        """Writes the files and links; returns what takes them out again."""
        before = {}
        for rel in files:
            path = os.path.join(self.root, rel)
            before[rel] = None
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    before[rel] = f.read()
            write(self.root, rel, files[rel])
        for rel, target in links.items():
            os.symlink(target, os.path.join(self.root, rel))

        def undo():
            for rel, text in before.items():
                if text is None:
                    os.remove(os.path.join(self.root, rel))
                else:
                    write(self.root, rel, text)
            for rel in links:
                os.remove(os.path.join(self.root, rel))
        return undo


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = Planted(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_planted_back_include_is_named(self):
        run = self.tree.check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(EDGE, run.stderr)

    def test_without_it_the_tree_passes_though_tests_and_unread_text_reach_up(self):
        undo = self.tree.plant({"app/low/low.cpp": NOT_READ}, {})
        try:
            run = self.tree.check()
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        finally:
            undo()

    def test_every_form_of_the_back_include_is_seen(self):
        for name, files, links, edge in BACK_INCLUDES:
            with self.subTest(name):
                undo = self.tree.plant({"app/low/low.cpp": CLEAN_LOW, **files}, links)
                try:
                    run = self.tree.check()
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(edge, run.stderr)
                finally:
                    undo()

    def test_a_file_right_in_app_that_stands_on_everything_is_no_circle(self):
        undo = self.tree.plant({"app/low/low.cpp": CLEAN_LOW, "app/lib.hpp": "#pragma once\n",
                                "app/lib.cpp": '#include "app/lib.hpp"\n#include "app/high/high.hpp"\n',
                                "app/main.cpp": '#include "app/lib.hpp"\n'}, {})
        try:
            run = self.tree.check()
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        finally:
            undo()

    def test_an_unfinished_build_is_not_taken_as_clean(self):
        undo = self.tree.plant({"app/low/low.cpp": CLEAN_LOW, "app/low/new.cpp": "int n;\n"}, {})
        try:
            self.tree.run([CMAKE, "--build", self.tree.build, "--target", "rebuild_cache"])
            run = subprocess.run([sys.executable, CHECK, "--build", self.tree.build, "--ninja",
                                  NINJA, self.tree.root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
            self.assertIn("app/low/new.cpp", run.stderr)
        finally:
            undo()


if __name__ == "__main__":
    unittest.main()
