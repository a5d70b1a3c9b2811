// The release verbs: create (record, build, checksums), list, view and install.
#include "workflow/release.h"

#include <optional>
#include <unordered_set>

#include "cli/output.h"
#include "core/clock.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/process.h"
#include "sys/signal_defer.h"
#include "workflow/git.h"
#include "workflow/left_behind.h"
#include "workflow/release_build.h"
#include "workflow/release_checksums.h"
#include "workflow/release_install.h"
#include "workflow/release_list.h"
#include "workflow/release_name.h"
#include "workflow/release_notes.h"
#include "workflow/release_pin.h"

namespace kelvo {

namespace {

constexpr std::string_view kCreateUsage = "kelvo release create <ver> --notes <file|->";

// The repository's short HEAD id, or nothing when git cannot tell one; an error when git could
// not answer (out of memory, say), which would otherwise leave the record without its commit.
Result<std::optional<std::string>, CliError> short_head(const fs::path& repo) {
  auto run = run_git({}, {"-C", repo.string(), "rev-parse", "--short", "HEAD"});
  if (!run) {
    if (git_missing(run.error())) return std::optional<std::string>();
    return forward_error(std::move(run));
  }
  if (!run->success()) {
    if (git_out_of_memory(run->err)) return Err<CliError>{git_failure("git rev-parse", run->err)};
    return std::optional<std::string>();
  }
  if (!is_utf8(run->out)) return std::optional<std::string>();
  std::string sha(trim_unicode(run->out));
  if (!is_well_formed_sha(sha)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(sha));
}

bool has_repo(const fs::path& root) { return root.has_parent_path() && root.parent_path() != root; }

// What a create's failure after its record landed adds, so that the user does not take the
// release for missing and create it again.
std::string release_created(std::string_view version) {
  return "release " + std::string(version) + " was created";
}

// The record with the notes, the build and the checksums, in the order that keeps a listing
// true at every moment, a kill included: the earlier output leaves the listing before the
// record changes, and the new one takes its place only once every artifact's checksum is in
// the record. A failure once the record is written says so.
CliResult record_and_build(const fs::path& root, const ReleaseRec& rec, const std::string& notes) {
  const auto failed = [&] { return cli_error("release " + rec.version + ": build failed"); };
  // A signal in the middle ends the create only once its checkout and its output are gone.
  const SignalDefer signals;
  // Another version's artifacts at the place of this one are refused before the record, whose
  // name would make them count as this version's.
  if (inside_another_output(root, rec.version)) return failed();
  std::optional<WithdrawnOutput> earlier;
  {
    auto taken = WithdrawnOutput::take(root, rec.version);
    if (!taken) return output_failure(taken.error(), rec.version);
    earlier.emplace(std::move(*taken));
  }
  const fs::path rel = release_file_path(rec.version);
  if (auto w = write_release_file(root, rel, rec, notes); !w.ok()) {
    earlier->restore();
    return core_error_to_cli(w.error());
  }
  earlier.reset();
  return after_write(release_created(rec.version), [&]() -> CliResult {
    auto built = build_release(root, rec.version);
    if (!built.ok()) return forward_error(std::move(built));
    if (!*built) return {};
    BuildOutput& output = **built;
    if (SignalDefer::pending()) return failed();
    if (auto r = append_release_checksums(root, rec.version, output.dir()); !r.ok()) return r;
    // A signal from the terminal also ends the hashes running beside us, which would leave
    // artifacts out of the section.
    if (SignalDefer::pending()) return failed();
    if (auto published = output.publish(root, rec.version); !published) {
      return output_failure(published.error(), rec.version);
    }
    return {};
  });
}

}  // namespace

CliResult cmd_release_create(const Args& args, const fs::path& root) {
  if (args.positional.size() != 1) return usage_error(kCreateUsage);
  auto checked = check_release_name(args.positional[0]);
  if (!checked.ok()) return forward_error(std::move(checked));
  const std::string version = std::move(*checked);
  if (version.front() != 'v') return usage_error("versions use the v prefix: v" + version);
  const auto notes_source = args_value(args, "notes");
  if (!notes_source) return usage_error(kCreateUsage);
  auto notes = read_release_notes(*notes_source);
  if (!notes.ok()) return forward_error(std::move(notes));
  ReleaseRec rec;
  rec.version = version;
  if (has_repo(root)) {
    auto sha = short_head(root.parent_path());
    if (!sha) return forward_error(std::move(sha));
    rec.sha = std::move(*sha);
  }
  if (auto title = args_value(args, "title")) {
    std::string clipped = clip_short_line(*title);
    if (!clipped.empty()) rec.title = std::move(clipped);
  }
  const fs::path rel = release_file_path(version);
  // Creates take turns from the record to its checksums: another create of the version would
  // otherwise rewrite the record this one appends its checksums to, or take away the output
  // this one publishes. With the turn held, what a create left under releases/out is a killed
  // one's.
  auto turn = lock_made_entity_dir(root, "releases", path_label(rel));
  if (!turn) return core_error_to_cli(turn.error());
  remove_dead_release_leftovers(root);
  rec.created = now_timestamp();
  if (auto r = record_and_build(root, rec, *notes); !r.ok()) return r;
  return after_write(release_created(version), [&]() -> CliResult {
    std::string body = *notes;
    if (auto back = read_release_file(root, rel); back.ok()) {
      body = std::move(back->body);
    } else if (back.error().out_of_memory()) {
      // The notes alone would pass for the record without its checksums.
      return core_error_to_cli(back.error());
    }
    auto status = release_build_status(root, version);
    if (!status) return forward_error(std::move(status));
    turn->release();
    print_release_json({version, rec.title, rec.created, std::move(body), std::move(*status)},
                       args_value(args, "jq"));
    return {};
  });
}

// The built/none status of many versions: a version without a directory under releases/out/
// is "none" without a look of its own.
class BuildStatuses {
 public:
  explicit BuildStatuses(const fs::path& root) : root_(root) {
    auto listed = list_dir(root / "releases" / "out");
    if (!listed) return;
    listed_ = true;
    for (const DirEntry& e : *listed) names_.insert(utf8_lossy(e.name));
  }
  CliValue<std::string> of(const std::string& version) const {
    if (listed_ && names_.count(version) == 0) return std::string("none");
    return release_build_status(root_, version);
  }

 private:
  const fs::path& root_;
  bool listed_ = false;
  std::unordered_set<std::string> names_;
};

// Below this many entries a thread making their statuses and objects costs more than it
// saves.
constexpr size_t kEntriesPerWorker = 512;

CliResult cmd_release_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo release list");
  auto loaded = load_releases(root);
  if (!loaded) return forward_error(std::move(loaded));
  const std::vector<ReleaseListEntry>& entries = *loaded;
  const BuildStatuses statuses(root);
  const bool json = args_flag(args, "json");
  if (!json && entries.empty()) return {};
  // Each entry's status (a look into its output directory) and, for JSON, its object are made
  // on their own; long lists make them on several threads, joined in list order.
  std::vector<std::string> status(entries.size());
  std::vector<std::string> objects(json ? entries.size() : 0);
  // A status that could not be read fails the list, the first in list order: "none" for it
  // would be false.
  std::vector<std::optional<CliError>> unread(entries.size());
  for_chunks(entries.size(), kEntriesPerWorker, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const ReleaseListEntry& e = entries[i];
      auto of = statuses.of(e.version);
      if (!of) {
        unread[i] = std::move(of).error();
        continue;
      }
      status[i] = std::move(*of);
      if (!json) continue;
      ReleaseView view;
      view.version = e.version;
      view.title = e.title;
      view.created = e.created;
      view.status = status[i];
      objects[i] = release_list_json(view);
    }
  });
  for (auto& e : unread) {
    if (e) return Err<CliError>{std::move(*e)};
  }
  if (json) {
    size_t bytes = 2;
    for (const std::string& o : objects) bytes += o.size() + 1;
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (size_t i = 0; i < objects.size(); ++i) {
      if (i > 0) out += ',';
      out += objects[i];
    }
    out += ']';
    emit_json(out, args_value(args, "jq"));
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    rows.push_back({shown(entries[i].version), entries[i].created, std::move(status[i])});
  }
  write_stdout(render_table(rows) + "\n");
  return {};
}

CliResult cmd_release_view(const Args& args, const fs::path& root, const std::string& word) {
  auto checked = check_release_name(word);
  if (!checked.ok()) return forward_error(std::move(checked));
  const std::string version = std::move(*checked);
  auto loaded = read_release_file(root, release_file_path(version));
  if (!loaded.ok()) {
    if (loaded.error().kind == CoreErrorKind::NotFound) return cli_error(version + ": not found");
    return core_error_to_cli(loaded.error());
  }
  print_entity_warnings(version + ".md", loaded->warnings, loaded->schema_warning);
  if (args_flag(args, "json")) {
    auto status = release_build_status(root, version);
    if (!status) return forward_error(std::move(status));
    print_release_json(
        {version, loaded->record.title, loaded->record.created, loaded->body, std::move(*status)},
        args_value(args, "jq"));
    return {};
  }
  if (loaded->body.empty()) return {};
  std::string body = shown(loaded->body, TextShape::Body);
  if (body.back() != '\n') body += '\n';
  write_stdout(body);
  return {};
}

CliResult cmd_release_install(const Args& args, const fs::path& root) {
  const fs::path repo = has_repo(root) ? root.parent_path() : fs::path(".");
  const bool dry_run = args_flag(args, "dry-run");
  // Before an installer of its own: what gone commands left goes first. A main install runs no
  // git, so scratch worktrees stay for the next command that does.
  if (!dry_run) sweep_gone_commands(root, repo, Worktrees::Keep);
  if (args.positional.empty()) {
    auto entries = load_releases(root);
    if (!entries) return forward_error(std::move(entries));
    if (entries->empty()) return cli_error("no releases");
    return install_release(args, root, repo, entries->back().version, dry_run);
  }
  const std::string& word = args.positional[0];
  if (clip_short_line(word) == "main") return install_main(args, repo, dry_run);
  auto checked = check_release_name(word);
  if (!checked.ok()) return forward_error(std::move(checked));
  const std::string version = std::move(*checked);
  if (auto loaded = read_release_file(root, release_file_path(version)); !loaded.ok()) {
    // A record that is there but could not be read, for want of memory or of a descriptor, is
    // no missing one.
    if (loaded.error().out_of_memory() || loaded.error().kind == CoreErrorKind::Io) {
      return core_error_to_cli(loaded.error());
    }
    return usage_error("no such release: " + version);
  }
  return install_release(args, root, repo, version, dry_run);
}

}  // namespace kelvo
