// Temporary names over getpid, getenv and one atomic counter per kind.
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

}  // namespace kelvo
