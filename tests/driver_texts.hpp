// The fixed console texts, as a user sees them byte for byte.
#pragma once

#include <string>

namespace vardel_test {

inline const std::string kUsageText =
    "./Vardel <input_file> <output_file> <num_IMF> <Hurst_threshold> <verbose(opt)>\n"
    "\n"
    "Este programa faz a decomposicao EMD, e grava em arquivo\n"
    "WAV a recomposicao do sinal de entrada ate a primeira IMF (exclusive) que obedece ao \n"
    "criterio de H > threshold.\n"
    "Para evitar o calculo do progresso da decomposicao, faca verbose='off'.\n";

// Two blanks after <num_IMF>, unlike the usage text.
inline const std::string kWrongCountText =
    "Incorrect number of parameters.\n"
    "./Vardel <input_file> <output_file> <num_IMF>  <Hurst_threshold> <verbose(opt)>\n";

}  // namespace vardel_test
