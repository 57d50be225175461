#include <iostream>
#include <span>

#include "file_safety/removal_on_signal.hpp"
#include "sweep/sweep.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

int main(int argc, char** argv) {
  CleanUpOnSignals();
  return RunSweep(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                  std::cerr);
}
