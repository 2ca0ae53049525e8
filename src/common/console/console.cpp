// SPDX-License-Identifier: MIT
// The console writer, the file descriptor sink it writes through, and standard error.
#include "quarnel/console.h"

#include "quarnel/ioerror.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace quarnel {

namespace {
TFdSink StandardOutput(1);
TByteSink* ConsoleSink = &StandardOutput;
int LostConsole = 0; // the error of the first failed write to standard output
} // namespace

int TFdSink::Write(const char* Bytes, std::size_t Count) {
    while (Count != 0) {
        ssize_t Done = ::write(Fd, Bytes, Count);
        if (Done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (Done == 0) return EIO;
        Bytes += Done;
        Count -= static_cast<std::size_t>(Done);
    }
    return 0;
}

void SetConsoleSink(TByteSink* Sink) {
    ConsoleSink = Sink != nullptr ? Sink : &StandardOutput;
    LostConsole = 0;
}

void WriteConsole(std::string_view Bytes) {
    // After a failed write nothing more is tried, also once the pending error has been taken:
    // the bytes after it would stand where the lost ones belong.
    if (IoErrorPending() || LostConsole != 0 || Bytes.empty()) return;
    int Error = ConsoleSink->Write(Bytes.data(), Bytes.size());
    if (Error != 0) {
        LostConsole = Error;
        SetIoError(Error);
    }
}

int ConsoleError() {
    return LostConsole;
}

void WriteStandardError(std::string_view Bytes) {
    TFdSink StandardError(2);
    StandardError.Write(Bytes.data(), Bytes.size());
}

void IgnoreOutputSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace quarnel
