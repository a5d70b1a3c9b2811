// release install: the installer choice, the runs of install.sh and cargo, and their outputs.
#include "workflow/release_install.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cli/output.h"
#include "core/json_views.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/file_type.h"
#include "sys/marked_processes.h"
#include "sys/process.h"
#include "sys/signal_defer.h"
#include "workflow/cargo_manifest.h"
#include "workflow/gate_step_record.h"
#include "workflow/release_build.h"
#include "workflow/release_checksums.h"
#include "workflow/release_pin.h"
#include "workflow/release_worktree.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

JqExpr jq_of(const Args& args) { return args_value(args, "jq"); }

void print_install_script_result(const Args& args, std::string_view ref) {
  if (args_flag(args, "json")) {
    print_install_result_json({"./install.sh", "", std::string(ref), "install.sh"}, jq_of(args));
    return;
  }
  write_stdout("ran ./install.sh " + shown(ref) + "\n");
}

void print_cargo_install_result(const Args& args, const fs::path& path, std::string_view sha256,
                                std::string_view ref) {
  const std::string path_text = utf8_lossy(path.string());
  if (args_flag(args, "json")) {
    print_install_result_json({path_text, std::string(sha256), std::string(ref), "compile"},
                              jq_of(args));
    return;
  }
  write_stdout("installed " + path_text + " " + std::string(sha256) + " " + shown(ref) + "\n");
}

Result<fs::path, CliError> cargo_target(const fs::path& dir) {
  return cargo_bin_dir(cargo_bin_name(dir));
}

// A link planted on the way out of the data root gets nothing made through it.
void make_staging_dir(const fs::path& root, std::string_view version) {
  ignore_failure(make_dir_inside_root(root, fs::path("releases") / "build" / std::string(version)),
                 "nothing is put into it, so an install goes on without it");
}

const char* const kNoInstaller = "no installer for this project (install.sh or Cargo.toml)";

}  // namespace

Installer choose_installer(const fs::path& repo) {
  if (is_regular_following_links(repo / "install.sh")) return Installer::Script;
  if (is_regular_following_links(repo / "Cargo.toml")) return Installer::Cargo;
  return Installer::None;
}

namespace {

// Runs an installer under a record of its own: an install killed outright cannot stop it, but
// the installer carries the mark that the record names and leads the group that the record
// names, by which the next workflow command stops what it started. A signal that stops the
// install is passed on to its group.
CliResult run_recorded_installer(RunSpec spec) {
  const SignalDefer signals;
  BuildRecord record;
  if (!record.recorded()) return cli_error("tmp: io error");
  spec.env.emplace_back(std::string(kMarkVariable), marks_for_children(record.mark()));
  bool unrecorded = false;
  auto run = run_process_passing_signals(spec, [&record, &unrecorded](ProcessId pid) {
    unrecorded = !record.started(pid);
    return !unrecorded;
  });
  // Killed as soon as it ran: the install fails on the record, not on the installer.
  if (unrecorded) return cli_error("tmp: io error");
  if (!run.ok() || !run->status.success()) return cli_error("install failed");
  return {};
}

}  // namespace

CliResult run_install_script(const fs::path& dir, std::string_view arg, std::string_view pin) {
  RunSpec spec;
  spec.argv = {(dir / "install.sh").string(), std::string(arg)};
  spec.cwd = dir.string();
  spec.env = {{"KELVO_RELEASE_SHA", std::string(pin)}};
  // It may read the terminal, so it runs as a shell's job: its group takes the terminal while
  // it runs.
  spec.in = StdinSpec::inherit();
  spec.out = OutputSpec::inherit();
  spec.err = OutputSpec::inherit();
  spec.job_control = true;
  return run_recorded_installer(std::move(spec));
}

CliResult cargo_install(const fs::path& dir) {
  // cargo takes no "--" before an option's value: a directory that began with "-" would be
  // read as another option, so it is made to begin with "./" instead.
  std::string path = dir.string();
  if (!path.empty() && path.front() == '-') path = "./" + path;
  // cargo reads no terminal, so its group never takes it.
  RunSpec spec;
  spec.argv = {"cargo", "install", "--locked", "--path", path};
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  return run_recorded_installer(std::move(spec));
}

namespace {

// Where an install comes from: the current checkout as "main", or a recorded release with its
// pin and its staging directory.
struct InstallSource {
  // The argument of install.sh and the ref reported.
  std::string ref;
  // KELVO_RELEASE_SHA of install.sh.
  std::string script_pin;
  // What a dry run adds after install.sh's argument, and what it names as cargo's path.
  std::string script_note;
  std::string cargo_path;
  // The data root of a release's staging directory; none for main.
  std::optional<fs::path> staging_root;
  // The revision cargo builds in a scratch checkout of; none builds the repository itself.
  std::optional<std::string> revision;
};

void stage(const InstallSource& source) {
  if (source.staging_root) make_staging_dir(*source.staging_root, source.ref);
}

CliResult install_from(const Args& args, const fs::path& repo, const InstallSource& source,
                       bool dry_run) {
  switch (choose_installer(repo)) {
    case Installer::Script:
      if (dry_run) {
        write_stdout("would run: ./install.sh " + shown(source.ref) + source.script_note + "\n");
        return {};
      }
      stage(source);
      if (auto r = run_install_script(repo, source.ref, source.script_pin); !r.ok()) return r;
      print_install_script_result(args, source.ref);
      return {};
    case Installer::Cargo: {
      auto target = cargo_target(repo);
      if (!target.ok()) return forward_error(std::move(target));
      if (dry_run) {
        write_stdout("would run: cargo install --locked --path " + source.cargo_path + " to " +
                     target->string() + "\n");
        return {};
      }
      stage(source);
      fs::path installed = *target;
      if (!source.revision) {
        if (auto r = cargo_install(repo); !r.ok()) return r;
      } else {
        // A kill in the middle ends the install only once the checkout is gone again.
        const SignalDefer signals;
        // Before a checkout of its own: those of killed creates and installs go first.
        remove_dead_gate_scratch(repo);
        auto added = add_release_worktree(repo, *source.revision, source.ref);
        if (!added) return forward_error(std::move(added));
        std::optional<Scratch>& worktree = *added;
        if (!worktree) {
          if (auto r = cargo_install(repo); !r.ok()) return r;
        } else {
          CliResult r = cargo_install(worktree->worktree());
          // The pinned manifest may name another program than the current one.
          if (auto pinned = cargo_target(worktree->worktree()); pinned.ok()) installed = *pinned;
          worktree->remove();
          if (!r.ok()) return r;
        }
      }
      print_cargo_install_result(args, installed, sha256_of_file(installed).value_or(""),
                                 source.ref);
      return {};
    }
    case Installer::None:
      break;
  }
  return cli_error(kNoInstaller);
}

}  // namespace

CliResult install_main(const Args& args, const fs::path& repo, bool dry_run) {
  InstallSource source;
  source.ref = "main";
  source.script_pin = "main";
  source.cargo_path = repo.string() + " (main)";
  return install_from(args, repo, source, dry_run);
}

CliResult install_release(const Args& args, const fs::path& root, const fs::path& repo,
                          std::string_view version, bool dry_run) {
  std::optional<std::string> sha;
  if (auto loaded = read_release_file(root, release_file_path(version)); loaded.ok()) {
    sha = loaded->record.sha;
  } else if (loaded.error().out_of_memory()) {
    // A record that could not be read for want of memory still has its sha.
    return core_error_to_cli(loaded.error());
  }
  // A git that could not answer names no revision: the pin is not taken from its silence.
  std::optional<CliError> unanswered;
  const ReleasePin pin = release_pin(version, sha, [&](std::string_view rev) {
    auto accepted = git_accepts_revision(repo, rev);
    if (accepted) return *accepted;
    if (!unanswered) unanswered = std::move(accepted).error();
    return false;
  });
  if (unanswered) return Err<CliError>{std::move(*unanswered)};
  InstallSource source;
  source.ref = std::string(version);
  source.script_pin = pin.script_value;
  source.script_note = " (checkout of " + shown(pin.label) + ")";
  source.cargo_path = "<checkout of " + shown(pin.label) + ">";
  source.staging_root = root;
  source.revision = pin.revision;
  return install_from(args, repo, source, dry_run);
}

}  // namespace kelvo
