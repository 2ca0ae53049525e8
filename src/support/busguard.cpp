// SPDX-License-Identifier: MIT
// The one SIGBUS handler: a mapped file cut under its reader ends the run with a message.
#include "quarnel/support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace quarnel::support {

namespace {

// What the handler needs: only these, since it may call nothing but async-signal-safe functions.
char Message[4352];
std::size_t MessageLength = 0;
// Whether every SIGBUS is a guarded one (a TBusGuard lives), else only those on the range.
volatile sig_atomic_t Anywhere = 0;
std::atomic<const char*> RangeStart{nullptr};
std::atomic<std::size_t> RangeLength{0};

void SetMessage(std::string_view Text) {
    MessageLength = std::min(Text.size(), sizeof Message);
    std::memcpy(Message, Text.data(), MessageLength);
}

void OnBusFault(int, siginfo_t* Info, void*) {
    const char* Start = RangeStart.load();
    const auto Offset =
        reinterpret_cast<std::uintptr_t>(Info->si_addr) - reinterpret_cast<std::uintptr_t>(Start);
    // Only the system's own fault on an address of the range is the file cut under the run.
    if (Anywhere != 0 ||
        (Info->si_code == BUS_ADRERR && Start != nullptr && Offset < RangeLength.load())) {
        // Nothing more is done: what was read came from the file before it was cut, and the
        // libraries that were reading it are left where they stood.
        const ssize_t Written = ::write(STDERR_FILENO, Message, MessageLength);
        static_cast<void>(Written);
        ::_exit(1);
    }
    // Anything else ends the process as SIGBUS does: raised again at its default, it arrives as
    // soon as the handler returns.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

// Sets OnBusFault as the handler of SIGBUS, keeping the one before in Previous where given.
void InstallHandler(struct sigaction* Previous) {
    struct sigaction Action = {};
    Action.sa_sigaction = OnBusFault;
    Action.sa_flags = SA_SIGINFO;
    sigemptyset(&Action.sa_mask);
    ::sigaction(SIGBUS, &Action, Previous);
}

} // namespace

TBusGuard::TBusGuard(std::string_view Text)
    : Previous(Message, MessageLength), PreviousAnywhere(Anywhere != 0) {
    SetMessage(Text);
    Anywhere = 1;
    InstallHandler(&PreviousAction);
}

TBusGuard::~TBusGuard() {
    ::sigaction(SIGBUS, &PreviousAction, nullptr);
    Anywhere = PreviousAnywhere ? 1 : 0;
    SetMessage(Previous);
}

void GuardMappedReads(std::string_view Text) {
    SetMessage(Text);
    InstallHandler(nullptr);
}

void GuardRange(const void* Start, std::size_t Length) noexcept {
    RangeLength.store(0);
    RangeStart.store(static_cast<const char*>(Start));
    RangeLength.store(Length);
}

void UnguardRange(const void* Start) noexcept {
    if (RangeStart.load() != Start) return;
    RangeStart.store(nullptr);
    RangeLength.store(0);
}

} // namespace quarnel::support
