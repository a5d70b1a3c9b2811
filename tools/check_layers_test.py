#!/usr/bin/env python3
"""The layer check on a small tree of its own: what it refuses, in its exact words."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers")

TABLE = """\
# a comment
sys:
core: sys
tracker: core sys
workflow: core sys
libraries: yaml.h nlohmann/
os-allowed: signal.h
c-symbols: memcpy yaml_*
"""


class Link:
    """A symbolic link in the fixture tree, to `target`."""

    def __init__(self, target):
        self.target = target


class LayerCheck(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as top:
            table = os.path.join(top, "layers.txt")
            with open(table, "w") as f:
                f.write(TABLE)
            src = os.path.join(top, "src")
            for rel, text in files.items():
                path = os.path.join(src, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if isinstance(text, Link):
                    os.symlink(text.target, path)
                    continue
                with open(path, "w") as f:
                    f.write(text)
            done = subprocess.run([CHECK, "--table", table, src], capture_output=True, text=True)
            return done.returncode, done.stdout, done.stderr

    def test_a_tree_that_keeps_the_layers_passes(self):
        code, out, err = self.run_check({
            "sys/fd.h": "#include <vector>\nint f();\n",
            "sys/fd.cpp": '#include "sys/fd.h"\n#include <unistd.h>\n'
                          "int f() { return ::close(0); }\n",
            "core/store.cpp": '#include "core/store.h"\n#include "sys/fd.h"\n#include <yaml.h>\n'
                              "#include <nlohmann/json.hpp>\n#include <signal.h>\n",
            "core/store.h": "#include <string>\nnamespace a { void g() { ::a::h(); } }\n",
            "core/clock.cpp": "#include <csignal>\n#include <ctime>\n"
                              "long f(P& p) { p.stat(); p->kill(9); p.open(1); return std::time(0); }\n",
            "tracker/issue.h": "",
            "workflow/git.h": "",
            "tracker/issue.cpp": '#include "core/store.h"\n// ::lstat(x) in a comment\n',
            "tracker/issue_test.cpp": '#include "workflow/git.h"\n#include "testing/fix.h"\n'
                                      "#include <unistd.h>\nint t() { return ::getpid(); }\n"
                                      "void s() { kill(getpid(), 9); }\n",
            "testing/fix.h": '#include "tracker/issue.h"\n#include <sys/stat.h>\n',
        })
        self.assertEqual((code, out, err), (0, "", ""))

    def test_each_broken_rule_is_named(self):
        code, out, err = self.run_check({
            "tracker/issue.cpp": '#include "../workflow/git.h"\n#include "workflow/git.h"\n'
                                 "#include <unistd.h>\n#include <sys/stat.h>\n",
            "sys/work_queue.h": '#pragma once\n#include "core/error.h"\n',
            "core/clock.cpp": '#include "testing/fix.h"\n#include "clock.h"\n',
            "extra/x.cpp": "",
        })
        self.assertEqual(code, 1)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), [
            'src/core/clock.cpp:1: core may not include testing/fix.h',
            'src/core/clock.cpp:2: an include names its folder of src/: "clock.h"',
            "src/extra/: a folder that is no layer of the table",
            "src/sys/work_queue.h:2: sys may not include core/error.h",
            'src/tracker/issue.cpp:1: an include may not climb out of its folder: "../workflow/git.h"',
            "src/tracker/issue.cpp:2: tracker may not include workflow/git.h",
            "src/tracker/issue.cpp:3: only sys may include the operating system's <unistd.h>",
            "src/tracker/issue.cpp:4: only sys may include the operating system's <sys/stat.h>",
        ])

    def test_what_would_slip_past_the_folder_rules_is_named(self):
        code, out, err = self.run_check({
            "core/store.h": "",
            "workflow/git.h": "",
            # A header of its own folder that no source includes is checked all the same.
            "sys/work_queue.h": "#include <core/store.h>\n#include <unistd.h>\n",
            "core/clock.cpp": '#include "sys/stat.h"\n#include KELVO_TIME_H\n#include <ctime>\n',
            "core/git.h": Link("../workflow/git.h"),
            "tracker/issue.cpp": "#include_next <unistd.h>\n#import <sys/stat.h>\n",
            "tracker/issue_test.cpp": '#include "../workflow/git.h"\n',
            # With src/ on the include path, every <sys/types.h> would find this one.
            "sys/types.h": "",
            "stray.h": "",
        })
        self.assertEqual(code, 1)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), [
            "src/core/clock.cpp:1: a quoted include names a file of src/, and \"sys/stat.h\" is none",
            "src/core/clock.cpp:2: an include names its file in quotes or angle brackets: "
            "KELVO_TIME_H",
            "src/core/git.h: a link in src/ gives a file another folder's name",
            "src/stray.h: a source stands in a layer's folder",
            "src/sys/types.h: a file of src/ may not take the name of the system's <sys/types.h>",
            "src/sys/work_queue.h:1: a file of src/ is included in quotes: <core/store.h>",
            "src/sys/work_queue.h:2: a header of sys may not hand on the operating system's "
            "<unistd.h>",
            "src/tracker/issue.cpp:1: only sys may include the operating system's <unistd.h>",
            "src/tracker/issue.cpp:2: only sys may include the operating system's <sys/stat.h>",
            'src/tracker/issue_test.cpp:1: an include may not climb out of its folder: '
            '"../workflow/git.h"',
        ])

    def test_the_system_stays_in_the_sources_of_sys(self):
        code, out, err = self.run_check({
            "sys/fd.h": "#pragma once\n#include <fcntl.h>\n#include <cerrno>\n#include <signal.h>\n"
                        "#include <yaml.h>\n",
            "sys/fd.cpp": '#include "sys/fd.h"\n#include <fcntl.h>\n#include <unistd.h>\n'
                          "int f() { return open(\"x\", O_RDONLY); }\n",
            "sys/process.hpp": "#include <sys/types.h>\n",
            "sys/fd_test.cpp": "#include <fcntl.h>\n",
            "testing/pipe.h": "#include <unistd.h>\n",
        })
        self.assertEqual(code, 1)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), [
            "src/sys/fd.h:2: a header of sys may not hand on the operating system's <fcntl.h>",
            "src/sys/process.hpp:1: a header of sys may not hand on the operating system's "
            "<sys/types.h>",
        ])

    def test_a_layer_that_sees_no_layer_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            table = os.path.join(top, "layers.txt")
            with open(table, "w") as f:
                f.write("sys:\ncore: sys cli\n")
            os.makedirs(os.path.join(top, "src"))
            done = subprocess.run([CHECK, "--table", table, os.path.join(top, "src")],
                                  capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr, f"{table}: core sees cli, which is no layer\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-q"])
