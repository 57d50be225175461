// An allocator for work arrays sized for the worst case: their storage
// reads as zeros, as a value-initialised vector's does, but it is calloc's,
// whose large blocks come from the kernel as pages that take memory only
// once written, so a signal that uses a part of its arrays holds that part.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace vardel::detail {

template <typename T>
struct ZeroPages {
  using value_type = T;
  ZeroPages() = default;
  template <typename U>
  explicit ZeroPages(const ZeroPages<U>&) noexcept {}

  T* allocate(std::size_t n) {
    // calloc is the point: fresh pages that read as zeros; the vector owns
    // the block.
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    void* const p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
    std::free(p);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  }
  // Value-initialising writes nothing: the storage is zero already, and
  // writing it would take every page.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroPages<U>&) const noexcept {
    return true;
  }
};

}  // namespace vardel::detail
