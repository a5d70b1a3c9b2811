// Loading, numbering, resolving and updating pull requests, and their view.
#include "workflow/pr_store.h"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "cli/output.h"
#include "core/clock.h"
#include "core/entity.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "workflow/quick_pr.h"

namespace kelvo {

namespace {

// What loading one directory gave: nothing (left out), a record with its schema warning,
// or the store's error.
struct Slot {
  bool listed = false;
  Pr pr;
  std::optional<std::string> schema_warning;
  std::optional<CoreError> error;
};

// The general way: the store's contained read, which follows a link at pr.md and refuses one
// that leads out of the data root.
void load_slot_slowly(const fs::path& root, const std::string& name, Slot& slot) {
  const fs::path rel = fs::path("prs") / name / "pr.md";
  if (!is_regular_following_links(root / rel)) return;
  auto loaded = read_pr_file(root, rel);
  slot.listed = true;
  if (!loaded) {
    slot.error = std::move(loaded).error();
    return;
  }
  slot.pr = std::move(loaded->record);
  slot.schema_warning = std::move(loaded->schema_warning);
}

// One pr.md's text through the store's pipeline: the quick reader where it stands in for the
// YAML parser exactly, the full parse otherwise; the UTF-8 check and the caps come first, as
// in every store read.
void parse_slot(std::string_view text, Slot& slot) {
  constexpr std::string_view kLabel = "pr.md";
  slot.listed = true;
  if (!is_utf8(text)) {
    slot.error = CoreError{CoreErrorKind::Other, std::string(kLabel), "not utf-8"};
    return;
  }
  auto split = split_front_matter(kLabel, text);
  if (split && split->front_matter.find('\t') == std::string_view::npos &&
      check_indent_depth(split->front_matter, kLabel).ok() &&
      check_flow_and_alias_caps(split->front_matter, kLabel).ok()) {
    if (auto quick = quick_read_pr(split->front_matter, kLabel)) {
      slot.pr = std::move(quick->pr);
      slot.schema_warning = std::move(quick->schema_warning);
      return;
    }
  }
  auto loaded = parse_pr_text(text, kLabel);
  if (!loaded) {
    slot.error = std::move(loaded).error();
    return;
  }
  slot.pr = std::move(loaded->record);
  slot.schema_warning = std::move(loaded->schema_warning);
}

// The common case read straight from the listed directory: a regular pr.md, no link on the
// way, so nothing can lead out of the root. Anything else goes the general way.
void load_slot(int prs_fd, const fs::path& root, const std::string& name, std::string& buf,
               Slot& slot) {
  const std::string rel = name + "/pr.md";
  auto read = read_file_capped_at(prs_fd, rel.c_str(), kEntityCap, buf, {.no_follow = true});
  if (!read) {
    switch (read.error().kind) {
      case ReadErrorKind::NotFound:
        return;
      case ReadErrorKind::TooLarge:
        slot.listed = true;
        slot.error = CoreError{CoreErrorKind::TooLarge, "pr.md", ""};
        return;
      default:
        load_slot_slowly(root, name, slot);
        return;
    }
  }
  parse_slot(buf, slot);
}

// An unsigned decimal with an optional leading "+", without overflow.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_single_component(std::string_view s) {
  return s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<Pr>, CliError> load_prs(const fs::path& root, unsigned threads) {
  std::vector<Pr> prs;
  auto reader = DirReader::open(root / "prs");
  if (!reader) return prs;
  const int prs_fd = reader->fd();
  // The listing hands its directories to the workers in batches as it goes; every result
  // keeps its listing place, so what is printed and which error wins are those of a load in
  // listing order.
  struct Outcome {
    std::vector<Slot> slots;
    bool failed() const { return !slots.empty() && slots.back().error.has_value(); }
  };
  struct Loader {
    int prs_fd;
    const fs::path* root;
    std::string buf;
    void load(const std::vector<std::string>& names, Outcome& out) {
      out.slots.resize(names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        load_slot(prs_fd, *root, names[i], buf, out.slots[i]);
        if (out.slots[i].error) {
          out.slots.resize(i + 1);
          return;
        }
      }
    }
  };
  BatchLoader<std::vector<std::string>, Outcome, Loader> loader(
      threads != 0 ? threads : worker_count(SIZE_MAX), [&] {
        return Loader{prs_fd, &root, {}};
      });
  constexpr size_t kBatch = 256;
  std::vector<std::string> batch;
  batch.reserve(kBatch);
  DirEntry entry;
  for (;;) {
    auto more = reader->next(entry);
    // A listing that fails is no listing at all.
    if (!more) return prs;
    if (!*more) break;
    if (entry.type != EntryType::Dir) continue;
    batch.push_back(utf8_lossy(entry.name));
    if (batch.size() == kBatch) {
      loader.push(std::move(batch));
      batch = {};
      batch.reserve(kBatch);
    }
  }
  if (!batch.empty()) loader.push(std::move(batch));
  loader.finish();
  std::vector<Slot*> ordered;
  for (auto& b : loader.slots()) {
    // Every verb loads the list: the error names the command they share.
    if (b.broke != LoadBreak::None) return load_break_error("pr", b.broke);
    for (Slot& s : b.outcome.slots) ordered.push_back(&s);
  }
  std::vector<Slot*>& slot_list = ordered;
  // Sorted by place, so that the records themselves move once; the first bytes of each
  // created time sit beside the place, so that most comparisons touch no record.
  struct Key {
    uint64_t head[2];  // the first 16 bytes of created, big-endian, zero-padded
    uint32_t place;
  };
  std::vector<Key> order;
  order.reserve(slot_list.size());
  for (size_t i = 0; i < slot_list.size(); ++i) {
    Slot& s = *slot_list[i];
    if (!s.listed) continue;
    if (s.error) return core_error_to_cli(*s.error);
    if (s.schema_warning) print_warning(*s.schema_warning);
    Key key{{0, 0}, static_cast<uint32_t>(i)};
    const std::string& c = s.pr.created;
    for (size_t k = 0; k < 16; ++k) {
      key.head[k / 8] =
          (key.head[k / 8] << 8) | (k < c.size() ? static_cast<unsigned char>(c[k]) : 0u);
    }
    order.push_back(key);
  }
  std::stable_sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
    // Equal heads leave it to the whole texts: the padding cannot tell a short text from one
    // that goes on with zero bytes.
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    const Pr& x = slot_list[a.place]->pr;
    const Pr& y = slot_list[b.place]->pr;
    return numbered_before(x.created, x.id, y.created, y.id);
  });
  prs.reserve(order.size());
  for (const Key& k : order) prs.push_back(std::move(slot_list[k.place]->pr));
  return prs;
}

NumberMap pr_numbers(const std::vector<Pr>& prs) {
  std::vector<IndexEntry> entries;
  entries.reserve(prs.size());
  for (const Pr& p : prs) entries.push_back({p.id, p.created});
  return number_map(std::move(entries));
}

std::vector<uint64_t> pr_list_numbers(const std::vector<Pr>& prs) {
  std::vector<uint64_t> numbers(prs.size());
  std::unordered_map<std::string_view, uint64_t> last;
  last.reserve(prs.size());
  // The list is in (created, id) order, so a later place is a larger number.
  for (size_t i = 0; i < prs.size(); ++i) last[prs[i].id] = i + 1;
  for (size_t i = 0; i < prs.size(); ++i) numbers[i] = last[prs[i].id];
  return numbers;
}

CliResult print_pr_after_change(const fs::path& root, const Pr& written, bool json,
                                const std::optional<std::string>& jq, std::string_view text) {
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  if (!json) {
    write_stdout(text);
    return {};
  }
  const uint64_t number = pr_numbers(*prs).number_of(written.id).value_or(0);
  print_pr_json(pr_view_with_checks(written, number), jq);
  return {};
}

Result<std::string, CliError> resolve_pr_ref(const fs::path& root, std::string_view text,
                                             const std::vector<Pr>& prs) {
  std::string ref = clip_line(text);
  if (ref.empty()) return usage_error("pr <id|number>");
  if (is_single_component(ref)) {
    if (is_regular_following_links(root / "prs" / ref / "pr.md")) return ref;
  }
  if (auto n = parse_number(ref); n && *n >= 1 && *n <= prs.size()) return prs[*n - 1].id;
  return cli_error(ref + ": not found");
}

CoreResult<PrLock> PrLock::take(const fs::path& root, std::string_view ref) {
  auto lock = lock_entity_dir(root, pr_file_path(ref).parent_path());
  if (!lock) return forward_error(std::move(lock));
  return PrLock(std::move(*lock), std::string(ref));
}

CoreResult<Pr> update_pr(const fs::path& root, std::string_view ref, const PrEdit& edit) {
  auto lock = PrLock::take(root, ref);
  if (!lock) return forward_error(std::move(lock));
  return update_pr(root, *lock, edit);
}

CoreResult<Pr> update_pr(const fs::path& root, const PrLock& held, const PrEdit& edit) {
  const fs::path rel = pr_file_path(held.ref());
  auto loaded = read_pr_file(root, rel);
  if (!loaded) return forward_error(std::move(loaded));
  if (edit(*loaded) == PrChange::Write) {
    if (auto w = write_pr_file(root, rel, loaded->record, loaded->body); !w) {
      return forward_error(std::move(w));
    }
  }
  return std::move(loaded->record);
}

void set_pr_state(const fs::path& root, std::string_view id, std::string_view state,
                  std::string_view ci, const std::function<bool(const Pr&)>& may_change) {
  ignore_failure(update_pr(root, id,
                           [&](LoadedEntity<Pr>& loaded) {
                             if (may_change && !may_change(loaded.record)) return PrChange::Keep;
                             loaded.record.state = std::string(state);
                             loaded.record.ci = std::string(ci);
                             loaded.record.updated = now_timestamp();
                             return PrChange::Write;
                           }),
                 "the gate's verdict stands in its merge record whatever the pull request says");
}

CoreResult<LoadedEntity<Pr>> load_pr(const fs::path& root, std::string_view ref) {
  return read_pr_file(root, pr_file_path(ref));
}

CoreResult<std::string> load_pr_patch(const fs::path& root, std::string_view ref) {
  return read_entity_bytes(root, pr_patch_path(ref));
}

std::optional<Pr> find_open_pr_by_head(const fs::path& root, std::string_view branch) {
  auto entries = list_dir(root / "prs");
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    auto loaded = load_pr(root, utf8_lossy(e.name));
    if (!loaded) continue;
    if (loaded->record.head == branch && loaded->record.state == "open") {
      return std::move(loaded->record);
    }
  }
  return std::nullopt;
}

Result<fs::path, CliError> repo_dir(const fs::path& root) {
  if (!root.has_parent_path() || root.parent_path() == root) return cli_error("repo: not found");
  return root.parent_path();
}

PrView pr_view_with_checks(const Pr& pr, uint64_t number) {
  PrView v;
  v.number = number;
  v.title = pr.title;
  v.state = pr.state;
  v.base = pr.base;
  v.head = pr.head;
  v.draft = pr.draft;
  v.database_id = pr.id;
  v.created = pr.created;
  if (!pr.ci) {
    v.status = "queued";
  } else if (*pr.ci == "running") {
    v.status = "in_progress";
  } else {
    v.status = "completed";
    if (*pr.ci == "pass") {
      v.conclusion = "success";
    } else if (*pr.ci == "fail") {
      v.conclusion = "failure";
    } else {
      v.conclusion = *pr.ci;
    }
  }
  return v;
}

}  // namespace kelvo
