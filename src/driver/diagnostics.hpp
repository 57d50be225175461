// Vardel's own lines on standard error, which all start "Vardel: ", and the
// refusal of a run that runs out of memory.
#pragma once

#include <iosfwd>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>

// Writes "Vardel: " on `err` and hands it back for the rest of the line,
// which the caller ends with std::endl.
std::ostream& VardelError(std::ostream& err);
// The same for a warning: "Vardel: warning: ".
std::ostream& VardelWarning(std::ostream& err);

// "Vardel: SUBJECT: REASON" as one line; returns 1, the status of a refusal.
int VardelRefusal(std::ostream& err, std::string_view subject, std::string_view reason);

// Runs `run` (which returns an exit status); an allocation it cannot make,
// reported as std::bad_alloc or std::length_error, ends it instead: what
// standard output holds is flushed, and `refuse` prints the program's one
// line and gives the status.
template <class Run, class Refusal>
int RefusingOutOfMemory(std::ostream& out, Run&& run, Refusal&& refuse) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out << std::flush;
  return refuse();
}

// The same with Vardel's line about `input_file`.
template <class Run>
int RefusingOutOfMemory(std::ostream& out, std::ostream& err, std::string_view input_file,
                        Run&& run) {
  return RefusingOutOfMemory(out, run, [&] {
    return VardelRefusal(err, input_file, "not enough memory to process this signal");
  });
}
