/*
 * Prints the one-line reports of failures and warnings, each ended with std::endl so that it is
 * flushed at once. The refusals return 1 for the caller to use as exit status. They take the error
 * by value, because they fill in its path from the subject before describing it.
 */
#include "programs/diagnostics.hpp"

#include <ostream>
#include <string>

std::ostream& VardelError(std::ostream& err) { return err << "Vardel: "; }

std::ostream& VardelWarning(std::ostream& err) { return err << "Vardel: warning: "; }

// An input that cannot be opened is reported on `out`, and `err` gets a line just when there is a
// detail to add. With no path from either source, the failure goes through Describe instead.
int ProgramRefusal(std::ostream& out, std::ostream& err, std::string_view program,
                   vardel::Error error, std::string_view subject) {
  if (error.path.empty()) error.path = subject;
  if (error.kind == vardel::ErrorKind::cannot_open && !error.path.empty()) {
    // The input error line, as Vardel's, then what else is known of it.
    out << "Not able to open input file " << error.path << "." << std::endl;
    if (!error.detail.empty()) {
      err << program << ": " << error.path << ": " << error.detail << std::endl;
    }
  } else {
    err << program << ": " << vardel::Describe(error) << std::endl;
  }
  return 1;
}

int FileRefusal(std::ostream& err, std::string_view program, vardel::Error error,
                std::string_view subject) {
  // Replaces even a path the error already has, unlike ProgramRefusal, which fills in a missing
  // one.
  error.path = subject;
  std::string text = vardel::Describe(error);
  // An empty path names nothing: "the output folder's path is empty" says it.
  if (subject.empty() && text.starts_with(": ")) text.erase(0, 2);
  err << program << ": " << text << std::endl;
  return 1;
}

int VardelRefusal(std::ostream& out, std::ostream& err, vardel::Error error,
                  std::string_view subject) {
  // Filled in before the test below, so an empty path there means that the subject was empty too.
  if (error.path.empty()) error.path = subject;
  // The program's own input error line, for an empty path too.
  if (error.kind == vardel::ErrorKind::cannot_open && error.path.empty()) {
    out << "Not able to open input file ." << std::endl;
    return 1;
  }
  return ProgramRefusal(out, err, "Vardel", std::move(error), subject);
}

// The sink keeps a reference to `console`, so the stream must outlive it.
vardel::EventSink PrintingTo(std::ostream& console) {
  return [&console](const vardel::DecomposeEvent& event) {
    for (const std::string& line : vardel::EventLines(event)) console << line << std::endl;
  };
}

void VardelWarning(std::ostream& err, const vardel::Error& warning) {
  VardelWarning(err) << vardel::Describe(warning) << std::endl;
}

int VardelRefusal(std::ostream& err, std::string_view subject, std::string_view reason) {
  VardelError(err) << subject << ": " << reason << std::endl;
  return 1;
}
