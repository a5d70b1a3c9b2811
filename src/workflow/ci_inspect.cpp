// ci list, view and log over the files a run leaves.
#include "workflow/ci_inspect.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "cli/jq_list.h"
#include "cli/output.h"
#include "core/json_views.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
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

// What `ci list` keeps of one loaded run: where its texts lie in its batch's text.
struct TextSpan {
  size_t at = 0;
  size_t len = 0;
};
struct ListedRun {
  TextSpan name;       // the directory's name as text: the sort key
  TextSpan shown;      // the table's two cells (run, then verdict), or the JSON object
  size_t run_len = 0;  // in the table form, where the run cell ends and the verdict begins
  std::optional<TextSpan> schema_warning;
};

// One batch of run directories as loaded: the texts of its runs laid one after another, so
// that ten thousand runs cost a few strings rather than several each.
struct RunBatch {
  std::string text;
  std::vector<ListedRun> runs;  // in listing order; runs that did not load are left out
  // A run that does not load is left out; it never ends the listing.
  bool failed() const { return false; }

  TextSpan add(std::string_view t) {
    const TextSpan span{text.size(), t.size()};
    text += t;
    return span;
  }
  std::string_view view(TextSpan span) const {
    return std::string_view(text).substr(span.at, span.len);
  }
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

// One loading thread's share: each batch's summaries read, and what is shown of each run
// (its table cells, or its JSON object) made there, off the printing thread.
class RunWorker {
 public:
  RunWorker(const fs::path& root, int runs_fd, bool json)
      : root_(&root), runs_fd_(runs_fd), json_(json) {}

  void load(const std::vector<std::string>& raws, RunBatch& out) {
    out.runs.reserve(raws.size());
    for (const std::string& raw : raws) {
      auto loaded = load_run(runs_fd_, *root_, raw, buf_);
      if (!loaded) continue;
      const CiRun& run = loaded->run;
      ListedRun& listed = out.runs.emplace_back();
      // Names are nearly always UTF-8 already: those are taken as they are, with no copy.
      listed.name = is_utf8(raw) ? out.add(raw) : out.add(utf8_lossy(raw));
      if (json_) {
        listed.shown = out.add(ci_run_json(CiRun{run.run, run.verdict, run.created, {}}));
      } else {
        listed.shown = out.add(run.run);
        listed.shown.len += out.add(run.verdict).len;
        listed.run_len = run.run.size();
      }
      if (loaded->schema_warning) listed.schema_warning = out.add(*loaded->schema_warning);
    }
  }

 private:
  const fs::path* root_;
  int runs_fd_;
  bool json_;
  std::string buf_;  // one read buffer for all the summaries this thread reads
};

// Run directories are handed to the loading threads in batches of this many while the
// listing goes on.
constexpr size_t kRunBatch = 128;

// One loaded run in printing order: its directory name, its batch and its entry there.
struct RunRef {
  std::string_view name;
  const RunBatch* batch;
  const ListedRun* run;
};

// No runs: nothing at all as a table, "[]" as JSON.
CliResult ci_list_nothing(bool json, const std::optional<std::string>& jq) {
  if (json) emit_json("[]", jq);
  return {};
}

}  // namespace

CliResult cmd_ci_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo ci list");
  const bool json = args_flag(args, "json");
  const auto jq = args_value(args, "jq");

  // The loading threads' heaps grow in large steps: each small step is an mprotect, which
  // stops every other thread of the process for a moment.
  ignore_failure(mallopt(M_TOP_PAD, 16 << 20), "heaps that grow in small steps are only slower");
  auto reader = DirReader::open(ci_runs_dir(root));
  if (!reader) return ci_list_nothing(json, jq);
  // Opened before the loader starts, since its threads copy the descriptor table as they
  // start.
  const int runs_fd = dir_contained(root, fs::path("ci") / "runs") ? reader->fd() : -1;
  BatchLoader<std::vector<std::string>, RunBatch, RunWorker> loader(
      worker_count(SIZE_MAX), [&] { return RunWorker(root, runs_fd, json); });
  std::vector<std::string> batch;
  DirEntry entry;
  for (;;) {
    auto more = reader->next(entry);
    // A listing that fails is no listing at all.
    if (!more) return ci_list_nothing(json, jq);
    if (!*more) break;
    // A link, even to a run directory, is no run; nor is a dot name (a name's text starts
    // with "." exactly when its bytes do).
    if (entry.type != EntryType::Dir || entry.name.empty() || entry.name.front() == '.') continue;
    batch.push_back(std::move(entry.name));
    if (batch.size() == kRunBatch) loader.push(std::exchange(batch, {}));
  }
  if (!batch.empty()) loader.push(std::move(batch));
  loader.finish();

  std::vector<RunRef> order;
  // Warnings in listing order, as a load one run after another would print them.
  for (const auto& slot : loader.slots()) {
    if (slot.broke != LoadBreak::None) return load_break_error("ci list", slot.broke);
    const RunBatch& b = slot.outcome;
    for (const ListedRun& r : b.runs) {
      if (r.schema_warning) print_warning(b.view(*r.schema_warning));
      order.push_back(RunRef{b.view(r.name), &b, &r});
    }
  }
  if (order.empty()) return ci_list_nothing(json, jq);
  // Newest first by directory name; names that read alike as text keep their listing order.
  std::stable_sort(order.begin(), order.end(),
                   [](const RunRef& a, const RunRef& b) { return a.name > b.name; });
  if (json) {
    if (jq) {
      // Each run's line as jq run on that line alone prints it.
      JqListPrinter printer(*jq);
      for (const RunRef& r : order) printer.add(r.batch->view(r.run->shown));
      printer.finish();
      return {};
    }
    // Without jq each object is its own line; the lines go out in one piece.
    size_t total = 0;
    for (const RunRef& r : order) total += r.run->shown.len + 1;
    std::string lines;
    lines.reserve(total);
    for (const RunRef& r : order) {
      lines += r.batch->view(r.run->shown);
      lines += '\n';
    }
    write_stdout(lines);
    return {};
  }
  std::vector<std::string_view> cells;
  cells.reserve(order.size() * 2);
  for (const RunRef& r : order) {
    const std::string_view shown = r.batch->view(r.run->shown);
    cells.push_back(shown.substr(0, r.run->run_len));
    cells.push_back(shown.substr(r.run->run_len));
  }
  const std::vector<size_t> row_sizes(order.size(), 2);
  write_stdout(render_table_cells(cells, row_sizes) + "\n");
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

}  // namespace kelvo
