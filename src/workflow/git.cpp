// The git runner and the patch helpers of the merge gates.
#include "workflow/git.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/entity.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/process.h"

namespace kelvo {

namespace {

Result<GitOutput, CliError> run(const fs::path& cwd, const std::vector<std::string>& args,
                                std::optional<std::string_view> input,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  RunSpec spec;
  spec.env = env;
  spec.argv.reserve(args.size() + 1);
  spec.argv.emplace_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  // git may exit without reading all of its input; the caller judges the exit status alone.
  spec.in = input ? StdinSpec::buffer(*input) : StdinSpec::null();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran) return cli_error("git: not found");
  GitOutput out;
  out.exited = ran->status.exited;
  out.code = ran->status.code;
  out.out = std::move(ran->out);
  out.err = std::move(ran->err);
  return out;
}

// The first white-space separated word of a text.
std::string_view first_word(std::string_view text) {
  text = trim_unicode(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t j = end;
    if (is_unicode_space(next_codepoint(text, j))) break;
    end = j;
  }
  return text.substr(0, end);
}

bool is_landed_record_name(std::string_view name) {
  return name.size() >= 3 && name.front() != '.' && name.substr(name.size() - 3) == ".md";
}

bool body_holds_line(std::string_view body, std::string_view needle) {
  bool found = false;
  for_each_line(body, [&](std::string_view line) {
    found = trim_unicode(line) == needle;
    return !found;
  });
  return found;
}

}  // namespace

std::string join_file_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

Result<GitOutput, CliError> run_git(const fs::path& cwd, const std::vector<std::string>& args) {
  return run(cwd, args, std::nullopt);
}

Result<GitOutput, CliError> run_git_with_env(
    const fs::path& cwd, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  return run(cwd, args, std::nullopt, env);
}

Result<GitOutput, CliError> run_git_with_input(const fs::path& cwd,
                                               const std::vector<std::string>& args,
                                               std::string_view input) {
  return run(cwd, args, input);
}

CliResult refuse_option_ref(std::string_view label, std::string_view word) {
  if (word.empty() || word.front() != '-') return {};
  return cli_error(std::string(label) + " " + clip_line(utf8_lossy(word)) + ": bad ref");
}

CliError git_failure(std::string_view label, std::string_view stderr_bytes) {
  const std::string text = utf8_lossy(stderr_bytes);
  std::string_view line = "failed";
  if (!text.empty()) {
    line = text;
    size_t nl = line.find('\n');
    if (nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
  }
  std::string message(label);
  message += ": ";
  message += trim_unicode(line);
  return CliError{CliErrorKind::Error, clip_line(message)};
}

std::string normalize_line_ends(std::string_view patch) {
  std::string out;
  out.reserve(patch.size());
  for (size_t i = 0; i < patch.size(); ++i) {
    if (patch[i] != '\r') {
      out += patch[i];
      continue;
    }
    out += '\n';
    if (i + 1 < patch.size() && patch[i + 1] == '\n') ++i;
  }
  return out;
}

std::string patch_identity(const fs::path& repo, std::string_view patch) {
  const std::string normalized = normalize_line_ends(patch);
  auto id = run_git_with_input(repo, {"patch-id", "--stable"}, normalized);
  if (id && id->success()) {
    const std::string text = utf8_lossy(id->out);
    std::string_view word = first_word(text);
    if (word.size() >= 8) return std::string(word);
  }
  auto hash = run_git_with_input(repo, {"hash-object", "--stdin"}, normalized);
  if (hash && hash->success()) return std::string(trim_unicode(utf8_lossy(hash->out)));
  return "len" + std::to_string(normalized.size());
}

std::optional<MergeRecord> find_landed_merge(const fs::path& root, std::string_view identity) {
  auto reader = DirReader::open(root / "merges");
  if (!reader) return std::nullopt;
  auto entries = list_dir_at(reader->fd(), ".");
  if (!entries) return std::nullopt;
  const int dir_fd = reader->fd();
  // The records to read, in listing order.
  std::vector<const std::string*> names;
  names.reserve(entries->size());
  for (const DirEntry& entry : *entries) {
    if (entry.type != EntryType::File) continue;
    // The name as text differs from its bytes only where they are not UTF-8, which never
    // touches the ASCII dot and suffix looked at here.
    if (!is_landed_record_name(entry.name)) continue;
    names.push_back(&entry.name);
  }
  const std::string needle = "patch: " + std::string(identity);
  // The scan's answer is decided by the first record in listing order that either matches or
  // cannot be read. Workers read runs of the listing side by side; each stops at its first
  // deciding record, or once an earlier place has decided.
  std::atomic<size_t> decided{names.size()};
  std::vector<std::optional<MergeRecord>> found(names.size() == 0 ? 0 : 1);
  std::mutex found_lock;
  auto scan = [&](size_t begin, size_t end) {
    std::string buf;
    for (size_t i = begin; i < end && i < decided.load(std::memory_order_relaxed); ++i) {
      // Read beside the listing, never through a link: a record that turned into one since
      // the listing counts as unreadable.
      auto read =
          read_file_capped_at(dir_fd, names[i]->c_str(), kEntityCap, buf, {.no_follow = true});
      std::optional<MergeRecord> match;
      bool decides = !read;
      if (read) {
        auto loaded = parse_entity_text<MergeRecord>(buf, path_label(*names[i]));
        if (!loaded) {
          decides = true;
        } else {
          const MergeRecord& r = loaded->record;
          if (r.verdict == "pass" && r.applied && body_holds_line(loaded->body, needle)) {
            match = std::move(loaded->record);
            decides = true;
          }
        }
      }
      if (!decides) continue;
      const std::lock_guard<std::mutex> hold(found_lock);
      if (i < decided.load()) {
        decided.store(i);
        found[0] = std::move(match);
      }
      return;
    }
  };
  constexpr size_t kRecordsPerWorker = 256;
  for_chunks(names.size(), kRecordsPerWorker, scan);
  if (found.empty()) return std::nullopt;
  return std::move(found[0]);
}

std::string merge_record_stamp(std::string_view created) {
  std::string stamp(created);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  return stamp;
}

fs::path merge_record_name(std::string_view stamp, uint64_t n) {
  std::string name(stamp);
  if (n > 0) {
    name += '-';
    name += std::to_string(n);
  }
  name += ".md";
  return fs::path("merges") / name;
}

fs::path merge_record_path(const fs::path& root, std::string_view created) {
  const std::string stamp = merge_record_stamp(created);
  for (uint64_t n = 0;; ++n) {
    fs::path candidate = merge_record_name(stamp, n);
    struct stat st;
    if (::stat((root / candidate).c_str(), &st) != 0) return candidate;
  }
}

CoreResult<fs::path> write_new_merge_record(const fs::path& root, const MergeRecord& record,
                                            std::string_view body) {
  const std::string stamp = merge_record_stamp(record.created);
  // Start at the first name that looks free; a gate that takes it first only moves this one on.
  fs::path candidate = merge_record_path(root, record.created);
  uint64_t n = 0;
  while (candidate != merge_record_name(stamp, n)) ++n;
  for (;; ++n) {
    candidate = merge_record_name(stamp, n);
    auto created = create_merge_record_file(root, candidate, record, body);
    if (!created) return Err<CoreError>{std::move(created).error()};
    if (*created) return candidate;
  }
}

std::vector<std::string> parse_apply_conflicts(std::string_view stderr_bytes) {
  constexpr size_t kMaxConflicts = 8;
  constexpr std::string_view kPatchFailed = "patch failed: ";
  constexpr std::string_view kAlreadyExists = ": already exists";
  constexpr std::string_view kNoMatch = ": does not match index";
  const std::string stderr_text = utf8_lossy(stderr_bytes);
  std::vector<std::string> files;
  for_each_line(stderr_text, [&](std::string_view raw) {
    std::string_view line = raw;
    if (line.substr(0, 7) == "error: ") line.remove_prefix(7);
    line = trim_unicode(line);
    std::string_view candidate;
    if (line.substr(0, kPatchFailed.size()) == kPatchFailed) {
      candidate = line.substr(kPatchFailed.size());
      candidate = candidate.substr(0, candidate.find(':'));
    } else if (size_t at = line.find(kAlreadyExists); at != std::string_view::npos) {
      candidate = line.substr(0, at);
    } else if (size_t at2 = line.find(kNoMatch); at2 != std::string_view::npos) {
      candidate = line.substr(0, at2);
    } else {
      return true;
    }
    candidate = trim_unicode(candidate);
    if (candidate.empty()) return true;
    for (const auto& f : files) {
      if (f == candidate) return true;
    }
    files.emplace_back(candidate);
    return files.size() < kMaxConflicts;
  });
  return files;
}

}  // namespace kelvo
