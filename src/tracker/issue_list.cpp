// issue list: loads every issue on up to eight worker threads, each on one contiguous chunk
// of the listing, then numbers, filters, sorts and prints them.
#include "tracker/issue_list.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>

#include "cli/jq_list.h"
#include "cli/output.h"
#include "core/entity.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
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
// texts, packed one after another in a block of its chunk's text (each but the body after
// its length, the lists after their item counts), and its comment count. The line itself is
// written only when it is printed, so that the list never holds the escaped texts and the
// key names of every line at once.
struct JsonEntry {
  uint32_t block = 0;
  uint32_t at = 0;
  uint32_t len = 0;
  uint64_t comments = 0;
};

// Texts laid one after another in blocks of 64 KiB: no allocation per issue, and none of the
// growing copies one string for all would make.
class TextBlocks {
 public:
  static constexpr size_t kBlock = 64 << 10;
  JsonEntry add(std::string_view text) {
    if (blocks_.empty() || blocks_.back().size() + text.size() > blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(std::max(kBlock, text.size()));
    }
    std::string& b = blocks_.back();
    JsonEntry e{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(b.size()),
                static_cast<uint32_t>(text.size()), 0};
    b += text;
    return e;
  }
  std::string_view text(const JsonEntry& e) const {
    return std::string_view(blocks_[e.block]).substr(e.at, e.len);
  }

 private:
  std::vector<std::string> blocks_;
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
// chunk's text one after the other (state, title, labels and milestone), with the character
// counts the padding needs, so that the rows are printed from one block of memory.
struct RowCells {
  size_t at = 0;
  size_t state_len = 0, title_len = 0, extra_len = 0;
  size_t state_chars = 0, title_chars = 0;
};

// The numbering input of one issue, (created, directory name), packed so that sorting ten
// thousands of them touches one block of memory, and what the issue became in its chunk.
struct NumberKey {
  NumberingKey key;
  uint32_t index;

  std::string_view created_text() const { return key.created(); }
};

bool key_less(const NumberKey& a, const NumberKey& b) { return a.key < b.key; }

// The directory names of one batch, each an id of 36 bytes, one after another: a listing
// of many issues holds no string per name while it waits to be loaded.
struct IdBatch {
  static constexpr size_t kIdLen = 36;
  std::string names;
  size_t size() const { return names.size() / kIdLen; }
  std::string_view at(size_t i) const { return std::string_view(names).substr(i * kIdLen, kIdLen); }
};

constexpr uint32_t kNoMatch = UINT32_MAX;

// The JSON lines are made and written in blocks of this many issues (about 64 KiB in a
// store of issues of 1 KiB), at most kBlocksAhead of them made ahead of the one written.
constexpr size_t kJsonBlock = 64;
constexpr size_t kBlocksAhead = 32;

// What one worker hands back: the numbering input of every issue it loaded, sorted, and what
// is printed of the issues that passed the filters.
struct ChunkResult {
  std::vector<NumberKey> keys;  // by key_less; index is the issue's row or JSON entry, or kNoMatch
  std::vector<RowCells> rows;
  std::string text;  // the rows' cells
  std::vector<JsonEntry> json;
  TextBlocks json_text;
};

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
  struct stat st;
  if (::fstatat(ctx.issues_fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return uint64_t{0};
  }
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
// (after a space when there are labels).
void append_row_extra(std::string& cell, const Issue& issue) {
  for (size_t i = 0; i < issue.labels.size(); ++i) {
    if (i > 0) cell += ',';
    cell += issue.labels[i];
  }
  if (issue.milestone) {
    if (!issue.labels.empty()) cell += ' ';
    cell += '@';
    cell += *issue.milestone;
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
// for it where it yields the same record and warnings.
CliValue<ListedIssue> parse_listed_issue(std::string_view text) {
  auto split = split_front_matter(kLabel, text);
  if (!split) return core_error_to_cli(split.error());
  if (auto r = check_indent_depth(split->front_matter, kLabel); !r) {
    return core_error_to_cli(r.error());
  }
  if (auto r = check_flow_and_alias_caps(split->front_matter, kLabel); !r) {
    return core_error_to_cli(r.error());
  }
  ListedIssue out;
  if (split->front_matter.find('\t') == std::string_view::npos) {
    if (auto quick = quick_read_issue(split->front_matter, kLabel)) {
      out.issue = std::move(quick->issue);
      out.body_offset = static_cast<size_t>(split->body.data() - text.data());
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

// Loads the issues of one batch into `out`. On failure, `failed` is the place in the batch of
// the issue that failed.
std::optional<CliError> load_issue_batch(const ListContext& ctx, const IdBatch& ids,
                                         ChunkResult& out, size_t& failed) {
  std::string text;
  std::string packed;
  for (size_t pos = 0; pos < ids.size(); ++pos) {
    failed = pos;
    const std::string id(ids.at(pos));
    auto bytes = read_issue_bytes(ctx, id, text);
    if (!bytes) return std::move(bytes).error();
    text = std::move(bytes).value();  // the buffer is handed back and forth between files
    if (!is_utf8(text)) {
      return core_error_to_cli(CoreError{CoreErrorKind::Other, std::string(kLabel), "not utf-8"})
          .error;
    }
    auto loaded = parse_listed_issue(text);
    if (!loaded) return std::move(loaded).error();
    print_entity_warnings(kLabel, loaded->warnings, loaded->schema_warning);
    auto comments = count_comments(ctx, id);
    if (!comments) return std::move(comments).error();
    const Issue& issue = loaded->issue;
    // The created time is a valid timestamp and the name a canonical id, both checked above.
    NumberKey key{NumberingKey(issue.created, id), kNoMatch};
    std::string_view body = loaded->body(text);
    if (passes(ctx.filter, issue, body)) {
      if (ctx.json) {
        key.index = static_cast<uint32_t>(out.json.size());
        pack_json_texts(packed, issue, body);
        JsonEntry& e = out.json.emplace_back(out.json_text.add(packed));
        e.comments = *comments;
      } else {
        key.index = static_cast<uint32_t>(out.rows.size());
        RowCells& row = out.rows.emplace_back();
        row.at = out.text.size();
        row.state_len = issue.state.size();
        row.title_len = issue.title.size();
        row.state_chars = utf8_length(issue.state);
        row.title_chars = utf8_length(issue.title);
        out.text += issue.state;
        out.text += issue.title;
        append_row_extra(out.text, issue);
        row.extra_len = out.text.size() - row.at - row.state_len - row.title_len;
      }
    }
    out.keys.push_back(key);
  }
  return std::nullopt;
}

// Issue directories are handed to the workers in batches of this many while the listing
// goes on.
constexpr size_t kBatch = 128;

// What became of one batch of issues: the first that failed, by its place in the batch.
struct BatchFailure {
  std::optional<CliError> error;
  bool failed() const { return error.has_value(); }
};

// One thread's share of the load: everything it loaded, its keys sorted once it is done, so
// that the main thread only merges.
class IssueWorker {
 public:
  explicit IssueWorker(const ListContext& ctx) : ctx_(&ctx) {}
  void load(IdBatch& ids, BatchFailure& out) {
    size_t failed = 0;
    out.error = load_issue_batch(*ctx_, ids, result, failed);
    // Nothing reads the names again: a long list does not hold them to its end.
    std::string().swap(ids.names);
  }
  // Keys are unique (directory names are), so any sort gives the one order.
  void finish() { std::sort(result.keys.begin(), result.keys.end(), key_less); }

  ChunkResult result;

 private:
  const ListContext* ctx_;
};

// Lists the issue directories and loads them as the listing goes. The failure furthest up
// the listing decides the result.
CliValue<std::vector<ChunkResult>> list_and_load(const fs::path& root, const ListFilter& filter,
                                                 bool json) {
  std::vector<ChunkResult> done;
  auto listing = DirReader::open(root / "issues");
  if (!listing) return done;
  const int fd = listing->fd();
  const ListContext ctx{root, dir_contained(root, "issues") ? fd : -1, filter, json};
  BatchLoader<IdBatch, BatchFailure, IssueWorker> loader(worker_count(SIZE_MAX),
                                                         [&ctx] { return IssueWorker(ctx); });
  IdBatch batch;
  batch.names.reserve(kBatch * IdBatch::kIdLen);
  DirEntry entry;
  for (;;) {
    // An entry that cannot be read ends the listing as its end would.
    auto more = listing->next(entry);
    if (!more || !*more) break;
    if (entry.type != EntryType::Dir || !is_uuid4(entry.name)) continue;
    batch.names += entry.name;
    if (batch.size() == kBatch) {
      loader.push(std::move(batch));
      batch = {};
      batch.names.reserve(kBatch * IdBatch::kIdLen);
    }
  }
  if (batch.size() > 0) loader.push(std::move(batch));
  const auto end = loader.finish();
  if (end.first_failed < loader.slots().size()) {
    auto& slot = loader.slots()[end.first_failed];
    if (slot.broke != LoadBreak::None) return load_break_error("issue list", slot.broke);
    return Err<CliError>{std::move(*slot.outcome.error)};
  }
  if (end.unfinished != LoadBreak::None) return load_break_error("issue list", end.unfinished);
  loader.for_each_worker([&](IssueWorker& w) { done.push_back(std::move(w.result)); });
  return done;
}

// The process ends right after the list is printed, and giving the memory of thousands of
// entries back one by one takes longer than printing them; it stays reachable instead.
template <typename T>
void keep_until_exit(T&& value) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  kept->push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

// A merge of the chunks' sorted keys in (created, id) order, numbering them from 1. A copy
// goes on from where the merge stood when it was made.
class KeyMerge {
 public:
  explicit KeyMerge(const std::vector<ChunkResult>& chunks)
      : chunks_(&chunks), heads_(chunks.size(), 0) {}
  // The next key and its chunk, without taking it; false at the end.
  bool peek(const ChunkResult*& chunk, const NumberKey*& key) {
    const auto& cs = *chunks_;
    const size_t k = cs.size();
    best_ = k;
    for (size_t c = 0; c < k; ++c) {
      if (heads_[c] == cs[c].keys.size()) continue;
      if (best_ == k || key_less(cs[c].keys[heads_[c]], cs[best_].keys[heads_[best_]])) best_ = c;
    }
    if (best_ == k) return false;
    chunk = &cs[best_];
    key = &cs[best_].keys[heads_[best_]];
    return true;
  }
  // Takes the key peek gave; its number is number().
  void take() {
    ++heads_[best_];
    ++number_;
  }
  uint64_t number() const { return number_; }

 private:
  const std::vector<ChunkResult>* chunks_;
  std::vector<size_t> heads_;
  size_t best_ = 0;
  uint64_t number_ = 0;
};

// Calls `take(chunk, number, key)` for every key of the chunks in (created, id) order.
template <typename Take>
void merge_keys(const std::vector<ChunkResult>& chunks, Take take) {
  KeyMerge m(chunks);
  const ChunkResult* chunk;
  const NumberKey* key;
  while (m.peek(chunk, key)) {
    m.take();
    take(*chunk, m.number(), *key);
  }
}

}  // namespace

CliResult cmd_issue_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) {
    return usage_error(
        "kelvo issue list [--label L] [--assignee A] [--state S] [--milestone M] [--search Q]");
  }
  ListFilter filter;
  filter.state = args_value(args, "state");
  if (filter.state && *filter.state != "open" && *filter.state != "closed" &&
      *filter.state != "archived" && *filter.state != "in-progress") {
    return usage_error("kelvo issue list --state open|closed|in-progress|archived");
  }
  filter.labels = args_values(args, "label");
  filter.assignees = args_values(args, "assignee");
  filter.milestone = args_value(args, "milestone");
  if (auto q = args_value(args, "search")) filter.search = unicode_lower(*q);
  const bool json = args_flag(args, "json");
  const auto jq = args_value(args, "jq");

  // The workers' heaps grow in large steps: each small step is an mprotect, which stops
  // every other thread of the process for a moment.
  ignore_failure(mallopt(M_TOP_PAD, 16 << 20), "heaps that grow in small steps are only slower");
  auto loaded = list_and_load(root, filter, json);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<ChunkResult> chunks = std::move(loaded).value();

  if (json) {
    size_t matches = 0;
    for (const auto& c : chunks) matches += c.json.size();
    if (matches == 0) {
      emit_json("[]", jq);
      return {};
    }
    // The line of the key the merge gives next, which matched, and the merge past it.
    auto line = [](KeyMerge& m, const ChunkResult& c, const NumberKey& k, std::string& out,
                   IssueJsonParts& parts) {
      m.take();
      const JsonEntry& e = c.json[k.index];
      unpack_json_texts(c.json_text.text(e), parts);
      parts.number = m.number();
      parts.created = k.created_text();
      parts.comments = e.comments;
      append_issue_json(out, parts);
    };
    const ChunkResult* c;
    const NumberKey* k;
    if (jq) {
      IssueJsonParts parts;
      std::string obj;
      // Each issue's line as jq run on that line alone prints it.
      JqListPrinter printer(*jq);
      for (KeyMerge m(chunks); m.peek(c, k);) {
        if (k->index == kNoMatch) {
          m.take();
          continue;
        }
        obj.clear();
        line(m, *c, *k, obj, parts);
        printer.add(obj);
      }
      printer.finish();
    } else {
      // Where the merge stands at the first line of each block: the blocks are made on
      // several threads, each going on from there, and no list of all matches is held.
      std::vector<KeyMerge> starts;
      size_t seen = 0;
      for (KeyMerge m(chunks); m.peek(c, k); m.take()) {
        if (k->index == kNoMatch) continue;
        if (seen++ % kJsonBlock == 0) starts.push_back(m);
      }
      make_in_order(
          starts.size(), worker_count(matches / kJsonBlock + 1), kBlocksAhead,
          [&](size_t block, std::string& out) {
            IssueJsonParts parts;
            KeyMerge m = starts[block];
            const ChunkResult* pc;
            const NumberKey* pk;
            for (size_t made = 0; made < kJsonBlock && m.peek(pc, pk);) {
              if (pk->index == kNoMatch) {
                m.take();
                continue;
              }
              line(m, *pc, *pk, out, parts);
              out += '\n';
              ++made;
            }
          },
          [](const std::string& text) { write_stdout(text); });
    }
    keep_until_exit(std::move(chunks));
    return {};
  }

  // The matches in number order with their numbers, as number_map gives them: the 1-based
  // rank by (created, id) among all listed issues.
  struct Ordered {
    uint64_t number;
    const ChunkResult* chunk;
    const NumberKey* key;  // its index is the row
  };
  std::vector<Ordered> order;
  size_t matches = 0;
  for (const auto& c : chunks) matches += c.rows.size();
  order.reserve(matches);
  merge_keys(chunks, [&](const ChunkResult& c, uint64_t number, const NumberKey& k) {
    if (k.index != kNoMatch) order.push_back({number, &c, &k});
  });

  if (order.empty()) return {};
  // As render_table_cells lays out the rows "#number", state, title and, when not empty, the
  // labels cell: a column is as wide as its longest cell in bytes, a cell is padded by its
  // characters, the last cell of a row not at all.
  size_t number_width = 1 + std::to_string(order.back().number).size();
  size_t state_width = 0, title_width = 0, total = 0;
  for (const auto& o : order) {
    const RowCells& row = o.chunk->rows[o.key->index];
    state_width = std::max(state_width, row.state_len);
    title_width = std::max(title_width, row.title_len);
    total += row.state_len + row.title_len + row.extra_len;
  }
  total += order.size() * (number_width + state_width + title_width + 8);
  std::string table;
  table.reserve(total);
  char digits[24];
  for (const auto& o : order) {
    const RowCells& row = o.chunk->rows[o.key->index];
    const char* cells = o.chunk->text.data() + row.at;
    int len =
        std::snprintf(digits, sizeof digits, "#%llu", static_cast<unsigned long long>(o.number));
    table.append(digits, static_cast<size_t>(len));
    table.append(number_width - static_cast<size_t>(len) + 2, ' ');
    table.append(cells, row.state_len);
    table.append(state_width - row.state_chars + 2, ' ');
    table.append(cells + row.state_len, row.title_len);
    if (row.extra_len > 0) {
      table.append(title_width - row.title_chars + 2, ' ');
      table.append(cells + row.state_len + row.title_len, row.extra_len);
    }
    table += '\n';
  }
  write_stdout(table);
  keep_until_exit(std::move(table));
  keep_until_exit(std::move(chunks));
  return {};
}

}  // namespace kelvo
