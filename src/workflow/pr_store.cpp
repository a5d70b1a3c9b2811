// Loading, numbering, resolving and updating pull requests, and their view.
#include "workflow/pr_store.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "cli/output.h"
#include "core/clock.h"
#include "core/entity.h"
#include "core/front_matter_writer.h"
#include "core/listing.h"
#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "workflow/quick_pr.h"

namespace kelvo {

namespace {

// What one batch of pull-request directories yields besides its records: the older-schema
// warnings in listing order, up to the store's error that fails the whole load.
struct PrBatch : FirstError<CliError> {
  std::vector<std::string> warnings;
};

// One loaded pr.md: nothing (no pull request there), its record with its schema warning, or
// the store's error.
struct LoadedPr {
  Pr pr;
  std::optional<std::string> schema_warning;
};
using PrLoad = std::optional<CoreResult<LoadedPr>>;

// The general way: the store's contained read, which follows a link at pr.md and refuses one
// that leads out of the data root.
PrLoad load_pr_slowly(const fs::path& root, std::string_view name) {
  const fs::path rel = fs::path("prs") / name / "pr.md";
  if (!is_regular_following_links(root / rel)) return std::nullopt;
  auto loaded = read_pr_file(root, rel);
  if (!loaded) return forward_error(std::move(loaded));
  return LoadedPr{std::move(loaded->record), std::move(loaded->schema_warning)};
}

// One pr.md's text through the store's pipeline: the quick reader where it may stand in for
// the YAML parser, the full parse otherwise; the UTF-8 check and the caps come first, as in
// every store read.
CoreResult<LoadedPr> parse_pr(std::string_view text) {
  constexpr std::string_view kLabel = "pr.md";
  if (!is_utf8(text)) return core_err(CoreErrorKind::Other, std::string(kLabel), "not utf-8");
  auto split = quick_stand_in(text, kLabel);
  if (!split) return forward_error(std::move(split));
  if (*split) {
    if (auto quick = quick_read_pr((*split)->front_matter, kLabel)) {
      return LoadedPr{std::move(quick->pr), std::move(quick->schema_warning)};
    }
  }
  auto loaded = parse_pr_text(text, kLabel);
  if (!loaded) return forward_error(std::move(loaded));
  return LoadedPr{std::move(loaded->record), std::move(loaded->schema_warning)};
}

// The common case read straight from the listed directory: a regular pr.md, no link on the
// way, so nothing can lead out of the root. Anything else goes the general way.
PrLoad load_pr(int prs_fd, const fs::path& root, std::string_view name, std::string& path,
               std::string& buf) {
  path.assign(name);
  path += "/pr.md";
  auto read = read_file_capped_at(prs_fd, path.c_str(), kEntityCap, buf, {.no_follow = true});
  if (read) return parse_pr(buf);
  switch (read.error().kind) {
    case ReadErrorKind::NotFound:
      return std::nullopt;
    case ReadErrorKind::TooLarge:
      return core_err(CoreErrorKind::TooLarge, "pr.md");
    default:
      return load_pr_slowly(root, name);
  }
}

// One loading thread's share: the pull requests it loads, placed in (created, id) order.
class PrWorker {
 public:
  using Order = NumberedOrder;
  using Outcome = PrBatch;

  PrWorker(int prs_fd, const fs::path& root) : prs_fd_(prs_fd), root_(&root) {}
  void load(const ListedName& entry, Placer<Order>& out, PrBatch& batch) {
    auto loaded = load_pr(prs_fd_, *root_, entry.name, path_, buf_);
    if (!loaded) return;
    if (!*loaded) {
      batch.error = core_error_to_cli(loaded->error()).error;
      return;
    }
    if ((*loaded)->schema_warning) batch.warnings.push_back(std::move(*(*loaded)->schema_warning));
    prs.push_back(std::move((*loaded)->pr));
    // A valid record's id is a canonical id and its created time a valid timestamp.
    out.add(NumberingKey(prs.back().created, prs.back().id), static_cast<uint32_t>(prs.size() - 1));
  }

  std::vector<Pr> prs;

 private:
  int prs_fd_;
  const fs::path* root_;
  std::string path_;
  std::string buf_;
};

// Pull-request directories are handed to the workers in batches of this many.
constexpr size_t kPrBatch = 256;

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
  auto dir = DirReader::open(root / "prs");
  if (!dir) {
    // Pull requests that are there but cannot be listed are no empty list: every number and
    // every reference would be taken for missing.
    CoreError e = list_error_to_core(dir.error(), "prs");
    if (e.kind == CoreErrorKind::NotFound) return prs;
    return core_error_to_cli(e);
  }
  const int prs_fd = dir->fd();
  Listing<PrWorker> listing(threads, kPrBatch, [&] { return PrWorker(prs_fd, root); });
  // Entry names are not checked against the id form; each is taken as text.
  listing.add_entries(*dir, [](DirEntry& e) {
    if (e.type != EntryType::Dir) return false;
    e.name = utf8_lossy(e.name);
    return true;
  });
  // Every verb loads the list: a load that broke names the command they share. What is
  // printed and which error wins are those of a load in listing order.
  auto end = listing.finish([](LoadBreak why) { return load_break_error("pr", why).error; },
                            [](const PrBatch& b) {
                              for (const auto& w : b.warnings) print_warning(w);
                            });
  if (!end) return forward_error(std::move(end));
  prs.reserve(listing.added());
  listing.for_each_in_order([&](PrWorker& w, const auto& item, uint64_t) {
    prs.push_back(std::move(w.prs[item.index]));
  });
  return prs;
}

std::vector<uint64_t> pr_list_numbers(const std::vector<Pr>& prs) {
  std::vector<uint64_t> numbers(prs.size());
  std::unordered_map<std::string_view, uint64_t> last;
  last.reserve(prs.size());
  // The list is in the numbering order, so a later place is a larger number.
  for (size_t i = 0; i < prs.size(); ++i) last[prs[i].id] = i + 1;
  for (size_t i = 0; i < prs.size(); ++i) numbers[i] = last[prs[i].id];
  return numbers;
}

const Pr* pr_at_number(const std::vector<Pr>& prs, uint64_t number) {
  if (number < 1 || number > prs.size()) return nullptr;
  return &prs[number - 1];
}

NumberMap pr_numbers(const std::vector<Pr>& prs) {
  const std::vector<uint64_t> numbers = pr_list_numbers(prs);
  std::vector<size_t> by_id(prs.size());
  size_t bytes = 0;
  for (size_t i = 0; i < prs.size(); ++i) {
    by_id[i] = i;
    bytes += prs[i].id.size();
  }
  std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return prs[a].id < prs[b].id; });
  NumberMap::Builder map(prs.size(), bytes);
  for (size_t i : by_id) map.add(prs[i].id, numbers[i]);
  return std::move(map).build();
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
    if (pr_stored(root, ref)) return ref;
  }
  if (auto n = parse_number(ref)) {
    if (const Pr* pr = pr_at_number(prs, *n)) return pr->id;
  }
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

CliResult set_pr_state(const fs::path& root, std::string_view id, std::string_view state,
                       std::string_view ci, const PrMayChange& may_change) {
  std::optional<CliError> refused;
  auto updated = update_pr(root, id, [&](LoadedEntity<Pr>& loaded) {
    if (may_change) {
      auto may = may_change(loaded.record);
      if (!may) {
        refused = std::move(may).error();
        return PrChange::Keep;
      }
      if (!*may) return PrChange::Keep;
    }
    loaded.record.state = std::string(state);
    loaded.record.ci = std::string(ci);
    loaded.record.updated = now_timestamp();
    return PrChange::Write;
  });
  if (refused) return Err<CliError>{std::move(*refused)};
  if (updated) return {};
  // What is not in the store, or no pull request the store can read, takes no verdict; what is
  // there and could not take it for want of a descriptor or space says so.
  const CoreError& e = updated.error();
  if (e.kind == CoreErrorKind::Io || e.kind == CoreErrorKind::TooLarge) return core_error_to_cli(e);
  return {};
}

CoreResult<LoadedEntity<Pr>> load_pr(const fs::path& root, std::string_view ref) {
  return read_pr_file(root, pr_file_path(ref));
}

CoreResult<std::string> load_pr_patch(const fs::path& root, std::string_view ref) {
  return read_entity_bytes(root, pr_patch_path(ref));
}

bool pr_stored(const fs::path& root, std::string_view ref) {
  return is_regular_following_links(root / pr_file_path(ref));
}

CoreResult<void> write_new_pr(const fs::path& root, const Pr& pr, std::string_view body,
                              std::string_view patch) {
  auto yaml = pr_front_matter(pr);
  if (!yaml) return Err<CoreError>{yaml_error_to_core("pr.md", yaml.error().message)};
  const std::string file = entity_file_text(*yaml, body);
  return write_new_entity_dir(root, pr_file_path(pr.id).parent_path(),
                              {{"patch.diff", patch}, {"pr.md", file}});
}

CoreResult<std::optional<Pr>> find_open_pr_by_head(const fs::path& root, std::string_view branch) {
  using Found = std::optional<Pr>;
  auto entries = list_dir(root / "prs");
  if (!entries) {
    CoreError e = list_error_to_core(entries.error(), "prs");
    if (e.kind == CoreErrorKind::NotFound) return Found();
    return Err<CoreError>{std::move(e)};
  }
  for (const auto& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    const std::string name = utf8_lossy(e.name);
    // A directory without a regular pr.md holds no pull request, as in every list.
    if (!pr_stored(root, name)) continue;
    auto loaded = load_pr(root, name);
    if (!loaded) {
      if (loaded.error().kind == CoreErrorKind::Io) return forward_error(std::move(loaded));
      continue;
    }
    if (loaded->record.head == branch && loaded->record.state == "open") {
      return Found(std::move(loaded->record));
    }
  }
  return Found();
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
