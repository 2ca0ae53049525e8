/* Error reports of the shapes example: collects the call trace and writes it for quarnel. */
#define _GNU_SOURCE
#include "trace.h"

#include <execinfo.h>
#include <inttypes.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MaxFrames = 64 };

/* Where the program itself was loaded, and which of its addresses are code. */
struct TProgramImage {
    uintptr_t LoadBase;
    const ElfW(Phdr) * Segments;
    size_t SegmentCount;
};

/* The first object that dl_iterate_phdr reports is the program itself. */
static int FindProgram(struct dl_phdr_info* Info, size_t Size, void* Data) {
    (void)Size;
    struct TProgramImage* Image = Data;
    Image->LoadBase = Info->dlpi_addr;
    Image->Segments = Info->dlpi_phdr;
    Image->SegmentCount = Info->dlpi_phnum;
    return 1;
}

static int InProgram(const struct TProgramImage* Image, uintptr_t Offset) {
    for (size_t I = 0; I < Image->SegmentCount; ++I) {
        const ElfW(Phdr)* Segment = &Image->Segments[I];
        if (Segment->p_type == PT_LOAD && Offset >= Segment->p_vaddr &&
            Offset - Segment->p_vaddr < Segment->p_memsz)
            return 1;
    }
    return 0;
}

int WriteErrorReport(const char* ProgramPath) {
    void* Frames[MaxFrames];
    int Count = backtrace(Frames, MaxFrames);
    struct TProgramImage Image = {0, NULL, 0};
    dl_iterate_phdr(FindProgram, &Image);

    size_t Length = strlen(ProgramPath);
    char* ReportName = malloc(Length + sizeof ".ERR");
    if (ReportName == NULL) return -1;
    memcpy(ReportName, ProgramPath, Length);
    memcpy(ReportName + Length, ".ERR", sizeof ".ERR");
    FILE* Report = fopen(ReportName, "w");
    free(ReportName);
    if (Report == NULL) return -1;

    fputs("Addr:\n", Report);
    for (int I = 0; I < Count; ++I) {
        /* A position-independent program runs wherever it was loaded; its map holds offsets
           from that place. Frames in shared libraries are not the program's and are left out. */
        uintptr_t Offset = (uintptr_t)Frames[I] - Image.LoadBase;
        if (InProgram(&Image, Offset)) fprintf(Report, "%08" PRIXPTR "\n", Offset);
    }
    return fclose(Report) == 0 ? 0 : -1;
}
