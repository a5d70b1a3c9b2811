// Record text on a terminal: control characters that a record brings in through git (a title,
// a name, a body, a file name) show escaped on a terminal and go out byte for byte into a
// pipe; the views that print a file's own bytes, like cat, print them raw on a terminal too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sys/fd.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// Which of kelvo's output streams is the terminal.
enum class OnTerminal { Out, Err };

// kelvo with one output stream (standard output unless said) on the slave side of a fresh
// pseudo-terminal in raw mode (no line feed made into CR LF), what reaches the master side as
// that stream's text; the other stream is captured through a pipe.
RunResult run_on_terminal(const fs::path& cwd, const std::vector<std::string>& args,
                          OnTerminal which = OnTerminal::Out) {
  RunResult r;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    r.err = "no pseudo-terminal";
    return r;
  }
  char name[256];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return r;
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  if (!slave || ::tcgetattr(slave.get(), &raw) != 0) return r;
  ::cfmakeraw(&raw);
  if (::tcsetattr(slave.get(), TCSANOW, &raw) != 0) return r;
  EXPECT_EQ(::isatty(slave.get()), 1);

  RunSpec spec = kelvo_spec(cwd, args);
  spec.in = StdinSpec::null();
  spec.out = which == OnTerminal::Out ? OutputSpec::to_fd(slave.get()) : OutputSpec::capture();
  spec.err = which == OnTerminal::Err ? OutputSpec::to_fd(slave.get()) : OutputSpec::capture();
  Process kelvo;
  if (!kelvo.start(spec)) return r;
  // Only kelvo holds the terminal now: once it ends, a read of the master side ends too.
  slave.reset();
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO: the terminal's last holder closed it
      }
    }
  });
  auto ran = kelvo.wait();
  reader.join();
  if (!ran) return r;
  r.code = ran->status.exited ? ran->status.code : -1;
  if (which == OnTerminal::Out) {
    r.err = std::move(ran->err);
  } else {
    r.err = std::move(r.out);
    r.out = std::move(ran->out);
  }
  return r;
}

// A text that could drive a terminal, and how a text view shows it there: as a single-line
// field and within a multi-line body.
struct Dangerous {
  std::string what;
  std::string raw;
  std::string line;
  std::string body;
};

const std::vector<Dangerous> kDangerous = {
    {"escape sequence", "\x1b[31mred\x1b[2J", "\\x1b[31mred\\x1b[2J", "\\x1b[31mred\\x1b[2J"},
    {"bell", "bell\x07", "bell\\x07", "bell\\x07"},
    {"carriage return", "fake\rreal", "fake\\x0dreal", "fake\\x0dreal"},
    {"line feed", "one\ntwo", "one\\x0atwo", "one\ntwo"},
    {"delete", "del\x7f", "del\\x7f", "del\\x7f"},
    {"C1 CSI",
     "csi\xC2\x9B"
     "2J",
     "csi\\u009b2J", "csi\\u009b2J"},
    {"tab", "a\tb", "a\\x09b", "a\\x09b"},
};

// A double-quoted YAML scalar's inside for the text, as a summary that kelvo wrote holds it.
std::string yaml_quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char code = c;
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) code = text[++i];
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A cell but a row's last in a table of one row: its column is as wide as its bytes, and it is
// padded by the characters it falls short of that.
std::string cell(const std::string& text) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return text + std::string(text.size() - chars, ' ');
}

// One view and its whole output, given the dangerous text as a field (`line`), as a body
// (`body`) and as it is (`raw`): a terminal gets the escaped forms, a pipe the raw text in all
// three.
struct View {
  std::string what;
  std::vector<std::string> args;
  std::function<std::string(const std::string& line, const std::string& body,
                            const std::string& raw)>
      out;
  bool in_release_dir = false;
};

TEST(Terminal, RecordTextShowsEscapedOnATerminalAndRawInAPipe) {
  for (const Dangerous& d : kDangerous) {
    const std::string& t = d.raw;
    TempDir dir;
    auto made = [&](const std::vector<std::string>& args, const std::string& in = "") {
      const RunResult r = run_kelvo(dir.path(), args, {in, {}, ""});
      ASSERT_EQ(r.code, 0) << d.what << " " << args_label(args) << r.err;
    };
    made({"issue", "create", "--title", t, "--label", t, "--milestone", t, "--body", "b " + t});
    made({"issue", "comment", "1", "--body", "c " + t, "--author", t});
    made({"task", "create", "--title", t});
    made({"label", "create", t, "--color", t, "--description", t});
    made({"milestone", "create", t, "--due", t, "--description", t});
    dir.write(".brelt/wiki/" + t + ".md", "plain\n");
    dir.write("fix.patch", "diff " + t + "\n");
    made({"pr", "create", "--base", "main", "--head", "fix.patch", "--title", t});
    // A run as kelvo writes it: the step named after its script, the failure in the body.
    const std::string summary = "---\nrun: \"" + yaml_quoted(t) +
                                "\"\nverdict: pass\ncreated: 2026-12-11T01:44:25.123457001Z\n"
                                "steps:\n- name: \"" +
                                yaml_quoted(t) + ".sh\"\n  exit: 0\n  duration_ms: 5\n---\n";
    dir.write(".brelt/ci/runs/r1/summary.md", summary + "passed " + t + ".\n");
    dir.write(".brelt/ci/runs/r1/steps/" + t + ".log", t + "\n");
    dir.write(".brelt/releases/v" + t + ".md",
              "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
    TempDir release_dir;
    ASSERT_EQ(run_kelvo(release_dir.path(), {"release", "create", "v1", "--notes", "-"},
                        {"notes " + t, {}, ""})
                  .code,
              0)
        << d.what;
    std::string task_id;
    for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/tasks")) {
      task_id = e.path().stem().string();
    }

    using S = const std::string&;
    const std::vector<View> views = {
        {"issue list",
         {"issue", "list"},
         [](S l, S, S) { return "#1  open  " + cell(l) + "  " + l + " @" + l + "\n"; }},
        {"issue view",
         {"issue", "view", "1"},
         [](S l, S b, S) {
           return "#1 " + l + " [open]\nb " + b + "\n- " + l + ": c " + b + "\n";
         }},
        {"task list",
         {"task", "list"},
         [&](S l, S, S) {
           return "todo:\n  " + task_id + "  " + l + "\ndoing:\nblocked:\ndone:\n";
         }},
        {"label list",
         {"label", "list"},
         [](S l, S, S) { return cell(l) + "  " + cell(l) + "  " + l + "\n"; }},
        {"label edit", {"label", "edit", t}, [](S l, S, S) { return l + "\n"; }},
        {"milestone list",
         {"milestone", "list"},
         [](S l, S, S) { return cell(l) + "  open  " + cell(l) + "  " + l + "\n"; }},
        {"wiki list",
         {"wiki", "list"},
         [](S l, S, S) { return cell(l + ".md") + "  " + cell(l) + "  6\n"; }},
        {"pr list", {"pr", "list"}, [](S l, S, S) { return "1  open  " + l + "\n"; }},
        {"ci list", {"ci", "list"}, [](S l, S, S) { return cell(l) + "  pass\n"; }},
        {"ci view",
         {"ci", "view", "r1"},
         [&](S, S b, S) { return summary + "passed " + b + ".\n"; }},
        {"release list",
         {"release", "list"},
         [](S l, S, S) { return cell("v" + l) + "  2024-01-01T00:00:00Z  none\n"; }},
        {"release view",
         {"release", "view", "v1"},
         [](S, S b, S) { return "notes " + b + "\n"; },
         true},
        // A step's output and a patch are the file's bytes, raw wherever they go; the log's
        // header names the file as a view does.
        {"ci log",
         {"ci", "log", "r1"},
         [](S l, S, S r) { return "== " + l + ".log ==\n" + r + "\n"; }},
        {"pr diff", {"pr", "diff", "1"}, [](S, S, S r) { return "diff " + r + "\n"; }},
    };
    for (const View& v : views) {
      const fs::path& cwd = v.in_release_dir ? release_dir.path() : dir.path();
      const std::string what = d.what + ": " + v.what;
      expect_run(run_kelvo(cwd, v.args), 0, v.out(t, t, t), "", what + " piped");
      expect_run(run_on_terminal(cwd, v.args), 0, v.out(d.line, d.body, t), "",
                 what + " on a terminal");
    }
  }
}

// Warnings and errors quote what records hold: on a terminal their control characters show
// escaped as a body's do, their lines kept; into a pipe they are the bytes.
TEST(Terminal, StandardErrorShowsRecordTextEscapedOnATerminal) {
  TempDir dir;
  const std::string id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  dir.write(".brelt/issues/" + id + "/issue.md",
            "---\nid: " + id +
                "\ntitle: t\nstate: open\nlabels: []\nassignees: []\nmilestone: null\n"
                "created: 2026-01-01T00:00:01Z\nupdated: null\n\"\\e]0;owned\\a\\r\": 1\n---\n");
  const std::vector<std::string> args = {"issue", "view", "1", "--json", "--jq", ".title"};
  const std::string warning = "warning: issue.md: unknown field `";
  expect_run(run_kelvo(dir.path(), args), 0, "\"t\"\n", warning + "\x1b]0;owned\a\r`\n", "piped");
  expect_run(run_on_terminal(dir.path(), args, OnTerminal::Err), 0, "\"t\"\n",
             warning + "\\x1b]0;owned\\x07\\x0d`\n", "on a terminal");
}

}  // namespace
}  // namespace kelvo::e2e
