// Zip files for the merge gate's import: listed and checked before they are extracted, and
// checked again once they are.
#include "workflow/zip_import.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/file_type.h"
#include "sys/process.h"
#include "workflow/git.h"

namespace kelvo {

namespace {

// A folder carries at most two files of 256 KiB that are ever read, but a pull-request
// folder copied from a store may bring its reviews along. Far beyond either: an archive that
// lists more is refused before a byte is written, so that a small zip cannot fill the disk.
constexpr uint64_t kZipUncompressedCap = 64ull << 20;
constexpr const char* kZipUncompressedCapText = "64 MiB";
// Every entry costs a file on disk; a few dozen are plenty for a folder.
constexpr uint64_t kZipEntryCap = 10000;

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

// "unzip: not found" when there is no unzip, else why it could not be started.
Err<CliError> unzip_not_started(const SpawnError& e) {
  return cli_error("unzip: " + std::string(e.cause()));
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
  // A drive letter: a colon right after the first character.
  size_t i = 0;
  next_codepoint(e, i);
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
  if (!listed) return unzip_not_started(listed.error());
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
  if (!listed) return unzip_not_started(listed.error());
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

// A fresh directory of our own, the missing directories above it made first: a name that
// something already holds (a planted link, say) is passed over for the next one, never
// extracted into.
Result<ZipExtraction, CliError> make_extract_dir() {
  ZipExtraction made;
  auto dir = made.scratch.make_dir(TempKind::MergeGate,
                                   [](uint64_t n) { return merge_scratch_path("zip", n); });
  if (!dir) return cli_error("tmp: io error");
  made.dir = std::move(dir).value();
  return made;
}

}  // namespace

Result<ZipExtraction, CliError> extract_zip(const fs::path& zip_path) {
  std::string zip = zip_path.string();
  // A name beginning with '-' would be read as an option.
  if (!zip.empty() && zip.front() == '-') zip = "./" + zip;
  if (auto ok = check_zip_entries(zip); !ok) return forward_error(std::move(ok));
  if (auto ok = check_zip_listing(zip); !ok) return forward_error(std::move(ok));

  auto made = make_extract_dir();
  if (!made) return forward_error(std::move(made));
  // From here on the directory goes with every early return.
  ZipExtraction& extraction = *made;
  auto ran = run_unzip({"-q", "-o", zip, "-d", extraction.dir.string()}, false);
  if (!ran) return unzip_not_started(ran.error());
  if (!ran->status.success()) return cli_error("zip: extract failed");
  if (auto ok = check_extracted_tree(extraction.dir); !ok) return forward_error(std::move(ok));

  extraction.folder = extraction.dir;
  if (auto found = find_zip_pr_folder(extraction.dir)) extraction.folder = found->parent_path();
  return std::move(made).value();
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

std::optional<fs::path> find_zip_pr_folder(const fs::path& dir) {
  fs::path top = dir / "patch.diff";
  if (is_regular_following_links(top)) return top;
  auto entries = list_dir(dir);
  if (!entries) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    if (!is_regular_following_links(dir / e.name / "patch.diff")) continue;
    if (!best || e.name < *best) best = e.name;
  }
  if (!best) return std::nullopt;
  return dir / *best / "patch.diff";
}

}  // namespace kelvo
