// SPDX-License-Identifier: MIT
// Seed of fuzz_mkmap: inline routines two deep and a routine that keeps them, without the C library.
static inline int Twice(int V) { return V * 2; }
static inline int Step(int V) { return Twice(V) + 1; }
__attribute__((noinline)) int Sum(int N) { int S = 0; for (int I = 0; I < N; ++I) S += Step(I); return S; }
void _start(void) { volatile int R = Sum(5); (void)R; for (;;) {} }
