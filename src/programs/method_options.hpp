// The programs' side of the options that change a result: --dither RMS,
// --seed N, --crossfade N and --drop-residue read alike by vardel-sweep and
// vardel-inspect, and the warning every program gives on exact silence.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "vardel/vardel.hpp"

// The options' usage lines, for a program's help text.
extern const char* const kMethodOptionsHelp;

// Whether `name` is one of the options ("--drop-residue" takes no value).
bool IsMethodOption(std::string_view name);
bool MethodOptionTakesValue(std::string_view name);

// Reads one option's value into `options`; else an invalid_argument error
// whose detail says why ("--dither \"x\" is not a number"), which
// vardel::Describe gives as it is. Call CheckMethodOptions once all are
// read.
vardel::Result<bool> ReadMethodOption(std::string_view name, const std::string& value,
                                      vardel::MethodOptions& options);

// "PROGRAM: warning: INPUT[: channel C]: P % of the samples lie in runs of
// 1024 or more exact zeros; ..." for each channel ExactSilence warns about,
// with `remedy` at its end (how this program gives a dither). Nothing when
// `dithered`.
void WarnExactSilence(std::ostream& err, std::string_view program, const vardel::Signal& signal,
                      std::string_view remedy, bool dithered = false);
