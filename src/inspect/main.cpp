#include <span>

#include "driver/status_line.hpp"
#include "inspect/inspect.hpp"

int main(int argc, char** argv) {
  TerminalConsole console;
  return RunInspect(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                    console.out(), console.err(), &console.status());
}
