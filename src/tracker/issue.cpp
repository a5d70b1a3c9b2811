// The issue verbs other than list: create, view, edit, label, assign, close, reopen and
// comment, with the reader of --body-file.
#include "tracker/issue.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "cli/output.h"
#include "core/clock.h"
#include "core/front_matter_writer.h"
#include "core/id_gen.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "tracker/issue_store.h"

namespace kelvo {

namespace {

std::string ensure_trailing_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

std::vector<std::string> non_blank_values(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (!clip_arg(v).empty()) kept.push_back(v);
  }
  return kept;
}

// Appends each value that `list` does not hold yet, in order: one pass with a set, so that
// tens of thousands of values cost no more than reading them.
void add_missing(std::vector<std::string>& list, const std::vector<std::string>& add) {
  std::unordered_set<std::string_view> seen(list.begin(), list.end());
  std::vector<std::string> added;
  for (const auto& v : add) {
    if (seen.insert(v).second) added.push_back(v);
  }
  list.insert(list.end(), std::make_move_iterator(added.begin()),
              std::make_move_iterator(added.end()));
}

std::vector<std::string> dedup_strings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  add_missing(out, values);
  return out;
}

CliValue<std::string> read_body_file(const std::string& value) {
  if (clip_arg(value).empty()) return usage_error("kelvo issue --body-file <path|->");
  std::string label;
  std::string text;
  Result<void, ReadError> read;
  if (value == "-") {
    label = "stdin";
    read = read_fd_capped(kStdinFd, kEntityCap, text);
  } else {
    label = plain_file_name(value).value_or(clip_arg(value));
    // Opened as it is, without the reader's regular-file rule: a body may come through a
    // named pipe such as a shell's process substitution.
    read = read_stream_capped(value.c_str(), kEntityCap, text);
  }
  if (!read) {
    if (read.error().kind == ReadErrorKind::TooLarge) {
      return cli_error(label + ": file over 256 KiB cap");
    }
    return cli_error(value == "-" ? std::string("stdin: io error") : label + ": not found");
  }
  if (!is_utf8(text)) return cli_error(label + ": not utf-8");
  return ensure_trailing_newline(std::move(text));
}

// The body from --body or --body-file (never both), with a final line feed; empty when
// neither is given.
CliValue<std::string> body_from_flags(const Args& args, std::string_view verb) {
  auto body_file = args_value(args, "body-file");
  auto body_flag = args_value(args, "body");
  if (body_file && body_flag) {
    return usage_error("kelvo issue " + std::string(verb) +
                       ": --body with --body-file not accepted");
  }
  if (body_file) return read_body_file(*body_file);
  if (body_flag) return ensure_trailing_newline(*body_flag);
  return std::string();
}

CliResult refuse_flags(const Args& args, std::string_view verb,
                       std::initializer_list<std::string_view> names,
                       std::string_view suffix = {}) {
  for (std::string_view name : names) {
    bool given = name == "remove" ? args_flag(args, name) : args_has_value(args, name);
    if (given) {
      std::string msg =
          "kelvo issue " + std::string(verb) + ": --" + std::string(name) + " not accepted";
      if (name == "state") msg += suffix;
      return usage_error(msg);
    }
  }
  return {};
}

CliResult write_issue(const fs::path& root, const LoadedIssue& loaded) {
  auto written =
      write_issue_file(root, issue_file_path(loaded.issue.id), loaded.issue, loaded.body);
  if (!written) return core_error_to_cli(written.error());
  return {};
}

// The three steps every verb that names an issue begins with.
CliValue<std::string> named_issue_id(const Args& args, const fs::path& root, std::string_view verb,
                                     std::optional<NumberMap>* index_used = nullptr) {
  auto word = require_issue_arg(args.positional, verb);
  if (!word) return word;
  return resolve_issue_ref(root, *word, index_used);
}

// What a verb does to the issue it loaded; its error leaves the file as it was.
using IssueEdit = std::function<CliResult(LoadedIssue&)>;

// The one way a verb changes an issue: under the issue's lock, held from the load to the
// rewrite so that concurrent changes to one issue all land, the issue is loaded, handed to
// `edit` and written back with a new `updated`; the lock is given back before it is shown.
CliResult update_issue(const Args& args, const fs::path& root, std::string_view id,
                       const IssueEdit& edit) {
  auto lock = lock_entity_dir(root, fs::path("issues") / std::string(id));
  if (!lock) return core_error_to_cli(lock.error());
  auto loaded = load_issue(root, id);
  if (!loaded) return forward_error(std::move(loaded));
  // The issue is written where its id says: a file that names another issue would be written
  // over that one's, outside the lock taken here, and this one left as it was.
  if (loaded->issue.id != id) return cli_error("issue " + std::string(id) + ": id mismatch");
  if (auto r = edit(*loaded); !r) return r;
  loaded->issue.updated = now_timestamp();
  auto written = write_issue(root, *loaded);
  lock->release();
  if (!written) return written;
  return after_write("issue " + loaded->issue.id + " was saved",
                     [&] { return show_issue_after_change(args, root, *loaded); });
}

std::string_view trim_end_unicode(std::string_view s) {
  std::string_view t = trim_unicode(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

CliResult cmd_issue_create(const Args& args, const fs::path& root) {
  if (auto r = refuse_flags(args, "create", {"state", "search", "author", "remove"}); !r) return r;
  if (!args.positional.empty()) return usage_error("kelvo issue create --title T");
  auto title = args_value(args, "title");
  if (!title || clip_arg(*title).empty()) return usage_error("kelvo issue create --title T");
  auto body_read = body_from_flags(args, "create");
  if (!body_read) return forward_error(std::move(body_read));
  std::string body = std::move(body_read).value();
  LoadedIssue loaded;
  Issue& issue = loaded.issue;
  issue.id = new_id();
  issue.title = *title;
  issue.state = "open";
  issue.labels = dedup_strings(non_blank_values(args_values(args, "label")));
  issue.assignees = dedup_strings(non_blank_values(args_values(args, "assignee")));
  issue.milestone = args_value(args, "milestone");
  loaded.body = std::move(body);
  // Creates take turns from their time to their write, so that an issue written later never
  // sorts before this one: the number printed below stays this issue's.
  auto turn = lock_project_dir(root);
  if (!turn) return core_error_to_cli(turn.error());
  issue.created = numbered_timestamp();
  if (auto w = write_new_issue_dir(root, issue, loaded.body); !w) {
    return core_error_to_cli(w.error());
  }
  turn->release();
  return after_write("issue " + issue.id + " was created", [&]() -> CliResult {
    auto index = load_issue_index(root);
    if (!index) return forward_error(std::move(index));
    print_issue_json(issue_view(issue, loaded.body, index->number_of(issue.id).value_or(0), 0),
                     args_value(args, "jq"));
    return {};
  });
}

CliResult cmd_issue_view(const Args& args, const fs::path& root) {
  // A number is resolved through the issue index; view reads nothing in between that could
  // change it, so that index also gives the number shown.
  std::optional<NumberMap> index_used;
  auto id = named_issue_id(args, root, "view", &index_used);
  if (!id) return forward_error(std::move(id));
  auto loaded = load_issue(root, *id);
  if (!loaded) return forward_error(std::move(loaded));
  auto comments = load_issue_comments(root, *id);
  if (!comments) return forward_error(std::move(comments));
  if (!index_used) {
    auto index = load_issue_index(root);
    if (!index) return forward_error(std::move(index));
    index_used = std::move(index).value();
  }
  uint64_t number = index_used->number_of(*id).value_or(0);
  const Issue& issue = loaded->issue;
  if (args_flag(args, "json")) {
    print_issue_view_json(issue_view(issue, loaded->body, number, comments->size()), *comments,
                          args_value(args, "jq"));
    return {};
  }
  std::string out =
      "#" + std::to_string(number) + " " + shown(issue.title) + " [" + issue.state + "]\n";
  append_shown(out, loaded->body, TextShape::Body);
  if (loaded->body.empty() || loaded->body.back() != '\n') out += '\n';
  for (const auto& c : *comments) {
    out += "- ";
    if (c.comment.author) {
      append_shown(out, *c.comment.author);
    } else {
      out += '?';
    }
    out += ": ";
    append_shown(out, trim_end_unicode(c.body), TextShape::Body);
    out += '\n';
  }
  write_stdout(out);
  return {};
}

CliResult cmd_issue_edit(const Args& args, const fs::path& root) {
  static constexpr std::string_view kUsage =
      "kelvo issue edit <id> [--title T] [--body B] [--milestone M] [--label L] [--assignee A]";
  auto id = named_issue_id(args, root, "edit");
  if (!id) return forward_error(std::move(id));
  if (auto r = refuse_flags(args, "edit", {"state", "search", "author", "body-file", "remove"},
                            " (use close/reopen)");
      !r) {
    return r;
  }
  auto labels = non_blank_values(args_values(args, "label"));
  auto assignees = non_blank_values(args_values(args, "assignee"));
  auto title = args_value(args, "title");
  auto body = args_value(args, "body");
  auto milestone = args_value(args, "milestone");
  if (!title && !body && !milestone && labels.empty() && assignees.empty()) {
    return usage_error(kUsage);
  }
  return update_issue(args, root, *id, [&](LoadedIssue& loaded) -> CliResult {
    Issue& issue = loaded.issue;
    if (title) {
      if (clip_arg(*title).empty()) return usage_error(kUsage);
      issue.title = *title;
    }
    if (body) loaded.body = ensure_trailing_newline(*body);
    if (milestone) {
      if (clip_arg(*milestone).empty()) return usage_error(kUsage);
      issue.milestone = *milestone;
    }
    add_missing(issue.labels, labels);
    add_missing(issue.assignees, assignees);
    return {};
  });
}

namespace {

// label and assign: one algorithm over one list of the issue.
CliResult change_list(const Args& args, const fs::path& root, std::string_view verb,
                      std::string_view flag, std::string_view usage,
                      std::vector<std::string> Issue::*list) {
  auto id = named_issue_id(args, root, verb);
  if (!id) return forward_error(std::move(id));
  auto values = non_blank_values(args_values(args, flag));
  if (values.empty()) return usage_error(usage);
  return update_issue(args, root, *id, [&](LoadedIssue& loaded) -> CliResult {
    std::vector<std::string>& items = loaded.issue.*list;
    if (args_flag(args, "remove")) {
      const std::unordered_set<std::string_view> gone(values.begin(), values.end());
      std::erase_if(items, [&](const std::string& item) { return gone.count(item) != 0; });
    } else {
      add_missing(items, values);
    }
    return {};
  });
}

}  // namespace

CliResult cmd_issue_label(const Args& args, const fs::path& root) {
  return change_list(args, root, "label", "label", "kelvo issue label <id> --label L",
                     &Issue::labels);
}

CliResult cmd_issue_assign(const Args& args, const fs::path& root) {
  return change_list(args, root, "assign", "assignee", "kelvo issue assign <id> --assignee A",
                     &Issue::assignees);
}

CliResult cmd_issue_set_state(const Args& args, const fs::path& root, std::string_view state) {
  std::string_view verb = state == "closed" ? "close" : "reopen";
  auto id = named_issue_id(args, root, verb);
  if (!id) return forward_error(std::move(id));
  return update_issue(args, root, *id, [&](LoadedIssue& loaded) -> CliResult {
    loaded.issue.state = std::string(state);
    return {};
  });
}

CliResult cmd_issue_comment(const Args& args, const fs::path& root) {
  auto id = named_issue_id(args, root, "comment");
  if (!id) return forward_error(std::move(id));
  auto loaded = load_issue(root, *id);
  if (!loaded) return forward_error(std::move(loaded));
  auto body_read = body_from_flags(args, "comment");
  if (!body_read) return forward_error(std::move(body_read));
  std::string body = std::move(body_read).value();
  if (clip_arg(body).empty()) return usage_error("kelvo issue comment <id> --body B|--body-file F");
  IssueComment comment;
  comment.id = new_id();
  comment.author = args_value(args, "author");
  comment.created = now_timestamp();
  fs::path rel = fs::path("issues") / *id / "comments" / (comment.id + ".md");
  FrontMatterEmitter yaml;
  yaml.text("id", comment.id);
  yaml.optional_text("author", comment.author);
  yaml.text("created", comment.created);
  auto text = yaml.finish();
  if (!text) {
    return core_error_to_cli(
        CoreError{CoreErrorKind::Other, path_label(rel), clip_short_line(text.error())});
  }
  auto written = write_entity_atomic(root, rel, entity_file_text(*text, body));
  if (!written) return core_error_to_cli(written.error());
  return after_write("comment " + comment.id + " was added", [&]() -> CliResult {
    print_comment_json(comment, body, args_value(args, "jq"));
    return {};
  });
}

}  // namespace kelvo
