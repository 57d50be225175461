#include "driver/command_line.hpp"

CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& out,
                             std::ostream& err) {
  (void)args;
  (void)out;
  (void)err;
  return {};
}
