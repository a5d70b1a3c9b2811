// wiki get, put and list: plain page files under wiki/, read and written as exact bytes,
// with an index derived from the tree on every list.
#include "tracker/wiki.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "core/json_views.h"
#include "core/listing.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"

namespace kelvo {

namespace {

using ojson = nlohmann::ordered_json;

Err<CliError> escapes_wiki(std::string_view path) {
  return cli_error(std::string(path) + ": escapes wiki");
}

std::string page_title(std::string_view bytes, std::string_view path) {
  if (auto h = first_heading(bytes)) return std::move(*h);
  return file_stem(path);
}

std::string dump_or_empty(const ojson& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// Standard input up to one byte past the cap, so that an oversized page is told apart.
Result<std::string, CliError> read_page_from_stdin() {
  std::string data;
  auto read = read_fd_capped(kStdinFd, kEntityCap, data);
  if (!read) {
    if (read.error().kind == ReadErrorKind::TooLarge) {
      return cli_error("stdin: file over 256 KiB cap");
    }
    return cli_error("stdin: io error");
  }
  return data;
}

// One loading thread's share of the pages: each file the walk found, read whole, with its
// title and size, placed in the order of its path. A file that cannot be read is no page.
class PageWorker {
 public:
  using Order = TextOrder;
  using Outcome = NeverFails;

  explicit PageWorker(const fs::path& wiki_dir) : wiki_dir_(&wiki_dir) {}
  // `entry` is the page's path below the wiki directory, as the directories' bytes spell it.
  void load(const ListedName& entry, Placer<Order>& out, NeverFails&) {
    const fs::path full = *wiki_dir_ / entry.name;
    // A whole regular file of at most the cap.
    if (!read_file_capped(full.c_str(), kEntityCap, buf_, ReadOptions{.no_follow = true})) return;
    WikiPageInfo& p = pages.emplace_back();
    // A "/" ends any broken sequence before it, so the path reads as its names read one by one.
    p.path = utf8_lossy(entry.name);
    p.title = page_title(buf_, p.path);
    p.size = buf_.size();
    out.add(p.path, static_cast<uint32_t>(pages.size() - 1));
  }

  std::deque<WikiPageInfo> pages;  // in place, so that their paths serve as keys

 private:
  const fs::path* wiki_dir_;
  std::string buf_;
};

// Pages are handed to the workers in batches of this many while the walk goes on.
constexpr size_t kPageBatch = 16;

// Walks the tree below the wiki directory and hands every regular file to the listing as
// its path below it. A directory that is gone (or no directory) is passed over; one that is
// there but cannot be opened ends the walk with its error, since the pages in it are there
// all the same; one that cannot be read to its end ends where the read stopped, as every
// listing does.
std::optional<CoreError> walk_wiki(const fs::path& wiki_dir, Listing<PageWorker>& listing) {
  std::vector<std::string> stack{""};  // "/"-joined below the wiki directory
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const fs::path path = rel.empty() ? wiki_dir : wiki_dir / rel;
    auto dir = DirReader::open(path);
    if (!dir) {
      CoreError e = list_error_to_core(dir.error(), path_label(path));
      if (e.kind == CoreErrorKind::NotFound) continue;
      return e;
    }
    listing.add_entries(*dir, [&](DirEntry& e) {
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == EntryType::Dir) stack.push_back(std::move(path));
      // Symbolic links, pipes, sockets and devices are no pages.
      if (e.type != EntryType::File) return false;
      e.name = std::move(path);
      return true;
    });
  }
  return std::nullopt;
}

// The pages by path, or the error of a load that broke or of a directory that could not be
// opened.
CliValue<std::vector<WikiPageInfo>> list_pages(const fs::path& wiki_dir) {
  Listing<PageWorker> listing(0, kPageBatch, [&wiki_dir] { return PageWorker(wiki_dir); });
  const std::optional<CoreError> unopened = walk_wiki(wiki_dir, listing);
  auto end = listing.finish([](LoadBreak why) { return load_break_error("wiki list", why).error; });
  if (!end) return forward_error(std::move(end));
  if (unopened) return core_error_to_cli(*unopened);
  std::vector<WikiPageInfo> pages;
  listing.for_each_in_order([&](PageWorker& w, const auto& item, uint64_t) {
    pages.push_back(std::move(w.pages[item.index]));
  });
  return pages;
}

}  // namespace

Result<std::string, CliError> check_wiki_path(std::string_view text) {
  std::string p = clip_short_line(text);
  if (utf8_length(p) > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() == '/' || p == "." || p.back() == '/') return escapes_wiki(p);
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view comp(p.data() + start, slash - start);
    if (comp == "..") return escapes_wiki(p);
    start = slash + 1;
  }
  return p;
}

CliError wiki_path_error(std::string_view path, const CoreError& e) {
  if (e.kind == CoreErrorKind::EscapesRoot) return escapes_wiki(path).error;
  return core_error_to_cli(e).error;
}

std::optional<std::string> first_heading(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    std::string_view t = trim_unicode(line);
    if (t.size() < 2 || t[0] != '#' || t[1] != ' ') continue;
    std::string_view title = trim_unicode(t.substr(2));
    if (!title.empty()) return std::string(title);
  }
  return std::nullopt;
}

std::string file_stem(std::string_view path) {
  // The last component that names something: empty and "." components name nothing.
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(start, slash - start);
    if (!comp.empty() && comp != ".") last = comp;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return utf8_lossy(path);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return utf8_lossy(last);
  return utf8_lossy(last.substr(0, dot));
}

CliResult cmd_wiki_get(const Args& args, const fs::path& root, const std::string& word) {
  auto checked = check_wiki_path(word);
  if (!checked) return forward_error(std::move(checked));
  const std::string& p = *checked;
  const fs::path rel = fs::path("wiki") / p;
  if (is_directory_following_links(root / rel)) return cli_error(p + ": is a directory");
  auto bytes = read_entity_bytes(root, rel);
  if (!bytes) {
    const CoreError& e = bytes.error();
    if (e.kind == CoreErrorKind::EscapesRoot) return escapes_wiki(p);
    if (e.kind == CoreErrorKind::NotFound) return cli_error(p + ": not found");
    return core_error_to_cli(e);
  }
  if (args_flag(args, "json")) {
    ojson o;
    o["path"] = p;
    o["body"] = utf8_lossy(*bytes);
    emit_json(dump_or_empty(o), args_value(args, "jq"));
  } else {
    write_stdout(*bytes);
  }
  return {};
}

CliResult cmd_wiki_put(const Args& args, const fs::path& root, const std::string& word,
                       const std::string& source) {
  auto checked = check_wiki_path(word);
  if (!checked) return forward_error(std::move(checked));
  const std::string& p = *checked;
  if (source != "-") return usage_error("kelvo wiki put <path> -");
  const fs::path rel = fs::path("wiki") / p;
  if (is_directory_following_links(root / rel)) return cli_error(p + ": is a directory");
  auto bytes = read_page_from_stdin();
  if (!bytes) return forward_error(std::move(bytes));
  auto written = write_entity_atomic(root, rel, *bytes);
  if (!written) return Err<CliError>{wiki_path_error(p, written.error())};
  if (args_flag(args, "json")) {
    print_wiki_page_json(WikiPageInfo{p, page_title(*bytes, p), bytes->size()},
                         args_value(args, "jq"));
  } else {
    write_stdout(".brelt/wiki/" + shown(p) + "\n");
  }
  return {};
}

CliResult cmd_wiki_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo wiki list");
  const fs::path wiki_dir = root / "wiki";
  auto walked = list_pages(wiki_dir);
  if (!walked) return forward_error(std::move(walked));
  const std::vector<WikiPageInfo>& pages = *walked;
  if (args_flag(args, "json")) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) out += ',';
      out += wiki_page_json(pages[i]);
    }
    out += ']';
    emit_json(out, args_value(args, "jq"));
    return {};
  }
  if (pages.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(pages.size());
  for (const auto& pg : pages) {
    rows.push_back({shown(pg.path), shown(pg.title), std::to_string(pg.size)});
  }
  write_stdout(render_table(rows) + "\n");
  return {};
}

}  // namespace kelvo
