// SPDX-License-Identifier: MIT
// A library of the app's own: the code of a further module of its reports, with routines of
// its own that it does not export.
#include <stdlib.h>

int plug_sort(int* Values, int Count);

static __attribute__((noinline)) int Compare(const void* A, const void* B) {
    const int Left = *(const int*)A, Right = *(const int*)B;
    return (Left > Right) - (Left < Right);
}

static __attribute__((noinline)) int Twice(int Value) {
    if (Value > 1000) abort();
    return Value * 2;
}

int plug_sort(int* Values, int Count) {
    qsort(Values, (size_t)Count, sizeof *Values, Compare);
    return Twice(Values[0]) + Twice(Values[Count - 1]);
}
