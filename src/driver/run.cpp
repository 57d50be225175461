#include "driver/run.hpp"

#include "driver/command_line.hpp"

int RunVardel(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  const CommandLine command_line = ParseCommandLine(args, out, err);
  return command_line.exit_status;
}
