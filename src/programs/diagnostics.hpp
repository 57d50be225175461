// The lines the programs print about a failure: "Vardel: " and its reason
// (or another program's name), the input error line, the spline's reports as
// the Vardel program prints them, and the refusal of a run that runs out of
// memory. The errors and events themselves are values of the library.
#pragma once

#include <iosfwd>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "vardel/error.hpp"
#include "vardel/events.hpp"

// Writes "Vardel: " on `err` and hands it back for the rest of the line,
// which the caller ends with std::endl.
std::ostream& VardelError(std::ostream& err);
// The same for a warning: "Vardel: warning: ".
std::ostream& VardelWarning(std::ostream& err);

// "Vardel: SUBJECT: REASON" as one line; returns 1, the status of a refusal.
int VardelRefusal(std::ostream& err, std::string_view subject, std::string_view reason);

// The line of a failure: "Not able to open input file PATH." on `out` for an
// input that cannot be opened, else "Vardel: " and the error's description
// on `err`, naming `subject` when the error names no path. Returns 1.
int VardelRefusal(std::ostream& out, std::ostream& err, vardel::Error error,
                  std::string_view subject);
// The same for any program: "PROGRAM: " in front.
int ProgramRefusal(std::ostream& out, std::ostream& err, std::string_view program,
                   vardel::Error error, std::string_view subject);

// "PROGRAM: SUBJECT: REASON" for a file's fault (an OutputFolder's), naming
// the file or folder as the program does rather than as the error does.
// Returns 1.
int FileRefusal(std::ostream& err, std::string_view program, vardel::Error error,
                std::string_view subject);

// "Vardel: warning: " and the description of `warning`.
void VardelWarning(std::ostream& err, const vardel::Error& warning);

// A sink that prints each of the decomposition's events on `console` as the
// Vardel program's lines, each ended and flushed.
vardel::EventSink PrintingTo(std::ostream& console);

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
