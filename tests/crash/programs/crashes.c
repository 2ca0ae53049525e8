/* SPDX-License-Identifier: MIT */
/* Crash cases for the crash-report tests, built as C and as C++: the first argument names the
   way this run crashes; markers "@name" name the lines the report must lead to. */
#include <quarnel/crash.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

/* In libcrashy.so, built in the same language. */
int LibEntry(int* Pointer);
int LibInstall(void);
int LibDeep(int Depth);
void* LibThread(void* Pointer);

/* In smash.c, built as C with the stack protector and frame pointers. */
#ifdef __cplusplus
extern "C"
#endif
    void
    Smash(void);

/* Read at run time, so the compiler can't see the faults coming and change them. */
static int* volatile NullPointer;
static volatile int Sink;
static const char ReadOnlyText[] = "read only";
static char* volatile ReadOnlyPointer = (char*)ReadOnlyText;
static volatile int Divisor;
static pthread_barrier_t Together;

NOINLINE int ReadNull(int* Pointer) {
    Sink = 1;
    return Pointer[1]; /* @fault-null */
}

NOINLINE void WriteReadOnly(char* Text) {
    Sink = 2;
    Text[0] = 'R'; /* @fault-readonly */
}

NOINLINE int Deep(int Depth) {
    volatile char Pad[256];
    Pad[Depth % 256] = (char)Depth;
    return Deep(Depth + 1) + Pad[(Depth + 7) % 256]; /* @call-deep */
}

NOINLINE void Abort(void) {
    Sink = 3;
    abort(); /* @fault-abort */
}

NOINLINE int Divide(int Dividend, int By) {
    Sink = 4;
    return Dividend / By; /* @fault-divide */
}

NOINLINE void Trap(int Value) {
    Sink = 5;
    if (Value != 12345) __builtin_trap(); /* @fault-trap */
}

NOINLINE int Deref(int* Pointer) {
    return *Pointer; /* @fault-first */
}

#ifdef __cplusplus
NOINLINE void Throw(int Value) {
    Sink = 6;
    throw Value; /* @fault-throw */
}
#endif

#if defined(__x86_64__)
/* Throws the stack pointer away, then faults: the unwinder faults in turn when it reads the
   return address from that stack. */
NOINLINE void LoseStack(void) {
    __asm__ volatile("xor %%esp, %%esp\n\tmovl (%%rsp), %%eax" ::: "eax", "memory");
}

/* Throws the stack pointer away, then runs an invalid instruction: SIGILL, and the unwinder's
   fault is a SIGSEGV inside its handler. */
NOINLINE void LoseStackIll(void) {
    __asm__ volatile("mov $0x10, %%esp\n\tud2" ::: "memory");
}
#endif

/* Gives the thread an alternate signal stack of 4 KiB, too small for the handler. */
static void InstallSmallStack(void) {
    static char Small[4096];
    stack_t Stack;
    memset(&Stack, 0, sizeof Stack);
    Stack.ss_sp = Small;
    Stack.ss_size = sizeof Small;
    if (sigaltstack(&Stack, NULL) != 0) _exit(44);
}

/* A check that fails writes a report and goes on. */
NOINLINE void CheckFailed(const char* What) {
    int Reports = quarnel_crash_write_now(); /* @fault-check */
    fprintf(stderr, "check failed: %s; reports written: %d\n", What, Reports);
}

#define CHECK(Condition) ((Condition) ? (void)0 : CheckFailed(#Condition))

NOINLINE void CheckPositive(int Value) {
    CHECK(Value > 0); /* @call-check */
    Sink = Value;
}

static void* ArmedThread(void* Argument) {
    quarnel_crash_arm_thread();
    Sink = ReadNull(NullPointer); /* @call-thread */
    return Argument;
}

static void* ArmedDeepThread(void* Argument) {
    quarnel_crash_arm_thread();
    Sink = Deep(0); /* @call-thread-deep */
    return Argument;
}

static void* UnarmedDeepThread(void* Argument) {
    Sink = Deep(0);
    return Argument;
}

static void* TogetherThread(void* Argument) {
    pthread_barrier_wait(&Together);
    Sink = ReadNull(NullPointer); /* @call-together */
    return Argument;
}

/* These threads crash at once, by four signals in turn. */
static void* MixedThread(void* Argument) {
    int Way = (int)((size_t)Argument % 4);
    pthread_barrier_wait(&Together);
    if (Way == 0) Sink = ReadNull(NullPointer);
    if (Way == 1) Abort();
    if (Way == 2) Trap(Sink);
#if defined(__x86_64__) || defined(__i386__)
    /* Elsewhere an integer division by zero may not trap. */
    if (Way == 3) Sink = Divide(7, Divisor);
#endif
    return Argument;
}

NOINLINE void RunThreads(void* (*Main)(void*), int Count) {
    pthread_t Threads[32];
    pthread_barrier_init(&Together, NULL, (unsigned)Count);
    for (int I = 0; I < Count; ++I)
        pthread_create(&Threads[I], NULL, Main, (void*)(size_t)I);
    for (int I = 0; I < Count; ++I)
        pthread_join(Threads[I], NULL);
}

/* Waits for the time CRASH_AT names (nanoseconds since the epoch), when it is set, so that
   processes started one after another crash at once. */
static void WaitForStart(void) {
    const char* At = getenv("CRASH_AT");
    if (At == NULL) return;
    long long Nanoseconds = atoll(At);
    struct timespec Start = {(time_t)(Nanoseconds / 1000000000), (long)(Nanoseconds % 1000000000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &Start, NULL) == EINTR) {
    }
}

/* A handler of the program's own, installed before the library's: it says what it was given. */
static void OwnHandler(int Signal, siginfo_t* Info, void* Context) {
    (void)Context;
    char Text[96];
    int Length =
        snprintf(Text, sizeof Text, "own handler: signal %d code %d", Signal, Info->si_code);
    if (Signal == SIGSEGV)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " address %lu",
                           (unsigned long)Info->si_addr);
    Text[Length++] = '\n';
    if (write(2, Text, (size_t)Length) < 0) _exit(43);
    _exit(42);
}

static void InstallOwnHandler(int Signal) {
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_sigaction = OwnHandler;
    Action.sa_flags = SA_SIGINFO;
    sigaction(Signal, &Action, NULL);
}

/* A handler of the program's own, installed after the library's, that calls the one before it and
   returns, as virtual machines and plug-in hosts do. */
static struct sigaction Chained[NSIG];

static void ChainingHandler(int Signal, siginfo_t* Info, void* Context) {
    static const char Text[] = "chaining handler\n";
    if (write(2, Text, sizeof Text - 1) < 0) _exit(43);
    if (Chained[Signal].sa_flags & SA_SIGINFO) Chained[Signal].sa_sigaction(Signal, Info, Context);
}

static void InstallChainingHandler(int Signal) {
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_sigaction = ChainingHandler;
    Action.sa_flags = SA_SIGINFO;
    sigaction(Signal, &Action, &Chained[Signal]);
}

/* Uses up every descriptor the process may have. */
static void FillDescriptors(void) {
    struct rlimit Few = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &Few) != 0) _exit(46);
    while (dup(2) >= 0) {
    }
}

/* Loads the plug-in, which arms with its own copy of the static library, and unloads it. */
static void ArmPlugin(void) {
    void* Plugin = dlopen("./libplugin.so", RTLD_NOW);
    int (*Arm)(void) = NULL;
    if (Plugin != NULL) *(void**)&Arm = dlsym(Plugin, "PluginArm");
    if (Arm == NULL || Arm() != 0) _exit(45);
    dlclose(Plugin);
}

NOINLINE int Run(const char* Case) {
    if (strcmp(Case, "null") == 0) Sink = ReadNull(NullPointer);       /* @call-null */
    if (strcmp(Case, "readonly") == 0) WriteReadOnly(ReadOnlyPointer); /* @call-readonly */
    if (strcmp(Case, "deep") == 0) Sink = Deep(0);                     /* @call-deep-first */
    if (strcmp(Case, "abort") == 0) Abort();                           /* @call-abort */
    if (strcmp(Case, "divide") == 0) Sink = Divide(7, Divisor);        /* @call-divide */
    if (strcmp(Case, "trap") == 0) Trap(Sink);                         /* @call-trap */
    if (strcmp(Case, "first") == 0) Sink = Deref(NullPointer);         /* @call-first */
#ifdef __cplusplus
    if (strcmp(Case, "throw") == 0) Throw(7); /* @call-throw */
#endif
#if defined(__x86_64__)
    if (strcmp(Case, "lost-stack") == 0) LoseStack();
    if (strcmp(Case, "lost-stack-ill") == 0) LoseStackIll();
#endif
    if (strcmp(Case, "smash") == 0) Smash();           /* @call-smash */
    if (strcmp(Case, "check") == 0) CheckPositive(-1); /* @call-check-first */
    if (strcmp(Case, "thread") == 0) RunThreads(ArmedThread, 1);
    if (strcmp(Case, "thread-deep") == 0) RunThreads(ArmedDeepThread, 1);
    if (strcmp(Case, "unarmed-thread-deep") == 0) RunThreads(UnarmedDeepThread, 1);
    if (strcmp(Case, "together") == 0) RunThreads(TogetherThread, 2);
    if (strcmp(Case, "mixed") == 0) RunThreads(MixedThread, 32);
    if (strcmp(Case, "foreign-thread") == 0) {
        pthread_t Thread;
        pthread_create(&Thread, NULL, LibThread, NullPointer);
        pthread_join(Thread, NULL);
    }
    if (strcmp(Case, "lib") == 0) Sink = LibEntry(NullPointer); /* @call-lib */
    if (strcmp(Case, "lib-deep") == 0) Sink = LibDeep(0);       /* @call-lib-deep-first */
    return 0;
}

/* Arguments: the case, then the report path to install with (default: the program's). */
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (strcmp(argv[1], "own-null") == 0) InstallOwnHandler(SIGSEGV);
    if (strcmp(argv[1], "own-abort") == 0) InstallOwnHandler(SIGABRT);
    if (strncmp(argv[1], "small-", 6) == 0) InstallSmallStack();
    if (quarnel_crash_install(argc > 2 ? argv[2] : NULL) != 0) {
        perror("quarnel_crash_install");
        return 3;
    }
    if (strncmp(argv[1], "chain-", 6) == 0) {
        InstallChainingHandler(SIGSEGV);
        InstallChainingHandler(SIGABRT);
    }
    if (strncmp(argv[1], "plugin-", 7) == 0) ArmPlugin();
    if (strncmp(argv[1], "full-", 5) == 0) FillDescriptors();
    if ((strcmp(argv[1], "lib") == 0 || strcmp(argv[1], "lib-deep") == 0) && LibInstall() != 0) {
        perror("LibInstall");
        return 3;
    }
    /* "own-null" and "own-abort" crash as "null" and "abort" do, "small-deep" as "deep",
       "chain-null" and "full-null" as "null", "plugin-abort" as "abort". */
    const char* Case = argv[1];
    if (strncmp(Case, "own-", 4) == 0) Case += 4;
    if (strncmp(Case, "small-", 6) == 0) Case += 6;
    if (strncmp(Case, "chain-", 6) == 0) Case += 6;
    if (strncmp(Case, "plugin-", 7) == 0) Case += 7;
    if (strncmp(Case, "full-", 5) == 0) Case += 5;
    WaitForStart();
    Sink = Run(Case); /* @call-main */
    return 0;
}
