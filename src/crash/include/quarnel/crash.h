/* SPDX-License-Identifier: MIT */
/* Crash reports for quarnel: a program or shared object that dies writes its own NAME.ERR. */
#ifndef QUARNEL_CRASH_H
#define QUARNEL_CRASH_H

/* A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, in any thread) writes one
   report for each armed module with frames on the crashing stack (with none, where the crash
   ends the process, the report of the module armed first), then goes on as it would have
   without the library: the handler that was installed before is called, or the default action
   ends the process by the same signal. A report is the line "Addr:" and one upper-case
   hexadecimal offset from the module's load address per line, innermost frame first; the frame
   the signal interrupted is written as its instruction's address + 1, every caller as its return
   address, as quarnel-mkmap's map expects; then a trailer (a byte 26 on its own line,
   "Trailer: 1", and the lines Build-ID:, Module:, Signal:, Thread:, Time: and Left-Out:), which
   readers of the addresses take as the report's end. Frames of other modules are left out of the
   addresses; the trailer's module table and frame list (Modules:, Module-I:, Module-I-Path:,
   Frames:, Frames-K:, Frames-Left-Out:) hold every module's frames, at most
   QUARNEL_CRASH_LIST_FRAMES of them (of a deeper stack the innermost three quarters and the
   outermost quarter), each module found as the walk meets it, also one loaded after install. The
   walk goes to the stack's end (at most QUARNEL_CRASH_WALK_FRAMES frames, a safety bound). A
   report holds at most QUARNEL_CRASH_MAX_FRAMES frames: for a module with more on the stack (a
   stack overflow), its innermost ones and its QUARNEL_CRASH_MAX_FRAMES / 4 outermost ones (main
   and below), and the line "Left-Out: COUNT after N" says that COUNT of its frames were left out
   after the N-th address; a report that fits has no such line. It is written to a temporary
   file in the same folder and moved to its name, so it is whole or absent, and the newest report is always under the name (see quarnel_crash_install).
   Reports are the user's alone (mode 0600). When threads crash at once, the first to get to the
   handler owns the report, and the process ends by the signal it names. At most
   QUARNEL_CRASH_MAX_MODULES modules may arm. A shared object that arms is pinned: dlclose no
   longer unloads it. */

#define QUARNEL_CRASH_MAX_FRAMES 256
#define QUARNEL_CRASH_LIST_FRAMES 1024
#define QUARNEL_CRASH_WALK_FRAMES 1000000
#define QUARNEL_CRASH_MAX_MODULES 16

#ifdef __cplusplus
extern "C" {
#endif

/* Arms crash reports for the module (program or shared object) whose code calls it, and gives
   the calling thread an alternate signal stack. ReportPath NULL: the module's own file path
   followed by ".ERR" when that folder is writable; a relative path is taken from the current
   folder now. A crash whose folder fails writes to $XDG_STATE_HOME/quarnel (or
   ~/.local/state/quarnel), then to $TMPDIR (or /tmp), and says on standard error where the
   report went, or each place tried and why. The name and the folder of ReportPath may hold %p
   (process id), %t (UTC time), %e (module's file name) and %%; a part of the folder with a % is
   made at the crash (mode 0700) when missing. A report already there is kept, moved to
   NAME.TIME.ERR, then NAME.TIME-1.ERR ... (TIME its own modification time, YYYYMMDDTHHMMSSZ);
   anything there that can't be moved (another user's file in /tmp, a FIFO, a link) stays, and
   the report takes those names with the crash's time instead. Calling it again from the same
   module replaces its report path. The module is the one whose code makes the call, named by
   the call's return address; the macro below keeps the call written with this header out of
   tail position, so that the compiler never makes it a jump from a caller in another module.
   Returns 0, or -1 with errno set. */
int quarnel_crash_install(const char* report_path);

/* quarnel_crash_install for the module that holds Anchor, any address of its own code or data.
   Returns 0, or -1 with errno set (ENOENT: no loaded module holds Anchor). */
int quarnel_crash_install_at(const void* anchor, const char* report_path);

/* The call of quarnel_crash_install as the header has it written: the function itself, followed
   by an empty instruction that needs its result, so that the call is never a jump (its return
   address would then name the caller's caller, maybe in another module). It calls the function
   the user called, so that a program linked without the library is told of the name its code
   uses. */
static inline __attribute__((always_inline, unused)) int
quarnel_crash_install_in_place(const char* report_path) {
    int Result = (quarnel_crash_install)(report_path);
    __asm__ __volatile__("" : "+r"(Result));
    return Result;
}
#define quarnel_crash_install(report_path) quarnel_crash_install_in_place(report_path)

/* Gives the calling thread its own alternate signal stack, so that a stack overflow in it is
   reported too (a thread without one dies of the overflow without a report). Keeps a stack the
   thread already has when the handler fits on it, else replaces it with the library's own.
   Returns 0, or -1 with errno set. */
int quarnel_crash_arm_thread(void);

/* Writes the reports of the calling thread's stack now, without dying: the first frame is the
   return address of this call. Returns the number of reports written (0 when no armed module
   has frames on the stack), or -1 with errno set when one could not be written. */
int quarnel_crash_write_now(void);

/* The library's version, as "1.0". */
const char* quarnel_crash_version(void);

#ifdef __cplusplus
}
#endif

#endif
