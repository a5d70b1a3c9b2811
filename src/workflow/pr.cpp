// The pr verbs create, diff, review, comment, close and list (merge is the light gate's).
#include "workflow/pr.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "core/clock.h"
#include "core/front_matter_writer.h"
#include "core/id_gen.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "workflow/git.h"
#include "workflow/light_gate.h"
#include "workflow/patch_text.h"
#include "workflow/pr_store.h"

namespace kelvo {

namespace {

constexpr std::array<std::string_view, 3> kReviewStates = {"approved", "changes-requested",
                                                           "commented"};
constexpr std::array<std::string_view, 5> kListFilters = {"open", "closed", "merged", "draft",
                                                          "all"};

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The second positional word, when there is one.
std::optional<std::string> ref_word(const std::vector<std::string>& positional) {
  if (positional.size() < 2) return std::nullopt;
  return positional[1];
}

// The linked issues of `pr create`, read from every raw argument: "--issue V" and
// "--issue=V", each value split at commas.
Result<std::vector<std::string>, CliError> linked_issues(const std::vector<std::string>& raw) {
  std::vector<std::string> ids;
  auto take = [&](std::string_view value) -> CliResult {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view piece = trim_unicode(value.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      if (!is_uuid4(piece)) return usage_error("issue " + std::string(piece) + ": bad id");
      if (std::find(ids.begin(), ids.end(), piece) == ids.end()) ids.emplace_back(piece);
    }
    return {};
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    std::optional<std::string_view> value;
    if (w == "--issue") {
      if (i + 1 >= raw.size()) return usage_error("--issue: needs value");
      value = raw[++i];
    } else if (w.rfind("--issue=", 0) == 0) {
      value = std::string_view(w).substr(8);
      if (value->empty()) return usage_error("--issue: needs value");
    }
    if (value) {
      auto r = take(*value);
      if (!r) return forward_error(std::move(r));
    }
  }
  return ids;
}

// The patch named by --head: a file's bytes when the path is a regular file, else the
// commits base..head of the repository.
Result<std::string, CliError> read_patch_source(const fs::path& repo, const std::string& base,
                                                const std::string& head) {
  const fs::path path = head.front() == '/' ? fs::path(head) : repo / head;
  if (is_regular_following_links(path)) {
    // The stored patch has the store's cap: a larger file is refused before anything is
    // written rather than leaving a pull request without its patch.
    auto bytes = read_file_capped(path, kEntityCap);
    if (bytes) return std::move(bytes).value();
    if (bytes.error().kind == ReadErrorKind::TooLarge) {
      return core_error_to_cli(CoreError{CoreErrorKind::TooLarge, "patch.diff", ""});
    }
    std::string name = utf8_lossy(path.filename().native());
    if (name.empty() || name == "." || name == "..") name = "patch";
    return cli_error(name + ": io error");
  }
  if (auto refused = refuse_option_ref("head", head); !refused) {
    return forward_error(std::move(refused));
  }
  auto out = run_git(repo, {"format-patch", "--stdout", "--end-of-options", base + ".." + head});
  if (!out) return forward_error(std::move(out));
  if (!out->success()) return Err<CliError>{git_failure("git format-patch", out->err)};
  return std::move(out->out);
}

}  // namespace

CliResult cmd_pr_create(const Args& args, const std::vector<std::string>& words,
                        const fs::path& root, bool json, const std::optional<std::string>& jq) {
  const std::string base = args_value(args, "base").value_or("");
  const std::string head = args_value(args, "head").value_or("");
  if (base.empty() || head.empty()) return usage_error("kelvo pr create --base B --head H");
  auto repo = repo_dir(root);
  if (!repo) return forward_error(std::move(repo));
  // The base starts the range given to git here, and `pr merge` later gives it to git alone.
  if (auto refused = refuse_option_ref("base", base); !refused) return refused;
  auto patch = read_patch_source(*repo, base, head);
  if (!patch) return forward_error(std::move(patch));
  if (blank_patch(*patch)) return cli_error("empty patch: nothing in base..head");
  if (patch->size() > kEntityCap) {
    return core_error_to_cli(CoreError{CoreErrorKind::TooLarge, "patch.diff", ""});
  }
  auto issues = linked_issues(words);
  if (!issues) return forward_error(std::move(issues));

  Pr pr;
  pr.id = new_id();
  const std::string title = args_value(args, "title").value_or("");
  pr.title = clip_line(title).empty() ? head : title;
  pr.state = "open";
  pr.base = base;
  pr.head = head;
  pr.draft = args_flag(args, "draft");
  pr.issues = std::move(issues).value();
  // Creates take turns from their time to their write, so that a pull request written later
  // never sorts before this one: the number printed below stays this one's.
  auto turn = lock_project_dir(root);
  if (!turn) return core_error_to_cli(turn.error());
  pr.created = numbered_timestamp();
  const std::string body = args_value(args, "body").value_or("");
  if (auto w = write_new_pr(root, pr, body, *patch); !w) return core_error_to_cli(w.error());
  turn->release();
  return after_write("pull request " + pr.id + " was created",
                     [&] { return print_pr_after_change(root, pr, json, jq, pr.id + "\n"); });
}

CliResult cmd_pr_diff(const std::vector<std::string>& positional, const fs::path& root) {
  auto word = ref_word(positional);
  if (!word) return usage_error("pr diff <id|number>");
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  auto ref = resolve_pr_ref(root, *word, *prs);
  if (!ref) return forward_error(std::move(ref));
  auto bytes = load_pr_patch(root, *ref);
  if (!bytes) return core_error_to_cli(bytes.error());
  std::string text = utf8_lossy(*bytes);
  if (text.empty() || text.back() != '\n') text += '\n';
  write_stdout(text);
  return {};
}

CliResult cmd_pr_review(std::string_view verb, const Args& args, const fs::path& root, bool json,
                        const std::optional<std::string>& jq) {
  const std::string usage = "pr " + std::string(verb) + " <id|number> --body <text>";
  auto word = ref_word(args.positional);
  if (!word) return usage_error(usage);
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  auto ref = resolve_pr_ref(root, *word, *prs);
  if (!ref) return forward_error(std::move(ref));
  const std::optional<std::string> body = args_value(args, "body");
  if (!body || body->empty()) return usage_error(usage);
  std::optional<std::string> state = args_value(args, "state");
  if (state && !one_of(*state, kReviewStates)) {
    return usage_error("review --state <approved|changes-requested|commented>");
  }
  std::optional<std::string> author = args_value(args, "author");
  if (author && clip_line(*author).empty()) author.reset();

  const std::string id = new_id();
  const std::string created = now_timestamp();
  const fs::path rel = pr_reviews_dir(*ref) / (id + ".md");
  FrontMatterEmitter yaml;
  yaml.text("id", id);
  yaml.optional_text("author", author);
  yaml.optional_text("state", state);
  yaml.text("created", created);
  auto text = yaml.finish();
  if (!text) {
    return core_error_to_cli(
        CoreError{CoreErrorKind::Other, path_label(rel), clip_short_line(text.error())});
  }
  if (auto w = write_entity_atomic(root, rel, entity_file_text(*text, *body)); !w) {
    return core_error_to_cli(w.error());
  }
  if (json) {
    nlohmann::json obj = nlohmann::json::object();
    obj["created"] = created;
    obj["id"] = id;
    print_json_value(obj, jq);
  } else {
    write_stdout(id + "\n");
  }
  return {};
}

CliResult cmd_pr_close(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq) {
  auto word = ref_word(positional);
  if (!word) return usage_error("pr close <id|number>");
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  auto ref = resolve_pr_ref(root, *word, *prs);
  if (!ref) return forward_error(std::move(ref));
  auto closed = update_pr(root, *ref, [](LoadedEntity<Pr>& loaded) {
    if (loaded.schema_warning) print_warning(*loaded.schema_warning);
    loaded.record.state = "closed";
    loaded.record.updated = now_timestamp();
    return PrChange::Write;
  });
  if (!closed) return core_error_to_cli(closed.error());
  return after_write("pull request " + closed->id + " was closed", [&] {
    return print_pr_after_change(root, *closed, json, jq, "closed " + shown(*ref) + "\n");
  });
}

CliResult cmd_pr_list(const Args& args, const fs::path& root, bool json,
                      const std::optional<std::string>& jq) {
  const std::optional<std::string> state = args_value(args, "state");
  if (state && !one_of(*state, kListFilters)) {
    return usage_error("pr list --state <open|closed|merged|draft|all>");
  }
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  const std::vector<uint64_t> numbers = pr_list_numbers(*prs);
  auto kept = [&](const Pr& p) {
    if (!state || *state == "all") return true;
    if (*state == "draft") return p.draft;
    return p.state == *state;
  };
  if (json) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < prs->size(); ++i) {
      if (kept((*prs)[i])) shown.push_back(i);
    }
    // Each object is made on its own; long lists make theirs on several threads, joined in
    // list order.
    std::vector<std::string> objects(shown.size());
    auto make = [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        objects[k] = pr_json(pr_view_with_checks((*prs)[shown[k]], numbers[shown[k]]));
      }
    };
    constexpr size_t kObjectsPerWorker = 512;
    for_chunks(shown.size(), kObjectsPerWorker, make);
    size_t bytes = 0;
    for (const auto& o : objects) bytes += o.size() + 1;
    std::string text;
    text.reserve(bytes);
    for (const auto& o : objects) {
      if (!text.empty()) text += '\n';
      text += o;
    }
    emit_json(text.empty() ? "[]" : text, jq);
    return {};
  }
  std::vector<std::string> number_texts;
  std::string titles;  // the shown titles one after another, each ending at its title_ends
  std::vector<size_t> title_ends;
  std::vector<std::string_view> cells;
  std::vector<size_t> row_sizes;
  number_texts.reserve(prs->size());
  title_ends.reserve(prs->size());
  cells.reserve(3 * prs->size());
  for (size_t i = 0; i < prs->size(); ++i) {
    const Pr& p = (*prs)[i];
    if (!kept(p)) continue;
    number_texts.push_back(std::to_string(numbers[i]));
    append_shown(titles, p.title);
    title_ends.push_back(titles.size());
  }
  size_t row = 0;
  for (const Pr& p : *prs) {
    if (!kept(p)) continue;
    const size_t begin = row == 0 ? 0 : title_ends[row - 1];
    const std::string_view title = std::string_view(titles).substr(begin, title_ends[row] - begin);
    cells.insert(cells.end(), {number_texts[row], p.state, title});
    ++row;
    row_sizes.push_back(3);
  }
  if (!row_sizes.empty()) write_stdout(render_table_cells(cells, row_sizes) + "\n");
  return {};
}

}  // namespace kelvo
