// Numbers every issue under a data root once, as an issue command does, and prints how many
// ids got a number. Timed against `cat` of the same files by bench/vs_cat.sh.
#include <cstdio>
#include <cstdlib>

#include "core/numbering.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: number_bench DATA_ROOT [THREADS]\n");
    return 2;
  }
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  auto map = kelvo::issue_number_map(argv[1], threads);
  if (!map) {
    std::fprintf(stderr, "error: %s\n", map.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", map->size());
  return 0;
}
