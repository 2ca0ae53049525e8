// SPDX-License-Identifier: MIT
// An app that calls into a library of its own, which calls the C library.
int plug_sort(int* Values, int Count);

int main(int Count, char** Arguments) {
    (void)Arguments;
    int Values[] = {3, 1, Count};
    return plug_sort(Values, 3) == 8 ? 0 : 1;
}
