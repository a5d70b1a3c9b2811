// The git runner and the patch helpers of the merge gates.
#include "workflow/git.h"

#include <optional>

#include "core/text.h"
#include "sys/process.h"

namespace kelvo {

namespace {

constexpr std::string_view kGit = "git: ";
constexpr std::string_view kNotFound = "not found";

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
  if (!ran) return cli_error(std::string(kGit).append(ran.error().cause()));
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

bool git_missing(const CliError& start_failure) {
  const std::string_view m = start_failure.message;
  return m.size() == kGit.size() + kNotFound.size() && m.starts_with(kGit) &&
         m.ends_with(kNotFound);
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

bool git_out_of_memory(std::string_view stderr_bytes) {
  // git dies with these words when an allocation fails, and names a failed call's errno as
  // strerror words it; the loader's words when it cannot map git or a library of it.
  constexpr std::string_view kGitOwn = "fatal: Out of memory";
  constexpr std::string_view kNoMemory = "Cannot allocate memory";
  constexpr std::string_view kLoader = "error while loading shared libraries: ";
  constexpr std::string_view kLoaderNoMemory[] = {
      "failed to map segment", "cannot map zero-fill pages", "cannot allocate", kNoMemory};
  constexpr std::string_view kLoaderNoThread = "cannot allocate TLS data structures";
  bool out = false;
  for_each_line(stderr_bytes, [&](std::string_view line) {
    if (line.starts_with(kGitOwn) || line.starts_with(kLoaderNoThread)) {
      out = true;
    } else if ((line.starts_with("fatal: ") || line.starts_with("error: ")) &&
               line.ends_with(kNoMemory)) {
      out = true;
    } else if (const size_t at = line.find(kLoader); at != std::string_view::npos) {
      const std::string_view why = line.substr(at + kLoader.size());
      for (std::string_view mark : kLoaderNoMemory) {
        if (why.find(mark) != std::string_view::npos) out = true;
      }
    }
    return !out;
  });
  return out;
}

CliError git_failure(std::string_view label, std::string_view stderr_bytes) {
  std::string message(label);
  message += ": ";
  if (git_out_of_memory(stderr_bytes)) {
    message += kOutOfMemory;
    return CliError{CliErrorKind::Error, clip_line(message)};
  }
  const std::string text = utf8_lossy(stderr_bytes);
  // git may say how far it got before it says why it stopped: its error is the line to quote.
  std::optional<std::string_view> first, error_line;
  for_each_line(text, [&](std::string_view line) {
    if (!first) first = line;
    if (line.starts_with("fatal:") || line.starts_with("error:")) error_line = line;
    return !error_line;
  });
  message += trim_unicode(error_line ? *error_line : first ? *first : "failed");
  return CliError{CliErrorKind::Error, clip_line(message)};
}

Result<bool, CliError> ref_resolved(const GitOutput& verified) {
  if (verified.success()) return true;
  if (verified.exited && verified.code == 1 && verified.err.empty()) return false;
  return Err<CliError>{git_failure("git rev-parse", verified.err)};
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

namespace {

// Whether a run of git may be taken for git's "no" to the patch, so that the next way of
// naming it is tried: no git to ask, or a git that finished and refused the input. A git that
// could not be started for another reason, ran out of memory or was ended by a signal has said
// nothing about the patch: the caller's error then.
CliResult refusal_or_failure(const Result<GitOutput, CliError>& ran, std::string_view label) {
  if (!ran) {
    if (git_missing(ran.error())) return {};
    return Err<CliError>{ran.error()};
  }
  if (!ran->exited || git_out_of_memory(ran->err))
    return Err<CliError>{git_failure(label, ran->err)};
  return {};
}

}  // namespace

Result<std::string, CliError> patch_identity(const fs::path& repo, std::string_view patch) {
  const std::string normalized = normalize_line_ends(patch);
  auto id = run_git_with_input(repo, {"patch-id", "--stable"}, normalized);
  if (id && id->success()) {
    const std::string text = utf8_lossy(id->out);
    std::string_view word = first_word(text);
    if (word.size() >= 8) return std::string(word);
  } else if (auto failed = refusal_or_failure(id, "git patch-id"); !failed) {
    return forward_error(std::move(failed));
  }
  auto hash = run_git_with_input(repo, {"hash-object", "--stdin"}, normalized);
  if (hash && hash->success()) return std::string(trim_unicode(utf8_lossy(hash->out)));
  if (auto failed = refusal_or_failure(hash, "git hash-object"); !failed) {
    return forward_error(std::move(failed));
  }
  return "len" + std::to_string(normalized.size());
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
