/* SPDX-License-Identifier: MIT */
/* Calls the library's recursion from main, which overflows the stack in the library. */
int Recurse(int Depth);

int main(void) {
    int Result = Recurse(0); /* @deepmain */
    return Result == 12345 ? 1 : 0;
}
