// Process entry: the frame with the program's routing table.
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "cli/frame.h"

int main(int argc, char** argv) {
  kelvo::prepare_process();
  // Whatever a command leaves uncaught (no memory left, at any moment) still ends it with one
  // error line and exit code 1.
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kelvo::run_cli(args, kelvo::dispatch_command);
  } catch (...) {
    return kelvo::report_escaped_exception();
  }
}
