// Temp dirs and runs of the kelvo binary for the end-to-end tests.
#include "harness.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sys/process.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

std::string kelvo_binary() { return KELVO_BINARY; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelvo-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const fs::path& rel, const std::string& bytes) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::exists(const fs::path& rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / rel, ec));
}

RunResult run_kelvo(const fs::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& opts) {
  // A kelvo that fails before reading its standard input closes the pipe under our write;
  // that must show as a failed write, not end the test run.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  RunSpec spec;
  spec.argv.push_back(kelvo_binary());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  spec.env = opts.env;
  if (!opts.path_env.empty()) spec.env.emplace_back("PATH", opts.path_env);
  // Always a pipe, even for no input: kelvo then reads end of file from a pipe.
  spec.in = StdinSpec::buffer(opts.stdin_data);
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran) throw std::runtime_error("cannot start kelvo");
  RunResult r;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  r.code = ran->status.exited ? ran->status.code : -1;
  return r;
}

}  // namespace kelvo::e2e
