#include <span>

#include "inspect/inspect.hpp"
#include "programs/status_line.hpp"
#include "vardel/programs.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VARDEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDEL_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VARDEL_ADDRESS_SANITIZER
// The figure's libraries keep caches that they never free: fontconfig its
// font lists, libltdl the plotting drivers it loads. The leak checker of a
// sanitizer build is told so, and still reports any other leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libltdl.so\n";
}
// Quietly: standard error carries only the program's own lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) {
  vardel::CleanUpOnSignals();
  TerminalConsole console;
  return RunInspect(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                    console.out(), console.err(), &console.status());
}
