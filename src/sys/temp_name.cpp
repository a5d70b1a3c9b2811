// Temporary names over getpid, getenv and one atomic counter per kind; fresh entries through
// the makers of new entries (file_ops.h), a bounded number of names at a time.
#include "sys/temp_name.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace kelvo {

namespace {

constexpr size_t kKinds = static_cast<size_t>(TempKind::CiOutput) + 1;

std::array<std::atomic<uint64_t>, kKinds> g_counters{};

std::atomic<uint64_t>& counter(TempKind kind) { return g_counters[static_cast<size_t>(kind)]; }

}  // namespace

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::filesystem::path temp_path(std::string_view name) {
  return std::filesystem::path(temp_dir()) / std::filesystem::path(std::string(name));
}

uint64_t next_temp_number(TempKind kind) { return counter(kind).fetch_add(1); }

uint64_t temp_numbers_taken(TempKind kind) { return counter(kind).load(); }

std::string temp_name(std::string_view prefix, uint64_t n, std::string_view middle) {
  std::string out(prefix);
  out += std::to_string(::getpid());
  out += '-';
  if (!middle.empty()) {
    out += middle;
    out += '-';
  }
  out += std::to_string(n);
  return out;
}

Result<void, FreshFailure> try_fresh_names(const std::function<NameTry(int attempt)>& attempt) {
  for (int i = 0; i < kFreshNameTries; ++i) {
    switch (attempt(i)) {
      case NameTry::Made:
        return {};
      case NameTry::Failed:
        return make_err(FreshFailure::Failed);
      case NameTry::Taken:
        break;
    }
  }
  return make_err(FreshFailure::Taken);
}

Result<uint64_t, FreshFailure> try_fresh_numbers(
    TempKind kind, const std::function<NameTry(uint64_t n, int attempt)>& attempt) {
  uint64_t made = 0;
  auto tried = try_fresh_names([&](int i) {
    const uint64_t n = next_temp_number(kind);
    const NameTry answer = attempt(n, i);
    if (answer == NameTry::Made) made = n;
    return answer;
  });
  if (!tried) return forward_error(std::move(tried));
  return made;
}

NameTry try_new_dir(const std::filesystem::path& path, int attempt) {
  if (attempt == 0) {
    ignore_failure(make_dirs(path.parent_path()),
                   "a parent that cannot be made fails the directory's own making next");
  }
  auto dir = make_new_dir(path);
  return dir ? NameTry::Made : name_try(dir.error());
}

Result<FreshFile, FreshFailure> make_fresh_file(TempKind kind, const NameOf& name_of) {
  FreshFile made;
  auto tried = try_fresh_numbers(kind, [&](uint64_t n, int) {
    std::filesystem::path path = name_of(n);
    auto opened = open_new_file(path);
    if (!opened) return name_try(opened.error());
    made = FreshFile{std::move(path), std::move(opened).value()};
    return NameTry::Made;
  });
  if (!tried) return forward_error(std::move(tried));
  return made;
}

Result<std::filesystem::path, FreshFailure> make_fresh_dir(TempKind kind, const NameOf& name_of) {
  std::filesystem::path made;
  auto tried = try_fresh_numbers(kind, [&](uint64_t n, int attempt) {
    made = name_of(n);
    return try_new_dir(made, attempt);
  });
  if (!tried) return forward_error(std::move(tried));
  return made;
}

}  // namespace kelvo
