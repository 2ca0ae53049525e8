/* SPDX-License-Identifier: MIT */
/* The library of the program with modules: the calls that fail in it, or in the C library. */
#ifndef PLUG_H
#define PLUG_H

/* Fails as Mode says: "strlen" measures a null pointer in the C library, "abort" aborts,
   "backtrace" prints the stack as glibc's backtrace_symbols_fd does, "heap" reads past a heap
   block. */
int PlugAct(const char* Mode);

#endif
