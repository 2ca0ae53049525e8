// SPDX-License-Identifier: MIT
// The crash signature: which frames name a crash, so that the same crash of two builds is known
// as one, and the pass that gathers it ahead of the answers.
#include "quarnel/printer.h"

#include <algorithm>
#include <cstring>

namespace quarnel {

namespace {

// Routines of the C library's way from a failed check to the signal (abort, assert, the stack
// protector, the fortified functions, malloc's checks), which a statically linked program holds
// in its own module: they say how it ended, not where.
constexpr std::string_view AbortPath[] = {
    "abort",           "raise",           "gsignal",
    "__GI_raise",      "__GI_abort",      "__pthread_kill_implementation",
    "__pthread_kill",  "pthread_kill",    "__pthread_kill_internal",
    "__assert_fail",   "__assert_fail_base", "__assert_perror_fail",
    "__libc_message",  "__libc_message_impl", "__libc_fatal",
    "__fortify_fail",  "__chk_fail",      "__stack_chk_fail",
    "__stack_chk_fail_local", "malloc_printerr", "__malloc_assert",
    "__restore_rt",
};

// The crash library's routines, when it is linked into the program, begin with this.
constexpr std::string_view CrashLibraryPrefix = "quarnel_crash_";

// The file names, up to their first ".so", of modules that are not the program's own.
constexpr std::string_view RunTimeModules[] = {
    "libc",      "libm",      "libpthread", "libdl",   "librt",     "libresolv",
    "libstdc++", "libgcc_s",  "libc++",     "libc++abi", "libunwind", "libatomic",
    "libasan",   "libubsan",  "libtsan",    "liblsan", "libhwasan", "libquarnel-crash",
    "linux-vdso", "linux-gate",
};

bool IsIdentifierByte(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
           C == '$';
}

// Name without the suffixes of the compiler's copies of a routine: every " [clone ...]" of a
// demangled name, and of a name that is one identifier up to a dot (a C routine's
// "depth.constprop.0", "main.cold", a mangled "_ZN1A1fEv.isra.0") everything from that dot.
// Writes it to Out (room for 255 bytes) and returns its length.
std::size_t WithoutCloneSuffixes(std::string_view Name, char* Out) {
    std::size_t Size = 0;
    constexpr std::string_view Clone = " [clone ";
    while (!Name.empty()) {
        const std::size_t At = Name.find(Clone);
        const std::string_view Before = Name.substr(0, At);
        std::memcpy(Out + Size, Before.data(), Before.size());
        Size += Before.size();
        if (At == std::string_view::npos) break;
        const std::size_t Close = Name.find(']', At);
        if (Close == std::string_view::npos) break;
        Name.remove_prefix(Close + 1);
    }
    const std::string_view Kept(Out, Size);
    const std::size_t Dot = Kept.find('.');
    if (Dot != std::string_view::npos && Dot != 0 &&
        std::all_of(Kept.begin(), Kept.begin() + static_cast<std::ptrdiff_t>(Dot), IsIdentifierByte))
        return Dot;
    return Size;
}

bool EndsTheCrash(std::string_view Name) {
    return Name.starts_with(CrashLibraryPrefix) ||
           std::find(std::begin(AbortPath), std::end(AbortPath), Name) != std::end(AbortPath);
}

} // namespace

bool IsProgramModule(std::string_view Name) {
    if (Name == "[vdso]") return false;
    const std::size_t So = Name.find(".so");
    if (So == std::string_view::npos) return true;
    // The system loader: ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld64.so.2, ld-2.31.so.
    if (Name.starts_with("ld-linux") || Name.starts_with("ld64.") || Name.starts_with("ld-"))
        return false;
    std::string_view Stem = Name.substr(0, So);
    // An older C library names its files by their version: libc-2.31.so, libm-2.31.so.
    if (const std::size_t Dash = Stem.rfind('-');
        Dash != std::string_view::npos && Dash + 1 < Stem.size() && Stem[Dash + 1] >= '0' &&
        Stem[Dash + 1] <= '9')
        Stem = Stem.substr(0, Dash);
    return std::find(std::begin(RunTimeModules), std::end(RunTimeModules), Stem) ==
           std::end(RunTimeModules);
}

bool TSignature::OwnFrame(const TFrame& Frame) {
    if (Frame.Answer == TFrameAnswer::Outside) return false;
    return Frame.OwnModule || IsProgramModule(Frame.ModuleName);
}

void TSignature::Take(const TMapName& Routine, bool OwnModule) {
    // A frame without a name says nothing that another build would say the same way.
    if (!OwnModule || !Routine || Routine->empty() || Complete()) return;
    char Name[256];
    const std::string_view Shown(Name, WithoutCloneSuffixes(Routine->substr(0, 255), Name));
    if (Frames == 0 && EndsTheCrash(Shown)) return;
    if (Frames != 0) {
        std::memcpy(Bytes + Size, " | ", 3);
        Size += 3;
    }
    std::memcpy(Bytes + Size, Shown.data(), Shown.size());
    Size += Shown.size();
    ++Frames;
}

void TSignaturePrinter::Print(const TResolution& Resolution) {
    ForEachInlineFrame(Resolution, [&](const TRoutineLine& Routine, const TMapName&,
                                       std::uint32_t, std::uint32_t) {
        Gathered.Take(Routine.Written() ? Routine.Name() : std::nullopt, true);
    });
    Enough = Gathered.Complete();
}

void TSignaturePrinter::PrintFrame(const TFrame& Frame, std::uint32_t /*Left*/) {
    const bool Own = TSignature::OwnFrame(Frame);
    if (Frame.Answer != TFrameAnswer::Answered) {
        Gathered.Take(std::nullopt, Own);
    } else {
        ForEachInlineFrame(Frame.Resolution, [&](const TRoutineLine& Routine, const TMapName&,
                                                 std::uint32_t, std::uint32_t) {
            Gathered.Take(Routine.Written() ? Routine.Name() : std::nullopt, Own);
        });
    }
    Enough = Gathered.Complete();
}

} // namespace quarnel
