// alloc_tokens when memory cannot be had: its one message, as CR LF, and
// exit code 1. The allocation failure is made by this binary's own operator
// new, which refuses once `refuse_new` is set (only ever in a forked child).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "config/config.h"
#include "support/child.h"

namespace {
volatile bool refuse_new = false;

void* allocate(std::size_t n) {
  if (refuse_new) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(AllocTokens, FailureWritesMessageAndExits1) {
  const ChildEnd end = in_child(
      [] {
        refuse_new = true;
        alloc_tokens();
        return 99;  // not reached: alloc_tokens ends the process
      },
      {.capture = true});
  ASSERT_EQ(end.signal, 0) << describe(end);
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.out, "Couldn't allocate tokens!\r\n");
}

}  // namespace
