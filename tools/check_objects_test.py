#!/usr/bin/env python3
"""The object check on planted sources, compiled as a file of the tracker is, with the flags of
the build given (its compile_commands.json), so that what the check reads is what that build
emits: the sanitizers' instrumentation included.

Usage: check_objects_test.py BUILD_DIR [NM]
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_objects")
TABLE = os.path.join(HERE, "..", "cmake", "layers.txt")
BUILD = None
NM = "nm"

# Each plant calls the operating system one way or another; the symbols are those its object
# must be refused for.
REFUSED = {
    # <thread> hands on all of <unistd.h>, and <cstdio> and <cstdlib> more than the standard's.
    "access_through_thread": ("#include <thread>\n"
                              "int plant() { return access(\"x\", 0); }\n", ["access"]),
    "dup_through_thread": ("#include <thread>\n"
                           "int plant(int fd) { return dup(fd); }\n", ["dup"]),
    "std_remove": ("#include <cstdio>\n"
                   "int plant() { return std::remove(\"x\"); }\n", ["remove"]),
    "sleep": ("#include <thread>\n"
              "unsigned plant() { return sleep(1); }\n", ["sleep"]),
    "underscore_exit": ("#include <thread>\n"
                        "[[noreturn]] void plant() { _exit(3); }\n", ["_exit"]),
    "execl": ("#include <thread>\n"
              "int plant() { return execl(\"/bin/sh\", \"sh\", static_cast<char*>(nullptr)); }\n",
              ["execl"]),
    "pipe": ("#include <thread>\n"
             "int plant(int* fds) { return pipe(fds); }\n", ["pipe"]),
    "through_a_macro": ("#include <csignal>\n"
                        "#define K ::kill\n"
                        "int plant(int pid) { return K(pid, 9); }\n", ["kill"]),
    "through_a_pointer": ("#include <csignal>\n"
                          "int plant(int pid) {\n"
                          "  auto k = ::kill;\n"
                          "  return k(pid, 9);\n"
                          "}\n", ["kill"]),
    "in_parentheses": ("#include <csignal>\n"
                       "int plant(int pid) { return (kill)(pid, 9); }\n", ["kill"]),
    "over_two_lines": ("#include <csignal>\n"
                       "int plant(int pid) {\n"
                       "  return ::kill\n"
                       "      (pid, 9);\n"
                       "}\n", ["kill"]),
    "declared_by_itself": ("extern \"C\" int dup(int) noexcept;\n"
                           "int plant(int fd) { return dup(fd); }\n", ["dup"]),
    "global_kill": ("#include <csignal>\n"
                    "int plant(int pid) { return ::kill(pid, 9); }\n", ["kill"]),
    "global_write": ("#include <thread>\n"
                     "long plant() { return ::write(1, \"x\", 1); }\n", ["write"]),
    "std_getenv": ("#include <cstdlib>\n"
                   "const char* plant() { return std::getenv(\"HOME\"); }\n", ["getenv"]),
    "stat": ("struct stat;\n"
             "extern \"C\" int stat(const char*, struct stat*) noexcept;\n"
             "int plant(struct stat* st) { return stat(\"x\", st); }\n", ["stat"]),
    "popen": ("#include <cstdio>\n"
              "FILE* plant() { return popen(\"ls\", \"r\"); }\n", ["popen"]),
    "more_of_the_system": ("#include <csignal>\n"
                           "#include <cstdlib>\n"
                           "#include <ctime>\n"
                           "#include <thread>\n"
                           "extern \"C\" int open(const char*, int, ...);\n"
                           "void on_signal(int) {}\n"
                           "long plant(char* buf) {\n"
                           "  int fd = open(\"x\", 0);\n"
                           "  long n = read(fd, buf, 1) + close(fd) + getpid();\n"
                           "  n += std::system(\"make\") + std::raise(9);\n"
                           "  n += secure_getenv(\"HOME\") != nullptr;\n"
                           "  n += std::signal(SIGINT, on_signal) == SIG_ERR;\n"
                           "  timespec t;\n"
                           "  n += clock_gettime(CLOCK_REALTIME, &t) + ::time(nullptr);\n"
                           "  return n;\n"
                           "}\n",
                           ["clock_gettime", "close", "getpid", "open", "raise", "read",
                            "secure_getenv", "signal", "system", "time"]),
}

# What the layers above sys may use: the standard library's threads, locks, strings, hash
# tables, exceptions and formatting, nlohmann-json, libyaml and libuuid, and methods of their own
# that take the system's names.
ALLOWED = """\
#include <uuid/uuid.h>
#include <yaml.h>

#include <cassert>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct Scan {
  int open(char kind);
  bool close() const;
  std::string read(unsigned cap) const;
  int write(int fd);
  int kill(int pid);
};

std::mutex g_lock;

int counted(int n) {
  static const std::string kName = std::to_string(n);
  return static_cast<int>(kName.size());
}

std::string plant(Scan& s, const std::string& text, double d) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::this_thread::yield();
  auto shared = std::make_shared<std::string>(text);
  std::unordered_map<std::string, int> seen;
  seen.reserve(text.size());
  seen[*shared] = s.open('r') + s.write(1) + s.kill(9) + (s.close() ? 1 : 0);
  assert(!seen.empty());
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%d", counted(static_cast<int>(seen.size())));
  nlohmann::ordered_json j;
  j["text"] = text + "\\x01" + s.read(3);
  j["d"] = d;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw std::runtime_error("no parser");
  yaml_parser_delete(&parser);
  uuid_t id;
  uuid_generate_random(id);
  char shown[37];
  uuid_unparse_lower(id, shown);
  std::vector<std::thread> threads;
  threads.emplace_back([] {});
  threads.back().join();
  return j.dump() + buf + shown;
}
"""


def compile_command():
    """The compiler's arguments for a source of the tracker, and where they run."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    for e in entries:
        rel = os.path.relpath(e["file"], os.path.join(HERE, "..", "src"))
        if rel.startswith("tracker" + os.sep) and not rel.endswith("_test.cpp"):
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            return args, e["directory"]
    raise RuntimeError("no source of the tracker in compile_commands.json")


def compile_plant(args, directory, top, name, text):
    source = os.path.join(top, name + ".cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    obj = os.path.join(top, name + ".o")
    out = list(args)
    out[out.index("-o") + 1] = obj
    out[out.index("-c") + 1] = source
    done = subprocess.run(out, cwd=directory, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{name}.cpp does not compile:\n{done.stderr}")
    return obj


class ObjectCheck(unittest.TestCase):
    def run_check(self, plants):
        args, directory = compile_command()
        with tempfile.TemporaryDirectory() as top:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                objects = list(pool.map(
                    lambda item: compile_plant(args, directory, top, item[0], item[1]),
                    plants.items()))
            done = subprocess.run([CHECK, "--table", TABLE, "--nm", NM, *objects], cwd=top,
                                  capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def test_every_call_of_the_system_is_refused_however_written(self):
        code, out, err = self.run_check({name: text for name, (text, _) in REFUSED.items()})
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), [
            f"only sys may call the operating system: {symbol} in {name}.o"
            for name in sorted(REFUSED) for symbol in REFUSED[name][1]])
        self.assertEqual(code, 1)

    def test_what_the_runtime_and_the_libraries_need_passes(self):
        self.assertEqual(self.run_check({"allowed": ALLOWED}), (0, "", ""))


if __name__ == "__main__":
    BUILD = sys.argv[1]
    if len(sys.argv) > 2:
        NM = sys.argv[2]
    unittest.main(argv=sys.argv[:1] + ["-q"])
