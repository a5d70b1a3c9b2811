// Process entry.
#include <string>
#include <vector>

#include "cli/frame.h"

int main(int argc, char** argv) {
  kelvo::prepare_process();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelvo::run_cli(args);
}
