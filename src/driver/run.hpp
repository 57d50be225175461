// The run sequence: read, dump, announce, process, write.
#pragma once

#include <iosfwd>
#include <span>

// Runs Vardel on argv (program name first) and returns the exit status.
int RunVardel(std::span<const char* const> args, std::ostream& out, std::ostream& err);
