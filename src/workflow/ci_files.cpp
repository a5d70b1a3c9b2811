// CI run files: names, the summary text and the replace-by-rename writer.
#include "workflow/ci_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/entity.h"
#include "core/id_gen.h"
#include "core/records.h"
#include "core/store_io.h"
#include "core/text.h"
#include "core/yaml_plain.h"
#include "core/yaml_scalar.h"
#include "sys/dir_lock.h"
#include "sys/fd_read.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/marked_processes.h"
#include "sys/proc_identity.h"
#include "sys/temp_name.h"

namespace kelvo {

std::string quote_step_name(std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) plain = plain && is_plain_safe_byte(c);
  // "-" alone opens a sequence entry; true, null, 10, 1e3, .inf and the like read as
  // something other than text, and the summary would no longer load.
  if (plain && name != "-" && resolve_plain_scalar(name).is_string()) return std::string(name);
  // YAML allows a byte-order mark only where a document starts: inside a name it is escaped.
  return yaml_double_quoted(name, /*escape_bom=*/true);
}

std::string ci_summary_text(const std::string& run, const std::string& verdict,
                            const std::string& created, const std::vector<CiRunStep>& steps,
                            std::string_view body) {
  std::string out;
  out.reserve(96 + steps.size() * 64 + body.size());
  out += "---\nrun: ";
  out += run;
  out += "\nverdict: ";
  out += verdict;
  out += "\ncreated: ";
  out += created;
  out += '\n';
  if (steps.empty()) {
    out += "steps: []\n";
  } else {
    out += "steps:\n";
    for (const CiRunStep& s : steps) {
      out += "  - name: ";
      out += quote_step_name(s.name);
      out += "\n    exit: ";
      out += std::to_string(s.exit);
      out += "\n    duration_ms: ";
      out += std::to_string(s.duration_ms);
      out += '\n';
    }
  }
  out += "---\n";
  out += body;
  return out;
}

fs::path ci_temp_path(const fs::path& target) {
  return target.parent_path() / replace_extension_name(target.filename().native(), "tmp");
}

CliResult write_ci_file(const fs::path& target, const FileContent& content) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return cli_io_error(kCiIoError);
  // Whatever stands at the temporary name (a link planted there, a hard link to another
  // file, a leftover of a killed run) is removed rather than written through. A flush that
  // fails does not fail the run: the file is whole for every reader all the same.
  const ReplaceOptions options{.reclaim_temp = true, .flush = Flush::BestEffort};
  if (replace_file(target, ci_temp_path(target), content, options) != ReplaceOutcome::Replaced) {
    return cli_io_error(kCiIoError);
  }
  return {};
}

CliResult write_ci_summary(const fs::path& root, const std::string& run, const std::string& verdict,
                           const std::string& created, const std::vector<CiRunStep>& steps,
                           std::string_view body) {
  return write_ci_file(ci_summary_path(root, run),
                       ci_summary_text(run, verdict, created, steps, body));
}

namespace {

// The rest of the line after `prefix` at `at`, moving `at` past its line break.
std::optional<std::string_view> take_line(std::string_view text, size_t& at,
                                          std::string_view prefix) {
  if (text.substr(at, prefix.size()) != prefix) return std::nullopt;
  const size_t start = at + prefix.size();
  const size_t end = text.find('\n', start);
  if (end == std::string_view::npos) return std::nullopt;
  at = end + 1;
  return text.substr(start, end - start);
}

// A plain name as it stands, or a double-quoted one with the writer's five short escapes.
std::optional<std::string> step_name_of(std::string_view written) {
  if (written.empty() || written.front() != '"') return std::string(written);
  if (written.size() < 2 || written.back() != '"') return std::nullopt;
  std::string name;
  for (size_t i = 1; i + 1 < written.size(); ++i) {
    char c = written[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (++i + 1 >= written.size()) return std::nullopt;
      switch (written[i]) {
        case 't':
          c = '\t';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case '"':
        case '\\':
          c = written[i];
          break;
        default:
          return std::nullopt;
      }
    }
    name += c;
  }
  return name;
}

// A number as the writer puts it down: decimal, no sign but a "-", no leading zero.
template <typename T>
std::optional<T> number_of(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  char again[24];
  const auto written = std::to_chars(again, again + sizeof again, v);
  if (std::string_view(again, static_cast<size_t>(written.ptr - again)) != s) return std::nullopt;
  return v;
}

// A value the writer puts down unquoted that a YAML reader also takes for that text.
bool reads_as_itself(std::string_view value) {
  return !value.empty() && quote_step_name(value) == value;
}

}  // namespace

std::optional<QuickCiRun> quick_ci_run(std::string_view text) {
  // Anything beyond printable ASCII, such as characters the YAML reader refuses, goes the
  // full way. One pass without an early way out, which compilers make vector code of.
  unsigned char odd = 0;
  for (unsigned char c : text) odd |= static_cast<unsigned char>((c - 0x20u) > 0x5eu && c != '\n');
  if (odd != 0) return std::nullopt;
  size_t at = 0;
  if (text.substr(0, 4) != "---\n") return std::nullopt;
  at = 4;
  const auto run = take_line(text, at, "run: ");
  const auto verdict = run ? take_line(text, at, "verdict: ") : std::nullopt;
  const auto created = verdict ? take_line(text, at, "created: ") : std::nullopt;
  if (!created || !reads_as_itself(*run) || !reads_as_itself(*verdict)) return std::nullopt;
  for (char c : *created) {
    if (!((c >= '0' && c <= '9') || c == 'T' || c == ':' || c == '.' || c == 'Z' || c == '-')) {
      return std::nullopt;
    }
  }
  QuickCiRun quick;
  quick.run.run = std::string(*run);
  quick.run.verdict = std::string(*verdict);
  quick.run.created = std::string(*created);
  // Each piece is checked to be what the writer makes of the value read from it: the text
  // is then exactly the writer's text of the record, which the full reader reads back as it.
  constexpr std::string_view kNoSteps = "steps: []\n";
  constexpr std::string_view kSteps = "steps:\n";
  if (text.substr(at, kNoSteps.size()) == kNoSteps) {
    at += kNoSteps.size();
  } else if (text.substr(at, kSteps.size()) == kSteps) {
    at += kSteps.size();
    while (auto written = take_line(text, at, "  - name: ")) {
      const auto name = step_name_of(*written);
      const auto exit_text = take_line(text, at, "    exit: ");
      const auto duration_text =
          exit_text ? take_line(text, at, "    duration_ms: ") : std::nullopt;
      if (!name || !duration_text || quote_step_name(*name) != *written) return std::nullopt;
      const auto exit = number_of<int32_t>(*exit_text);
      const auto duration = number_of<uint64_t>(*duration_text);
      // Durations beyond the signed range are left to the full reader's number rules.
      if (!exit || !duration || *duration > uint64_t{INT64_MAX}) return std::nullopt;
      quick.run.steps.push_back(CiRunStep{*name, *exit, *duration});
    }
    // The writer puts down no steps as "steps: []".
    if (quick.run.steps.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (text.substr(at, 4) != "---\n") return std::nullopt;
  // Before parsing, the store counts brackets and asterisks outside what looks quoted to it,
  // and an escaped quote in a name ends that early: the same caps apply here.
  if (!check_flow_and_alias_caps(text.substr(4, at - 4), "summary.md")) return std::nullopt;
  quick.body = text.substr(at + 4);
  if (!validate_ci_run(quick.run, "summary.md")) return std::nullopt;
  return quick;
}

std::string ci_repo_dir(const fs::path& root) {
  const fs::path parent = root.parent_path();
  if (parent.empty()) return ".";
  return parent.string();
}

std::optional<std::string> choose_run_name(const fs::path& root, std::string_view timestamp) {
  std::string base(timestamp);
  std::replace(base.begin(), base.end(), ':', '-');
  std::string candidate;
  auto tried = try_fresh_names([&](int attempt) {
    candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    return exists_following_links(ci_run_dir(root, candidate)) ? NameTry::Taken : NameTry::Made;
  });
  if (!tried) return std::nullopt;
  return candidate;
}

Result<std::string, CliError> check_run_name(std::string_view word) {
  std::string name = clip_arg(word);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos ||
      name.front() == '-') {
    return usage_error("bad id");
  }
  return name;
}

namespace {

// Words split at Unicode white space, empty pieces dropped.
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

constexpr std::string_view kContainerPrefix = "kelvo-ci-";
// Far above any marker a run writes; a larger one is not ours.
constexpr size_t kMarkerCap = 1 << 20;

}  // namespace

std::string ci_marker_text(const CiMarker& marker) {
  std::string text = marker.run + " " + marker.pid_word;
  if (marker.runner) text += " runner=" + marker.runner->text();
  if (!marker.mark.empty()) text += " mark=" + marker.mark;
  if (marker.pr) text += " pr=" + *marker.pr;
  if (marker.step) text += " step=" + marker.step->text();
  for (const ProcessStamp& group : marker.groups) text += " group=" + group.text();
  for (const std::string& container : marker.containers) text += " container=" + container;
  return text;
}

std::optional<CiMarker> parse_ci_marker(std::string_view text) {
  const std::vector<std::string> words = split_white(text);
  if (words.empty()) return std::nullopt;
  CiMarker marker;
  marker.run = words[0];
  if (words.size() < 2) return marker;
  marker.pid_word = words[1];
  const auto pid = marker_pid(words[1]);
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string_view w = words[i];
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
      if (w.substr(0, key.size()) != key) return std::nullopt;
      return w.substr(key.size());
    };
    if (auto v = value_of("runner=")) {
      auto stamp = ProcessStamp::parse(*v);
      if (stamp && pid && static_cast<uint64_t>(stamp->pid) == *pid) marker.runner = *stamp;
    } else if (auto v = value_of("step=")) {
      marker.step = ProcessStamp::parse(*v);
    } else if (auto v = value_of("mark=")) {
      if (is_mark(*v)) marker.mark = std::string(*v);
    } else if (auto v = value_of("pr=")) {
      if (is_uuid4(*v)) marker.pr = std::string(*v);
    } else if (auto v = value_of("group=")) {
      if (auto stamp = ProcessStamp::parse(*v)) marker.groups.push_back(std::move(*stamp));
    } else if (auto v = value_of("container=")) {
      if (is_container_name(*v)) marker.containers.emplace_back(*v);
    }
  }
  return marker;
}

Result<std::string, ReadError> read_ci_marker_bytes(const fs::path& root) {
  return read_file_capped(ci_marker_path(root), kMarkerCap);
}

std::optional<std::string> read_ci_marker_text(const fs::path& root) {
  auto text = read_ci_marker_bytes(root);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<DirLock, LockError> ci_turn(const fs::path& root) { return DirLock::take(root / "ci"); }

void remove_ci_marker_in_turn(const fs::path& root, const CiMarker& named) {
  auto text = read_ci_marker_text(root);
  if (!text) return;
  auto now = parse_ci_marker(*text);
  if (now && now->run == named.run && now->pid_word == named.pid_word) {
    ignore_failure(remove_file(ci_marker_path(root)),
                   "a marker left behind names a run that has ended, which no run or cancel "
                   "takes for a live one");
  }
}

bool is_ci_runner_cmdline(std::string_view cmdline) {
  if (cmdline.find("kelvo") == std::string_view::npos) return false;
  const std::vector<std::string_view> words = cmdline_words(cmdline);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "ci" && (words[i + 1] == "run" || words[i + 1] == "rerun")) return true;
  }
  return false;
}

ProvenProcess::Look proven_runner(const CiMarker& marker, const fs::path& root) {
  if (!marker.runner) return {};
  const std::string repo = ci_repo_dir(root);
  return ProvenProcess::look(*marker.runner, [&](ProcessId pid, std::string_view cmdline) {
    return is_ci_runner_cmdline(cmdline) ? works_in(pid, repo) : ProcAnswer::No;
  });
}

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

std::string new_container_name() { return std::string(kContainerPrefix) + new_id(); }

bool is_container_name(std::string_view name) {
  if (name.size() <= kContainerPrefix.size() || name.size() > 128 ||
      name.substr(0, kContainerPrefix.size()) != kContainerPrefix) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

fs::path ci_runs_dir(const fs::path& root) { return root / "ci" / "runs"; }
fs::path ci_run_dir(const fs::path& root, std::string_view run) {
  return ci_runs_dir(root) / std::string(run);
}
fs::path ci_summary_path(const fs::path& root, std::string_view run) {
  return ci_run_dir(root, run) / "summary.md";
}
fs::path ci_marker_path(const fs::path& root) { return ci_runs_dir(root) / ".current"; }

}  // namespace kelvo
