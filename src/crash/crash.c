/* SPDX-License-Identifier: MIT */
/* Crash reports: the signal handlers that write each armed module's part of a crashing stack,
   and every module's frames beside it. */
#include <quarnel/crash.h>

#include "quarnel/version.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

/* Every function here runs in one of two contexts, and its comment says which:
   - install time: called by the program (install, arm-thread, write-now, the thread-exit
     destructor), where anything goes: allocation, locks, stdio, the dynamic loader;
   - signal time: called from the crash handler, in a process whose heap, locks and libc state may
     be broken, and possibly on a small alternate stack. Only async-signal-safe calls are made
     there: no allocation, no lock, no stdio, no errno-dependent libc text. The kernel is reached
     through syscall(), bound at install, so that no lazy binding of another libc entry runs in a
     crash; the few libc entries called besides (sigprocmask, sigsetjmp, fstat, fstatat,
     geteuid) are async-signal-safe and bound at install too. Memory is only read from tables
     filled at install.
   A function marked "either" runs in both and holds to the signal-time rules.

   The state is static because the handler can't allocate and can't be given an argument: all it
   knows is what install left in fixed storage. The tables are written at install with the writer
   slot taken (see TakeWriter), so a crash never reads a half-written entry. */

enum {
    MaxRanges = 8,            /* executable segments of one module */
    MaxPlaces = 3,            /* the first folder, the user's state folder, the temporary one */
    MaxBuildId = 64,          /* bytes of a build ID the report's trailer carries */
    /* The report's trailer, after its frames: as much as a reader takes after its byte 26. */
    TrailerRoom = 256 * 1024,
    MaxSkippedFrames = 32,    /* the library's own frames before the reported ones */
    TempSuffixRoom = 64,      /* ".tmp.PID.TID.NONCE" after the report's name */
    AltStackSize = 64 * 1024, /* the library's own stack, at least */
    /* The outermost frames a report keeps of a stack deeper than its room: enough for main,
       the start-up below it and the calls that began a recursion. */
    OuterRoom = QUARNEL_CRASH_MAX_FRAMES / 4,
    UnwinderRoom = 8 * 1024,       /* the unwinder's frame states and the writer, on that stack */
    WaitStepNanoseconds = 1000000, /* a thread that waits for another's report polls this often */
    WaitSteps = 5000,              /* and gives up after this many polls, five seconds */
    MaxNameTries = 1000000,        /* names a report tries before it gives up (see PlaceReport) */
    MaxSwapTries = 16,             /* and times it finds Name gone between its steps */
    ReserveCount = 2,              /* descriptors kept for a crash: a folder and a file */
    /* The frame list of every module: the frames it keeps of a deeper stack, the outermost
       among them. */
    ListRoom = QUARNEL_CRASH_LIST_FRAMES,
    ListOuterRoom = QUARNEL_CRASH_LIST_FRAMES / 4,
    MaxLoaded = 256,          /* modules the frame list names */
    MaxPathBytes = 1000,      /* of a module's path in the trailer */
    PathPoolRoom = MaxLoaded * (MaxPathBytes + 1), /* their paths */
    MaxFrameLine = 1024,      /* bytes of a line of the frame list */
    MaxLoaderSteps = 65536,   /* modules a walk of the loader's list passes before giving up */
    /* A line of the module table: its name and index, three addresses, a build ID, a name. */
    ModuleLineRoom = 32 + 3 * 19 + 2 * MaxBuildId + NAME_MAX + 2
};

struct TRange {
    uintptr_t Start, End; /* [Start, End) in the running process */
};

struct TModule {
    uintptr_t Bias; /* what the process adds to the file's addresses */
    struct TRange Ranges[MaxRanges];
    size_t RangeCount;
    /* Where the report goes: folders tried in turn, and the report's file name, a pattern (see
       ExpandPattern). The first PatternPlaces folders are patterns too (the one given to
       install), whose parts with a '%' the handler makes (see OpenFolder); from MadeFrom on, the
       handler makes the whole folder before it writes there. */
    char Places[MaxPlaces][PATH_MAX];
    size_t PlaceCount, PatternPlaces, MadeFrom;
    char Name[NAME_MAX + 1];
    char FileName[NAME_MAX + 1];      /* the module's own file name */
    char BuildId[2 * MaxBuildId + 1]; /* its GNU build ID in hexadecimal, "" when it has none */
    char Path[MaxPathBytes + 1];      /* its absolute path, "" where too long */
    /* The report being written: the module's frames as KeptSlot and CloseKept place them,
       OffsetCount of them once the walk is over. */
    uintptr_t Offsets[QUARNEL_CRASH_MAX_FRAMES + OuterRoom];
    size_t OffsetCount;
    size_t Seen;    /* the module's frames on the stack walked so far */
    size_t LeftOut; /* after CloseKept: the frames left out after Offsets[0..LeftAfter) */
    size_t LeftAfter;
};

static struct TModule Modules[QUARNEL_CRASH_MAX_MODULES];
static atomic_size_t ModuleCount; /* grows at install, read at signal time */

/* A module of the process that holds a frame of the walk, armed or not, found as the walk
   meets it (see LoadedSlot): the dynamic loader is asked at the crash, so that a module loaded
   after install (dlopen) is named too. */
struct TLoaded {
    uintptr_t Bias;       /* where its address 0 lies */
    uintptr_t Start, End; /* what it maps, [Start, End) */
    size_t Order;         /* its place in the loader's list: the order it was loaded in */
    size_t PathAt;        /* its path in PathPool, NoPath where unknown */
    int Named;            /* its name is plain text: it goes into the module table */
    int Listed;           /* while a report is formatted: its index in the module table + 1 */
    char Name[NAME_MAX + 1];
    char BuildId[2 * MaxBuildId + 1]; /* "" where it has none */
};
enum { NoSlot = MaxLoaded, NoPath = PathPoolRoom };
static struct TLoaded Loaded[MaxLoaded];
static size_t LoadedCount, LastLoaded;
static char PathPool[PathPoolRoom];
static size_t PathPoolUsed;

/* One frame of the frame list: the address as the walk gave it, the slot of its module in Loaded
   (NoSlot: a bare address), and whether it is the instruction that was running. */
struct TListFrame {
    uintptr_t Address;
    unsigned short Slot;
    unsigned char Exact;
};
/* The frame list, placed as KeptSlot and CloseKept place them; ListCount frames once the walk
   is over. */
static struct TListFrame ListFrames[ListRoom + ListOuterRoom];
static size_t ListSeen, ListCount, ListLeftOut, ListLeftAfter;

/* What install learns of the process for the frame list: the program's path (its link map has
   none) and where the kernel's vdso lies. */
static char ProgramPath[PATH_MAX];
static uintptr_t VdsoStart;

/* The thread that is writing reports (crash or write-now), 0 when none. Taken by compare and
   swap, so it is safe in a handler; waiting for it is bounded. */
static atomic_int WriterThread;
/* Set once a crash's reports are written: threads that crashed meanwhile write no other. */
static atomic_int CrashWritten;
/* The thread whose crash the reports are of, and whether its signal's default action ends the
   process (see OnCrash). */
static atomic_int CrashOwner, OwnerEnds;
/* Set while the crash handler's walk runs: a fault then leaves the walk through WalkEscape,
   once. Only the writer touches them. */
static atomic_int Walking;
static sigjmp_buf WalkEscape;
/* The thread and signal the handler last handed on after a crash was written: the same again
   means a handler that chains to this one returned, and the fault would come back for ever. */
static atomic_int HandedOnThread, HandedOnSignal;

static const int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
enum { SignalCount = sizeof CrashSignals / sizeof CrashSignals[0] };
/* The actions found at install, which a crash hands its signal on to. */
static struct sigaction PreviousActions[SignalCount];
static int HandlersArmed; /* install time only, under InstallLock */

/* Serialises install against install; never taken at signal time. */
static pthread_mutex_t InstallLock = PTHREAD_MUTEX_INITIALIZER;

/* The text of one report: "Addr:\n", a line of at most 17 bytes per frame, and the trailer.
   Static rather than on the stack, since the handler may run on a small alternate stack; only
   the writer uses it. */
static char ReportText[8 + QUARNEL_CRASH_MAX_FRAMES * 17 + TrailerRoom];
static char TempPath[NAME_MAX + TempSuffixRoom];
/* The paths a report is written under, and the line said on standard error: static for the same
   reason, and only the writer uses them. */
static char FolderPath[PATH_MAX], FinalPath[PATH_MAX];
/* The places a report was tried in and failed, for the line on standard error. */
struct TFailure {
    char Path[PATH_MAX];
    int Code;           /* the errno value */
    const char* Reason; /* or this, where the value alone would not say why */
};
static struct TFailure Failures[MaxPlaces];
static size_t FailureCount;
static char LineText[NAME_MAX + 64 + MaxPlaces * (PATH_MAX + 64)];
/* The program's short name, which the line on standard error begins with. */
static char ProgramName[NAME_MAX + 1];
/* A value drawn at install that ends every temporary name, so that no one can plant a file under
   the name a crash will open. */
static uint64_t TempNonce;

/* A descriptor taken at install and given up by the crash handler before it opens a report, so
   that a crash with every descriptor in use (a descriptor leak, say) still has what it needs: one
   for the report's folder and one for the report. Their device and inode tell the handler the
   numbers are still the library's. */
static int ReserveFiles[ReserveCount] = {-1, -1};
static dev_t ReserveDevices[ReserveCount];
static ino_t ReserveInodes[ReserveCount];

/* Either: the calling thread's id. */
static int ThreadId(void) {
    return (int)syscall(SYS_gettid);
}

enum TWriterState { WriterTaken, WriterReentered, WriterBusy };

/* Either: takes the writer slot for thread Self, waiting a bounded time for another thread. */
static enum TWriterState TakeWriter(int Self) {
    for (int Step = 0;; ++Step) {
        int Expected = 0;
        if (atomic_compare_exchange_strong(&WriterThread, &Expected, Self)) return WriterTaken;
        if (Expected == Self) return WriterReentered;
        if (Step == WaitSteps) return WriterBusy;
        struct timespec Pause = {0, WaitStepNanoseconds};
        syscall(SYS_nanosleep, &Pause, NULL);
    }
}

/* Either: gives the writer slot back. */
static void ReleaseWriter(void) {
    atomic_store(&WriterThread, 0);
}

/* Either: the module whose code holds Address, or NULL. */
static struct TModule* ModuleOf(uintptr_t Address) {
    size_t Count = atomic_load(&ModuleCount);
    for (size_t M = 0; M < Count; ++M)
        for (size_t R = 0; R < Modules[M].RangeCount; ++R)
            if (Address >= Modules[M].Ranges[R].Start && Address < Modules[M].Ranges[R].End)
                return &Modules[M];
    return NULL;
}

struct TWalk {
    int FromSignal;      /* start at the frame the signal interrupted */
    uintptr_t FirstSeen; /* else start at this return address */
    int Started;
    size_t Skipped, Walked;
};

/* Either: the slot of frame Seen (counted from 0) of a walk that keeps, in Room + Outer slots,
   its first Room frames in order and then the Outer latest ones in a ring after them. */
static size_t KeptSlot(size_t Seen, size_t Room, size_t Outer) {
    return Seen < Room ? Seen : Room + (Seen - Room) % Outer;
}

/* Either: once a walk of Seen frames is over, makes the Room + Outer slots of Size bytes at
   Slots (see KeptSlot) of a stack deeper than Room its innermost Room - Outer frames, then its
   Outer outermost ones in order (main and below, who started a recursion). Returns how many
   frames are kept, and says in *LeftOut how many lie between, after the *LeftAfter first. */
static size_t CloseKept(void* Slots, size_t Size, size_t Seen, size_t Room, size_t Outer,
                        size_t* LeftOut, size_t* LeftAfter) {
    *LeftOut = 0;
    *LeftAfter = 0;
    if (Seen <= Room) return Seen;
    char* Bytes = Slots;
    size_t Inner = Room - Outer;
    /* Frame Seen - Outer + J goes to slot Inner + J, from its own slot: one of the first Room,
       at or past Inner + J and so not yet written, or one of the ring past Room, which nothing
       writes. */
    for (size_t J = 0; J < Outer; ++J)
        memmove(Bytes + (Inner + J) * Size, Bytes + KeptSlot(Seen - Outer + J, Room, Outer) * Size,
                Size);
    *LeftOut = Seen - Room;
    *LeftAfter = Inner;
    return Room;
}

/* Signal time: adds the frame whose report value is Value (a return address, or a faulting
   instruction's address + 1) to its module's report. */
static void AddFrame(uintptr_t Value) {
    /* Value - 1 lies in the instruction that Value stands for, also for a call that ends the
       module's code. */
    struct TModule* Module = ModuleOf(Value - 1);
    if (Module == NULL) return;
    Module->Offsets[KeptSlot(Module->Seen++, QUARNEL_CRASH_MAX_FRAMES, OuterRoom)] =
        Value - Module->Bias;
}

/* Signal time: once the walk is over, the frames Module's report keeps. */
static void CloseFrames(struct TModule* Module) {
    Module->OffsetCount =
        CloseKept(Module->Offsets, sizeof Module->Offsets[0], Module->Seen,
                  QUARNEL_CRASH_MAX_FRAMES, OuterRoom, &Module->LeftOut, &Module->LeftAfter);
}

static size_t LoadedSlot(uintptr_t Address);

/* Either: adds the frame at Address to the frame list, Exact where it is the instruction that
   was running (the faulting one, or one a signal interrupted), else a return address. */
static void AddListFrame(uintptr_t Address, int Exact) {
    /* A return address may be the end of its module's code: the call before it is looked up.
       Looked up first, since a fault there leaves the walk (see WriteReports): the frame is
       then not counted. */
    size_t Slot = LoadedSlot(Exact ? Address : Address - 1);
    struct TListFrame* Frame = &ListFrames[KeptSlot(ListSeen, ListRoom, ListOuterRoom)];
    Frame->Address = Address;
    Frame->Exact = (unsigned char)(Exact != 0);
    Frame->Slot = (unsigned short)Slot;
    ++ListSeen;
}

/* Either: the unwinder's callback for one frame of a report's walk. */
static _Unwind_Reason_Code OnFrame(struct _Unwind_Context* Context, void* Data) {
    struct TWalk* Walk = Data;
    int BeforeInstruction = 0;
    uintptr_t Ip = (uintptr_t)_Unwind_GetIPInfo(Context, &BeforeInstruction);
    if (!Walk->Started) {
        /* The unwinder marks the frame a signal interrupted: its IP is the instruction that
           was running, not a return address. */
        int First = Walk->FromSignal ? BeforeInstruction : Ip == Walk->FirstSeen;
        if (!First) return ++Walk->Skipped < MaxSkippedFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
        Walk->Started = 1;
    }
    if (Ip == 0 || ++Walk->Walked > QUARNEL_CRASH_WALK_FRAMES) return _URC_END_OF_STACK;
    AddFrame(BeforeInstruction ? Ip + 1 : Ip);
    AddListFrame(Ip, BeforeInstruction);
    return _URC_NO_REASON;
}

/* Signal time: the instruction a signal interrupted, from its saved context; 0 where unknown. */
static uintptr_t InterruptedPc(const void* Context) {
    const ucontext_t* Saved = Context;
    if (Saved == NULL) return 0;
#if defined(__x86_64__)
    return (uintptr_t)Saved->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (uintptr_t)Saved->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
    return (uintptr_t)Saved->uc_mcontext.pc;
#else
    return 0;
#endif
}

/* Either: copies Length bytes of Text to To; returns the end. */
static char* AppendText(char* To, const char* Text, size_t Length) {
    memcpy(To, Text, Length);
    return To + Length;
}

/* Either: appends the hexadecimal digits of Value (from Digits, the sixteen), at least Least. */
static char* AppendHexDigits(char* To, uint64_t Value, size_t Least, const char* Digits) {
    char Text[2 * sizeof Value];
    size_t Count = 0;
    do {
        Text[Count++] = Digits[Value & 15];
        Value >>= 4;
    } while (Value != 0);
    while (Count < Least && Count < sizeof Text)
        Text[Count++] = '0';
    while (Count > 0)
        *To++ = Text[--Count];
    return To;
}

/* Either: appends the upper-case hexadecimal digits of Value, at least eight. */
static char* AppendHex(char* To, uintptr_t Value) {
    return AppendHexDigits(To, Value, 8, "0123456789ABCDEF");
}

/* Either: appends the lower-case hexadecimal digits of Value, as few as it takes. */
static char* AppendLowerHex(char* To, uint64_t Value) {
    return AppendHexDigits(To, Value, 1, "0123456789abcdef");
}

/* Either: writes all of Bytes to File; 0, or -1 with errno set. */
static int WriteAll(int File, const char* Bytes, size_t Length) {
    while (Length > 0) {
        long Written = syscall(SYS_write, File, Bytes, Length);
        if (Written < 0 && errno == EINTR) continue;
        if (Written <= 0) return -1;
        Bytes += Written;
        Length -= (size_t)Written;
    }
    return 0;
}

/* Either: appends Value in decimal, at least Width digits. */
static char* AppendPadded(char* To, unsigned long Value, int Width) {
    char Digits[24];
    int Count = 0;
    do {
        Digits[Count++] = (char)('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Count < Width)
        Digits[Count++] = '0';
    while (Count > 0)
        *To++ = Digits[--Count];
    return To;
}

/* Either: appends the decimal digits of Value. */
static char* AppendDecimal(char* To, unsigned long Value) {
    return AppendPadded(To, Value, 1);
}

struct TCivil {
    unsigned long Year;
    unsigned Month, Day, Hour, Minute, Second;
};

/* Either: the UTC calendar date and time of Seconds after the epoch (at least the epoch), by the
   days-to-civil arithmetic of the proleptic Gregorian calendar, since gmtime is not safe in a
   signal handler. */
static struct TCivil CivilOf(int64_t Seconds) {
    if (Seconds < 0) Seconds = 0;
    struct TCivil Civil;
    uint64_t Days = (uint64_t)Seconds / 86400, Rest = (uint64_t)Seconds % 86400;
    Civil.Hour = (unsigned)(Rest / 3600);
    Civil.Minute = (unsigned)(Rest / 60 % 60);
    Civil.Second = (unsigned)(Rest % 60);
    /* Days counted from 0000-03-01, so that the leap day ends each year; eras of 400 years. */
    uint64_t Shifted = Days + 719468;
    uint64_t Era = Shifted / 146097, DayOfEra = Shifted % 146097;
    uint64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
    uint64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
    uint64_t MonthFromMarch = (5 * DayOfYear + 2) / 153;
    Civil.Day = (unsigned)(DayOfYear - (153 * MonthFromMarch + 2) / 5 + 1);
    Civil.Month = (unsigned)(MonthFromMarch < 10 ? MonthFromMarch + 3 : MonthFromMarch - 9);
    Civil.Year = (unsigned long)(YearOfEra + Era * 400 + (Civil.Month <= 2));
    return Civil;
}

/* Either: appends the time Seconds as "YYYYMMDDTHHMMSSZ" (Compact) or "YYYY-MM-DDTHH:MM:SSZ". */
static char* AppendTime(char* To, int64_t Seconds, int Compact) {
    struct TCivil Civil = CivilOf(Seconds);
    const char* DateMark = Compact ? "" : "-";
    const char* TimeMark = Compact ? "" : ":";
    size_t Mark = Compact ? 0 : 1;
    To = AppendPadded(To, Civil.Year, 4);
    To = AppendText(To, DateMark, Mark);
    To = AppendPadded(To, Civil.Month, 2);
    To = AppendText(To, DateMark, Mark);
    To = AppendPadded(To, Civil.Day, 2);
    *To++ = 'T';
    To = AppendPadded(To, Civil.Hour, 2);
    To = AppendText(To, TimeMark, Mark);
    To = AppendPadded(To, Civil.Minute, 2);
    To = AppendText(To, TimeMark, Mark);
    To = AppendPadded(To, Civil.Second, 2);
    *To++ = 'Z';
    return To;
}

/* What a crash's names and trailer say of it, taken once when the handler starts. */
struct TFacts {
    unsigned long Process;
    int64_t Seconds; /* the time, UTC */
};

/* Either: Pattern with "%p" (the process id), "%t" (the time, compact), "%e" (the module's file
   name) and "%%" replaced, into To of Room bytes; the length, or 0 with errno set when it doesn't
   fit. Any other '%' stays as it is. */
static size_t ExpandPattern(char* To, size_t Room, const char* Pattern,
                            const struct TModule* Module, const struct TFacts* Facts) {
    char Piece[NAME_MAX + 1];
    size_t Length = 0;
    for (const char* At = Pattern; *At != '\0'; ++At) {
        const char* Text = At;
        size_t Size = 1;
        if (At[0] == '%' && At[1] != '\0') {
            Size = 0;
            switch (At[1]) {
            case 'p':
                Text = Piece;
                Size = (size_t)(AppendDecimal(Piece, Facts->Process) - Piece);
                break;
            case 't':
                Text = Piece;
                Size = (size_t)(AppendTime(Piece, Facts->Seconds, 1) - Piece);
                break;
            case 'e':
                Text = Module->FileName;
                Size = strlen(Module->FileName);
                break;
            case '%':
                Size = 1;
                break;
            default:
                break;
            }
            if (Size != 0)
                ++At;
            else
                Size = 1;
        }
        if (Length + Size >= Room) {
            errno = ENAMETOOLONG;
            return 0;
        }
        To = AppendText(To, Text, Size);
        Length += Size;
    }
    *To = '\0';
    return Length;
}

/* Either: makes the folder Path and the folders above it that are missing, for the user alone.
   Returns 0, or the error that kept Path itself from being made. */
static int MakeFolders(char* Path) {
    for (char* At = Path + 1;; ++At) {
        if (*At != '/' && *At != '\0') continue;
        char Kept = *At;
        *At = '\0';
        int Error = syscall(SYS_mkdirat, AT_FDCWD, Path, 0700) == 0 || errno == EEXIST ? 0 : errno;
        *At = Kept;
        if (Kept == '\0') return Error;
    }
}

/* Either: moves the file From to To, both in the folder Folder, unless a name To is there; 0, or
   -1 with errno set (EEXIST: To is there). Nothing is ever replaced. */
static int MoveNoReplace(int Folder, const char* From, const char* To) {
    if (syscall(SYS_renameat2, Folder, From, Folder, To, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    /* A file system that can't rename without replacing: a hard link never replaces either. */
    if (syscall(SYS_linkat, Folder, From, Folder, To, 0) != 0) return -1;
    syscall(SYS_unlinkat, Folder, From, 0);
    return 0;
}

/* Either: the Repeat-th name a report called Name may take, into To (NAME_MAX + 1 bytes): Name
   itself, then Name with the time Seconds (compact; the crash's, or an older report's own) put
   before its ".ERR" (or at its end when it has none), then that with "-1", "-2" ... after the
   time. 0, or -1 with errno ENAMETOOLONG when
   that name is longer than a file name may be. */
static int CandidateName(char* To, const char* Name, int64_t Seconds, unsigned long Repeat) {
    char Text[NAME_MAX + 48];
    size_t Length = strlen(Name);
    if (Repeat == 0) {
        memcpy(To, Name, Length + 1);
        return 0;
    }
    size_t Stem = Length;
    if (Length >= 4 && memcmp(Name + Length - 4, ".ERR", 4) == 0) Stem = Length - 4;
    char* End = AppendText(Text, Name, Stem);
    *End++ = '.';
    End = AppendTime(End, Seconds, 1);
    if (Repeat > 1) {
        *End++ = '-';
        End = AppendDecimal(End, Repeat - 1);
    }
    if ((size_t)(End - Text) + (Length - Stem) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    End = AppendText(End, Name + Stem, Length - Stem);
    *End = '\0';
    memcpy(To, Text, (size_t)(End - Text) + 1);
    return 0;
}

/* Either: moves the file under Temp in Folder, a report this crash took off Name, to the first
   free name of those Name may take with that file's own modification time (see CandidateName;
   Name itself excepted). Where no such name can be made it stays under Temp, a name no one else
   uses, so it is still not lost. */
static void KeepDisplaced(int Folder, const char* Temp, const char* Name) {
    struct stat Node;
    if (fstatat(Folder, Temp, &Node, AT_SYMLINK_NOFOLLOW) != 0) return;
    char Aside[NAME_MAX + 1];
    for (unsigned long Repeat = 1; Repeat < MaxNameTries; ++Repeat) {
        if (CandidateName(Aside, Name, (int64_t)Node.st_mtime, Repeat) != 0) return;
        if (MoveNoReplace(Folder, Temp, Aside) == 0 || errno != EEXIST) return;
    }
}

/* Either: moves the finished report Temp, in Folder, to Name, into Placed, so that the newest
   report is always at Name. A regular file already there (an older report) is swapped out
   (RENAME_EXCHANGE) and then moved to the first free name of its own time (see KeepDisplaced).
   Where the swap is refused (a file system without it, another user's file in a sticky folder,
   anything but a regular file at Name: a FIFO, a folder, a link) what is there stays as it was
   and the report takes the first free name of the crash's time instead. 0, or -1 with errno set,
   the report then still under Temp.

   Crashes placing theirs at once lose none. Every step either fails or atomically moves names
   without replacing any: RENAME_NOREPLACE (or a hard link) takes a free name only, and an
   exchange swaps two names, so each report is held by exactly one name at every moment: Name, a
   timed name, or the temporary name of the one crash that swapped it out, which only that crash
   then moves, again without replacing. Two crashes swapping at once each get whichever report
   was at Name just before their own swap; the last swap leaves its report at Name. The regular
   file seen at Name may be replaced by something else before the swap: that is then moved to a
   timed name instead, never lost. Name vanishing between the steps sends the report back to
   the first one, a bounded number of times. */
static int PlaceReport(int Folder, const char* Temp, const char* Name, char* Placed,
                       const struct TFacts* Facts) {
    memcpy(Placed, Name, strlen(Name) + 1);
    for (int Try = 0; Try < MaxSwapTries; ++Try) {
        if (MoveNoReplace(Folder, Temp, Name) == 0) return 0;
        if (errno != EEXIST) return -1;
        struct stat Node;
        if (fstatat(Folder, Name, &Node, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        /* Swapped out only when the older report is sure of a name of its own time. */
        char Aside[NAME_MAX + 1];
        if (!S_ISREG(Node.st_mode) ||
            CandidateName(Aside, Name, (int64_t)Node.st_mtime, MaxNameTries - 1) != 0)
            break;
        if (syscall(SYS_renameat2, Folder, Temp, Folder, Name, RENAME_EXCHANGE) == 0) {
            KeepDisplaced(Folder, Temp, Name);
            return 0;
        }
        if (errno != ENOENT) break;
    }
    for (unsigned long Repeat = 1; Repeat < MaxNameTries; ++Repeat) {
        if (CandidateName(Placed, Name, Facts->Seconds, Repeat) != 0) return -1;
        if (MoveNoReplace(Folder, Temp, Placed) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

/* Either: the length of the part of the folder Expanded (the expansion of the folder pattern
   Pattern) that is taken as it is: up to the slash before the first part that holds a '%'; the
   parts after it are made by the crash (see OpenFolder). The whole length where none holds one.
   Expansions hold no slash, so the parts of both match one to one. */
static size_t FixedPartLength(const char* Pattern, const char* Expanded) {
    size_t Slashes = 0;
    const char* At = Pattern;
    for (; *At != '\0' && *At != '%'; ++At)
        if (*At == '/') ++Slashes;
    if (*At == '\0') return strlen(Expanded);
    size_t Length = 0;
    for (size_t Seen = 0; Expanded[Length] != '\0'; ++Length)
        if (Expanded[Length] == '/' && ++Seen == Slashes) break;
    return Length;
}

/* Either: opens the folder Path for a report (O_PATH). Its first FixedLength bytes are opened as
   they are; each part after them is made when missing (mode 0700) and opened without following a
   symbolic link, and taken only when it is a folder of the effective user's own, so that no one
   can lead a report elsewhere through a part the crash makes. Returns the descriptor, or -1 with
   errno set and *Reason set where the error alone would not say why. */
static int OpenFolder(char* Path, size_t FixedLength, const char** Reason) {
    char* Part = Path + FixedLength;
    char Kept = *Part;
    *Part = '\0';
    int Folder = (int)syscall(SYS_openat, AT_FDCWD, FixedLength == 0 ? "/" : Path,
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    *Part = Kept;
    while (Folder >= 0) {
        while (*Part == '/')
            ++Part;
        if (*Part == '\0') return Folder;
        char* End = Part;
        while (*End != '\0' && *End != '/')
            ++End;
        Kept = *End;
        *End = '\0';
        int Next = -1;
        if (syscall(SYS_mkdirat, Folder, Part, 0700) == 0 || errno == EEXIST)
            Next = (int)syscall(SYS_openat, Folder, Part,
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int Error = errno;
        struct stat Node;
        if (Next < 0 && (Error == ENOTDIR || Error == ELOOP) &&
            fstatat(Folder, Part, &Node, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(Node.st_mode))
            *Reason = "a symbolic link, which a crash doesn't follow";
        if (Next >= 0 && (fstat(Next, &Node) != 0 || Node.st_uid != geteuid())) {
            *Reason = "a folder of another user";
            Error = EPERM;
            syscall(SYS_close, Next);
            Next = -1;
        }
        *End = Kept;
        syscall(SYS_close, Folder);
        Folder = Next;
        errno = Error;
        Part = End;
    }
    return -1;
}

/* Either: writes the Length bytes of ReportText as Module's report in the folder Folder (whose
   path is FolderName): under a temporary name there, then moved into place (see PlaceReport), so
   that the report is whole or absent. The report is the user's alone (mode 0600). On success
   FinalPath holds where it went; on failure it names the report the folder was to hold. 0, or
   -1 with errno set. */
static int WriteReportIn(const struct TModule* Module, int Folder, const char* FolderName,
                         size_t Length, const struct TFacts* Facts, int Self) {
    char Name[NAME_MAX + 1], Placed[NAME_MAX + 1];
    size_t FolderLength = strlen(FolderName);
    FinalPath[0] = '\0';
    size_t NameLength = ExpandPattern(Name, sizeof Name, Module->Name, Module, Facts);
    if (NameLength == 0 || FolderLength + 1 + NameLength >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* End = AppendText(FinalPath, FolderName, FolderLength);
    if (FolderLength == 0 || FolderName[FolderLength - 1] != '/') *End++ = '/';
    char* NameAt = End;
    End = AppendText(End, Name, NameLength + 1);

    char* Suffix = AppendText(TempPath, Name, NameLength);
    Suffix = AppendText(Suffix, ".tmp.", 5);
    Suffix = AppendDecimal(Suffix, Facts->Process);
    *Suffix++ = '.';
    Suffix = AppendDecimal(Suffix, (unsigned long)Self);
    *Suffix++ = '.';
    Suffix = AppendHex(Suffix, (uintptr_t)TempNonce);
    *Suffix = '\0';

    /* A new file or nothing: whatever is there under that name (a FIFO that would block, a
       link to elsewhere) makes the report fail, never the crash stop. */
    int File =
        (int)syscall(SYS_openat, Folder, TempPath,
                     O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (File < 0) return -1;
    int Failed = WriteAll(File, ReportText, Length);
    if (syscall(SYS_close, File) != 0) Failed = -1;
    if (Failed == 0 && PlaceReport(Folder, TempPath, Name, Placed, Facts) == 0) {
        size_t PlacedLength = strlen(Placed);
        if ((size_t)(NameAt - FinalPath) + PlacedLength < PATH_MAX)
            memcpy(NameAt, Placed, PlacedLength + 1);
        return 0;
    }
    int Error = errno;
    syscall(SYS_unlinkat, Folder, TempPath, 0);
    errno = Error;
    return -1;
}

/* Either: the text of the system error Code, for the line on standard error; strerror is not
   safe in a signal handler. */
static const char* ErrorText(int Code) {
    static const struct {
        int Code;
        const char* Text;
    } Texts[] = {
        {EACCES, "Permission denied"},
        {EPERM, "Operation not permitted"},
        {ENOENT, "No such file or directory"},
        {ENOTDIR, "Not a directory"},
        {EISDIR, "Is a directory"},
        {EROFS, "Read-only file system"},
        {ENOSPC, "No space left on device"},
        {EDQUOT, "Disk quota exceeded"},
        {EEXIST, "File exists"},
        {EMFILE, "Too many open files"},
        {ENFILE, "Too many open files in system"},
        {ENAMETOOLONG, "File name too long"},
        {ELOOP, "Too many levels of symbolic links"},
        {EIO, "Input/output error"},
        {EFBIG, "File too large"},
        {ENXIO, "No such device or address"},
    };
    for (size_t I = 0; I < sizeof Texts / sizeof Texts[0]; ++I)
        if (Texts[I].Code == Code) return Texts[I].Text;
    return NULL;
}

/* Signal time: says on standard error where the report went: "PROGRAM: crash report written to
   PATH". */
static void SayWritten(const char* Path) {
    char* End = AppendText(LineText, ProgramName, strlen(ProgramName));
    End = AppendText(End, ": crash report written to ", 26);
    End = AppendText(End, Path, strlen(Path));
    *End++ = '\n';
    WriteAll(2, LineText, (size_t)(End - LineText));
}

/* Signal time: says on standard error why there is no report: "PROGRAM: no crash report: " and
   Reason, or where Reason is NULL each place tried and why, "PLACE: WHY; PLACE: WHY". */
static void SayNoReport(const char* Reason) {
    char* End = AppendText(LineText, ProgramName, strlen(ProgramName));
    End = AppendText(End, ": no crash report: ", 19);
    if (Reason == NULL && FailureCount == 0) Reason = "no place to write it";
    if (Reason != NULL) End = AppendText(End, Reason, strlen(Reason));
    for (size_t F = 0; Reason == NULL && F < FailureCount; ++F) {
        if (F > 0) End = AppendText(End, "; ", 2);
        End = AppendText(End, Failures[F].Path, strlen(Failures[F].Path));
        End = AppendText(End, ": ", 2);
        const char* Why =
            Failures[F].Reason != NULL ? Failures[F].Reason : ErrorText(Failures[F].Code);
        if (Why != NULL) {
            End = AppendText(End, Why, strlen(Why));
        } else {
            End = AppendText(End, "error ", 6);
            End = AppendDecimal(End, (unsigned long)Failures[F].Code);
        }
    }
    *End++ = '\n';
    WriteAll(2, LineText, (size_t)(End - LineText));
}

/* Either: the length of the longest start of Text (Length bytes) that is whole UTF-8 with no
   control character, so that a value in the trailer stays on its line and reads as text. */
static size_t PlainTextLength(const char* Text, size_t Length) {
    const unsigned char* Bytes = (const unsigned char*)Text;
    size_t At = 0;
    while (At < Length) {
        unsigned char Lead = Bytes[At];
        size_t Size = Lead < 0x80                   ? 1
                      : Lead >= 0xC2 && Lead < 0xE0 ? 2
                      : Lead >= 0xE0 && Lead < 0xF0 ? 3
                      : Lead >= 0xF0 && Lead < 0xF5 ? 4
                                                    : 0;
        if (Size == 0 || At + Size > Length || Lead < 0x20 || Lead == 0x7F) break;
        size_t Next = 1;
        while (Next < Size && (Bytes[At + Next] & 0xC0) == 0x80)
            ++Next;
        if (Next < Size) break;
        /* Overlong forms, surrogates and values past U+10FFFF are not UTF-8. */
        unsigned char Second = Size > 1 ? Bytes[At + 1] : 0;
        if ((Lead == 0xE0 && Second < 0xA0) || (Lead == 0xED && Second >= 0xA0) ||
            (Lead == 0xF0 && Second < 0x90) || (Lead == 0xF4 && Second >= 0x90))
            break;
        /* C1 controls, U+0080 to U+009F. */
        if (Lead == 0xC2 && Second < 0xA0) break;
        At += Size;
    }
    return At;
}

/* Either: appends the line "Name: Value" (Value of Length bytes). */
static char* AppendField(char* To, const char* Name, const char* Value, size_t Length) {
    To = AppendText(To, Name, strlen(Name));
    To = AppendText(To, ": ", 2);
    To = AppendText(To, Value, Length);
    *To++ = '\n';
    return To;
}

/* Either: the name of the crash signal Signal. */
static const char* SignalName(int Signal) {
    switch (Signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "SIG";
    }
}

/* Either: appends Value as "0x" and Digits lower-case hexadecimal digits. */
static char* AppendAddress(char* To, uint64_t Value, size_t Digits) {
    *To++ = '0';
    *To++ = 'x';
    return AppendHexDigits(To, Value, Digits, "0123456789abcdef");
}

/* Either: the descriptor of the NT_GNU_BUILD_ID note among the Size bytes of notes at
   Notes (aligned to Align), in lower-case hexadecimal into Hex; nothing when there is none or it
   is longer than a report may carry. */
static void BuildIdOf(const unsigned char* Notes, size_t Size, size_t Align, char* Hex) {
    size_t Step = Align == 8 ? 8 : 4;
    size_t At = 0;
    while (Size - At >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) Header;
        memcpy(&Header, Notes + At, sizeof Header);
        size_t Name = At + sizeof Header;
        size_t Desc = Name + (Header.n_namesz + Step - 1) / Step * Step;
        if (Header.n_namesz > Size || Desc > Size || Header.n_descsz > Size - Desc) return;
        if (Header.n_type == NT_GNU_BUILD_ID && Header.n_namesz == 4 &&
            memcmp(Notes + Name, "GNU", 4) == 0) {
            if (Header.n_descsz == 0 || Header.n_descsz > MaxBuildId) return;
            for (size_t I = 0; I < Header.n_descsz; ++I) {
                Hex[2 * I] = "0123456789abcdef"[Notes[Desc + I] >> 4];
                Hex[2 * I + 1] = "0123456789abcdef"[Notes[Desc + I] & 15];
            }
            Hex[2 * (size_t)Header.n_descsz] = '\0';
            return;
        }
        At = Desc + (Header.n_descsz + Step - 1) / Step * Step;
        if (At > Size) return;
    }
}

/* Either: the length of Text up to its NUL, or Limit where it has none before. */
static size_t BoundedLength(const char* Text, size_t Limit) {
    size_t Length = 0;
    while (Length < Limit && Text[Length] != '\0')
        ++Length;
    return Length;
}

/* Either: gives Module its name (Name, or the last part of Path where Name is NULL) and its path
   (Path, where it is absolute, plain text and short enough), copied: the loader's own may go
   with a dlclose before the report is written. */
static void DescribeLoaded(struct TLoaded* Module, const char* Name, const char* Path) {
    size_t PathLength = BoundedLength(Path, PATH_MAX);
    if (Name == NULL) {
        Name = Path;
        for (size_t I = 0; I < PathLength; ++I)
            if (Path[I] == '/') Name = Path + I + 1;
    }
    size_t NameLength = BoundedLength(Name, NAME_MAX + 1);
    Module->Named = NameLength > 0 && NameLength <= NAME_MAX &&
                    PlainTextLength(Name, NameLength) == NameLength &&
                    memchr(Name, '/', NameLength) == NULL;
    if (Module->Named) {
        memcpy(Module->Name, Name, NameLength);
        Module->Name[NameLength] = '\0';
    }
    Module->PathAt = NoPath;
    if (PathLength > 0 && PathLength <= MaxPathBytes && Path[0] == '/' &&
        PlainTextLength(Path, PathLength) == PathLength &&
        PathLength < PathPoolRoom - PathPoolUsed) {
        Module->PathAt = PathPoolUsed;
        memcpy(PathPool + PathPoolUsed, Path, PathLength);
        PathPool[PathPoolUsed + PathLength] = '\0';
        PathPoolUsed += PathLength + 1;
    }
}

/* Either: appends the line "Name: COUNT after N" of frames left out: Count of them between the
   After-th kept one and the next. */
static char* AppendLeftOut(char* To, const char* Name, size_t Count, size_t After) {
    char Value[48];
    char* At = AppendDecimal(Value, (unsigned long)Count);
    At = AppendText(At, " after ", 7);
    At = AppendDecimal(At, (unsigned long)After);
    return AppendField(To, Name, Value, (size_t)(At - Value));
}

#ifdef DLFO_EH_SEGMENT_TYPE
/* Either: the armed module that the module mapped at [Start, End) from Bias is, or NULL. */
static const struct TModule* ArmedAt(uintptr_t Bias, uintptr_t Start, uintptr_t End) {
    size_t Count = atomic_load(&ModuleCount);
    for (size_t M = 0; M < Count; ++M)
        if (Modules[M].Bias == Bias && Modules[M].RangeCount > 0 &&
            Modules[M].Ranges[0].Start >= Start && Modules[M].Ranges[0].Start < End)
            return &Modules[M];
    return NULL;
}

/* Either: Module's GNU build ID, from the program headers in its own memory: the ELF header at
   its start (mapped with its first segment, which begins at the file's start) points to them,
   and they to its notes. Each is read only inside what the module maps; "" where they don't
   hold together. */
static void BuildIdInMemory(struct TLoaded* Module) {
    Module->BuildId[0] = '\0';
    uintptr_t Size = Module->End - Module->Start;
    ElfW(Ehdr) Header;
    if (Size < sizeof Header) return;
    memcpy(&Header, (const void*)Module->Start, sizeof Header);
    if (memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 ||
        Header.e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) ||
        Header.e_phentsize != sizeof(ElfW(Phdr)) || Header.e_phoff > Size ||
        Header.e_phnum > (Size - Header.e_phoff) / sizeof(ElfW(Phdr)))
        return;
    const char* Segments = (const char*)(Module->Start + Header.e_phoff);
    int Own = 0;
    for (size_t I = 0; I < Header.e_phnum && !Own; ++I) {
        ElfW(Phdr) Segment;
        memcpy(&Segment, Segments + I * sizeof Segment, sizeof Segment);
        Own = Segment.p_type == PT_LOAD && Segment.p_offset == 0 &&
              Module->Bias + Segment.p_vaddr == Module->Start;
    }
    for (size_t I = 0; I < Header.e_phnum && Own && Module->BuildId[0] == '\0'; ++I) {
        ElfW(Phdr) Segment;
        memcpy(&Segment, Segments + I * sizeof Segment, sizeof Segment);
        uintptr_t At = Module->Bias + Segment.p_vaddr;
        if (Segment.p_type == PT_NOTE && At >= Module->Start && At <= Module->End &&
            Segment.p_memsz <= Module->End - At)
            BuildIdOf((const unsigned char*)At, Segment.p_memsz, Segment.p_align, Module->BuildId);
    }
}

/* Either: fills Module with the module that holds Address as the dynamic loader knows it now,
   through _dl_find_object, which glibc makes safe in a signal handler; 0 where none holds it. */
static int FindLoaded(uintptr_t Address, struct TLoaded* Module) {
    struct dl_find_object Found;
    if (_dl_find_object((void*)Address, &Found) != 0 || Found.dlfo_link_map == NULL) return 0;
    const struct link_map* Map = Found.dlfo_link_map;
    Module->Bias = Map->l_addr;
    Module->Start = (uintptr_t)Found.dlfo_map_start;
    Module->End = (uintptr_t)Found.dlfo_map_end;
    /* The loader's list holds the modules in the order they were loaded. */
    Module->Order = 0;
    for (const struct link_map* Before = Map->l_prev;
         Before != NULL && Module->Order < MaxLoaderSteps; Before = Before->l_prev)
        ++Module->Order;
    const struct TModule* Armed = ArmedAt(Module->Bias, Module->Start, Module->End);
    if (Armed != NULL) {
        /* Named as its own report names it. */
        DescribeLoaded(Module, Armed->FileName, Armed->Path);
        memcpy(Module->BuildId, Armed->BuildId, sizeof Module->BuildId);
        return 1;
    }
    const char* Path = Map->l_name != NULL ? Map->l_name : "";
    if (Module->Start == VdsoStart)
        DescribeLoaded(Module, "[vdso]", "");
    else if (Path[0] == '\0' && Map->l_prev == NULL)
        DescribeLoaded(Module, NULL, ProgramPath); /* the program, whose link map has no name */
    else
        DescribeLoaded(Module, NULL, Path);
    BuildIdInMemory(Module);
    return 1;
}
#else
/* Either: fills Module with the armed module that holds Address: without _dl_find_object (a C
   library before glibc 2.35) the loader can't be asked in a signal handler, and the other
   modules' frames are bare addresses. 0 where none holds it. */
static int FindLoaded(uintptr_t Address, struct TLoaded* Module) {
    const struct TModule* Armed = ModuleOf(Address);
    if (Armed == NULL) return 0;
    Module->Bias = Armed->Bias;
    Module->Start = Armed->Ranges[0].Start;
    Module->End = Armed->Ranges[0].End;
    for (size_t R = 1; R < Armed->RangeCount; ++R) {
        if (Armed->Ranges[R].Start < Module->Start) Module->Start = Armed->Ranges[R].Start;
        if (Armed->Ranges[R].End > Module->End) Module->End = Armed->Ranges[R].End;
    }
    Module->Order = (size_t)(Armed - Modules);
    DescribeLoaded(Module, Armed->FileName, Armed->Path);
    memcpy(Module->BuildId, Armed->BuildId, sizeof Module->BuildId);
    return 1;
}
#endif

/* Either: the slot in Loaded of the module that holds Address, found now where no frame before
   lay in it; NoSlot where no module holds it, or the table is full. */
static size_t LoadedSlot(uintptr_t Address) {
    /* A deep stack's frames are mostly of the module before. */
    if (LastLoaded < LoadedCount && Address >= Loaded[LastLoaded].Start &&
        Address < Loaded[LastLoaded].End)
        return LastLoaded;
    for (size_t S = 0; S < LoadedCount; ++S)
        if (Address >= Loaded[S].Start && Address < Loaded[S].End) return LastLoaded = S;
    if (LoadedCount == MaxLoaded || !FindLoaded(Address, &Loaded[LoadedCount])) return NoSlot;
    LastLoaded = LoadedCount++;
    return LastLoaded;
}

/* Either: appends frame Frame's token of the frame list: the module's index in the table and
   the offset from its bias, "I+OFF", or a bare address "*ADDR", each with a "!" after an
   exact address. */
static char* AppendFrameToken(char* To, const struct TListFrame* Frame) {
    if (Frame->Slot != NoSlot && Loaded[Frame->Slot].Listed > 0) {
        const struct TLoaded* Module = &Loaded[Frame->Slot];
        To = AppendDecimal(To, (unsigned long)(Module->Listed - 1));
        *To++ = '+';
        To = AppendLowerHex(To, (uintptr_t)(Frame->Address - Module->Bias));
    } else {
        *To++ = '*';
        To = AppendLowerHex(To, Frame->Address);
    }
    if (Frame->Exact) *To++ = '!';
    return To;
}

/* Either: appends the line of module Entry, index Index of the module table: "Module-I: BIAS
   START-END ID NAME". */
static char* AppendModuleLine(char* To, size_t Index, const struct TLoaded* Entry) {
    To = AppendText(To, "Module-", 7);
    To = AppendDecimal(To, (unsigned long)Index);
    To = AppendText(To, ": ", 2);
    To = AppendAddress(To, Entry->Bias, 16);
    *To++ = ' ';
    To = AppendAddress(To, Entry->Start, 16);
    *To++ = '-';
    To = AppendAddress(To, Entry->End, 16);
    *To++ = ' ';
    if (Entry->BuildId[0] != '\0')
        To = AppendText(To, Entry->BuildId, strlen(Entry->BuildId));
    else
        *To++ = '-';
    *To++ = ' ';
    To = AppendText(To, Entry->Name, strlen(Entry->Name));
    *To++ = '\n';
    return To;
}

/* Either: appends the module table and the frame list of the report of Module: the modules
   holding a frame the list keeps, and Module, in the order they were loaded, then the frames.
   The path lines from the first that would leave no room before Limit for the lines after it
   are left out; nothing is appended where Module is not found. */
static char* AppendFrameList(char* To, const struct TModule* Module, const char* Limit) {
    size_t Own = Module->RangeCount > 0 ? LoadedSlot(Module->Ranges[0].Start) : NoSlot;
    if (Own == NoSlot || !Loaded[Own].Named) return To;
    for (size_t S = 0; S < LoadedCount; ++S)
        Loaded[S].Listed = 0;
    Loaded[Own].Listed = 1;
    for (size_t F = 0; F < ListCount; ++F)
        if (ListFrames[F].Slot != NoSlot && Loaded[ListFrames[F].Slot].Named)
            Loaded[ListFrames[F].Slot].Listed = 1;
    /* The table's modules in load order: an insertion sort of at most MaxLoaded slots. */
    size_t Table[MaxLoaded], Count = 0;
    for (size_t S = 0; S < LoadedCount; ++S) {
        if (!Loaded[S].Listed) continue;
        size_t At = Count++;
        while (At > 0 && (Loaded[Table[At - 1]].Order > Loaded[S].Order ||
                          (Loaded[Table[At - 1]].Order == Loaded[S].Order &&
                           Loaded[Table[At - 1]].Start > Loaded[S].Start))) {
            Table[At] = Table[At - 1];
            --At;
        }
        Table[At] = S;
    }
    for (size_t I = 0; I < Count; ++I)
        Loaded[Table[I]].Listed = (int)I + 1;

    char Value[32];
    char* At = AppendDecimal(Value, (unsigned long)Count);
    At = AppendText(At, " own ", 5);
    At = AppendDecimal(At, (unsigned long)(Loaded[Own].Listed - 1));
    To = AppendField(To, "Modules", Value, (size_t)(At - Value));
    /* The room the lines after the module table may take at most: the frames with their
       lines' names. Paths are written in the table's order while each leaves room for every
       module line and the frames after it; from the first that doesn't on, none is. */
    const size_t FramesRoom = 64 + ListCount * 24 + (ListCount / 32 + 1) * 24;
    char Scratch[ModuleLineRoom];
    size_t Rest = 0;
    for (size_t I = 0; I < Count; ++I)
        Rest += (size_t)(AppendModuleLine(Scratch, I, &Loaded[Table[I]]) - Scratch);
    int Paths = 1;
    for (size_t I = 0; I < Count; ++I) {
        const struct TLoaded* Entry = &Loaded[Table[I]];
        char* LineEnd = AppendModuleLine(To, I, Entry);
        Rest -= (size_t)(LineEnd - To);
        To = LineEnd;
        if (Entry->PathAt == NoPath || !Paths) continue;
        const char* Path = PathPool + Entry->PathAt;
        size_t PathLength = strlen(Path);
        char Name[32];
        char* NameEnd = AppendText(Name, "Module-", 7);
        NameEnd = AppendDecimal(NameEnd, (unsigned long)I);
        NameEnd = AppendText(NameEnd, "-Path", 5);
        *NameEnd = '\0';
        size_t Left = (size_t)(Limit - To), After = Rest + FramesRoom;
        Paths = After <= Left && Left - After >= (size_t)(NameEnd - Name) + 3 + PathLength;
        if (Paths) To = AppendField(To, Name, Path, PathLength);
    }
    if (ListCount == 0) return To;

    At = AppendDecimal(Value, (unsigned long)ListCount);
    To = AppendField(To, "Frames", Value, (size_t)(At - Value));
    char* LineStart = To;
    size_t Line = 0;
    for (size_t F = 0; F < ListCount; ++F) {
        char Token[40];
        size_t TokenLength = (size_t)(AppendFrameToken(Token, &ListFrames[F]) - Token);
        if (F > 0 && (size_t)(To - LineStart) + 1 + TokenLength > MaxFrameLine) {
            *To++ = '\n';
            LineStart = To;
            ++Line;
        }
        if (To == LineStart) {
            To = AppendText(To, "Frames-", 7);
            To = AppendDecimal(To, (unsigned long)Line);
            *To++ = ':';
        }
        *To++ = ' ';
        To = AppendText(To, Token, TokenLength);
    }
    *To++ = '\n';
    if (ListLeftOut > 0) To = AppendLeftOut(To, "Frames-Left-Out", ListLeftOut, ListLeftAfter);
    return To;
}

/* Either: the text of Module's report into ReportText: "Addr:", its frames, then the trailer
   (a byte 26 on its own line, "Trailer: 1" and the lines that say which build, which signal,
   thread and time; no "Signal:" where Signal is 0, a report written on request). Returns its
   length. */
static size_t FormatReport(const struct TModule* Module, const struct TFacts* Facts, int Signal,
                           const siginfo_t* Info, int Self) {
    char* End = AppendText(ReportText, "Addr:\n", 6);
    for (size_t I = 0; I < Module->OffsetCount; ++I) {
        End = AppendHex(End, Module->Offsets[I]);
        *End++ = '\n';
    }
    const char* Trailer = End;
    End = AppendText(End, "\x1a\nTrailer: 1\n", 13);
    if (Module->BuildId[0] != '\0')
        End = AppendField(End, "Build-ID", Module->BuildId, strlen(Module->BuildId));
    size_t FileLength = strlen(Module->FileName);
    if (FileLength > 0 && PlainTextLength(Module->FileName, FileLength) == FileLength)
        End = AppendField(End, "Module", Module->FileName, FileLength);

    char Value[96];
    char* At;
    if (Signal != 0) {
        const char* Name = SignalName(Signal);
        At = AppendText(Value, Name, strlen(Name));
        At = AppendText(At, " (", 2);
        At = AppendDecimal(At, (unsigned long)Signal);
        *At++ = ')';
        if ((Signal == SIGSEGV || Signal == SIGBUS) && Info != NULL) {
            At = AppendText(At, ", address ", 10);
            At = AppendAddress(At, (uintptr_t)Info->si_addr, 2 * sizeof(uintptr_t));
        }
        End = AppendField(End, "Signal", Value, (size_t)(At - Value));
    }

    /* The thread's name as the kernel keeps it (at most 15 bytes), read now: prctl is a plain
       system call. A name cut inside a character, or with controls, is cut before them. */
    char Thread[17];
    memset(Thread, 0, sizeof Thread);
    At = AppendDecimal(Value, (unsigned long)Self);
    if (syscall(SYS_prctl, PR_GET_NAME, Thread, 0, 0, 0) == 0) {
        Thread[16] = '\0';
        size_t Length = PlainTextLength(Thread, strlen(Thread));
        if (Length > 0) {
            *At++ = ' ';
            At = AppendText(At, Thread, Length);
        }
    }
    End = AppendField(End, "Thread", Value, (size_t)(At - Value));
    At = AppendTime(Value, Facts->Seconds, 0);
    End = AppendField(End, "Time", Value, (size_t)(At - Value));
    /* A stack deeper than the report's room: how many of the module's frames lie between its
       innermost and outermost ones. Absent otherwise, so a report that fits reads as it always
       did. */
    if (Module->LeftOut > 0) End = AppendLeftOut(End, "Left-Out", Module->LeftOut, Module->LeftAfter);
    /* Every module's frames, in as much room as a reader takes after the byte 26. */
    End = AppendFrameList(End, Module, Trailer + TrailerRoom);
    return (size_t)(End - ReportText);
}

/* Either: notes that the place Path took no report, for Code (an errno value) or Reason. */
static void NoteFailure(const char* Path, int Code, const char* Reason) {
    if (FailureCount == MaxPlaces) return;
    struct TFailure* Failure = &Failures[FailureCount++];
    size_t Length = strlen(Path);
    if (Length >= sizeof Failure->Path) Length = sizeof Failure->Path - 1;
    memcpy(Failure->Path, Path, Length);
    Failure->Path[Length] = '\0';
    Failure->Code = Code;
    Failure->Reason = Reason;
}

/* Either: writes Module's report to the first of its places that takes it (only the first one
   for write-now, AllPlaces 0). 0, or -1 with errno set to the first place's error, and Failures
   noting each place tried and why it failed. */
static int WriteModuleReport(struct TModule* Module, size_t Length, const struct TFacts* Facts,
                             int Self, int AllPlaces) {
    FailureCount = 0;
    size_t Places = AllPlaces ? Module->PlaceCount : (Module->PlaceCount > 0 ? 1 : 0);
    for (size_t P = 0; P < Places; ++P) {
        const char* Place = Module->Places[P];
        size_t Fixed;
        if (P < Module->PatternPlaces) {
            if (ExpandPattern(FolderPath, sizeof FolderPath, Place, Module, Facts) == 0) {
                NoteFailure(Place, errno, NULL);
                continue;
            }
            Fixed = FixedPartLength(Place, FolderPath);
        } else {
            memcpy(FolderPath, Place, strlen(Place) + 1);
            Fixed = strlen(FolderPath);
        }
        int Made = P >= Module->MadeFrom ? MakeFolders(FolderPath) : 0;
        if (Made != 0) {
            NoteFailure(FolderPath, Made, NULL);
            continue;
        }
        const char* Reason = NULL;
        int Folder = OpenFolder(FolderPath, Fixed, &Reason);
        if (Folder < 0) {
            NoteFailure(FolderPath, errno, Reason);
            continue;
        }
        int Result = WriteReportIn(Module, Folder, FolderPath, Length, Facts, Self);
        int Error = errno;
        syscall(SYS_close, Folder);
        if (Result == 0) return 0;
        NoteFailure(FinalPath[0] != '\0' ? FinalPath : FolderPath, Error, NULL);
    }
    errno = FailureCount > 0 ? Failures[0].Code : ENOENT;
    return -1;
}

/* Either: the index of Signal in CrashSignals. */
static int SignalIndex(int Signal) {
    for (int I = 0; I < SignalCount; ++I)
        if (CrashSignals[I] == Signal) return I;
    return 0;
}

/* Either: whether the action Signal had before install is the default one, which ends the
   process for every crash signal. */
static int EndsByDefault(int Signal) {
    const struct sigaction* Next = &PreviousActions[SignalIndex(Signal)];
    return !(Next->sa_flags & SA_SIGINFO) && Next->sa_handler == SIG_DFL;
}

/* Either: finds the first Count armed modules among the loaded ones before the walk, so that
   each report's own module has its place in the table however many modules the walk meets. The
   loader's memory is read, so a crash does it inside the walk's guard against faults. */
static void FindArmed(size_t Count) {
    for (size_t M = 0; M < Count; ++M)
        if (Modules[M].RangeCount > 0) LoadedSlot(Modules[M].Ranges[0].Start);
}

/* Either: walks the calling thread's stack and writes the report of every armed module with
   frames on it, each with every module's frames in its trailer (for a crash that ends the
   process with none, the first armed module's); for a crash (Signal not 0) to the first place
   that takes it, with a line on standard error for each. Returns the number of reports written, or -1 when one could not be written. */
static int WriteReports(struct TWalk* Walk, const void* SignalContext, int Self, int Signal,
                        const siginfo_t* Info) {
    size_t Count = atomic_load(&ModuleCount);
    for (size_t M = 0; M < Count; ++M) {
        Modules[M].OffsetCount = 0;
        Modules[M].Seen = 0;
    }
    LoadedCount = 0;
    LastLoaded = 0;
    PathPoolUsed = 0;
    ListSeen = 0;
    if (!Walk->FromSignal) {
        FindArmed(Count);
        _Unwind_Backtrace(OnFrame, Walk);
    } else if (sigsetjmp(WalkEscape, 1) == 0) {
        /* The unwinder reads the crashed thread's stack, which may be anything: a fault there
           (SIGSEGV, SIGBUS) must reach the handler again, which leaves the walk through
           WalkEscape with what it gathered so far. The mask comes back with the jump, or
           below. */
        sigset_t Faults, Before;
        sigemptyset(&Faults);
        sigaddset(&Faults, SIGSEGV);
        sigaddset(&Faults, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &Faults, &Before);
        atomic_store(&Walking, 1);
        FindArmed(Count);
        _Unwind_Backtrace(OnFrame, Walk);
        atomic_store(&Walking, 0);
        pthread_sigmask(SIG_SETMASK, &Before, NULL);
    }
    /* Without unwind information across the signal frame, the interrupted instruction is still
       known from the saved context. */
    if (Walk->FromSignal && !Walk->Started) {
        uintptr_t Pc = InterruptedPc(SignalContext);
        if (Pc != 0) {
            AddFrame(Pc + 1);
            AddListFrame(Pc, 1);
        }
    }
    int Any = 0;
    for (size_t M = 0; M < Count; ++M) {
        CloseFrames(&Modules[M]);
        Any = Any || Modules[M].OffsetCount > 0;
    }
    ListCount = CloseKept(ListFrames, sizeof ListFrames[0], ListSeen, ListRoom, ListOuterRoom,
                          &ListLeftOut, &ListLeftAfter);
    struct TFacts Facts;
    Facts.Process = (unsigned long)syscall(SYS_getpid);
    struct timespec Now = {0, 0};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &Now);
    Facts.Seconds = (int64_t)Now.tv_sec;

    /* A crash with no frame of an armed module on its stack (wholly inside a library's thread)
       is reported too, by the module armed first, where it ends the process; where another
       handler comes after, that one may have its own report to give. */
    int Anyway = Signal != 0 && !Any && EndsByDefault(Signal);
    int Written = 0, Failed = 0, Error = 0;
    for (size_t M = 0; M < Count; ++M) {
        struct TModule* Module = &Modules[M];
        if (Module->OffsetCount == 0 && !(Anyway && M == 0)) continue;
        size_t Length = FormatReport(Module, &Facts, Signal, Info, Self);
        if (WriteModuleReport(Module, Length, &Facts, Self, Signal != 0) == 0) {
            ++Written;
            if (Signal != 0) SayWritten(FinalPath);
        } else {
            Failed = 1;
            Error = errno;
            if (Signal != 0) SayNoReport(NULL);
        }
    }
    errno = Error;
    return Failed ? -1 : Written;
}

static void OnCrash(int Signal, siginfo_t* Info, void* Context);

/* Signal time: puts back the actions that were there before install, where the action is
   still ours: Signal's only, or every one where Signal is 0. */
static void RestorePreviousActions(int Signal) {
    for (int I = 0; I < SignalCount; ++I) {
        struct sigaction Current;
        if ((Signal == 0 || CrashSignals[I] == Signal) &&
            sigaction(CrashSignals[I], NULL, &Current) == 0 && (Current.sa_flags & SA_SIGINFO) &&
            Current.sa_sigaction == OnCrash)
            sigaction(CrashSignals[I], &PreviousActions[I], NULL);
    }
}

/* Signal time: whether the signal is a fault of an instruction. A fault of an instruction (not a
   signal sent by kill, raise or abort) comes again by itself when the handler returns, since the
   instruction runs again. */
static int ComesAgain(int Signal, const siginfo_t* Info) {
    return Info != NULL && Info->si_code > 0 &&
           (Signal == SIGSEGV || Signal == SIGBUS || Signal == SIGILL || Signal == SIGFPE);
}

/* Signal time: closes the reserved descriptors, those still the ones taken at install (a
   program that closed one may have reused the number), so that the report's folder and file find
   free ones. */
static void ReleaseReserve(void) {
    for (int R = 0; R < ReserveCount; ++R) {
        struct stat Node;
        if (ReserveFiles[R] >= 0 && fstat(ReserveFiles[R], &Node) == 0 &&
            Node.st_dev == ReserveDevices[R] && Node.st_ino == ReserveInodes[R])
            syscall(SYS_close, ReserveFiles[R]);
        ReserveFiles[R] = -1;
    }
}

/* Signal time: waits for the crash whose report was written to end the process, a bounded
   time (the fault it was may not come again). */
static void AwaitTheEnd(void) {
    for (int Step = 0; Step < WaitSteps; ++Step) {
        struct timespec Pause = {0, WaitStepNanoseconds};
        syscall(SYS_nanosleep, &Pause, NULL);
    }
}

/* Signal time: ends the process by Signal's default action, now. */
static void EndBySignal(int Signal, int Self) {
    struct sigaction Default;
    memset(&Default, 0, sizeof Default);
    Default.sa_handler = SIG_DFL;
    sigaction(Signal, &Default, NULL);
    syscall(SYS_tgkill, (int)syscall(SYS_getpid), Self, Signal);
    sigset_t Own;
    sigemptyset(&Own);
    sigaddset(&Own, Signal);
    pthread_sigmask(SIG_UNBLOCK, &Own, NULL);
    /* Not reached: the signal's default action for a crash signal ends the process. */
    syscall(SYS_exit_group, 128 + Signal);
}

/* Signal time: the handler of every crash signal; writes the reports once, then hands the
   signal on to the action that was there before. */
static void OnCrash(int Signal, siginfo_t* Info, void* Context) {
    int SavedErrno = errno;
    int Self = ThreadId();
    if (atomic_load(&CrashWritten) && atomic_load(&HandedOnThread) == Self &&
        atomic_load(&HandedOnSignal) == Signal)
        EndBySignal(Signal, Self);
    switch (TakeWriter(Self)) {
    case WriterTaken:
        if (!atomic_load(&CrashWritten)) {
            /* The first crash to get here owns the report. Where its signal then ends the
               process (its action before install is the default one), the other crash signals
               stay with this handler until it does: another thread's crash, by another signal,
               waits below instead of ending the process first, so the process ends by the
               signal the report names. */
            struct TWalk Walk = {1, 0, 0, 0, 0};
            ReleaseReserve();
            WriteReports(&Walk, Context, Self, Signal, Info);
            atomic_store(&CrashOwner, Self);
            atomic_store(&OwnerEnds, EndsByDefault(Signal));
            atomic_store(&CrashWritten, 1);
            RestorePreviousActions(atomic_load(&OwnerEnds) ? Signal : 0);
            ReleaseWriter();
        } else if (atomic_load(&OwnerEnds) && atomic_load(&CrashOwner) != Self) {
            ReleaseWriter();
            AwaitTheEnd();
            RestorePreviousActions(0);
        } else {
            RestorePreviousActions(0);
            ReleaseWriter();
        }
        break;
    case WriterReentered: {
        /* A fault inside the walk: back to the handler's frame below, once. */
        if (atomic_exchange(&Walking, 0)) siglongjmp(WalkEscape, 1);
        /* Any other crash while this thread writes a report: no second try, the default
           action. */
        struct sigaction Default;
        memset(&Default, 0, sizeof Default);
        Default.sa_handler = SIG_DFL;
        sigaction(Signal, &Default, NULL);
        break;
    }
    case WriterBusy:
        /* The writer is stuck; the crash goes on without its report. */
        RestorePreviousActions(0);
        break;
    }
    /* The signal reaches the previous action with its own information: a faulting instruction
       faults again on return; anything else is queued again to this thread, and arrives when the
       handler returns and the signal is no longer blocked. */
    if (atomic_load(&CrashWritten)) {
        atomic_store(&HandedOnThread, Self);
        atomic_store(&HandedOnSignal, Signal);
    }
    if (!ComesAgain(Signal, Info)) {
        /* Blocked until the handler returns, as it would be without SA_NODEFER, so that the
           signal sent again meets the previous action after this handler, not inside it. */
        sigset_t Own;
        sigemptyset(&Own);
        sigaddset(&Own, Signal);
        pthread_sigmask(SIG_BLOCK, &Own, NULL);
        int Process = (int)syscall(SYS_getpid);
        if (Info == NULL || syscall(SYS_rt_tgsigqueueinfo, Process, Self, Signal, Info) != 0)
            syscall(SYS_tgkill, Process, Self, Signal);
    }
    errno = SavedErrno;
}

/* The key whose destructor frees a thread's alternate signal stack when the thread ends. */
static pthread_key_t AltStackKey;
static pthread_once_t AltStackOnce = PTHREAD_ONCE_INIT;
static int AltStackKeyError;

/* Install time: the page size. */
static size_t PageSize(void) {
    return (size_t)sysconf(_SC_PAGESIZE);
}

/* Install time: the smallest alternate stack the handler can run on: a crash's signal frame, the
   frame of a fault inside the walk, and the unwinder's and the writer's frames. */
static size_t NeededAltStack(void) {
    long Frame = sysconf(_SC_MINSIGSTKSZ);
    if (Frame < MINSIGSTKSZ) Frame = MINSIGSTKSZ;
    return 2 * (size_t)Frame + UnwinderRoom;
}

/* Install time: the size of the library's own alternate stack, whole pages. */
static size_t OwnAltStack(void) {
    size_t Size = 2 * NeededAltStack();
    if (Size < AltStackSize) Size = AltStackSize;
    size_t Page = PageSize();
    return (Size + Page - 1) / Page * Page;
}

/* Install time (a thread's exit): frees the alternate stack at Base, switching it off first. */
static void FreeAltStack(void* Base) {
    stack_t Current;
    if (sigaltstack(NULL, &Current) == 0 && Current.ss_sp == (char*)Base + PageSize()) {
        stack_t Off;
        memset(&Off, 0, sizeof Off);
        Off.ss_flags = SS_DISABLE;
        sigaltstack(&Off, NULL);
    }
    munmap(Base, PageSize() + OwnAltStack());
}

/* Install time: makes AltStackKey, once. */
static void MakeAltStackKey(void) {
    AltStackKeyError = pthread_key_create(&AltStackKey, FreeAltStack);
}

/* Install time. */
int quarnel_crash_arm_thread(void) {
    stack_t Current;
    if (sigaltstack(NULL, &Current) != 0) return -1;
    /* A stack the thread has and that is large enough is kept; one too small is replaced, since
       once the handler runs on it nothing can switch it. The one running now can't be. */
    if (!(Current.ss_flags & SS_DISABLE) &&
        (Current.ss_size >= NeededAltStack() || (Current.ss_flags & SS_ONSTACK)))
        return 0;
    pthread_once(&AltStackOnce, MakeAltStackKey);
    if (AltStackKeyError != 0) {
        errno = AltStackKeyError;
        return -1;
    }
    size_t Page = PageSize(), Size = OwnAltStack();
    stack_t Stack;
    memset(&Stack, 0, sizeof Stack);
    Stack.ss_size = Size;
    char* Base = pthread_getspecific(AltStackKey);
    if (Base != NULL) {
        /* The thread's own stack from an earlier call, which the program replaced since. */
        Stack.ss_sp = Base + Page;
        return sigaltstack(&Stack, NULL);
    }
    Base = mmap(NULL, Page + Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                -1, 0);
    if (Base == MAP_FAILED) return -1;
    /* A guard page below, so that a handler that overflows its stack faults instead of writing
       over whatever lies there. */
    Stack.ss_sp = Base + Page;
    if (mprotect(Base, Page, PROT_NONE) != 0 || sigaltstack(&Stack, NULL) != 0) {
        int Error = errno;
        munmap(Base, Page + Size);
        errno = Error;
        return -1;
    }
    int Error = pthread_setspecific(AltStackKey, Base);
    if (Error != 0) {
        FreeAltStack(Base);
        errno = Error;
        return -1;
    }
    return 0;
}

struct TFind {
    uintptr_t Address;
    int Found;
    int IsProgram;
    char Name[PATH_MAX];
    char Whole[PATH_MAX], Given[PATH_MAX]; /* room for PlacesOf */
    struct TModule Module;
};

/* Install time: dl_iterate_phdr's callback; fills Data's module when it holds Data's address. */
static int FindModule(struct dl_phdr_info* Info, size_t Size, void* Data) {
    (void)Size;
    struct TFind* Find = Data;
    int Holds = 0;
    for (size_t I = 0; I < Info->dlpi_phnum; ++I) {
        const ElfW(Phdr)* Segment = &Info->dlpi_phdr[I];
        if (Segment->p_type != PT_LOAD) continue;
        uintptr_t Start = Info->dlpi_addr + Segment->p_vaddr;
        if (Find->Address >= Start && Find->Address - Start < Segment->p_memsz) Holds = 1;
    }
    if (!Holds) return 0;
    struct TModule* Module = &Find->Module;
    Module->Bias = Info->dlpi_addr;
    for (size_t I = 0; I < Info->dlpi_phnum && Module->RangeCount < MaxRanges; ++I) {
        const ElfW(Phdr)* Segment = &Info->dlpi_phdr[I];
        if (Segment->p_type != PT_LOAD || !(Segment->p_flags & PF_X)) continue;
        uintptr_t Start = Info->dlpi_addr + Segment->p_vaddr;
        Module->Ranges[Module->RangeCount++] = (struct TRange){Start, Start + Segment->p_memsz};
    }
    /* The GNU build ID, from the module's notes in memory. */
    for (size_t I = 0; I < Info->dlpi_phnum && Module->BuildId[0] == '\0'; ++I) {
        const ElfW(Phdr)* Segment = &Info->dlpi_phdr[I];
        if (Segment->p_type == PT_NOTE)
            BuildIdOf((const unsigned char*)(Info->dlpi_addr + Segment->p_vaddr), Segment->p_memsz,
                      Segment->p_align, Module->BuildId);
    }
    /* The program itself comes without a name; a shared object with the name it was loaded
       by. */
    Find->IsProgram = Info->dlpi_name == NULL || Info->dlpi_name[0] == '\0';
    if (!Find->IsProgram) {
        size_t Length = strlen(Info->dlpi_name);
        if (Length >= sizeof Find->Name) return 1;
        memcpy(Find->Name, Info->dlpi_name, Length + 1);
    }
    Find->Found = 1;
    return 1;
}

/* Install time: the last part of Path. */
static const char* LastPart(const char* Path) {
    const char* Slash = strrchr(Path, '/');
    return Slash != NULL ? Slash + 1 : Path;
}

/* Install time: adds Folder (Length bytes) to Module's places, unless it is there already. */
static void AddPlace(struct TModule* Module, const char* Folder, size_t Length) {
    if (Length == 0 || Length >= PATH_MAX || Module->PlaceCount == MaxPlaces) return;
    for (size_t P = 0; P < Module->PlaceCount; ++P)
        if (strlen(Module->Places[P]) == Length && memcmp(Module->Places[P], Folder, Length) == 0)
            return;
    memcpy(Module->Places[Module->PlaceCount], Folder, Length);
    Module->Places[Module->PlaceCount][Length] = '\0';
    ++Module->PlaceCount;
}

/* Install time: adds the folder Base (an absolute path from the environment, else nothing)
   followed by Below to Module's places. */
static void AddPlaceBelow(struct TModule* Module, const char* Base, const char* Below) {
    char Folder[PATH_MAX];
    if (Base == NULL || Base[0] != '/') return;
    int Length = snprintf(Folder, sizeof Folder, "%s%s", Base, Below);
    if (Length > 0 && (size_t)Length < sizeof Folder) AddPlace(Module, Folder, (size_t)Length);
}

/* Install time: where the module Find found writes its report. Given: that folder (taken from
   the current one when relative) and that name; else the module's own folder when this process
   may write there, and the module's file name followed by ".ERR". Then, for a crash whose first
   place fails, the user's state folder and the temporary folder, under the same name. The
   environment is read only where the process is not set-user-ID. */
static int PlacesOf(struct TFind* Find, const char* Given) {
    struct TModule* Module = &Find->Module;
    char* Whole = Find->Whole;
    if (Find->IsProgram) {
        ssize_t Length = readlink("/proc/self/exe", Whole, PATH_MAX - 1);
        if (Length < 0) return -1;
        if ((size_t)Length >= PATH_MAX - 1) {
            errno = ENAMETOOLONG;
            return -1;
        }
        Whole[Length] = '\0';
    } else if (realpath(Find->Name, Whole) == NULL) {
        return -1;
    }
    const char* File = LastPart(Whole);
    if (strlen(File) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(Module->FileName, File, strlen(File) + 1);
    if (strlen(Whole) <= MaxPathBytes) memcpy(Module->Path, Whole, strlen(Whole) + 1);

    if (Given != NULL) {
        if (Given[0] == '\0') {
            errno = ENOENT;
            return -1;
        }
        char* Path = Find->Given;
        size_t Length = 0;
        if (Given[0] != '/') {
            if (getcwd(Path, PATH_MAX) == NULL) return -1;
            Length = strlen(Path);
            if (Length > 0 && Path[Length - 1] != '/') Path[Length++] = '/';
        }
        size_t GivenLength = strlen(Given);
        if (Length + GivenLength >= PATH_MAX - TempSuffixRoom) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(Path + Length, Given, GivenLength + 1);
        const char* Name = LastPart(Path);
        if (Name[0] == '\0') {
            errno = EISDIR;
            return -1;
        }
        if (strlen(Name) > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(Module->Name, Name, strlen(Name) + 1);
        size_t FolderLength = (size_t)(Name - Path);
        AddPlace(Module, Path, FolderLength > 1 ? FolderLength - 1 : FolderLength);
        Module->PatternPlaces = Module->PlaceCount;
    } else {
        memcpy(Module->Name, "%e.ERR", 7);
        size_t FolderLength = (size_t)(File - Whole);
        Whole[FolderLength > 1 ? FolderLength - 1 : FolderLength] = '\0';
        if (faccessat(AT_FDCWD, Whole, W_OK | X_OK, AT_EACCESS) == 0)
            AddPlace(Module, Whole, strlen(Whole));
    }
    Module->MadeFrom = Module->PlaceCount;
    const char* State = secure_getenv("XDG_STATE_HOME");
    if (State != NULL && State[0] == '/')
        AddPlaceBelow(Module, State, "/quarnel");
    else
        AddPlaceBelow(Module, secure_getenv("HOME"), "/.local/state/quarnel");
    const char* Temporary = secure_getenv("TMPDIR");
    if (Temporary != NULL && Temporary[0] == '/')
        AddPlace(Module, Temporary, strlen(Temporary));
    else
        AddPlace(Module, "/tmp", 4);
    /* A module whose own folder is not writable writes to the state folder from the start: it
       is made now. */
    if (Module->MadeFrom == 0 && Module->PlaceCount > 0) {
        memcpy(Whole, Module->Places[0], strlen(Module->Places[0]) + 1);
        MakeFolders(Whole);
    }
    return 0;
}

/* Install time: the callback of the warm-up walk, which stops after a few frames. */
static _Unwind_Reason_Code OnWarmFrame(struct _Unwind_Context* Context, void* Data) {
    int BeforeInstruction = 0;
    _Unwind_GetIPInfo(Context, &BeforeInstruction);
    return ++*(int*)Data < 4 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

/* Install time: the unwinder's first run sets up its tables, behind a lock; done here, a crash
   finds them ready. */
static void WarmUp(void) {
    int Frames = 0;
    _Unwind_Backtrace(OnWarmFrame, &Frames);
    ThreadId();
    /* The libc entries the handler calls besides syscall(), bound now. */
    sigset_t Mask;
    pthread_sigmask(SIG_BLOCK, NULL, &Mask);
    sigemptyset(&Mask);
    sigaddset(&Mask, SIGSEGV);
    sigjmp_buf Here;
    if (sigsetjmp(Here, 1) == 0) siglongjmp(Here, 1);
    struct stat Node;
    fstatat(AT_FDCWD, "/", &Node, AT_SYMLINK_NOFOLLOW);
    fstat(2, &Node);
    geteuid();
#ifdef DLFO_EH_SEGMENT_TYPE
    struct dl_find_object Found;
    _dl_find_object((void*)&WarmUp, &Found);
#endif
}

/* Install time: what the frame list needs to know of the process that the loader doesn't say:
   the program's path, and where the vdso lies. */
static void LearnProcess(void) {
    if (ProgramPath[0] == '\0') {
        ssize_t Length = readlink("/proc/self/exe", ProgramPath, sizeof ProgramPath - 1);
        /* A path that fills the room may have been cut: none then. */
        ProgramPath[Length > 0 && (size_t)Length < sizeof ProgramPath - 1 ? Length : 0] = '\0';
    }
    VdsoStart = (uintptr_t)getauxval(AT_SYSINFO_EHDR);
}

/* Install time: a value no other process can guess, from the kernel's random source, else from
   the clock. */
static uint64_t DrawNonce(void) {
    uint64_t Value = 0;
    if (getrandom(&Value, sizeof Value, GRND_NONBLOCK) != (ssize_t)sizeof Value || Value == 0) {
        struct timespec Now;
        clock_gettime(CLOCK_REALTIME, &Now);
        Value = ((uint64_t)Now.tv_nsec << 32) ^ (uint64_t)Now.tv_sec ^ (uintptr_t)&Value;
    }
    return Value | 1;
}

/* Install time: takes the reserved descriptor, once: the root folder, opened for nothing but
   holding a number (a duplicate of standard error would keep a pipe open that the program may
   close to signal its end), else a duplicate of a standard descriptor. */
static void TakeReserve(void) {
    for (int R = 0; R < ReserveCount; ++R) {
        if (ReserveFiles[R] >= 0) continue;
        int File = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int Standard = 0; File < 0 && Standard <= 2; ++Standard)
            File = fcntl(Standard, F_DUPFD_CLOEXEC, 0);
        struct stat Node;
        if (File < 0) return;
        if (fstat(File, &Node) != 0) {
            close(File);
            return;
        }
        ReserveDevices[R] = Node.st_dev;
        ReserveInodes[R] = Node.st_ino;
        ReserveFiles[R] = File;
    }
}

/* Install time: installs the handler for every crash signal, once. */
static int ArmHandlers(void) {
    if (HandlersArmed) return 0;
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_sigaction = OnCrash;
    /* The other crash signals are blocked while the handler runs, and the signal itself is not
       (SA_NODEFER): a fault of the walk enters the handler again, on the same alternate stack,
       and leaves the walk (see WriteReports); any other fault inside the handler takes the
       default action. */
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int I = 0; I < SignalCount; ++I) {
        sigemptyset(&Action.sa_mask);
        for (int J = 0; J < SignalCount; ++J)
            if (J != I) sigaddset(&Action.sa_mask, CrashSignals[J]);
        if (sigaction(CrashSignals[I], &Action, &PreviousActions[I]) != 0) {
            int Error = errno;
            for (int J = 0; J < I; ++J)
                sigaction(CrashSignals[J], &PreviousActions[J], NULL);
            errno = Error;
            return -1;
        }
    }
    HandlersArmed = 1;
    return 0;
}

/* Install time: keeps the shared object that holds Address loaded for good, so that neither the
   handlers nor the code ranges they look at are unmapped by a later dlclose; nothing for the
   program itself, which is never unloaded. */
static int PinModule(const void* Address) {
    static struct TFind Holder;
    memset(&Holder, 0, sizeof Holder);
    Holder.Address = (uintptr_t)Address;
    dl_iterate_phdr(FindModule, &Holder);
    if (!Holder.Found) {
        errno = ENOENT;
        return -1;
    }
    if (Holder.IsProgram) return 0;
    Dl_info Info;
    if (dladdr(Address, &Info) == 0 || Info.dli_fname == NULL) {
        errno = ENOENT;
        return -1;
    }
    /* The loader takes the mode only with a binding mode (RTLD_NOW or RTLD_LAZY) in it. */
    if (dlopen(Info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == NULL) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

/* Install time: arms the module that holds Caller, with InstallLock held. */
static int Install(const char* ReportPath, uintptr_t Caller) {
    /* Static: larger than a caller's stack should have to give; InstallLock guards it. */
    static struct TFind Find;
    memset(&Find, 0, sizeof Find);
    Find.Address = Caller;
    dl_iterate_phdr(FindModule, &Find);
    if (!Find.Found) {
        errno = ENOENT;
        return -1;
    }
    if (PlacesOf(&Find, ReportPath) != 0) return -1;
    /* The module that armed, and the one that holds these handlers (the same one when the
       static library is linked in). */
    if (PinModule((const void*)Caller) != 0 || PinModule(&InstallLock) != 0) return -1;

    WarmUp();
    LearnProcess();
    if (TempNonce == 0) TempNonce = DrawNonce();
    if (ProgramName[0] == '\0') {
        const char* Program = program_invocation_short_name;
        size_t Length = strlen(Program);
        if (Length > NAME_MAX) Length = NAME_MAX;
        memcpy(ProgramName, Program, Length);
        ProgramName[Length] = '\0';
    }
    TakeReserve();
    int Self = ThreadId();
    if (TakeWriter(Self) != WriterTaken) {
        errno = EBUSY;
        return -1;
    }
    size_t Count = atomic_load(&ModuleCount);
    struct TModule* Module = NULL;
    for (size_t M = 0; M < Count; ++M)
        if (Modules[M].Bias == Find.Module.Bias &&
            Modules[M].Ranges[0].Start == Find.Module.Ranges[0].Start)
            Module = &Modules[M];
    int Result = 0;
    if (Module != NULL) {
        memcpy(Module->Places, Find.Module.Places, sizeof Module->Places);
        Module->PlaceCount = Find.Module.PlaceCount;
        Module->PatternPlaces = Find.Module.PatternPlaces;
        Module->MadeFrom = Find.Module.MadeFrom;
        memcpy(Module->Name, Find.Module.Name, sizeof Module->Name);
        memcpy(Module->BuildId, Find.Module.BuildId, sizeof Module->BuildId);
    } else if (Count == QUARNEL_CRASH_MAX_MODULES) {
        errno = ENOSPC;
        Result = -1;
    } else {
        Modules[Count] = Find.Module;
        atomic_store(&ModuleCount, Count + 1);
    }
    ReleaseWriter();
    if (Result != 0) return -1;
    if (ArmHandlers() != 0) return -1;
    return quarnel_crash_arm_thread();
}

/* Install time. */
int quarnel_crash_install_at(const void* anchor, const char* report_path) {
    pthread_mutex_lock(&InstallLock);
    int Result = Install(report_path, (uintptr_t)anchor);
    int Error = errno;
    pthread_mutex_unlock(&InstallLock);
    errno = Error;
    return Result;
}

/* Install time. Its caller's module is named by the return address: the header's macro keeps a
   call out of tail position, and the function is never inlined into a caller of its own. */
__attribute__((noinline)) int(quarnel_crash_install)(const char* report_path) {
    return quarnel_crash_install_at(__builtin_return_address(0), report_path);
}

/* Install time (any time the program chooses, but not inside a signal handler). */
__attribute__((noinline)) int quarnel_crash_write_now(void) {
    struct TWalk Walk = {0, (uintptr_t)__builtin_return_address(0), 0, 0, 0};
    int Self = ThreadId();
    switch (TakeWriter(Self)) {
    case WriterTaken:
        break;
    case WriterReentered:
        errno = EDEADLK;
        return -1;
    case WriterBusy:
        errno = EBUSY;
        return -1;
    }
    int Result = WriteReports(&Walk, NULL, Self, 0, NULL);
    int Error = errno;
    ReleaseWriter();
    errno = Error;
    return Result;
}

/* Either. */
const char* quarnel_crash_version(void) {
    return QUARNEL_VERSION;
}
