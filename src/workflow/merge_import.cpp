// The merge gate's import: folders read directly, zip files read as the folder they extract to
// (workflow/zip_import.h), branches turned into a patch by git.
#include "workflow/merge_import.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "core/id_gen.h"
#include "core/record_files.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "workflow/git.h"
#include "workflow/patch_text.h"
#include "workflow/pr_store.h"
#include "workflow/zip_import.h"

namespace kelvo {

namespace {

constexpr size_t kFolderFileCap = 262144;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

Result<PrImport, CliError> import_zip(const fs::path& zip_path,
                                      const std::optional<std::string>& base) {
  auto extracted = extract_zip(zip_path);
  if (!extracted) return forward_error(std::move(extracted));
  auto imported = load_pr_folder(extracted->folder, base);
  if (!imported) return forward_error(std::move(imported));
  imported->extract_dir = std::move(extracted->dir);
  imported->scratch.take_over(std::move(extracted->scratch));
  imported->source = ImportSource::Zip;
  return std::move(imported).value();
}

// The open pull request with this head that the branch's own tree holds under .brelt/prs:
// the smallest (created, id) of them. A pr.md that cannot be read as one spoils the lookup; a
// git that could not answer fails it, since the gate would name a pull request of its own.
Result<std::optional<Pr>, CliError> find_pr_in_tree(const fs::path& repo, const std::string& ref) {
  const std::optional<Pr> none;
  auto listed =
      run_git(repo, {"ls-tree", "-r", "--name-only", "--end-of-options", ref, "--", ".brelt/prs"});
  if (!listed) return forward_error(std::move(listed));
  if (!listed->success()) {
    if (git_out_of_memory(listed->err))
      return Err<CliError>{git_failure("git ls-tree", listed->err)};
    return none;
  }
  const std::string text = utf8_lossy(listed->out);
  constexpr std::string_view kPrefix = ".brelt/prs/";
  constexpr std::string_view kSuffix = "/pr.md";
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim_unicode(raw);
    if (line.size() < 11 || line.substr(0, kPrefix.size()) != kPrefix) return;
    if (line.size() < kSuffix.size() || line.substr(line.size() - kSuffix.size()) != kSuffix) {
      return;
    }
    std::string_view after = line.substr(kPrefix.size());
    std::string_view id = after.substr(0, after.find('/'));
    if (!is_uuid4(id)) return;
    lines.emplace_back(line);
  });
  std::optional<Pr> best;
  for (const auto& line : lines) {
    auto shown = run_git(repo, {"show", "--end-of-options", ref + ":" + line});
    if (!shown) return forward_error(std::move(shown));
    if (!shown->success()) {
      if (git_out_of_memory(shown->err)) return Err<CliError>{git_failure("git show", shown->err)};
      continue;
    }
    if (!is_utf8(shown->out)) return none;
    auto parsed = parse_pr_text(shown->out, "pr.md");
    if (!parsed) return none;
    const Pr& pr = parsed->record;
    if (pr.head != ref || pr.state != "open") continue;
    if (!best || std::tie(pr.created, pr.id) < std::tie(best->created, best->id)) best = pr;
  }
  return best;
}

Result<PrImport, CliError> import_branch(std::string_view arg,
                                         const std::optional<std::string>& base_flag,
                                         const fs::path& root, const fs::path& repo) {
  auto checked = check_ref_name("branch", arg);
  if (!checked) return forward_error(std::move(checked));
  const std::string ref = std::move(checked).value();
  auto verified =
      run_git(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"});
  if (!verified) return forward_error(std::move(verified));
  auto resolved = ref_resolved(*verified);
  if (!resolved) return forward_error(std::move(resolved));
  if (!*resolved) return cli_error("branch " + ref + ": not found");

  auto stored = find_open_pr_by_head(root, ref);
  if (!stored) return core_error_to_cli(stored.error());
  std::optional<Pr> found = std::move(stored).value();
  const bool from_store_head = found.has_value();
  if (!found) {
    auto in_tree = find_pr_in_tree(repo, ref);
    if (!in_tree) return forward_error(std::move(in_tree));
    found = std::move(*in_tree);
  }

  std::string base = base_flag ? *base_flag : found ? found->base : std::string("main");
  auto base_checked = check_ref_name("base", base);
  if (!base_checked) return forward_error(std::move(base_checked));
  base = std::move(base_checked).value();

  const std::string range = base + ".." + ref;
  auto patch = run_git(repo, {"format-patch", "--stdout", "--end-of-options", range});
  if (!patch) return forward_error(std::move(patch));
  if (!patch->success()) return Err<CliError>{git_failure("git format-patch", patch->err)};
  if (blank_patch(patch->out)) return cli_error("empty patch: nothing in " + range);

  PrImport out;
  out.patch = std::move(patch->out);
  if (found) {
    out.id = found->id;
  } else if (auto id = find_pr_id_in_patch(out.patch, ref)) {
    out.id = std::move(*id);
  } else {
    out.id = new_id();
  }
  out.base = std::move(base);
  out.head = ref;
  out.source = ImportSource::Branch;
  out.id_from_store_head = from_store_head;
  return out;
}

}  // namespace

Result<std::string, CliError> read_capped_file(const fs::path& path, std::string_view label) {
  const std::string name(label);
  // A folder from outside may hold a link to any file its reader can open; what it points at
  // would end up in a record that is committed and shared.
  const auto st = entry_info(path);
  if (!st) return cli_error(name + ": not found");
  if (st->type == EntryType::Symlink) return cli_error(name + ": is a link");
  if (st->type == EntryType::File && st->size > kFolderFileCap) {
    return cli_error(name + ": file over 256 KiB cap");
  }
  // Opened without following a link: one put there since the look is refused all the same.
  auto read = read_file_capped(path, kFolderFileCap, {.no_follow = true});
  if (!read) {
    // The file changed between the look and the read.
    if (read.error().kind == ReadErrorKind::NotFound) return cli_error(name + ": not found");
    if (read.error().kind == ReadErrorKind::TooLarge) {
      return cli_error(name + ": file over 256 KiB cap");
    }
    return cli_error(name + ": io error");
  }
  return std::move(read).value();
}

Result<PrImport, CliError> load_pr_folder(const fs::path& folder,
                                          const std::optional<std::string>& base_flag) {
  auto patch = read_capped_file(folder / "patch.diff", "patch.diff");
  if (!patch) return forward_error(std::move(patch));
  if (blank_patch(*patch)) return cli_error("patch.diff: empty patch");

  PrImport out;
  out.patch = std::move(patch).value();
  std::string base;
  const fs::path pr_path = folder / "pr.md";
  const auto pr_seen = entry_info(pr_path);
  // A link is refused rather than taken for a missing pr.md: the folder meant something by it.
  if (pr_seen && pr_seen->type == EntryType::Symlink) return cli_error("pr.md: is a link");
  if (pr_seen && pr_seen->type == EntryType::File) {
    auto text = read_capped_file(pr_path, "pr.md");
    if (!text) return forward_error(std::move(text));
    if (!is_utf8(*text)) return cli_error("pr.md: not utf-8");
    auto parsed = parse_pr_text(*text, "pr.md");
    if (!parsed) return core_error_to_cli(parsed.error());
    Pr& pr = parsed->record;
    out.id = std::move(pr.id);
    base = base_flag ? *base_flag : std::move(pr.base);
    out.head = std::move(pr.head);
    out.pr_file = pr_path;
  } else {
    out.id = new_id();
    base = base_flag ? *base_flag : std::string("main");
  }
  auto checked = check_ref_name("base", base);
  if (!checked) return forward_error(std::move(checked));
  out.base = std::move(checked).value();
  out.source = ImportSource::Folder;
  return out;
}

Result<std::string, CliError> check_ref_name(std::string_view label, std::string_view value) {
  std::string v = clip_line(utf8_lossy(value));
  bool ok = !v.empty() && v.front() != '-';
  for (size_t i = 0; ok && i < v.size();) {
    char32_t cp = next_codepoint(v, i);
    if (is_unicode_space(cp) || is_control(cp)) ok = false;
  }
  if (!ok) return cli_error(std::string(label) + " " + v + ": bad ref");
  return v;
}

std::vector<std::string_view> split_patch_sections(std::string_view text) {
  constexpr std::string_view kMarker = "diff --git ";
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t at = text.find(kMarker);
  while (at != std::string_view::npos) {
    out.push_back(text.substr(start, at - start));
    start = at + kMarker.size();
    at = text.find(kMarker, start);
  }
  out.push_back(text.substr(start));
  return out;
}

std::optional<std::string> find_pr_id_in_patch(std::string_view patch, std::string_view branch) {
  const std::string text = utf8_lossy(patch);
  const auto sections = split_patch_sections(text);
  // Every ".brelt/prs/<id>/pr.md" a section names. The patch comes from outside: one pass over
  // each section, and a look-up per id, keep a patch naming many ids from costing their square.
  auto for_each_pr_path = [](std::string_view s, auto&& f) {
    constexpr std::string_view kPrefix = ".brelt/prs/";
    constexpr std::string_view kSuffix = "/pr.md";
    constexpr size_t kIdLen = 36;
    for (size_t at = s.find(kPrefix); at != std::string_view::npos; at = s.find(kPrefix, at + 1)) {
      std::string_view rest = s.substr(at + kPrefix.size());
      if (rest.size() < kIdLen + kSuffix.size()) continue;
      std::string_view id = rest.substr(0, kIdLen);
      if (is_uuid4(id) && rest.substr(kIdLen, kSuffix.size()) == kSuffix) f(id);
    }
  };
  std::vector<std::string_view> ids;
  std::unordered_map<std::string_view, size_t> order;
  for (std::string_view s : sections) {
    if (s.substr(0, 2) != "a/" && s.substr(0, 3) != "\"a/") continue;
    for_each_pr_path(s, [&](std::string_view id) {
      if (order.emplace(id, ids.size()).second) ids.push_back(id);
    });
    if (ids.size() >= 8) break;
  }
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) return std::string(ids.front());
  const std::string bare = "+head: " + std::string(branch);
  const std::string quoted = "+head: \"" + std::string(branch) + "\"";
  for (std::string_view s : sections) {
    if (s.find(bare) == std::string_view::npos && s.find(quoted) == std::string_view::npos) {
      continue;
    }
    size_t first = ids.size();
    for_each_pr_path(s, [&](std::string_view id) {
      auto it = order.find(id);
      if (it != order.end()) first = std::min(first, it->second);
    });
    if (first < ids.size()) return std::string(ids[first]);
  }
  return std::string(ids.front());
}

Result<PrImport, CliError> import_pr(std::string_view arg, const std::optional<std::string>& base,
                                     const fs::path& root, const fs::path& repo) {
  const fs::path path = !arg.empty() && arg.front() == '/' ? fs::path(arg) : repo / fs::path(arg);
  if (is_directory_following_links(path)) return load_pr_folder(path, base);
  if (is_regular_following_links(path)) return import_zip(path, base);
  return import_branch(arg, base, root, repo);
}

}  // namespace kelvo
