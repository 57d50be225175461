// Decomposes a signal once, chooses twice, writes and reads back: the
// public interface as another program uses it.
#include <cmath>
#include <cstdio>
#include <vardel/vardel.hpp>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<double> x(8192);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i);
    x[i] = std::sin(0.3 * t) + 0.5 * std::sin(0.021 * t) + 0.25 * std::sin(0.0013 * t);
  }
  const vardel::Result<vardel::Decomposition> d = vardel::Decompose(x, 8);
  if (!d) return std::fprintf(stderr, "%s\n", vardel::Describe(d.error()).c_str()), 1;
  const vardel::Result<vardel::Choice> all = vardel::Choose(*d, 0.5);
  const vardel::Result<vardel::Choice> six = vardel::Choose(*d, 0.5, 6);
  if (!all || !six) return 1;
  const auto written = vardel::WriteSignal(argv[1], all->output, vardel::DoubleWavInfo());
  if (!written) return std::fprintf(stderr, "%s\n", vardel::Describe(written.error()).c_str()), 1;
  const vardel::Result<vardel::Signal> back = vardel::ReadSignal(argv[1]);
  if (!back || back->samples != all->output) return 1;
  if (vardel::Choose(*d, 0.5, 9).ok()) return 1;  // more rows than decomposed
  // The caller's own rebuild, with the walk's cuts, is the walk's output.
  const vardel::Result<std::vector<double>> rebuilt = vardel::Rebuild(*d, all->cut_imf);
  if (!rebuilt || *rebuilt != all->output) return 1;
  if (vardel::FormatOf("WAV", "DOUBLE").value() != vardel::DoubleWavInfo().format) return 1;
  // The listening pages' parts and the output folder are the library's too.
  if (vardel::PageAsset("page.js").empty() || vardel::PageText("t", "{}").empty()) return 1;
  if (vardel::OutputFolder::Create("", {"a"}).ok()) return 1;  // no folder to make
  std::printf("vardel %s: %d windows, %d and %d hits\n", vardel::Version(), all->windows, all->hits,
              six->hits);
  return 0;
}
