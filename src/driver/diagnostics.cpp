/*
 * Writes the prefixes of error and warning lines, and a refusal as one flushed line with status 1.
 */
#include "driver/diagnostics.hpp"

#include <ostream>

std::ostream& VardelError(std::ostream& err) { return err << "Vardel: "; }

std::ostream& VardelWarning(std::ostream& err) { return err << "Vardel: warning: "; }

int VardelRefusal(std::ostream& err, std::string_view subject, std::string_view reason) {
  VardelError(err) << subject << ": " << reason << std::endl;
  return 1;
}
