#include <iostream>
#include <span>

#include "driver/run.hpp"

int main(int argc, char** argv) {
  return RunVardel(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                   std::cerr);
}
