// release install on a terminal, run as a job of a job-control shell (job_shell.py): the
// installer reads the terminal and gets its Ctrl-C and Ctrl-Z, a stop of the installer stops the
// job until the shell continues it, a signal sent to kelvo reaches the installer's group, and the
// terminal is kelvo's again once the installer has ended, whichever way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "release_fixture.h"
#include "sys/proc_identity.h"
#include "testing/require_program.h"

namespace kelvo::e2e {
namespace {

using nlohmann::json;

// kelvo's `release install main` in `p` as the job `job` describes (start, on_stop, input), and
// what the shell saw.
json run_as_job(const ScriptProject& p, json job) {
  job["argv"] = {kelvo_binary(), "release", "install", "main"};
  job["cwd"] = p.path().string();
  job["env"] = {{"TMPDIR", p.tmp().string()}};
  RunSpec spec;
  spec.argv = {"python3", std::string(KELVO_SOURCE_DIR) + "/tests/e2e/job_shell.py", job.dump()};
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran) return {{"error", "python3 could not be run"}};
  try {
    return json::parse(ran->out);
  } catch (const json::exception&) {
    return {{"unreadable answer", ran->out}, {"stderr", ran->err}};
  }
}

struct Case {
  std::string what;
  std::string installer;  // install.sh after its first line
  json job;
  std::string terminal;
  std::vector<std::string> events;
};

// Reads a line, once it said so.
const std::string kReads = "echo ready; read x; echo \"got $x\"\n";

TEST(InstallOnATerminal, TheInstallerRunsAsTheForegroundJob) {
  REQUIRE_PROGRAM("python3");
  const json ctrl_z = {{"after", "ready\n"}, {"type", "\x1a"}};
  const std::string ran = "ready\ngot hello\nran ./install.sh main\n";
  const std::vector<Case> cases = {
      {"reads the terminal",
       "printf 'name? '; read x; echo \"got $x\"\n",
       {{"start", "foreground"}, {"input", {{{"after", "name? "}, {"type", "hello\n"}}}}},
       "name? got hello\nran ./install.sh main\n",
       {"kelvo exited 0, terminal to kelvo"}},
      // The interrupt reaches the installer's group alone: kelvo reports the failure.
      {"Ctrl-C",
       kReads,
       {{"start", "foreground"}, {"input", {{{"after", "ready\n"}, {"type", "\x03"}}}}},
       "ready\nerror: install failed\n",
       {"kelvo exited 1, terminal to kelvo"}},
      {"Ctrl-Z, then fg",
       kReads,
       {{"start", "foreground"},
        {"on_stop", {"fg"}},
        {"input", {ctrl_z, {{"after_events", 1}, {"type", "hello\n"}}}}},
       ran,
       {"kelvo stopped by SIGTSTP, terminal to kelvo", "kelvo exited 0, terminal to kelvo"}},
      // Continued in the background, the installer's read stops the job again.
      {"Ctrl-Z, then bg, then fg",
       kReads,
       {{"start", "foreground"},
        {"on_stop", {"bg", "fg"}},
        {"input", {ctrl_z, {{"after_events", 2}, {"type", "hello\n"}}}}},
       ran,
       {"kelvo stopped by SIGTSTP, terminal to kelvo",
        "kelvo stopped by SIGTTIN, terminal to shell", "kelvo exited 0, terminal to kelvo"}},
      {"started in the background, then fg",
       kReads,
       {{"start", "background"},
        {"on_stop", {"fg"}},
        {"input", {{{"after_events", 1}, {"type", "hello\n"}}}}},
       ran,
       {"kelvo stopped by SIGTTIN, terminal to shell", "kelvo exited 0, terminal to kelvo"}},
      // kelvo leads the session: its group cannot be stopped from the terminal, so a Ctrl-Z is
      // without effect; once it ends the terminal is no group's.
      {"Ctrl-Z where kelvo leads the session",
       kReads,
       {{"start", "session"}, {"input", {ctrl_z, {{"after", ""}, {"type", "hello\n"}}}}},
       ran,
       {"kelvo exited 0, terminal to no group"}},
      // There an installer stopped for the terminal's sake stops kelvo for good, until continued.
      {"SIGTTIN where kelvo leads the session",
       "echo ready; kill -TTIN $$; echo after\n",
       {{"start", "session"}, {"on_stop", {"continue"}}},
       "ready\nafter\nran ./install.sh main\n",
       {"kelvo stopped by SIGSTOP, terminal to kelvo", "kelvo exited 0, terminal to no group"}},
  };
  for (const Case& c : cases) {
    ScriptProject p;
    p.write("install.sh", "#!/bin/sh\n" + c.installer);
    const json want = {{"terminal", c.terminal}, {"events", c.events}, {"input left", 0}};
    const json got = run_as_job(p, c.job);
    EXPECT_EQ(got, want) << c.what << "\n" << got.dump() << "\n" << want.dump();
  }
}

// An installer that cannot be started had taken the terminal in the child all the same.
TEST(InstallOnATerminal, AnInstallerThatCannotStartLeavesTheTerminalToKelvo) {
  REQUIRE_PROGRAM("python3");
  ScriptProject p;
  ::chmod((p.path() / "install.sh").c_str(), 0644);
  const json want = {{"terminal", "error: install failed\n"},
                     {"events", {"kelvo exited 1, terminal to kelvo"}},
                     {"input left", 0}};
  const json got = run_as_job(p, {{"start", "foreground"}});
  EXPECT_EQ(got, want) << got.dump();
}

// SIGTERM sent to kelvo ends the installer and what it started in its group, before kelvo ends
// the way the signal would have ended it. Both ignore the hangup that the shell's end sends to
// the terminal's foreground group.
TEST(InstallOnATerminal, ASignalToKelvoReachesTheInstallersGroup) {
  REQUIRE_PROGRAM("python3");
  ScriptProject p;
  p.write("install.sh",
          "#!/bin/sh\ntrap '' HUP\nsleep 300 </dev/null >/dev/null 2>&1 &\n"
          "echo $! > child.pid; echo $$ > installer.pid; echo ready\n"
          "exec </dev/null >/dev/null 2>&1\nwait\n");
  const json want = {{"terminal", "ready\n"},
                     {"events", {"kelvo killed by SIGTERM, terminal to kelvo"}},
                     {"input left", 0}};
  const json got = run_as_job(
      p, {{"start", "foreground"}, {"input", {{{"after", "ready\n"}, {"signal", "SIGTERM"}}}}});
  EXPECT_EQ(got, want) << got.dump();
  for (const char* file : {"installer.pid", "child.pid"}) {
    const std::string text = p.read(file);
    ASSERT_FALSE(text.empty()) << file;
    const pid_t pid = std::stoi(text);
    const bool gone = eventually([pid] {
      const auto stat = read_proc_stat(pid);
      return !stat || stat->state == 'Z';
    });
    EXPECT_TRUE(gone) << file;
    if (!gone) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace kelvo::e2e
