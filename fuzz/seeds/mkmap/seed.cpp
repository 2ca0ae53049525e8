// SPDX-License-Identifier: MIT
// Seed of fuzz_mkmap: a template, a lambda in an anonymous namespace and inlined members.
namespace {
template <class T> struct TBox { T Value; T Get() const { return Value; } };
auto Add = [](int A, int B) { return A + B; };
}
template <class T> __attribute__((noinline)) T Pick(const TBox<T>& Box, int N) { return N > 3 ? Box.Get() : Add(N, 1); }
extern "C" void _start() { TBox<int> B{4}; volatile int R = Pick(B, 5); (void)R; for (;;) {} }
