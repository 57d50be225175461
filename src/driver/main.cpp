#include <span>

#include "console/status_line.hpp"
#include "driver/run.hpp"
#include "file_safety/removal_on_signal.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

int main(int argc, char** argv) {
  CleanUpOnSignals();
  TerminalConsole console;
  return RunVardel(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                   console.out(), console.err(), &console.status());
}
