// issue list: the issues loaded on the listing engine's threads, numbered by (created, id)
// among all of them, filtered and printed in number order.
#include "tracker/issue_list.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/jq_list.h"
#include "cli/output.h"
#include "core/entity.h"
#include "core/listing.h"
#include "core/numbering_key.h"
#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "sys/memory_tuning.h"
#include "sys/ordered_output.h"
#include "tracker/issue_store.h"
#include "tracker/lowercase.h"
#include "tracker/quick_issue.h"

namespace kelvo {

namespace {

constexpr std::string_view kLabel = "issue.md";

struct ListFilter {
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::string> state;
  std::optional<std::string> milestone;
  std::optional<std::string> search;  // already lower-cased
};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool passes(const ListFilter& f, const Issue& issue, std::string_view body) {
  for (const auto& l : f.labels) {
    if (!contains(issue.labels, l)) return false;
  }
  for (const auto& a : f.assignees) {
    if (!contains(issue.assignees, a)) return false;
  }
  if (f.state ? issue.state != *f.state : issue.state == "archived") return false;
  if (f.milestone && (!issue.milestone || *issue.milestone != *f.milestone)) return false;
  if (f.search && !f.search->empty()) {
    std::string hay = unicode_lower(issue.title);
    hay += '\n';
    hay += unicode_lower(body);
    if (hay.find(*f.search) == std::string::npos) return false;
  }
  return true;
}

// What the JSON line of a matching issue needs besides its number and created time: its
// texts, packed one after another in its worker's text (each but the body after its length,
// the lists after their item counts), and its comment count. The line itself is written only
// when it is printed, so that the list never holds the escaped texts and the key names of
// every line at once.
struct JsonEntry {
  TextArena::Span texts;
  uint64_t comments = 0;
};

// A length or count in as few bytes as it needs, seven bits to a byte.
void pack_size(std::string& out, size_t n) {
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  out += static_cast<char>(n);
}

void pack_text(std::string& out, std::string_view text) {
  pack_size(out, text.size());
  out += text;
}

void pack_list(std::string& out, const std::vector<std::string>& list) {
  pack_size(out, list.size());
  for (const auto& item : list) pack_text(out, item);
}

// The texts of a matching issue as JsonEntry describes them; the state, which passed the
// state check, as its place among the states.
void pack_json_texts(std::string& out, const Issue& issue, std::string_view body) {
  out.clear();
  pack_text(out, issue.title);
  const auto state = std::find(kIssueStates.begin(), kIssueStates.end(), issue.state);
  out += static_cast<char>(state - kIssueStates.begin());
  pack_list(out, issue.labels);
  pack_list(out, issue.assignees);
  out += issue.milestone ? '\1' : '\0';
  if (issue.milestone) pack_text(out, *issue.milestone);
  out += body;
}

// Reads back what pack_json_texts wrote into `parts`, whose lists keep their memory.
void unpack_json_texts(std::string_view in, IssueJsonParts& parts) {
  size_t at = 0;
  auto size = [&] {
    size_t v = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = static_cast<unsigned char>(in[at++]);
      v |= static_cast<size_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  };
  auto text = [&] {
    const size_t len = size();
    std::string_view t = in.substr(at, len);
    at += len;
    return t;
  };
  auto list = [&](std::vector<std::string_view>& out) {
    out.clear();
    for (size_t n = size(); n > 0; --n) out.push_back(text());
  };
  parts.title = text();
  parts.state = kIssueStates[static_cast<unsigned char>(in[at++])];
  list(parts.labels);
  list(parts.assignees);
  const bool milestone = in[at++] != '\0';
  parts.milestone.reset();
  if (milestone) parts.milestone = text();
  parts.body = in.substr(at);
}

// The cells of one matching issue's table row but its number, written by the worker into its
// own text one after the other (state, title, labels and milestone), with the character
// counts the padding needs, so that the rows are printed from one block of memory.
struct RowCells {
  size_t at = 0;
  size_t state_len = 0, title_len = 0, extra_len = 0;
  size_t state_chars = 0, title_chars = 0;
};

constexpr uint32_t kNoMatch = UINT32_MAX;

// The JSON lines are made and written in blocks of this many issues (about 64 KiB in a
// store of issues of 1 KiB), at most kBlocksAhead of them made ahead of the one written.
constexpr size_t kJsonBlock = 64;
constexpr size_t kBlocksAhead = 32;

struct ListContext {
  const fs::path& root;
  // The issues directory, open, when it lies inside the data root: files below it that are
  // neither links nor anything unusual can then be read directly, without resolving their
  // paths again. -1 reads every file the general way.
  int issues_fd = -1;
  const ListFilter& filter;
  bool json = false;
};

CliValue<std::string> read_issue_bytes(const ListContext& ctx, const std::string& id,
                                       std::string& buf) {
  if (ctx.issues_fd >= 0) {
    char rel[64];  // an id of 36 bytes and the file name
    std::snprintf(rel, sizeof rel, "%s/issue.md", id.c_str());
    // A link or anything out of the ordinary goes to the general reader, which names the
    // error precisely.
    auto read = read_file_capped_at(ctx.issues_fd, rel, kEntityCap, buf, {.no_follow = true});
    if (read) return std::move(buf);
    if (read.error().kind == ReadErrorKind::TooLarge) {
      return core_error_to_cli(CoreError{CoreErrorKind::TooLarge, std::string(kLabel), {}});
    }
  }
  auto bytes = read_entity_bytes(ctx.root, issue_file_path(id));
  if (!bytes) {
    if (bytes.error().kind == CoreErrorKind::NotFound)
      return cli_error("issue " + id + ": not found");
    return core_error_to_cli(bytes.error());
  }
  return std::move(bytes).value();
}

CliValue<uint64_t> count_comments(const ListContext& ctx, const std::string& id) {
  if (ctx.issues_fd < 0) {
    auto all = load_issue_comments(ctx.root, id);
    if (!all) return forward_error(std::move(all));
    return static_cast<uint64_t>(all->size());
  }
  char rel[64];  // an id of 36 bytes and the directory name
  std::snprintf(rel, sizeof rel, "%s/comments", id.c_str());
  // Most issues have no comments: a look without opening costs no descriptor.
  if (nothing_at(ctx.issues_fd, rel)) return uint64_t{0};
  auto dir = DirReader::open_at(ctx.issues_fd, rel, {.no_follow = true});
  if (!dir) {
    if (dir.error().kind == ListErrorKind::NotFound) return uint64_t{0};
    // A link or anything else unusual: the general loader decides.
    auto all = load_issue_comments(ctx.root, id);
    if (!all) return forward_error(std::move(all));
    return static_cast<uint64_t>(all->size());
  }
  fs::path rel_dir = fs::path("issues") / id / "comments";
  std::string buf;
  auto loaded = load_comments_from(*dir, [&](const std::string& name) -> CoreResult<std::string> {
    auto read = read_file_capped_at(dir->fd(), name.c_str(), kEntityCap, buf, {.no_follow = true});
    if (read) return std::move(buf);
    if (read.error().kind == ReadErrorKind::TooLarge) {
      return core_err(CoreErrorKind::TooLarge, path_label(fs::path(name)));
    }
    return read_entity_bytes(ctx.root, rel_dir / name);
  });
  if (!loaded) return forward_error(std::move(loaded));
  return static_cast<uint64_t>(loaded->size());
}

// The fourth cell of an issue's row: its labels joined by ",", then "@" and the milestone
// (after a space when there are labels), each as a text view shows it.
void append_row_extra(std::string& cell, const Issue& issue) {
  for (size_t i = 0; i < issue.labels.size(); ++i) {
    if (i > 0) cell += ',';
    append_shown(cell, issue.labels[i]);
  }
  if (issue.milestone) {
    if (!issue.labels.empty()) cell += ' ';
    cell += '@';
    append_shown(cell, *issue.milestone);
  }
}

// One loaded issue file. The body stays in the file text unless the full parse made its
// own copy, so that issues whose body is not shown cost no copy.
struct ListedIssue {
  Issue issue;
  std::optional<std::string> own_body;
  size_t body_offset = 0;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;

  std::string_view body(std::string_view text) const {
    return own_body ? std::string_view(*own_body) : text.substr(body_offset);
  }
};

// Loads one issue with the full parse as the authority: the quick reader only stands in
// for it where it may and yields the same record and warnings; a check that fails before the
// YAML parser gives the full parse's error without it.
CliValue<ListedIssue> parse_listed_issue(std::string_view text) {
  auto split = quick_stand_in(text, kLabel);
  if (!split) return core_error_to_cli(split.error());
  ListedIssue out;
  if (*split) {
    if (auto quick = quick_read_issue((*split)->front_matter, kLabel)) {
      out.issue = std::move(quick->issue);
      out.body_offset = static_cast<size_t>((*split)->body.data() - text.data());
      out.warnings = std::move(quick->warnings);
      out.schema_warning = std::move(quick->schema_warning);
      return out;
    }
  }
  auto full = parse_issue_text(text, kLabel);
  if (!full) return core_error_to_cli(full.error());
  out.issue = std::move(full->record);
  out.own_body = std::move(full->body);
  out.warnings = std::move(full->warnings);
  out.schema_warning = std::move(full->schema_warning);
  return out;
}

// One loading thread's share of the list: every issue it loads is placed in the numbering
// order; of those that pass the filters it keeps what is printed, a table row's cells or a
// JSON line's texts.
class IssueWorker {
 public:
  using Order = NumberedOrder;
  using Outcome = FirstError<CliError>;

  explicit IssueWorker(const ListContext& ctx) : ctx_(&ctx) {}
  void load(const ListedName& entry, Placer<Order>& out, Outcome& outcome) {
    if (auto e = load_one(std::string(entry.name), out)) outcome.error = std::move(*e);
  }

  std::vector<RowCells> rows;
  std::string text;  // the rows' cells
  std::vector<JsonEntry> json;
  TextArena json_text;

 private:
  std::optional<CliError> load_one(const std::string& id, Placer<Order>& out) {
    auto bytes = read_issue_bytes(*ctx_, id, text_);
    if (!bytes) return std::move(bytes).error();
    text_ = std::move(bytes).value();  // the buffer is handed back and forth between files
    if (!is_utf8(text_)) {
      return core_error_to_cli(CoreError{CoreErrorKind::Other, std::string(kLabel), "not utf-8"})
          .error;
    }
    auto loaded = parse_listed_issue(text_);
    if (!loaded) return std::move(loaded).error();
    print_entity_warnings(kLabel, loaded->warnings, loaded->schema_warning);
    auto comments = count_comments(*ctx_, id);
    if (!comments) return std::move(comments).error();
    const Issue& issue = loaded->issue;
    const std::string_view body = loaded->body(text_);
    // The created time is a valid timestamp and the name a canonical id, both checked above.
    const NumberingKey key(issue.created, id);
    if (!passes(ctx_->filter, issue, body)) {
      out.add(key, kNoMatch);
    } else if (ctx_->json) {
      out.add(key, keep_json(issue, body, *comments));
    } else {
      out.add(key, keep_row(issue));
    }
    return std::nullopt;
  }
  uint32_t keep_json(const Issue& issue, std::string_view body, uint64_t comments) {
    pack_json_texts(packed_, issue, body);
    json.push_back(JsonEntry{json_text.add(packed_), comments});
    return static_cast<uint32_t>(json.size() - 1);
  }
  uint32_t keep_row(const Issue& issue) {
    RowCells& row = rows.emplace_back();
    row.at = text.size();
    // The state is one of the fixed words.
    row.state_len = issue.state.size();
    row.state_chars = utf8_length(issue.state);
    text += issue.state;
    append_shown(text, issue.title);
    row.title_len = text.size() - row.at - row.state_len;
    row.title_chars = utf8_length(std::string_view(text).substr(row.at + row.state_len));
    append_row_extra(text, issue);
    row.extra_len = text.size() - row.at - row.state_len - row.title_len;
    return static_cast<uint32_t>(rows.size() - 1);
  }

  const ListContext* ctx_;
  std::string text_;
  std::string packed_;
};

using IssueListing = Listing<IssueWorker>;

// Issue directories are handed to the workers in batches of this many while the listing
// goes on.
constexpr size_t kBatch = 128;

// The process ends right after the list is printed, and giving the memory of thousands of
// entries back one by one takes longer than printing them; it stays reachable instead.
void keep_until_exit(std::shared_ptr<void> kept) {
  static auto* all = new std::vector<std::shared_ptr<void>>;
  all->push_back(std::move(kept));
}

// What the command was asked for.
struct ListRequest {
  ListFilter filter;
  bool json = false;
  std::optional<std::string> jq;
};

CliValue<ListRequest> list_request(const Args& args) {
  if (!args.positional.empty()) {
    return usage_error(
        "kelvo issue list [--label L] [--assignee A] [--state S] [--milestone M] [--search Q]");
  }
  ListRequest r;
  ListFilter& filter = r.filter;
  filter.state = args_value(args, "state");
  if (filter.state && *filter.state != "open" && *filter.state != "closed" &&
      *filter.state != "archived" && *filter.state != "in-progress") {
    return usage_error("kelvo issue list --state open|closed|in-progress|archived");
  }
  filter.labels = args_values(args, "label");
  filter.assignees = args_values(args, "assignee");
  filter.milestone = args_value(args, "milestone");
  if (auto q = args_value(args, "search")) filter.search = unicode_lower(*q);
  r.json = args_flag(args, "json");
  r.jq = args_value(args, "jq");
  return r;
}

// Lists the issue directories and loads them as the listing goes; the listing's end is the
// command's.
CliResult load_issues(IssueListing& listing, std::optional<DirReader>& dir) {
  if (dir) {
    listing.add_entries(
        *dir, [](const DirEntry& e) { return e.type == EntryType::Dir && is_uuid4(e.name); });
  }
  return listing.finish([](LoadBreak why) { return load_break_error("issue list", why).error; });
}

// Fills `parts` with the JSON line's parts of a matching issue and appends the line.
void append_json_line(const IssueWorker& w, const Placed<NumberingKey>& item, uint64_t number,
                      IssueJsonParts& parts, std::string& out) {
  const JsonEntry& e = w.json[item.index];
  unpack_json_texts(w.json_text.view(e.texts), parts);
  parts.number = number;
  parts.created = item.key.created();
  parts.comments = e.comments;
  append_issue_json(out, parts);
}

// Each matching issue's line as jq run on that line alone prints it.
void print_json_through_jq(const IssueListing& listing, const std::string& jq) {
  IssueJsonParts parts;
  std::string obj;
  JqListPrinter printer(jq);
  listing.for_each_in_order([&](const IssueWorker& w, const auto& item, uint64_t number) {
    if (item.index == kNoMatch) return;
    obj.clear();
    append_json_line(w, item, number, parts, obj);
    printer.add(obj);
  });
  printer.finish();
}

// The lines of the matching issues, made in blocks on several threads, each block going on
// from where the order stood at its first line, so that no list of all matches is held.
void print_json_lines(const IssueListing& listing, size_t matches) {
  std::vector<IssueListing::Cursor> starts;
  size_t seen = 0;
  const IssueWorker* w;
  const Placed<NumberingKey>* item;
  for (auto c = listing.cursor(); c.peek(w, item); c.take()) {
    if (item->index == kNoMatch) continue;
    if (seen++ % kJsonBlock == 0) starts.push_back(c);
  }
  make_in_order(
      starts.size(), worker_count(matches / kJsonBlock + 1), kBlocksAhead,
      [&](size_t block, std::string& out) {
        IssueJsonParts parts;
        IssueListing::Cursor c = starts[block];
        const IssueWorker* pw;
        const Placed<NumberingKey>* pi;
        for (size_t made = 0; made < kJsonBlock && c.peek(pw, pi);) {
          c.take();
          if (pi->index == kNoMatch) continue;
          append_json_line(*pw, *pi, c.number(), parts, out);
          out += '\n';
          ++made;
        }
      },
      [](const std::string& text) { write_stdout(text); });
}

void print_json(const IssueListing& listing, const std::optional<std::string>& jq) {
  size_t matches = 0;
  listing.for_each_worker([&](const IssueWorker& w, auto) { matches += w.json.size(); });
  if (matches == 0) {
    emit_json("[]", jq);
  } else if (jq) {
    print_json_through_jq(listing, *jq);
  } else {
    print_json_lines(listing, matches);
  }
}

// One row a matching issue in number order: "#number", state, title and, when not empty,
// the labels cell, laid out by the output layer's table with the character counts the
// workers took.
void print_table(const IssueListing& listing) {
  struct Row {
    uint64_t number;
    const IssueWorker* worker;
    const RowCells* cells;
  };
  std::vector<Row> order;
  listing.for_each_in_order([&](const IssueWorker& w, const auto& item, uint64_t number) {
    if (item.index != kNoMatch) order.push_back({number, &w, &w.rows[item.index]});
  });
  if (order.empty()) return;
  std::string table = render_table_rows([&](auto&& emit) {
    char digits[24];
    for (const Row& r : order) {
      const RowCells& row = *r.cells;
      const char* at = r.worker->text.data() + row.at;
      const int len =
          std::snprintf(digits, sizeof digits, "#%llu", static_cast<unsigned long long>(r.number));
      const TableCell cells[] = {
          {std::string_view(digits, static_cast<size_t>(len)), static_cast<size_t>(len)},
          {std::string_view(at, row.state_len), row.state_chars},
          {std::string_view(at + row.state_len, row.title_len), row.title_chars},
          {std::string_view(at + row.state_len + row.title_len, row.extra_len), 0}};
      emit(std::span<const TableCell>(cells, row.extra_len > 0 ? 4 : 3));
    }
  });
  table += '\n';
  write_stdout(table);
  keep_until_exit(std::make_shared<std::string>(std::move(table)));
}

}  // namespace

CliResult cmd_issue_list(const Args& args, const fs::path& root) {
  auto request = list_request(args);
  if (!request) return forward_error(std::move(request));
  grow_heaps_in_large_steps();
  auto opened = DirReader::open(root / "issues");
  std::optional<DirReader> dir;
  if (opened) {
    dir.emplace(std::move(opened).value());
  } else if (CoreError e = list_error_to_core(opened.error(), "issues");
             e.kind != CoreErrorKind::NotFound) {
    // Issues that are there but cannot be listed are no empty list.
    return core_error_to_cli(e);
  }
  // Opened before the loading threads start, since they copy the descriptor table as they do.
  const ListContext ctx{root, dir && dir_contained(root, "issues") ? dir->fd() : -1,
                        request->filter, request->json};
  auto listing = std::make_shared<IssueListing>(0, kBatch, [&ctx] { return IssueWorker(ctx); });
  if (auto loaded = load_issues(*listing, dir); !loaded) return loaded;
  if (request->json) {
    print_json(*listing, request->jq);
  } else {
    print_table(*listing);
  }
  keep_until_exit(std::move(listing));
  return {};
}

}  // namespace kelvo
