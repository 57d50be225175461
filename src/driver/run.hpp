// The run sequence: read, dump, announce, process, write.
#pragma once

#include <iosfwd>
#include <span>

class StatusLine;

// Runs Vardel on argv (program name first) and returns the exit status.
// With `status` active and the progress text on, the decomposition's
// progress is shown on it as well.
int RunVardel(std::span<const char* const> args, std::ostream& out, std::ostream& err,
              StatusLine* status = nullptr);
