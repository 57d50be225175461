// The English reason of each fault kind: the texts every program prints
// after its own name, made from the error's facts alone.
#include "vardel/error.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "file_safety/memory.hpp"
#include "file_safety/pending_file.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

namespace {

// Turns an Error into one line of English. Describe settles failures to open a file itself, and
// for other kinds takes the text from Reason and puts the path in front. Reason chooses by kind
// and fills in the error's fields, with small helpers for the phrases that several kinds share or
// that need their own cases. Unset fields steer the wording: an empty string or a NaN amount drops
// the phrase that would have shown it. Nothing is stored between calls.
constexpr int64_t kMaxValues = INT32_MAX;

// Only a count of exactly 1 takes the singular: "1 channel", but "0 channels" and "2 channels".
std::string Plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Bytes outside printable ASCII shown as \xNN, so that a byte-order mark or
// a NUL in a refused token is visible in the message.
std::string Printable(const std::string& token) {
  std::string shown;
  for (const char c : token) {
    // Where char is signed, a byte above 0x7f would be negative; as unsigned it compares properly
    // and prints as two digits.
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped too, since the token is shown between quotes and a raw
    // backslash could pass for an escape.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      shown.push_back(c);
    } else {
      // Room for the backslash, the x, two hex digits and the closing NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

// Where the first offending sample is; a lone signal names no channel.
std::string Where(const Error& e) {
  // The text begins with a space and ends with "; ", so callers put it straight after the value
  // and continue with the consequence.
  std::string text = " at sample " + std::to_string(e.sample);
  if (e.channel > 0) text += " of channel " + std::to_string(e.channel);
  return text + " (counted from 0); ";
}

// Starts with a comma because it is appended to a count, as in "more than 500 numbers, more than
// ...".
std::string MemoryCanProcess(double available) {
  return ", more than " + detail::ByteText(available) + " of memory can process";
}

// Why a table beyond memory did not go to a scratch file either.
std::string ScratchReason(const Error& e) {
  if (e.folder.empty()) return "";
  // A system error explains the failure by itself, so sizes are given only when there is none.
  if (e.error_number != 0) {
    return "; the table's scratch file in " + e.folder +
           " failed: " + detail::SystemReason(e.error_number);
  }
  // Eight bytes for each value: 10 IMFs of 1000000 samples make 80000000 bytes. Multiplying as
  // doubles keeps a huge table from overflowing an integer.
  const double table = static_cast<double>(e.num_imf) * static_cast<double>(e.count) * 8.0;
  return "; the table's scratch file needs about " + detail::ByteText(table) + ", " +
         detail::ByteText(e.room) + " free in " + e.folder +
         " (VARDEL_SCRATCH names another folder)";
}

// The reason alone, without the path.
std::string Reason(const Error& e) {
  switch (e.kind) {
    case ErrorKind::cannot_open:
      return e.error_number != 0 ? detail::SystemReason(e.error_number) : "cannot be opened";
    case ErrorKind::not_a_number: {
      std::string text =
          "line " + std::to_string(e.line) + ": \"" + Printable(e.token) + "\" is not a number";
      // With both a sound format and a detail, libsndfile's own complaint is passed on; with the
      // format alone, the text explains how the path decides what is read as sound.
      if (!e.sound_format.empty() && !e.detail.empty()) {
        text += "; the file starts like a " + e.sound_format +
                " sound file, but libsndfile cannot read it: " + e.detail;
      } else if (!e.sound_format.empty()) {
        text += "; the file starts like a " + e.sound_format +
                " sound file, but a path is read as sound only when it contains \".wav\"";
      }
      return text;
    }
    case ErrorKind::too_many_values:
      // Zero channels selects the wording for plain numbers; otherwise the count is of frames. In
      // both, a NaN in available means no memory figure is quoted.
      if (e.channels == 0) {
        return "more than " + std::to_string(e.count) + " numbers" +
               (std::isnan(e.available) ? "" : MemoryCanProcess(e.available));
      }
      return "more than " + std::to_string(e.count) + " frames of " +
             Plural(e.channels, "channel", "channels") +
             (std::isnan(e.available)
                  ? " exceed the limit of " + std::to_string(kMaxValues) + " samples"
                  : MemoryCanProcess(e.available));
    case ErrorKind::too_many_frames:
      return std::to_string(e.count) + " frames of " + Plural(e.channels, "channel", "channels") +
             " exceed the limit of " + std::to_string(kMaxValues) + " samples";
    case ErrorKind::file_changed:
      return "the file changed while it was read";
    case ErrorKind::file_cut_short:
      return "the file announces " + std::to_string(e.count) + " frames but holds only " +
             std::to_string(e.delivered);
    case ErrorKind::zero_filled:
      return "the file announces " + std::to_string(e.count) + " frames but delivers " +
             std::to_string(e.delivered) + "; the " + std::to_string(e.missing) +
             " missing samples are 0.0";
    case ErrorKind::frames_missing:
      return "the header announces " + std::to_string(e.count) + " frames but the file holds " +
             std::to_string(e.delivered) + "; only those are processed";
    case ErrorKind::infinite_sample:
      return Plural(e.count, "infinite sample", "infinite samples") + ", the first (" +
             (e.negative ? "-inf" : "+inf") + ")" + Where(e) +
             "an infinite sample would make every output sample NaN";
    case ErrorKind::sample_too_large: {
      std::ostringstream bound;
      // Two significant digits are enough here: 2^64 prints as 1.8e+19 and 2^960 as 9.7e+288.
      bound << std::setprecision(2) << e.needed;
      // holds_floats picks both the bound named and the consequence given at the end, so the two
      // have to change together.
      return Plural(e.count, "sample", "samples") + " of magnitude above " +
             (e.holds_floats ? "2^64" : "2^960") + " (" + bound.str() + "), the first (" +
             ThresholdText(e.value) + ")" + Where(e) +
             (e.holds_floats
                  ? "its rebuilt signal could exceed the largest 32-bit float the output holds"
                  : "the decomposition's arithmetic would overflow and make the output NaN");
    }
    // needed is a floating-point field; without the cast std::to_string would print 1024 as
    // "1024.000000".
    case ErrorKind::too_short:
      return "signal has " + std::to_string(e.count) + " samples; at least " +
             std::to_string(static_cast<int64_t>(e.needed)) + " are needed for one window";
    case ErrorKind::too_long:
      return "signal of " + std::to_string(e.count) + " samples is longer than the " +
             std::to_string(static_cast<int64_t>(e.needed)) + " samples the decomposition supports";
    case ErrorKind::out_of_memory:
      // The tests run from the most specific text to the fullest: a ready-made detail wins, a
      // negative num_imf leaves out the IMFs, and a NaN in either amount has to be caught before
      // ByteText is given both.
      if (!e.detail.empty()) return e.detail;
      if (e.num_imf < 0) return "not enough memory to process this signal";
      if (std::isnan(e.needed) || std::isnan(e.available)) {
        return "not enough memory for " + std::to_string(e.num_imf) + " IMFs of " +
               std::to_string(e.count) + " samples";
      }
      return "not enough memory for " + std::to_string(e.num_imf) + " IMFs of " +
             std::to_string(e.count) + " samples: about " + detail::ByteText(e.needed) +
             " needed, " + detail::ByteText(e.available) + " available" + ScratchReason(e);
    case ErrorKind::invalid_argument:
      return e.detail;
    case ErrorKind::cannot_write:
      // With an action the text reads "action: detail"; without one the detail stands alone.
      return e.action.empty() ? e.detail : e.action + ": " + e.detail;
    case ErrorKind::is_the_dump:
      return "is the dump file arquivo.dat of the working directory, which the run rewrites";
    case ErrorKind::bad_grid_value:
      if (e.option == "--num-imf") {
        return e.option + " \"" + e.token + "\" is not a number of IMFs (0 to 2147483647)";
      }
      // A single item holds no comma: one that does is a whole list
      // refused as a decimal comma.
      if (const std::size_t comma = e.token.find(','); comma != std::string::npos) {
        const std::string whole = e.token.substr(0, comma);
        const std::string fraction = e.token.substr(comma + 1);
        return e.option + " \"" + e.token + "\" is ambiguous: the thresholds " + whole + " and " +
               fraction + ", or " + whole + "." + fraction + " with a decimal comma; write " +
               whole + "." + fraction + " for one threshold, or " + whole + ".0," + fraction +
               " for two";
      }
      return e.option + " \"" + e.token + "\" is not a number";
    case ErrorKind::cancelled:
      return e.detail.empty() ? "stopped" : e.detail;
  }
  // Reached by a kind that has no case above. The switch has no default, which lets a compiler
  // warn about an enumerator that was left out.
  return e.detail;
}

}  // namespace

// The path is put before the reason as "path: reason", except that a failure to open without
// further detail keeps its own sentence.
std::string Describe(const Error& error) {
  // The input error line the Vardel program has always printed; an empty
  // path is named as such.
  if (error.kind == ErrorKind::cannot_open) {
    if (error.path.empty()) return "the input path is empty";
    // What else is known of it says more than the line.
    if (!error.detail.empty()) return error.path + ": " + error.detail;
    return "Not able to open input file " + error.path + ".";
  }
  const std::string reason = Reason(error);
  // A file's fault names the file, even one given as an empty path.
  const bool about_a_file =
      error.kind == ErrorKind::cannot_write || error.kind == ErrorKind::is_the_dump;
  // An error about a signal with no path gives the reason alone, while one about writing keeps the
  // colon even after an empty path.
  return error.path.empty() && !about_a_file ? reason : error.path + ": " + reason;
}

}  // namespace vardel
