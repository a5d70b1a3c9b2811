// Loading, numbering and resolving pull requests, and their view.
#include "workflow/pr_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "cli/output.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"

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
  struct stat st;
  if (::stat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto loaded = read_pr_file(root, rel);
  slot.listed = true;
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
  slot.listed = true;
  auto loaded = parse_pr_text(buf, "pr.md");
  if (!loaded) {
    slot.error = std::move(loaded).error();
    return;
  }
  slot.pr = std::move(loaded->record);
  slot.schema_warning = std::move(loaded->schema_warning);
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
  auto entries = list_dir_at(reader->fd(), ".");
  if (!entries) return prs;
  const int prs_fd = reader->fd();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries) {
    if (e.type == EntryType::Dir) names.push_back(utf8_lossy(e.name));
  }
  std::vector<Slot> slots(names.size());
  const unsigned workers = threads != 0
                               ? std::min<size_t>(threads, std::max<size_t>(names.size(), 1))
                               : worker_count(names.size());
  if (workers <= 1) {
    std::string buf;
    for (size_t i = 0; i < names.size(); ++i) load_slot(prs_fd, root, names[i], buf, slots[i]);
  } else {
    // Contiguous chunks, one per worker; every result keeps its listing place, so what is
    // printed and which error wins are those of a load in listing order.
    const size_t chunk = (names.size() + workers - 1) / workers;
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      const size_t begin = std::min(names.size(), w * chunk);
      const size_t end = std::min(names.size(), begin + chunk);
      pool.emplace_back([&, begin, end] {
        std::string buf;
        for (size_t i = begin; i < end; ++i) load_slot(prs_fd, root, names[i], buf, slots[i]);
      });
    }
  }
  prs.reserve(slots.size());
  for (Slot& s : slots) {
    if (!s.listed) continue;
    if (s.error) return core_error_to_cli(*s.error);
    if (s.schema_warning) print_warning(*s.schema_warning);
    prs.push_back(std::move(s.pr));
  }
  std::stable_sort(prs.begin(), prs.end(), [](const Pr& a, const Pr& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.id < b.id;
  });
  return prs;
}

NumberMap pr_numbers(const std::vector<Pr>& prs) {
  std::vector<IndexEntry> entries;
  entries.reserve(prs.size());
  for (const Pr& p : prs) entries.push_back({p.id, p.created});
  return number_map(std::move(entries));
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
    struct stat st;
    if (::stat((root / "prs" / ref / "pr.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return ref;
    }
  }
  if (auto n = parse_number(ref); n && *n >= 1 && *n <= prs.size()) return prs[*n - 1].id;
  return cli_error(ref + ": not found");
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
