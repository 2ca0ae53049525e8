/* SPDX-License-Identifier: MIT */
/* A shared library whose recursion overflows the stack: each call keeps a frame of its own, so
   that the core holds one frame of Recurse per call, as deep as the stack goes. */
volatile int DeepSink;

__attribute__((noinline)) int Recurse(int Depth) {
    volatile char Pad[32];
    Pad[0] = (char)Depth;
    int Below = Recurse(Depth + 1); /* @recurse */
    return Below + Pad[0] + DeepSink;
}
