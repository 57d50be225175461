/*
 * Installs the signal clean-up before RunSweep, whose result is the exit status.
 */
#include <iostream>
#include <span>

#include "sweep/sweep.hpp"
#include "vardel/programs.hpp"

int main(int argc, char** argv) {
  vardel::CleanUpOnSignals();
  return RunSweep(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                  std::cerr);
}
