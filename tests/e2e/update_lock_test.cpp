// Every verb that changes an issue or a task holds the record's lock from its read to its
// write: started while another holds that lock, it waits, and then changes what the holder
// left, so that the holder's change is not lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kIssueId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kTaskId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kCreated = "2026-01-01T00:00:01.000000000Z";

std::string issue_file(const std::string& title, const std::string& state) {
  return "---\nid: " + kIssueId + "\ntitle: " + title + "\nstate: " + state +
         "\nlabels: []\nassignees: []\nmilestone: null\ncreated: " + kCreated +
         "\nupdated: null\n---\n";
}

std::string issue_json(const std::string& title, const std::string& state,
                       const std::string& labels, const std::string& assignees,
                       const std::string& body) {
  return "{\"number\":1,\"title\":\"" + title + "\",\"state\":\"" + state + "\",\"labels\":[" +
         labels + "],\"assignees\":[" + assignees + "],\"milestone\":null,\"body\":\"" + body +
         "\",\"createdAt\":\"" + kCreated + "\",\"comments\":0}\n";
}

std::string task_file(const std::string& title, const std::string& status) {
  return "---\nid: " + kTaskId + "\ntitle: " + title + "\nstatus: " + status +
         "\ncreated: " + kCreated + "\n---\n";
}

std::string task_json(const std::string& title, const std::string& status) {
  return "{\"id\":\"" + kTaskId + "\",\"status\":\"" + status + "\",\"title\":\"" + title +
         "\",\"body\":\"\",\"createdAt\":\"" + kCreated + "\"}\n";
}

// The lock of a directory, held by the test as another command would hold it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Case {
  std::vector<std::string> args;
  std::string lock_dir;   // the directory whose lock the verb takes
  std::string file;       // the record it changes
  std::string before;     // the file as the verb starts
  std::string by_holder;  // what the holder of the lock writes while the verb waits
  std::string out;        // the verb's answer, made from what the holder left
  std::string written;    // a part of the file the verb writes: the holder's change and its own
};

TEST(UpdateLock, EveryChangingVerbWaitsAndKeepsTheHoldersChange) {
  ASSERT_TRUE(std::ifstream("/proc/locks").good()) << "the test watches /proc/locks";
  const std::string issue_dir = ".brelt/issues/" + kIssueId;
  const std::string issue = issue_dir + "/issue.md";
  const std::string task = ".brelt/tasks/" + kTaskId + ".md";
  const std::vector<Case> cases = {
      {{"issue", "edit", "1", "--body", "b"},
       issue_dir,
       issue,
       issue_file("t", "open"),
       issue_file("holder", "open"),
       issue_json("holder", "open", "", "", "b\\n"),
       "title: holder\n"},
      {{"issue", "label", "1", "--label", "l"},
       issue_dir,
       issue,
       issue_file("t", "open"),
       issue_file("holder", "open"),
       issue_json("holder", "open", "\"l\"", "", ""),
       "title: holder\nstate: open\nlabels:\n- l\n"},
      {{"issue", "assign", "1", "--assignee", "a"},
       issue_dir,
       issue,
       issue_file("t", "open"),
       issue_file("holder", "open"),
       issue_json("holder", "open", "", "\"a\"", ""),
       "title: holder\nstate: open\nlabels: []\nassignees:\n- a\n"},
      {{"issue", "close", "1"},
       issue_dir,
       issue,
       issue_file("t", "open"),
       issue_file("holder", "open"),
       issue_json("holder", "closed", "", "", ""),
       "title: holder\nstate: closed\n"},
      {{"issue", "reopen", "1"},
       issue_dir,
       issue,
       issue_file("t", "open"),
       issue_file("holder", "closed"),
       issue_json("holder", "open", "", "", ""),
       "title: holder\nstate: open\n"},
      {{"task", "move", kTaskId, "doing"},
       ".brelt/tasks",
       task,
       task_file("T", "todo"),
       task_file("holder", "todo"),
       task_json("holder", "doing"),
       "title: holder\nstatus: doing\n"},
      {{"task", "done", kTaskId},
       ".brelt/tasks",
       task,
       task_file("T", "todo"),
       task_file("holder", "todo"),
       task_json("holder", "done"),
       "title: holder\nstatus: done\n"},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.args);
    TempDir dir;
    dir.write(c.file, c.before);
    // Declared first, so that a failed check gives the lock back before kelvo is waited for.
    Process kelvo;
    HeldLock lock(dir.path() / c.lock_dir);
    ASSERT_TRUE(lock.held()) << what;
    RunSpec spec = kelvo_spec(dir.path(), c.args);
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    ASSERT_TRUE(kelvo.start(spec).ok()) << what;
    // A verb that took no lock would have written by now.
    EXPECT_TRUE(eventually([&] {
      return waits_for_a_lock(kelvo.pid()) || dir.read(c.file) != c.before;
    })) << what;
    EXPECT_TRUE(waits_for_a_lock(kelvo.pid())) << what;
    dir.write(c.file, c.by_holder);
    lock.release();
    auto done = kelvo.wait();
    ASSERT_TRUE(done.ok()) << what;
    expect_run({done->status.code, done->out, done->err}, 0, c.out, "", what);
    EXPECT_NE(dir.read(c.file).find(c.written), std::string::npos) << what << dir.read(c.file);
  }
}

}  // namespace
}  // namespace kelvo::e2e
