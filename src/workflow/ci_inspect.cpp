// ci list, view, log and cancel over the files a run leaves.
#include "workflow/ci_inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "cli/output.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "sys/process.h"
#include "workflow/ci_files.h"

namespace kelvo {

namespace {

// Far above any marker a run writes; a larger one is not ours.
constexpr size_t kMarkerCap = 1 << 20;
constexpr size_t kLogChunk = 1 << 20;

void print_text_line(std::string_view text) {
  std::string out = utf8_lossy(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  write_stdout(out);
}

// Prints a whole file as text a chunk at a time, invalid UTF-8 replaced as if the file were
// converted whole, then a line feed unless it ended with one. False on a read error.
bool print_file_as_text(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buf;
  std::string carry;
  char last = '\n';
  bool any = false;
  buf.resize(kLogChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    std::string chunk = std::move(carry);
    carry.clear();
    chunk.append(buf.data(), static_cast<size_t>(n));
    if (n > 0) {
      // Only a byte that is no continuation byte starts a character for certain: the bytes
      // from such a byte near the end wait for the next chunk.
      for (size_t k = 1; k <= 3 && k <= chunk.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(chunk[chunk.size() - k]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0x80) {
          carry = chunk.substr(chunk.size() - k);
          chunk.resize(chunk.size() - k);
        }
        break;
      }
    }
    if (!chunk.empty()) {
      std::string text = utf8_lossy(chunk);
      last = text.back();
      any = true;
      write_stdout(text);
    }
    if (n == 0) break;
  }
  if (!any || last != '\n') write_stdout("\n");
  return true;
}

bool is_regular_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Words of the marker split at Unicode white space.
std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = next_codepoint(text, i);
    if (is_unicode_space(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// A decimal process id from 1 to 4294967295, optionally after one "+".
std::optional<uint64_t> marker_pid(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 4294967295u) return std::nullopt;
  return v;
}

// Whether the recorded process may be signalled: it is gone, or it is still this tool.
bool may_signal(uint64_t pid) {
  auto cmdline =
      read_file_capped(fs::path("/proc/" + std::to_string(pid) + "/cmdline"), kMarkerCap);
  if (!cmdline) return true;
  if (cmdline->size() < 5) return false;
  return cmdline->find("kelvo") != std::string::npos;
}

// One run directory of `ci list`: its name as text and, when its summary loaded, the record.
struct RunSlot {
  std::string raw;   // the directory's file name
  std::string name;  // as text
  bool loaded = false;
  CiRun run;
  std::optional<std::string> schema_warning;
};

// The store's contained read, which follows a link at summary.md and refuses one that leads
// out of the data root.
void load_run_slowly(const fs::path& root, RunSlot& slot) {
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / slot.raw / "summary.md");
  if (!loaded) return;
  slot.loaded = true;
  slot.run = std::move(loaded->record);
  slot.schema_warning = std::move(loaded->schema_warning);
}

// The common case read straight from the runs directory, which lies inside the data root: a
// regular summary.md with no link on the way. Anything else goes the slow way.
void load_run(int runs_fd, const fs::path& root, std::string& buf, RunSlot& slot) {
  const std::string rel = slot.raw + "/summary.md";
  auto read = read_file_capped_at(runs_fd, rel.c_str(), kEntityCap, buf, {.beneath = true});
  if (!read) {
    switch (read.error().kind) {
      case ReadErrorKind::NotFound:
      case ReadErrorKind::TooLarge:
        return;
      default:
        load_run_slowly(root, slot);
        return;
    }
  }
  if (auto quick = quick_ci_run(buf)) {
    slot.loaded = true;
    slot.run = std::move(quick->run);
    return;
  }
  auto loaded = parse_ci_run_text(buf, "summary.md");
  if (!loaded) return;
  slot.loaded = true;
  slot.run = std::move(loaded->record);
  slot.schema_warning = std::move(loaded->schema_warning);
}

// Every run directory of ci/runs in listing order, their summaries loaded on up to eight
// workers in contiguous chunks, so that the result is that of a load one after another.
std::vector<RunSlot> load_runs(const fs::path& root) {
  std::vector<RunSlot> slots;
  const fs::path runs_dir = ci_runs_dir(root);
  auto reader = DirReader::open(runs_dir);
  if (!reader) return slots;
  auto entries = list_dir_at(reader->fd(), ".");
  if (!entries) return slots;
  for (DirEntry& e : *entries) {
    // A link, even to a run directory, is no run; nor is a dot name.
    if (e.type != EntryType::Dir) continue;
    std::string name = utf8_lossy(e.name);
    if (name.empty() || name.front() == '.') continue;
    slots.push_back(RunSlot{std::move(e.name), std::move(name), false, {}, std::nullopt});
  }
  const int runs_fd = dir_contained(root, fs::path("ci") / "runs") ? reader->fd() : -1;
  auto load_chunk = [&](size_t begin, size_t end) {
    std::string buf;
    for (size_t i = begin; i < end; ++i) {
      if (runs_fd < 0) {
        load_run_slowly(root, slots[i]);
      } else {
        load_run(runs_fd, root, buf, slots[i]);
      }
    }
  };
  const unsigned workers = worker_count(slots.size());
  if (workers <= 1) {
    load_chunk(0, slots.size());
    return slots;
  }
  const size_t chunk = (slots.size() + workers - 1) / workers;
  std::vector<std::jthread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    const size_t begin = std::min(slots.size(), w * chunk);
    const size_t end = std::min(slots.size(), begin + chunk);
    pool.emplace_back(load_chunk, begin, end);
  }
  return slots;
}

}  // namespace

CliResult cmd_ci_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo ci list");
  std::vector<std::pair<std::string, CiRun>> runs;
  std::vector<RunSlot> slots = load_runs(root);
  runs.reserve(slots.size());
  // Warnings in listing order, as a load one run after another would print them.
  for (RunSlot& slot : slots) {
    if (!slot.loaded) continue;
    if (slot.schema_warning) print_warning(*slot.schema_warning);
    runs.emplace_back(std::move(slot.name), std::move(slot.run));
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (args_flag(args, "json")) {
    const auto jq = args_value(args, "jq");
    if (runs.empty()) {
      emit_json("[]", jq);
      return {};
    }
    if (jq) {
      for (const auto& [name, run] : runs)
        emit_json(ci_run_json(CiRun{run.run, run.verdict, run.created, {}}), jq);
      return {};
    }
    // Without jq each object is its own line; the lines go out in one piece.
    std::string lines;
    for (const auto& [name, run] : runs) {
      lines += ci_run_json(CiRun{run.run, run.verdict, run.created, {}});
      lines += '\n';
    }
    write_stdout(lines);
    return {};
  }
  if (runs.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(runs.size());
  for (const auto& [name, run] : runs) rows.push_back({run.run, run.verdict});
  write_stdout(render_table(rows) + "\n");
  return {};
}

CliResult cmd_ci_view(const Args&, const fs::path& root, const std::string& word) {
  auto run = check_run_name(word);
  if (!run) return Err<CliError>{std::move(run).error()};
  auto bytes = read_entity_bytes(root, fs::path("ci") / "runs" / *run / "summary.md");
  if (!bytes) {
    if (bytes.error().kind == CoreErrorKind::NotFound)
      return cli_error("ci " + *run + ": not found");
    return core_error_to_cli(bytes.error());
  }
  if (!is_utf8(*bytes)) return cli_error("ci " + *run + ": not utf-8");
  std::string& text = *bytes;
  if (text.empty() || text.back() != '\n') text += '\n';
  write_stdout(text);
  return {};
}

CliResult cmd_ci_log(const Args&, const fs::path& root, const std::vector<std::string>& words) {
  auto run = check_run_name(words.front());
  if (!run) return Err<CliError>{std::move(run).error()};
  if (!is_regular_following_links(ci_summary_path(root, *run))) {
    return cli_error("ci " + *run + ": not found");
  }
  if (words.size() == 2) {
    auto step = check_run_name(words[1]);
    if (!step) return Err<CliError>{std::move(step).error()};
    auto bytes =
        read_entity_bytes(root, fs::path("ci") / "runs" / *run / "steps" / (*step + ".log"));
    if (!bytes) {
      if (bytes.error().kind == CoreErrorKind::NotFound) {
        return cli_error("ci " + *run + " " + *step + ": not found");
      }
      return core_error_to_cli(bytes.error());
    }
    print_text_line(*bytes);
    return {};
  }
  const fs::path steps_dir = ci_run_dir(root, *run) / "steps";
  auto entries = list_dir(steps_dir);
  if (!entries) return {};
  std::vector<std::pair<std::string, std::string>> files;  // shown name, raw name
  for (const DirEntry& e : *entries) {
    if (e.type == EntryType::File) files.emplace_back(utf8_lossy(e.name), e.name);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [shown, raw] : files) {
    write_stdout("== " + shown + " ==\n");
    if (!print_file_as_text(steps_dir / raw)) return cli_io_error(kCiIoError);
  }
  return {};
}

CliResult cmd_ci_cancel(const Args&, const fs::path& root) {
  auto marker = read_file_capped(ci_marker_path(root), kMarkerCap);
  if (!marker || !is_utf8(*marker)) return cli_error("ci: no running run");
  const std::vector<std::string> words = split_white(*marker);
  if (words.empty()) return cli_error("ci: no running run");
  auto run = check_run_name(words[0]);
  if (!run) return Err<CliError>{std::move(run).error()};
  if (words.size() > 1) {
    if (auto pid = marker_pid(words[1]); pid && may_signal(*pid)) {
      RunSpec kill;
      kill.argv = {"kill", std::to_string(*pid)};
      (void)run_process(kill);
    }
  }
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / *run / "summary.md");
  if (loaded) {
    if (loaded->schema_warning) print_warning(*loaded->schema_warning);
    if (loaded->record.verdict == "running") {
      auto w = write_ci_summary(root, *run, "cancelled", loaded->record.created,
                                loaded->record.steps, "cancelled.\n");
      if (!w) return w;
    }
  }
  ::unlink(ci_marker_path(root).c_str());
  write_stdout(*run + " cancelled\n");
  return {};
}

}  // namespace kelvo
