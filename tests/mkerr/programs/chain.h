/* SPDX-License-Identifier: MIT */
/* The chain of calls that ends in a failure, in the program or in a shared library. */
#ifndef CHAIN_H
#define CHAIN_H
void Act(const char* Mode);
int Deepest(const char* Mode);
int Middle(const char* Mode);
#endif
