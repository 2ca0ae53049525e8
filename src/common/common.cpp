// Shared pieces of Quarnel: the pending I/O error, file and memory sources, the console writer
// and the fatal run-time error report.
#include "common/common.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

// Bounds of this executable's code, set by the linker; trace offsets are taken from its start so
// that they are the same on every run, wherever the loader placed the program.
extern "C" char __executable_start;
extern "C" char etext;

namespace quarnel {

ShortText Join(const ShortText& Head, std::string_view Tail) {
    ShortText Result = Head;
    Result.Append(Tail);
    return Result;
}

namespace {
int PendingError = 0;
TFdSink StandardOutput(1);
TByteSink* ConsoleSink = &StandardOutput;
int LostConsole = 0; // the error of the first failed write to standard output
bool EscapeNames = false;
} // namespace

void SetIoError(int Code) {
    if (PendingError == 0) PendingError = Code != 0 ? Code : EIO;
}

bool IoErrorPending() {
    return PendingError != 0;
}

int TakeIoError() {
    int Code = PendingError;
    PendingError = 0;
    return Code;
}

std::int64_t TMemorySource::Read(char* Destination, std::size_t Count, int&) {
    std::size_t Left = Bytes.size() - Position;
    std::size_t Taken = Count < Left ? Count : Left;
    if (Taken != 0) std::memcpy(Destination, Bytes.data() + Position, Taken);
    Position += Taken;
    return static_cast<std::int64_t>(Taken);
}

int TByteSource::Rewind() {
    return ESPIPE;
}

int TFileSource::Rewind() {
    if (Fd < 0 || KnownSize < 0) return ESPIPE;
    return ::lseek(Fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

TFileSource::~TFileSource() {
    if (Fd >= 0) ::close(Fd);
}

void* TFileSource::operator new(std::size_t Bytes) {
    return AllocateOrDie(Bytes);
}

void TFileSource::operator delete(void* Block) {
    std::free(Block);
}

std::int64_t TFileSource::Read(char* Destination, std::size_t Count, int& Error) {
    if (Fd < 0) return 0;
    for (;;) {
        ssize_t Got = ::read(Fd, Destination, Count);
        if (Got >= 0) return Got;
        if (errno != EINTR) {
            Error = errno;
            return -1;
        }
    }
}

namespace {

bool ClearNonBlocking(int Fd) {
    int Flags = ::fcntl(Fd, F_GETFL);
    return Flags >= 0 && ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0;
}

} // namespace

bool TFileSource::Open(const ShortText& Name, TOpenKind Kind) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    KnownSize = -1;
    if (IoErrorPending()) return false;
    // The name is the user's text, byte for byte; it needs a terminator for the system call.
    char Path[ShortText::MaxLength + 1];
    std::memcpy(Path, Name.Bytes(), Name.Length());
    Path[Name.Length()] = '\0';
    // A map is opened without waiting, so that a FIFO without a writer (or a device that waits
    // for one) is refused at once instead of blocking the run; a regular file never waits.
    const int Flags = O_RDONLY | O_CLOEXEC | (Kind == TOpenKind::SizedFile ? O_NONBLOCK : 0);
    int Opened;
    do {
        Opened = ::open(Path, Flags);
    } while (Opened < 0 && errno == EINTR);
    if (Opened < 0) {
        SetIoError(errno);
        return false;
    }
    struct stat Info;
    int Refusal = 0;
    if (::fstat(Opened, &Info) != 0)
        Refusal = errno;
    else if (S_ISDIR(Info.st_mode))
        Refusal = EISDIR;
    else if (Kind == TOpenKind::SizedFile && !S_ISREG(Info.st_mode))
        Refusal = EINVAL; // only a regular file has a size that can be learnt
    // Reads must wait for data, as reads of any file do.
    if (Refusal == 0 && (Flags & O_NONBLOCK) != 0 && !ClearNonBlocking(Opened)) Refusal = errno;
    if (Refusal != 0) {
        ::close(Opened);
        SetIoError(Refusal);
        return false;
    }
    Fd = Opened;
    KnownSize = S_ISREG(Info.st_mode) ? static_cast<std::int64_t>(Info.st_size) : -1;
    return true;
}

std::unique_ptr<TByteSource> OpenForReading(const ShortText& Name, TOpenKind Kind) {
    if (IoErrorPending()) return nullptr;
    auto Source = std::make_unique<TFileSource>();
    if (!Source->Open(Name, Kind)) return nullptr;
    return Source;
}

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

std::string_view ErrorText(int Code, char (&Buffer)[32]) {
    // strerror may allocate for codes it does not know; the description table never does.
    if (const char* Known = ::strerrordesc_np(Code)) return Known;
    char* Out = Buffer;
    for (const char* Word = "error "; *Word != '\0';)
        *Out++ = *Word++;
    unsigned Value = Code < 0 ? 0u - static_cast<unsigned>(Code) : static_cast<unsigned>(Code);
    if (Code < 0) *Out++ = '-';
    char Digits[12];
    int Length = 0;
    do {
        Digits[Length++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Length > 0)
        *Out++ = Digits[--Length];
    return {Buffer, static_cast<std::size_t>(Out - Buffer)};
}

void IgnoreOutputSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void SetNameEscaping(bool On) {
    EscapeNames = On;
}

bool NameEscaping() {
    return EscapeNames;
}

namespace {

// The length of the valid UTF-8 sequence of two to four bytes that Bytes begins with (Left bytes
// available), or 0 when it begins none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t SequenceLength(const unsigned char* Bytes, std::size_t Left) {
    const unsigned char Lead = Bytes[0];
    std::size_t Length;
    unsigned char Low = 0x80, High = 0xBF; // the range of the second byte
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        if (Lead == 0xE0) Low = 0xA0;
        if (Lead == 0xED) High = 0x9F;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        if (Lead == 0xF0) Low = 0x90;
        if (Lead == 0xF4) High = 0x8F;
    } else {
        return 0;
    }
    if (Left < Length || Bytes[1] < Low || Bytes[1] > High) return 0;
    for (std::size_t I = 2; I < Length; ++I)
        if (Bytes[I] < 0x80 || Bytes[I] > 0xBF) return 0;
    return Length;
}

} // namespace

std::size_t EscapeName(std::string_view Name, char* Out) {
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Name.data());
    const std::size_t Size = Name.size();
    std::size_t Made = 0;
    for (std::size_t I = 0; I < Size;) {
        const unsigned char Byte = Bytes[I];
        std::size_t Length = Byte >= 0x20 && Byte < 0x7F ? 1 : SequenceLength(Bytes + I, Size - I);
        // U+0080 to U+009F are the C1 controls, which terminals that read UTF-8 may obey as
        // they obey their 8-bit forms (U+009B is a CSI): both bytes are shown escaped.
        if (Length == 2 && Byte == 0xC2 && Bytes[I + 1] <= 0x9F) Length = 0;
        if (Length == 0) {
            Out[Made++] = '\\';
            Out[Made++] = 'x';
            Out[Made++] = "0123456789ABCDEF"[Byte >> 4];
            Out[Made++] = "0123456789ABCDEF"[Byte & 15];
            Length = 1;
        } else {
            std::memcpy(Out + Made, Bytes + I, Length);
            Made += Length;
        }
        I += Length;
    }
    return Made;
}

namespace {

struct TTrace {
    std::uintptr_t Positions[10];
    int Count = 0;
    int Skip = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* Context, void* Argument) {
    auto* Trace = static_cast<TTrace*>(Argument);
    std::uintptr_t Pc = _Unwind_GetIP(Context);
    auto Start = reinterpret_cast<std::uintptr_t>(&__executable_start);
    auto End = reinterpret_cast<std::uintptr_t>(&etext);
    // Frames of the C library and the loader have no stable position in this program.
    if (Pc < Start || Pc >= End) return _URC_NO_REASON;
    if (Trace->Skip > 0) {
        --Trace->Skip;
        return _URC_NO_REASON;
    }
    Trace->Positions[Trace->Count++] = Pc - Start;
    return Trace->Count == 10 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Appends Value as eight upper-case hexadecimal digits.
char* PutHex8(char* Out, std::uintptr_t Value) {
    for (int Shift = 28; Shift >= 0; Shift -= 4)
        *Out++ = "0123456789ABCDEF"[(Value >> Shift) & 0xF];
    return Out;
}

char* PutText(char* Out, const char* Text) {
    while (*Text != '\0')
        *Out++ = *Text++;
    return Out;
}

} // namespace

[[noreturn]] __attribute__((noinline)) void RunError(int Code) {
    TTrace Trace;
    Trace.Skip = 1; // RunError's own frame
    _Unwind_Backtrace(CollectFrame, &Trace);

    // Everything is formatted on the stack: when memory has run out, nothing more can be had.
    char Report[64 + 10 * 16];
    char* Out = PutText(Report, "Runtime error ");
    char Digits[12];
    int Length = 0;
    unsigned Value = static_cast<unsigned>(Code);
    do {
        Digits[Length++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Length > 0)
        *Out++ = Digits[--Length];
    Out = PutText(Out, " at $");
    Out = PutHex8(Out, Trace.Count > 0 ? Trace.Positions[0] : 0);
    Out = PutText(Out, "\r\n");
    for (int I = 0; I < Trace.Count; ++I) {
        Out = PutText(Out, "  $");
        Out = PutHex8(Out, Trace.Positions[I]);
        Out = PutText(Out, "\r\n");
    }
    Out = PutText(Out, "\r\n");
    WriteStandardError(std::string_view(Report, static_cast<std::size_t>(Out - Report)));
    std::_Exit(Code);
}

namespace {
// The size of a huge page, and the least block that spans a whole one wherever it starts.
constexpr std::size_t HugePage = std::size_t{2} << 20;
constexpr std::size_t Worthwhile = std::size_t{3} << 20;
} // namespace

void* AllocateOrDie(std::size_t Bytes) {
    if (Bytes < Worthwhile) {
        void* Block = std::malloc(Bytes != 0 ? Bytes : 1);
        if (Block == nullptr) RunError(RunErrorOutOfMemory);
        return Block;
    }
    // A large block starts on a huge-page boundary and takes whole huge pages, so that the hint
    // covers all of it: unaligned, its first and last pages would be backed 4 KiB at a time.
    if (Bytes > SIZE_MAX - HugePage) RunError(RunErrorOutOfMemory);
    std::size_t Rounded = (Bytes + HugePage - 1) & ~(HugePage - 1);
    void* Block = std::aligned_alloc(HugePage, Rounded);
    if (Block == nullptr) RunError(RunErrorOutOfMemory);
    AdviseHugePages(Block, Rounded);
    return Block;
}

void* ReallocateOrDie(void* Block, std::size_t Bytes) {
    void* Moved = std::realloc(Block, Bytes != 0 ? Bytes : 1);
    if (Moved == nullptr) RunError(RunErrorOutOfMemory);
    return Moved;
}

void AdviseHugePages(void* Block, std::size_t Bytes) {
    if (Block == nullptr || Bytes < Worthwhile) return;
    auto Page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto Start = reinterpret_cast<std::uintptr_t>(Block) & ~(Page - 1);
    auto End = reinterpret_cast<std::uintptr_t>(Block) + Bytes;
    ::madvise(reinterpret_cast<void*>(Start), End - Start, MADV_HUGEPAGE);
}

} // namespace quarnel
