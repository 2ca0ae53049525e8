/* Crash reports: the signal handlers that write each armed module's part of a crashing stack. */
#include <quarnel/crash.h>

#include "quarnel/version.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

/* Everything the handler touches is prepared here at install time and lives in static storage:
   inside a signal handler nothing may allocate, lock or use stdio. The kernel is reached through
   syscall(), bound at install, so that no lazy binding of another libc entry runs in a crash. */

enum {
    MaxRanges = 8,                 /* executable segments of one module */
    MaxSkippedFrames = 32,         /* the library's own frames before the reported ones */
    TempSuffixRoom = 48,           /* ".tmp.PID.TID" after the report path */
    AltStackSize = 64 * 1024,      /* room for the unwinder's frame states and the writer */
    WaitStepNanoseconds = 1000000, /* a thread that waits for another's report polls this often */
    WaitSteps = 5000               /* and gives up after this many polls, five seconds */
};

struct TRange {
    uintptr_t Start, End; /* [Start, End) in the running process */
};

struct TModule {
    uintptr_t Bias; /* what the process adds to the file's addresses */
    struct TRange Ranges[MaxRanges];
    size_t RangeCount;
    char ReportPath[PATH_MAX];
    size_t PathLength;
    uintptr_t Offsets[QUARNEL_CRASH_MAX_FRAMES]; /* the report being written */
    size_t OffsetCount;
};

static struct TModule Modules[QUARNEL_CRASH_MAX_MODULES];
static atomic_size_t ModuleCount;

/* The thread that is writing reports (crash or write-now), 0 when none. Taken by compare and
   swap, so it is safe in a handler; waiting for it is bounded. */
static atomic_int WriterThread;
/* Set once a crash's reports are written: threads that crashed meanwhile write no other. */
static atomic_int CrashWritten;

static const int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
enum { SignalCount = sizeof CrashSignals / sizeof CrashSignals[0] };
static struct sigaction PreviousActions[SignalCount];
static int HandlersArmed;

static pthread_mutex_t InstallLock = PTHREAD_MUTEX_INITIALIZER;

/* The text of one report: "Addr:\n" and a line of at most 17 bytes per frame. */
static char ReportText[8 + QUARNEL_CRASH_MAX_FRAMES * 17];
static char TempPath[PATH_MAX + TempSuffixRoom];

static int ThreadId(void) {
    return (int)syscall(SYS_gettid);
}

enum TWriterState { WriterTaken, WriterReentered, WriterBusy };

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

static void ReleaseWriter(void) {
    atomic_store(&WriterThread, 0);
}

/* The module whose code holds Address, or NULL. */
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

/* Adds the frame whose report value is Value (a return address, or a faulting instruction's
   address + 1) to its module's report; returns 0 once every module's report is full. */
static int AddFrame(uintptr_t Value) {
    /* Value - 1 lies in the instruction that Value stands for, also for a call that ends the
       module's code. */
    struct TModule* Module = ModuleOf(Value - 1);
    if (Module != NULL && Module->OffsetCount < QUARNEL_CRASH_MAX_FRAMES)
        Module->Offsets[Module->OffsetCount++] = Value - Module->Bias;
    size_t Count = atomic_load(&ModuleCount);
    for (size_t M = 0; M < Count; ++M)
        if (Modules[M].OffsetCount < QUARNEL_CRASH_MAX_FRAMES) return 1;
    return 0;
}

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
    return AddFrame(BeforeInstruction ? Ip + 1 : Ip) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

/* The instruction a signal interrupted, from its saved context; 0 where unknown. */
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

static char* AppendText(char* To, const char* Text, size_t Length) {
    memcpy(To, Text, Length);
    return To + Length;
}

/* Decimal digits of Value. */
static char* AppendDecimal(char* To, unsigned long Value) {
    char Digits[24];
    size_t Count = 0;
    do {
        Digits[Count++] = (char)('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Count > 0)
        *To++ = Digits[--Count];
    return To;
}

/* Upper-case hexadecimal digits of Value, at least eight. */
static char* AppendHex(char* To, uintptr_t Value) {
    char Digits[2 * sizeof Value];
    size_t Count = 0;
    do {
        Digits[Count++] = "0123456789ABCDEF"[Value & 15];
        Value >>= 4;
    } while (Value != 0);
    while (Count < 8)
        Digits[Count++] = '0';
    while (Count > 0)
        *To++ = Digits[--Count];
    return To;
}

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

/* Writes Module's report under a temporary name beside it and renames it into place, so that
   the report is whole or absent. */
static int WriteReport(const struct TModule* Module, int Self) {
    char* End = AppendText(ReportText, "Addr:\n", 6);
    for (size_t I = 0; I < Module->OffsetCount; ++I) {
        End = AppendHex(End, Module->Offsets[I]);
        *End++ = '\n';
    }
    char* Name = AppendText(TempPath, Module->ReportPath, Module->PathLength);
    Name = AppendText(Name, ".tmp.", 5);
    Name = AppendDecimal(Name, (unsigned long)syscall(SYS_getpid));
    *Name++ = '.';
    Name = AppendDecimal(Name, (unsigned long)Self);
    *Name = '\0';

    int File = (int)syscall(SYS_openat, AT_FDCWD, TempPath,
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (File < 0) return -1;
    int Failed = WriteAll(File, ReportText, (size_t)(End - ReportText));
    if (syscall(SYS_close, File) != 0) Failed = -1;
    if (Failed == 0 && syscall(SYS_renameat, AT_FDCWD, TempPath, AT_FDCWD, Module->ReportPath) == 0)
        return 0;
    int Error = errno;
    syscall(SYS_unlinkat, AT_FDCWD, TempPath, 0);
    errno = Error;
    return -1;
}

/* Walks the calling thread's stack and writes the report of every module with frames on it.
   Returns the number of reports written, or -1 when one could not be written. */
static int WriteReports(struct TWalk* Walk, const void* SignalContext, int Self) {
    size_t Count = atomic_load(&ModuleCount);
    for (size_t M = 0; M < Count; ++M)
        Modules[M].OffsetCount = 0;
    _Unwind_Backtrace(OnFrame, Walk);
    /* Without unwind information across the signal frame, the interrupted instruction is still
       known from the saved context. */
    if (Walk->FromSignal && !Walk->Started) {
        uintptr_t Pc = InterruptedPc(SignalContext);
        if (Pc != 0) AddFrame(Pc + 1);
    }
    int Written = 0, Failed = 0, Error = 0;
    for (size_t M = 0; M < Count; ++M) {
        if (Modules[M].OffsetCount == 0) continue;
        if (WriteReport(&Modules[M], Self) == 0) {
            ++Written;
        } else {
            Failed = 1;
            Error = errno;
        }
    }
    errno = Error;
    return Failed ? -1 : Written;
}

static void OnCrash(int Signal, siginfo_t* Info, void* Context);

/* Puts back the actions that were there before install, where the action is still ours. */
static void RestorePreviousActions(void) {
    for (int I = 0; I < SignalCount; ++I) {
        struct sigaction Current;
        if (sigaction(CrashSignals[I], NULL, &Current) == 0 && (Current.sa_flags & SA_SIGINFO) &&
            Current.sa_sigaction == OnCrash)
            sigaction(CrashSignals[I], &PreviousActions[I], NULL);
    }
}

/* A fault of an instruction (not a signal sent by kill, raise or abort) comes again by itself
   when the handler returns, since the instruction runs again. */
static int ComesAgain(int Signal, const siginfo_t* Info) {
    return Info != NULL && Info->si_code > 0 &&
           (Signal == SIGSEGV || Signal == SIGBUS || Signal == SIGILL || Signal == SIGFPE);
}

static void OnCrash(int Signal, siginfo_t* Info, void* Context) {
    int SavedErrno = errno;
    int Self = ThreadId();
    switch (TakeWriter(Self)) {
    case WriterTaken:
        if (!atomic_load(&CrashWritten)) {
            struct TWalk Walk = {1, 0, 0, 0, 0};
            WriteReports(&Walk, Context, Self);
            atomic_store(&CrashWritten, 1);
        }
        RestorePreviousActions();
        ReleaseWriter();
        break;
    case WriterReentered: {
        /* A crash while this thread writes a report: no second try, the default action. */
        struct sigaction Default;
        memset(&Default, 0, sizeof Default);
        Default.sa_handler = SIG_DFL;
        sigaction(Signal, &Default, NULL);
        break;
    }
    case WriterBusy:
        /* The writer is stuck; the crash goes on without its report. */
        RestorePreviousActions();
        break;
    }
    /* The signal reaches the previous action with its own information: a faulting instruction
       faults again on return; anything else is queued again to this thread, and arrives when the
       handler returns and the signal is no longer blocked. */
    if (!ComesAgain(Signal, Info)) {
        int Process = (int)syscall(SYS_getpid);
        if (Info == NULL || syscall(SYS_rt_tgsigqueueinfo, Process, Self, Signal, Info) != 0)
            syscall(SYS_tgkill, Process, Self, Signal);
    }
    errno = SavedErrno;
}

/* Frees a thread's alternate signal stack when the thread ends. */
static pthread_key_t AltStackKey;
static pthread_once_t AltStackOnce = PTHREAD_ONCE_INIT;
static int AltStackKeyError;

static size_t PageSize(void) {
    return (size_t)sysconf(_SC_PAGESIZE);
}

static void FreeAltStack(void* Base) {
    stack_t Current;
    if (sigaltstack(NULL, &Current) == 0 && Current.ss_sp == (char*)Base + PageSize()) {
        stack_t Off;
        memset(&Off, 0, sizeof Off);
        Off.ss_flags = SS_DISABLE;
        sigaltstack(&Off, NULL);
    }
    munmap(Base, PageSize() + AltStackSize);
}

static void MakeAltStackKey(void) {
    AltStackKeyError = pthread_key_create(&AltStackKey, FreeAltStack);
}

int quarnel_crash_arm_thread(void) {
    stack_t Current;
    if (sigaltstack(NULL, &Current) != 0) return -1;
    if (!(Current.ss_flags & SS_DISABLE)) return 0;
    pthread_once(&AltStackOnce, MakeAltStackKey);
    if (AltStackKeyError != 0) {
        errno = AltStackKeyError;
        return -1;
    }
    size_t Page = PageSize();
    char* Base = mmap(NULL, Page + AltStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (Base == MAP_FAILED) return -1;
    /* A guard page below, so that a handler that overflows its stack faults instead of writing
       over whatever lies there. */
    stack_t Stack;
    memset(&Stack, 0, sizeof Stack);
    Stack.ss_sp = Base + Page;
    Stack.ss_size = AltStackSize;
    if (mprotect(Base, Page, PROT_NONE) != 0 || sigaltstack(&Stack, NULL) != 0) {
        int Error = errno;
        munmap(Base, Page + AltStackSize);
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
    struct TModule Module;
};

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

/* The report path of the module Find found: Given, or the module's file followed by ".ERR";
   absolute, so that a later change of folder doesn't move it. */
static int ReportPathOf(struct TFind* Find, const char* Given) {
    char* Path = Find->Module.ReportPath;
    size_t Room = sizeof Find->Module.ReportPath - TempSuffixRoom;
    char Whole[PATH_MAX];
    if (Given == NULL) {
        if (Find->IsProgram) {
            ssize_t Length = readlink("/proc/self/exe", Whole, sizeof Whole - 1);
            if (Length < 0) return -1;
            if ((size_t)Length >= sizeof Whole - 1) {
                errno = ENAMETOOLONG;
                return -1;
            }
            Whole[Length] = '\0';
        } else if (realpath(Find->Name, Whole) == NULL) {
            return -1;
        }
        size_t Length = strlen(Whole);
        if (Length + 4 >= Room) {
            errno = ENAMETOOLONG;
            return -1;
        }
        snprintf(Path, Room, "%s.ERR", Whole);
        Find->Module.PathLength = Length + 4;
        return 0;
    }
    size_t Length = 0;
    if (Given[0] != '/') {
        if (getcwd(Path, Room) == NULL) return -1;
        Length = strlen(Path);
        if (Length > 0 && Path[Length - 1] != '/') Path[Length++] = '/';
    }
    size_t GivenLength = strlen(Given);
    if (GivenLength == 0) {
        errno = ENOENT;
        return -1;
    }
    if (Length + GivenLength >= Room) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(Path + Length, Given, GivenLength + 1);
    Find->Module.PathLength = Length + GivenLength;
    return 0;
}

static _Unwind_Reason_Code OnWarmFrame(struct _Unwind_Context* Context, void* Data) {
    int BeforeInstruction = 0;
    _Unwind_GetIPInfo(Context, &BeforeInstruction);
    return ++*(int*)Data < 4 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

/* The unwinder's first run sets up its tables, behind a lock; done here, a crash finds them
   ready. */
static void WarmUp(void) {
    int Frames = 0;
    _Unwind_Backtrace(OnWarmFrame, &Frames);
    ThreadId();
}

static int ArmHandlers(void) {
    if (HandlersArmed) return 0;
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_sigaction = OnCrash;
    /* Every crash signal is blocked while the handler runs: a fault inside it then ends the
       process by the kernel's default action at once, instead of entering it again. */
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&Action.sa_mask);
    for (int I = 0; I < SignalCount; ++I)
        sigaddset(&Action.sa_mask, CrashSignals[I]);
    for (int I = 0; I < SignalCount; ++I) {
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

static int Install(const char* ReportPath, uintptr_t Caller) {
    static struct TFind Find;
    memset(&Find, 0, sizeof Find);
    Find.Address = Caller;
    dl_iterate_phdr(FindModule, &Find);
    if (!Find.Found) {
        errno = ENOENT;
        return -1;
    }
    if (ReportPathOf(&Find, ReportPath) != 0) return -1;

    WarmUp();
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
        memcpy(Module->ReportPath, Find.Module.ReportPath, sizeof Module->ReportPath);
        Module->PathLength = Find.Module.PathLength;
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

int quarnel_crash_install_at(const void* anchor, const char* report_path) {
    pthread_mutex_lock(&InstallLock);
    int Result = Install(report_path, (uintptr_t)anchor);
    int Error = errno;
    pthread_mutex_unlock(&InstallLock);
    errno = Error;
    return Result;
}

/* Callers that reach the function itself, past the header's macro (an older build, a lookup by
   name), are named by their return address. */
int(quarnel_crash_install)(const char* report_path) {
    return quarnel_crash_install_at(__builtin_return_address(0), report_path);
}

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
    int Result = WriteReports(&Walk, NULL, Self);
    int Error = errno;
    ReleaseWriter();
    errno = Error;
    return Result;
}

const char* quarnel_crash_version(void) {
    return QUARNEL_VERSION;
}
