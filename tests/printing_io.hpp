// The signal files as the tests read them: a failed read prints Vardel's
// lines (the input error line on `out`, the others on `err`), as the
// program does, and a file step's fault prints as its reason.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "file_safety/pending_file.hpp"
#include "programs/diagnostics.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

inline std::optional<SignalBuffer> ReadSignal(const std::string& path, std::ostream& out,
                                              std::ostream& err) {
  vardel::Result<SignalBuffer> read = ReadSignal(path);
  if (!read) {
    VardelRefusal(out, err, read.error(), path);
    return std::nullopt;
  }
  for (const vardel::Error& warning : read->warnings) VardelWarning(err, warning);
  return std::move(*read);
}

namespace vardel {
inline std::ostream& operator<<(std::ostream& os, const Error& fault) {
  return os << detail::WriteReason(fault);
}
}  // namespace vardel
