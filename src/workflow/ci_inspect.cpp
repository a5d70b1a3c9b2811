// ci list, view and log over the files a run leaves.
#include "workflow/ci_inspect.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "cli/jq_list.h"
#include "cli/output.h"
#include "core/json_views.h"
#include "core/listing.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "sys/memory_tuning.h"
#include "workflow/ci_files.h"

namespace kelvo {

namespace {

constexpr size_t kLogChunk = 1 << 20;

void print_text_line(std::string_view text) {
  std::string out = utf8_lossy(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  write_stdout(out);
}

// Prints a whole file as text a chunk at a time, invalid UTF-8 replaced as if the file were
// converted whole, then a line feed unless it ended with one. False on a read error.
bool print_file_as_text(const fs::path& path) {
  std::string carry;
  char last = '\n';
  bool any = false;
  auto print = [&](std::string chunk) {
    if (chunk.empty()) return;
    std::string text = utf8_lossy(chunk);
    last = text.back();
    any = true;
    write_stdout(text);
  };
  auto read = read_file_in_pieces(path.c_str(), kLogChunk, [&](std::string_view piece) {
    std::string chunk = std::move(carry);
    carry.clear();
    chunk.append(piece);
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
    print(std::move(chunk));
  });
  if (!read) return false;
  print(std::move(carry));
  if (!any || last != '\n') write_stdout("\n");
  return true;
}

// What `ci list` keeps of one loaded run: where its texts lie in its worker's text.
struct ListedRun {
  TextArena::Span shown;  // the table's two cells (run, then verdict), or the JSON object
  size_t run_len = 0;     // in the table form, where the run cell ends and the verdict begins
};

// What one batch of run directories yields besides its runs: the older-schema warnings, in
// listing order. A run that does not load is left out; it never ends the listing.
struct RunBatch : NeverFails {
  std::vector<std::string> warnings;
};

// A summary as `ci list` takes it: the record and its older-schema warning, if any.
struct LoadedRun {
  CiRun run;
  std::optional<std::string> schema_warning;
};

// The store's contained read, which follows a link at summary.md and refuses one that leads
// out of the data root.
std::optional<LoadedRun> load_run_slowly(const fs::path& root, const std::string& raw) {
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / raw / "summary.md");
  if (!loaded) return std::nullopt;
  return LoadedRun{std::move(loaded->record), std::move(loaded->schema_warning)};
}

// The common case read straight from the runs directory, when it lies inside the data root
// (`runs_fd` not -1): a regular summary.md with no link on the way. Anything else goes the
// slow way. What the store's read refuses, text that is not UTF-8 among it, is left out here
// as well.
std::optional<LoadedRun> load_run(int runs_fd, const fs::path& root, const std::string& raw,
                                  std::string& buf) {
  if (runs_fd < 0) return load_run_slowly(root, raw);
  const std::string rel = raw + "/summary.md";
  auto read = read_file_capped_at(runs_fd, rel.c_str(), kEntityCap, buf, {.beneath = true});
  if (!read) {
    switch (read.error().kind) {
      case ReadErrorKind::NotFound:
      case ReadErrorKind::TooLarge:
        return std::nullopt;
      default:
        return load_run_slowly(root, raw);
    }
  }
  // The quick reader takes printable ASCII only, which is UTF-8.
  if (auto quick = quick_ci_run(buf)) return LoadedRun{std::move(quick->run), std::nullopt};
  if (!is_utf8(buf)) return std::nullopt;
  auto loaded = parse_ci_run_text(buf, "summary.md");
  if (!loaded) return std::nullopt;
  return LoadedRun{std::move(loaded->record), std::move(loaded->schema_warning)};
}

// One loading thread's share: each run's summary read, and what is shown of it (its table
// cells, or its JSON object) made here, off the printing thread; placed newest first by its
// directory name.
class RunWorker {
 public:
  using Order = TextOrderDescending;
  using Outcome = RunBatch;

  RunWorker(const fs::path& root, int runs_fd, bool json)
      : root_(&root), runs_fd_(runs_fd), json_(json) {}

  void load(const ListedName& entry, Placer<Order>& out, RunBatch& batch) {
    const std::string raw(entry.name);
    auto loaded = load_run(runs_fd_, *root_, raw, buf_);
    if (!loaded) return;
    const CiRun& run = loaded->run;
    ListedRun& listed = runs.emplace_back();
    // Names are nearly always UTF-8 already: those are taken as they are, with no copy.
    const auto name = is_utf8(raw) ? text.add(raw) : text.add(utf8_lossy(raw));
    if (json_) {
      listed.shown = text.add(ci_run_json(CiRun{run.run, run.verdict, run.created, {}}));
    } else {
      // Both cells as one text: the arena keeps a text, not two added in turn, in one piece.
      // The verdict is one of the fixed words.
      cells_.clear();
      append_shown(cells_, run.run);
      listed.run_len = cells_.size();
      cells_ += run.verdict;
      listed.shown = text.add(cells_);
    }
    if (loaded->schema_warning) batch.warnings.push_back(std::move(*loaded->schema_warning));
    out.add(text.view(name), static_cast<uint32_t>(runs.size() - 1));
  }

  std::vector<ListedRun> runs;
  TextArena text;

 private:
  const fs::path* root_;
  int runs_fd_;
  bool json_;
  std::string buf_;    // one read buffer for all the summaries this thread reads
  std::string cells_;  // a table row's two cells, joined for the arena
};

using RunListing = Listing<RunWorker>;

// Run directories are handed to the loading threads in batches of this many while the
// listing goes on.
constexpr size_t kRunBatch = 128;

// No runs: nothing at all as a table, "[]" as JSON.
CliResult ci_list_nothing(bool json, const std::optional<std::string>& jq) {
  if (json) emit_json("[]", jq);
  return {};
}

// What is shown of each run, newest first.
std::vector<std::pair<std::string_view, size_t>> shown_in_order(const RunListing& listing) {
  std::vector<std::pair<std::string_view, size_t>> shown;
  shown.reserve(listing.added());
  listing.for_each_in_order([&](const RunWorker& w, const auto& item, uint64_t) {
    const ListedRun& r = w.runs[item.index];
    shown.emplace_back(w.text.view(r.shown), r.run_len);
  });
  return shown;
}

void print_runs_json(const std::vector<std::pair<std::string_view, size_t>>& shown,
                     const std::optional<std::string>& jq) {
  if (jq) {
    // Each run's line as jq run on that line alone prints it.
    JqListPrinter printer(*jq);
    for (const auto& s : shown) printer.add(s.first);
    printer.finish();
    return;
  }
  // Without jq each object is its own line; the lines go out in one piece.
  size_t total = 0;
  for (const auto& s : shown) total += s.first.size() + 1;
  std::string lines;
  lines.reserve(total);
  for (const auto& s : shown) {
    lines += s.first;
    lines += '\n';
  }
  write_stdout(lines);
}

void print_runs_table(const std::vector<std::pair<std::string_view, size_t>>& shown) {
  std::vector<std::string_view> cells;
  cells.reserve(shown.size() * 2);
  for (const auto& [text, run_len] : shown) {
    cells.push_back(text.substr(0, run_len));
    cells.push_back(text.substr(run_len));
  }
  const std::vector<size_t> row_sizes(shown.size(), 2);
  write_stdout(render_table_cells(cells, row_sizes) + "\n");
}

}  // namespace

CliResult cmd_ci_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo ci list");
  const bool json = args_flag(args, "json");
  const auto jq = args_value(args, "jq");

  grow_heaps_in_large_steps();
  auto dir = DirReader::open(ci_runs_dir(root));
  if (!dir) {
    // Runs that are there but cannot be listed are no empty list.
    CoreError e = list_error_to_core(dir.error(), "ci runs");
    if (e.kind == CoreErrorKind::NotFound) return ci_list_nothing(json, jq);
    return core_error_to_cli(e);
  }
  // Opened before the loader starts, since its threads copy the descriptor table as they
  // start.
  const int runs_fd = dir_contained(root, fs::path("ci") / "runs") ? dir->fd() : -1;
  RunListing listing(0, kRunBatch, [&] { return RunWorker(root, runs_fd, json); });
  // A link, even to a run directory, is no run; nor is a dot name (a name's text starts with
  // "." exactly when its bytes do).
  listing.add_entries(*dir, [](const DirEntry& e) {
    return e.type == EntryType::Dir && !e.name.empty() && e.name.front() != '.';
  });
  // Warnings in listing order, as a load one run after another would print them.
  auto end = listing.finish([](LoadBreak why) { return load_break_error("ci list", why).error; },
                            [](const RunBatch& b) {
                              for (const auto& w : b.warnings) print_warning(w);
                            });
  if (!end) return forward_error(std::move(end));
  const auto shown = shown_in_order(listing);
  if (shown.empty()) return ci_list_nothing(json, jq);
  if (json) {
    print_runs_json(shown, jq);
  } else {
    print_runs_table(shown);
  }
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
  // The summary names its steps after their scripts' file names, which git brings.
  std::string text = shown(*bytes, TextShape::Body);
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
  if (!entries) {
    // A run that wrote no log has no steps directory; logs that are there but cannot be
    // listed are not "no logs".
    if (list_error_to_core(entries.error(), "steps").kind == CoreErrorKind::NotFound) return {};
    return cli_io_error(kCiIoError);
  }
  std::vector<std::pair<std::string, std::string>> files;  // name as text, raw name
  for (const DirEntry& e : *entries) {
    if (e.type == EntryType::File) files.emplace_back(utf8_lossy(e.name), e.name);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, raw] : files) {
    // The log's own bytes go out as they are; its name, which git brings, is the view's.
    write_stdout("== " + shown(name) + " ==\n");
    if (!print_file_as_text(steps_dir / raw)) return cli_io_error(kCiIoError);
  }
  return {};
}

}  // namespace kelvo
