// A small child-process layer over posix_spawnp: start a program by name or path with its
// arguments, working directory, added environment and stream dispositions, then wait.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

enum class Stream { Inherit, Capture, Null, Pipe };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program: a name searched on PATH, or a path
  std::string cwd;                // empty: the current directory
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  Stream in = Stream::Null;  // Pipe: the caller writes through `write_stdin`
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
};

struct ProcessExit {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal number
  bool success() const { return exited && code == 0; }
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child; false when it cannot be started (not found, not executable).
  bool start(const ProcessSpec& spec);

  // Writes all of `data` to the child's standard input (Stream::Pipe), then closes it.
  // Returns false when the write failed (the pipe is closed all the same).
  bool write_stdin_and_close(std::string_view data);

  // Waits for the exit, collecting captured output meanwhile. nullopt when waiting failed.
  std::optional<ProcessExit> wait();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pid() const { return pid_; }

 private:
  // Writes `input` to the child's standard input while reading the captured streams; with
  // `drain`, goes on until both captured streams have ended.
  bool pump(std::string_view input, bool drain);

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace kelvo
