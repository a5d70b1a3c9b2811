// The merge gate's import: folders read directly, zip files listed and checked before they
// are extracted, branches turned into a patch by git.
#include "workflow/merge_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <tuple>
#include <unordered_map>

#include "core/id_gen.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/process.h"
#include "sys/temp_name.h"
#include "workflow/git.h"

namespace kelvo {

namespace {

constexpr size_t kFolderFileCap = 262144;

// A folder carries at most two files of 256 KiB that are ever read, but a pull-request
// folder copied from a store may bring its reviews along. Far beyond either: an archive that
// lists more is refused before a byte is written, so that a small zip cannot fill the disk.
constexpr uint64_t kZipUncompressedCap = 64ull << 20;
constexpr const char* kZipUncompressedCapText = "64 MiB";
// Every entry costs a file on disk; a few dozen are plenty for a folder.
constexpr uint64_t kZipEntryCap = 10000;

bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool stat_no_follow(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file_follow(const fs::path& path) {
  struct stat st;
  return stat_follow(path, st) && S_ISREG(st.st_mode);
}

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool blank_patch(std::string_view patch) {
  return std::all_of(patch.begin(), patch.end(), is_ascii_space);
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Listing programs take their default options from these variables; the listing is parsed, so
// it must come in its plain form, and extraction must keep its own path checks.
void clear_unzip_options(RunSpec& spec) {
  for (const char* name : {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"}) {
    spec.env.emplace_back(name, "");
  }
}

Result<RunOutput, SpawnError> run_unzip(std::vector<std::string> args, bool capture) {
  RunSpec spec;
  spec.argv.emplace_back("unzip");
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.in = StdinSpec::null();  // an encrypted entry must not wait for a password
  spec.out = capture ? OutputSpec::capture() : OutputSpec::discard();
  spec.err = OutputSpec::discard();
  clear_unzip_options(spec);
  return run_process(spec);
}

// The entry as it is judged and named: trimmed, every leading "./" gone.
std::string clean_entry(std::string_view line) {
  std::string_view e = trim_unicode(line);
  while (e.substr(0, 2) == "./") e.remove_prefix(2);
  return std::string(e);
}

bool bad_entry(std::string_view e) {
  if (e.front() == '/') return true;
  if (e.find("..") != std::string_view::npos) return true;
  if (e.find('\\') != std::string_view::npos) return true;
  size_t i = 0;
  (void)next_codepoint(e, i);
  return i < e.size() && e[i] == ':';
}

std::vector<std::string_view> split_ws(std::string_view line, size_t max_words, size_t& rest) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < max_words) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.push_back(line.substr(start, i - start));
  }
  rest = i;
  return words;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t saturating_number(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;
    n = n * 10 + d;
  }
  return n;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_listed_time(std::string_view w) {
  return w.size() == 15 && w[8] == '.' && all_digits(w.substr(0, 8)) && all_digits(w.substr(9));
}

// Whether a listed mode is one that unzip restores as a plain file or a directory: the file
// type letter of a Unix-style mode other than a link. '?' is an entry without type bits, as
// Python's zipfile writes them; pipes, devices and sockets are restored as plain files.
bool restored_plain(char mode_letter) {
  return std::string_view("-d?pcbs").find(mode_letter) != std::string_view::npos;
}

// What the long listing (`unzip -Z -s -T`) says about the archive before anything is written.
// A symbolic link would be restored by the extraction and then read (or written through) in
// place of its target. The listing shows a link as a mode beginning with 'l' for most systems
// of origin, but not for all (an entry made on VMS shows its own attributes, and is restored
// as a link all the same), so only a Unix-style mode of something restored plain passes.
// The listed sizes bound what the extraction may write. The listing can still be wrong about
// what unzip makes: the extracted tree is checked again afterwards.
Result<void, CliError> check_zip_listing(const std::string& zip) {
  auto listed = run_unzip({"-Z", "-s", "-T", zip}, true);
  if (!listed) return cli_error("unzip: not found");
  if (!listed->status.success()) return cli_error("zip: not a zip");
  const std::string text = utf8_lossy(listed->out);
  uint64_t entry_total = 0;
  uint64_t listed_total = 0;
  std::optional<std::string> refused;
  for_each_line(text, [&](std::string_view line) {
    if (refused || line.empty()) return;
    if (line.substr(0, 9) == "Archive: " || line.substr(0, 14) == "Zip file size:") return;
    size_t rest = 0;
    auto words = split_ws(line, 8, rest);
    // The totals line: "<n> file(s), <bytes> bytes uncompressed, ...".
    if (words.size() >= 4 && all_digits(words[0]) && words[1].substr(0, 4) == "file" &&
        all_digits(words[2]) && words[3] == "bytes") {
      listed_total = std::max(listed_total, saturating_number(words[2]));
      return;
    }
    // An entry line: attributes, (version,) system, size, type, method, time, then the name.
    // A line of another shape (the rest of a name holding a line feed) is judged all the same.
    auto time = std::find_if(words.begin(), words.end(), is_listed_time);
    std::string_view name = line;
    if (time != words.end()) {
      const size_t k = static_cast<size_t>(time - words.begin());
      if (k >= 3 && all_digits(words[k - 3])) {
        entry_total = saturating_add(entry_total, saturating_number(words[k - 3]));
      }
      const size_t after = static_cast<size_t>(time->data() + time->size() - line.data()) + 1;
      name = line.substr(std::min(after, line.size()));
    }
    if (!restored_plain(line.front())) refused = clean_entry(name);
  });
  if (refused) return cli_error("zip: bad entry " + *refused);
  if (std::max(entry_total, listed_total) > kZipUncompressedCap) {
    return cli_error(std::string("zip: over ") + kZipUncompressedCapText + " uncompressed");
  }
  return {};
}

// Every name the archive lists, each judged before anything is extracted.
Result<void, CliError> check_zip_entries(const std::string& zip) {
  auto listed = run_unzip({"-Z1", zip}, true);
  if (!listed) return cli_error("unzip: not found");
  if (!listed->status.success()) return cli_error("zip: not a zip");
  const std::string text = utf8_lossy(listed->out);
  std::optional<std::string> bad;
  uint64_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    if (bad) return;
    std::string e = clean_entry(line);
    if (e.empty()) return;
    ++count;
    if (bad_entry(e)) bad = std::move(e);
  });
  if (bad) return cli_error("zip: bad entry " + *bad);
  if (count > kZipEntryCap) {
    return cli_error("zip: over " + std::to_string(kZipEntryCap) + " entries");
  }
  return {};
}

// A fresh directory of our own: a name that something already holds (a planted link, say) is
// passed over for the next one, never extracted into.
Result<ScratchDir, CliError> make_extract_dir() {
  for (int tries = 0; tries < 1000; ++tries) {
    fs::path dir = merge_temp_path("zip");
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0777) == 0) return ScratchDir(std::move(dir));
    if (errno != EEXIST) break;
  }
  return cli_error("tmp: io error");
}

Result<PrImport, CliError> import_zip(const fs::path& zip_path,
                                      const std::optional<std::string>& base) {
  std::string zip = zip_path.string();
  // A name beginning with '-' would be read as an option.
  if (!zip.empty() && zip.front() == '-') zip = "./" + zip;
  if (auto ok = check_zip_entries(zip); !ok) return forward_error(std::move(ok));
  if (auto ok = check_zip_listing(zip); !ok) return forward_error(std::move(ok));

  auto dir = make_extract_dir();
  if (!dir) return forward_error(std::move(dir));
  // From here on the directory goes with every early return.
  auto ran = run_unzip({"-q", "-o", zip, "-d", dir->path().string()}, false);
  if (!ran) return cli_error("unzip: not found");
  if (!ran->status.success()) return cli_error("zip: extract failed");
  if (auto ok = check_extracted_tree(dir->path()); !ok) return forward_error(std::move(ok));

  fs::path folder = dir->path();
  if (auto found = find_zip_pr_folder(dir->path())) folder = found->parent_path();
  auto imported = load_pr_folder(folder, base);
  if (!imported) return forward_error(std::move(imported));
  imported->extract_dir.emplace(std::move(dir).value());
  imported->source = ImportSource::Zip;
  return std::move(imported).value();
}

// The open pull request with this head that the branch's own tree holds under .brelt/prs:
// the smallest (created, id) of them. A pr.md that cannot be read as one spoils the lookup.
std::optional<Pr> find_pr_in_tree(const fs::path& repo, const std::string& ref) {
  auto listed =
      run_git(repo, {"ls-tree", "-r", "--name-only", "--end-of-options", ref, "--", ".brelt/prs"});
  if (!listed || !listed->success()) return std::nullopt;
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
    if (!shown) return std::nullopt;
    if (!shown->success()) continue;
    if (!is_utf8(shown->out)) return std::nullopt;
    auto parsed = parse_pr_text(shown->out, "pr.md");
    if (!parsed) return std::nullopt;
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
  if (!verified->success()) return cli_error("branch " + ref + ": not found");

  std::optional<Pr> found = find_open_pr_by_head(root, ref);
  const bool from_store_head = found.has_value();
  if (!found) found = find_pr_in_tree(repo, ref);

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

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

void ScratchDir::remove() {
  if (!live_) return;
  live_ = false;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<std::string, CliError> read_capped_file(const fs::path& path, std::string_view label) {
  const std::string name(label);
  // A folder from outside may hold a link to any file its reader can open; what it points at
  // would end up in a record that is committed and shared.
  struct stat st;
  if (!stat_no_follow(path, st)) return cli_error(name + ": not found");
  if (S_ISLNK(st.st_mode)) return cli_error(name + ": is a link");
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kFolderFileCap)) {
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
  struct stat st;
  const bool pr_seen = stat_no_follow(pr_path, st);
  // A link is refused rather than taken for a missing pr.md: the folder meant something by it.
  if (pr_seen && S_ISLNK(st.st_mode)) return cli_error("pr.md: is a link");
  if (pr_seen && S_ISREG(st.st_mode)) {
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

std::optional<fs::path> find_zip_pr_folder(const fs::path& dir) {
  fs::path top = dir / "patch.diff";
  if (is_regular_file_follow(top)) return top;
  auto entries = list_dir(dir);
  if (!entries) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    if (!is_regular_file_follow(dir / e.name / "patch.diff")) continue;
    if (!best || e.name < *best) best = e.name;
  }
  if (!best) return std::nullopt;
  return dir / *best / "patch.diff";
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

fs::path merge_temp_path(std::string_view tag) {
  std::string prefix = "kelvo-merge-";
  prefix += tag;
  prefix += '-';
  fs::path p = temp_path(temp_name(prefix, next_temp_number(TempKind::MergeGate)));
  // git runs elsewhere than we do: a relative TMPDIR must still name the same place.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) return abs;
  // The path goes to git and unzip as an argument: a TMPDIR beginning with '-' must not read
  // as an option there.
  return p.is_absolute() ? p : fs::path(".") / p;
}

Result<void, CliError> check_extracted_tree(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == fs::file_type::regular || st.type() == fs::file_type::directory) continue;
    return cli_error("zip: bad entry " + utf8_lossy(it->path().lexically_relative(dir).native()));
  }
  if (ec) return cli_error("zip: extract failed");
  return {};
}

std::optional<Pr> find_open_pr_by_head(const fs::path& root, std::string_view branch) {
  auto entries = list_dir(root / "prs");
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    auto loaded = read_pr_file(root, pr_file_path(utf8_lossy(e.name)));
    if (!loaded) continue;
    if (loaded->record.head == branch && loaded->record.state == "open") {
      return std::move(loaded->record);
    }
  }
  return std::nullopt;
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
  struct stat st;
  if (stat_follow(path, st) && S_ISDIR(st.st_mode)) return load_pr_folder(path, base);
  if (stat_follow(path, st) && S_ISREG(st.st_mode)) return import_zip(path, base);
  return import_branch(arg, base, root, repo);
}

}  // namespace kelvo
