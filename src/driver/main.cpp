/*
 * Sets up signal cleanup before the console and the run, whose exit status becomes the program's.
 */
#include <span>

#include "driver/run.hpp"
#include "programs/status_line.hpp"
#include "vardel/programs.hpp"

int main(int argc, char** argv) {
  vardel::CleanUpOnSignals();
  TerminalConsole console;
  return RunVardel(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                   console.out(), console.err(), &console.status());
}
