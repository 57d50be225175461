// The one choice of code the numeric kernels run, and the way a fast
// kernel is built twice, for the baseline instruction set and with AVX2
// vectors. Every choice gives the same bits; the plain loops are the
// reference the others are tested against.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vardel::detail {

enum class Kernel {
  plain,     // the reference loops, one value at a time
  baseline,  // the fast kernels built for the baseline x86-64 instruction set
  vector,    // the fast kernels with AVX2 vectors
};

// Whether the processor runs AVX2 instructions.
bool HasVectorUnit();

// `kernel`, or baseline when it asks for vectors the processor lacks.
Kernel Supported(Kernel kernel);

// The choice of a run, read once: VARDEL_KERNEL ("plain", "baseline" or
// "vector") when it names one, else vector where the processor has AVX2
// and baseline elsewhere; always a Supported one. New estimators start
// with it.
Kernel DefaultKernel();

std::string_view KernelName(Kernel kernel);
std::optional<Kernel> KernelFromName(std::string_view name);

// A fast kernel's body, `body()`, compiled into the caller twice: once with
// AVX2 and once for the baseline. Everything `body` calls is inlined
// (flatten), so the vectors of the GCC vector extensions in it become
// 256-bit registers in the one and SSE pairs in the other. `kernel` must be
// Supported; plain counts as baseline here (the caller runs its own plain
// loops where it has them).
template <class Body>
[[gnu::target("avx2"), gnu::flatten]] auto RunVectorBody(Body& body) {
  return body();
}
template <class Body>
[[gnu::flatten]] auto RunBaselineBody(Body& body) {
  return body();
}
template <class Body>
auto RunKernel(Kernel kernel, Body&& body) {
  return kernel == Kernel::vector ? RunVectorBody(body) : RunBaselineBody(body);
}

// Asks the system to back the 2 MiB-aligned part of [p, p + bytes) with
// 2 MiB pages, before it is first touched. The sifting loop streams its
// signal (a row of the IMF table, tens of MiB) through the cache on every
// iteration, and on 4 KiB pages nearly every access of it also misses the
// address translation cache. Only whole 2 MiB pages inside the array are
// advised, for arrays that are written whole: then the process holds no
// more memory than with small pages. Harmless where the system declines.
void AdviseHugePages(void* p, std::size_t bytes);

}  // namespace vardel::detail
