// vardel-inspect: one processing run as Vardel makes it, reported window by
// window, with the IMFs as sound and a figure.
#pragma once

#include <iosfwd>
#include <span>

class StatusLine;

// Runs vardel-inspect on argv (program name first) and returns the exit
// status. Progress goes to `status` when it is active.
int RunInspect(std::span<const char* const> args, std::ostream& out, std::ostream& err,
               StatusLine* status = nullptr);
