/*
 * Chooses which build of the numeric kernels runs and advises huge pages for large arrays. The
 * default choice goes from the environment through the name lookup and then Supported, so it never
 * asks for AVX2 the processor lacks.
 */
#include "kernel/kernel.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vardel::detail {

bool HasVectorUnit() { return __builtin_cpu_supports("avx2"); }

Kernel Supported(Kernel kernel) {
  return kernel == Kernel::vector && !HasVectorUnit() ? Kernel::baseline : kernel;
}

std::string_view KernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::plain:
      return "plain";
    case Kernel::baseline:
      return "baseline";
    case Kernel::vector:
      return "vector";
  }
  return "vector";
}

std::optional<Kernel> KernelFromName(std::string_view name) {
  for (const Kernel kernel : {Kernel::plain, Kernel::baseline, Kernel::vector}) {
    if (name == KernelName(kernel)) return kernel;
  }
  return std::nullopt;
}

Kernel DefaultKernel() {
  // Initialised once, even when threads race; later changes to the variable have no effect.
  static const Kernel kernel = [] {
    const char* const name = std::getenv("VARDEL_KERNEL");
    const std::optional<Kernel> named =
        name != nullptr ? KernelFromName(name) : std::optional<Kernel>{};
    // An unknown name counts as unset.
    return Supported(named.value_or(Kernel::vector));
  }();
  return kernel;
}

void AdviseHugePages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end down: 4 MiB at address 3 MiB gives 4 to 6 MiB, one huge page.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // Without a whole aligned page, end - first could wrap around to a huge length.
  if (p == nullptr || end <= first) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned part of p's own block
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace vardel::detail
