// Issue storage shared by the issue verbs and the issue list. Nothing here writes.
#include "tracker/issue_store.h"

#include <algorithm>
#include <charconv>

#include "cli/output.h"
#include "core/entity.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"

namespace kelvo {

namespace {

constexpr std::string_view kRefUsage = "kelvo issue <verb> <id>";

CoreResult<std::string> checked_text(CoreResult<std::string> bytes, std::string_view label) {
  if (bytes && !is_utf8(*bytes))
    return core_err(CoreErrorKind::Other, std::string(label), "not utf-8");
  return bytes;
}

}  // namespace

CliValue<LoadedIssue> load_issue(const fs::path& root, std::string_view id) {
  auto text = read_entity_text(root, issue_file_path(id));
  if (!text) {
    if (text.error().kind == CoreErrorKind::NotFound) {
      return cli_error("issue " + std::string(id) + ": not found");
    }
    return core_error_to_cli(text.error());
  }
  auto loaded = parse_issue_text(*text, "issue.md");
  if (!loaded) return core_error_to_cli(loaded.error());
  print_entity_warnings("issue.md", loaded->warnings, loaded->schema_warning);
  return LoadedIssue{std::move(loaded->record), std::move(loaded->body)};
}

CliValue<std::vector<CommentEntry>> load_comments_from(
    DirReader& dir,
    const std::function<CoreResult<std::string>(const std::string& name)>& read_file) {
  std::vector<CommentEntry> entries;
  DirEntry de;
  for (;;) {
    // An entry that cannot be read ends the listing as its end would.
    auto more = dir.next(de);
    if (!more || !*more) break;
    const std::string& name = de.name;
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    if (de.type != EntryType::File) continue;
    // A name that is not UTF-8 is read under the name the listing gave and labelled with
    // the invalid sequences replaced.
    std::string label = path_label(fs::path(name));
    auto text = checked_text(read_file(name), label);
    if (!text) return core_error_to_cli(text.error());
    auto loaded = parse_entity_text<IssueComment>(*text, label);
    if (!loaded) return core_error_to_cli(loaded.error());
    print_entity_warnings(label, loaded->warnings, loaded->schema_warning);
    entries.push_back(CommentEntry{std::move(loaded->record), std::move(loaded->body)});
  }
  // Comments read in the one (created, id) order that numbers issues and pull requests; a
  // loaded comment's id is a canonical id and its created time a valid timestamp.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CommentEntry& a, const CommentEntry& b) {
                     return NumberingKey(a.comment.created, a.comment.id) <
                            NumberingKey(b.comment.created, b.comment.id);
                   });
  return entries;
}

CliValue<std::vector<CommentEntry>> load_issue_comments(const fs::path& root, std::string_view id) {
  fs::path rel_dir = fs::path("issues") / std::string(id) / "comments";
  auto dir = DirReader::open(root / rel_dir);
  if (!dir) {
    // No comments directory: no comments. One that is there but cannot be opened holds them
    // all the same, and a count of none would be false.
    CoreError e = list_error_to_core(dir.error(), "comments");
    if (e.kind == CoreErrorKind::NotFound) return std::vector<CommentEntry>{};
    return core_error_to_cli(e);
  }
  return load_comments_from(
      *dir, [&](const std::string& name) { return read_entity_bytes(root, rel_dir / name); });
}

CliValue<NumberMap> load_issue_index(const fs::path& root) {
  auto index = issue_number_map(root);
  if (!index) {
    if (index.error().kind == CoreErrorKind::NotFound) return NumberMap{};
    return core_error_to_cli(index.error());
  }
  return std::move(index).value();
}

CliValue<std::string> resolve_issue_ref(const fs::path& root, std::string_view text,
                                        std::optional<NumberMap>* index_used) {
  std::string clipped = clip_arg(text);
  std::string_view ref = clipped;
  if (!ref.empty() && ref.front() == '#') ref.remove_prefix(1);
  if (ref.empty()) return usage_error(kRefUsage);
  if (std::all_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t wanted = 0;
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), wanted);
    if (ec != std::errc() || end != ref.data() + ref.size()) return usage_error(kRefUsage);
    auto index = load_issue_index(root);
    if (!index) return forward_error(std::move(index));
    auto id = index->id_of(wanted);
    if (!id) return cli_error("issue " + std::string(ref) + ": not found");
    std::string found(*id);
    if (index_used != nullptr) *index_used = std::move(index).value();
    return found;
  }
  if (is_uuid4(ref)) return std::string(ref);
  return usage_error(kRefUsage);
}

IssueView issue_view(const Issue& issue, std::string_view body, uint64_t number,
                     uint64_t comments) {
  IssueView v;
  v.number = number;
  v.title = issue.title;
  v.state = issue.state;
  v.labels = issue.labels;
  v.assignees = issue.assignees;
  v.milestone = issue.milestone;
  v.body = std::string(body);
  v.created = issue.created;
  v.comments = comments;
  return v;
}

CliResult show_issue_after_change(const Args& args, const fs::path& root,
                                  const LoadedIssue& loaded) {
  auto index = load_issue_index(root);
  if (!index) return forward_error(std::move(index));
  uint64_t number = index->number_of(loaded.issue.id).value_or(0);
  auto comments = load_issue_comments(root, loaded.issue.id);
  if (!comments) return forward_error(std::move(comments));
  print_issue_json(issue_view(loaded.issue, loaded.body, number, comments->size()),
                   args_value(args, "jq"));
  return {};
}

CliValue<std::string> require_issue_arg(const std::vector<std::string>& positional,
                                        std::string_view verb) {
  if (positional.size() != 1) {
    return usage_error("kelvo issue " + std::string(verb) + " <id>");
  }
  return positional.front();
}

}  // namespace kelvo
