// A floor for the commands that load many records: list issues/ and read every issue.md (or,
// with "releases", list releases/ and read every *.md) on eight threads, doing nothing with
// the bytes. Numbering's cost above this is its scan, sort and merge. SUBDIR and FILE name
// another layout: SUBDIR/*/FILE (prs pr.md), with FILE "-" the files of SUBDIR themselves
// (merges -), or with FILE "**" every regular file in the tree below SUBDIR (wiki **).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_bench DATA_ROOT [THREADS] [releases | SUBDIR FILE]\n");
    return 2;
  }
  const bool releases = argc == 4 && std::string(argv[3]) == "releases";
  const std::string sub = argc > 4 ? argv[3] : releases ? "releases" : "issues";
  const std::string file = argc > 4 ? argv[4] : "issue.md";
  const std::string dir = std::string(argv[1]) + "/" + sub;
  const size_t threads = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 8;
  std::vector<std::string> paths;
  std::vector<std::string> dirs{dir};
  const bool tree = file == "**";
  while (!dirs.empty()) {
    const std::string at = dirs.back();
    dirs.pop_back();
    DIR* d = ::opendir(at.c_str());
    if (d == nullptr) return 1;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.') continue;
      if (tree) {
        if (e->d_type == DT_DIR) dirs.push_back(at + "/" + name);
        if (e->d_type == DT_REG) paths.push_back(at + "/" + name);
      } else if (releases) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) {
          paths.push_back(dir + "/" + name);
        }
      } else {
        paths.push_back(file == "-" ? dir + "/" + name : dir + "/" + name + "/" + file);
      }
    }
    ::closedir(d);
  }
  const size_t chunk = (paths.size() + threads - 1) / threads;
  std::vector<size_t> bytes(threads, 0);
  {
    std::vector<std::jthread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::string buf(262145, '\0');
        for (size_t i = t * chunk; i < std::min(paths.size(), (t + 1) * chunk); ++i) {
          int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          ssize_t n;
          while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes[t] += static_cast<size_t>(n);
          ::close(fd);
        }
      });
    }
  }
  size_t total = 0;
  for (size_t b : bytes) total += b;
  std::printf("%zu\n", total);
  return 0;
}
