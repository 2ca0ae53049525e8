// SPDX-License-Identifier: MIT
// The report reader: text lines out of a byte source, and the header test that reads no further
// than it must.
#include "quarnel/ioerror.h"
#include "quarnel/reportreader.h"
#include "quarnel/source.h"
#include "quarnel/text.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace quarnel {

namespace {
constexpr int EndOfText = 26; // Ctrl-Z

// The time of a clock that only goes forward, in milliseconds.
std::int64_t Milliseconds() {
    struct timespec Now;
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    return std::int64_t{Now.tv_sec} * 1000 + Now.tv_nsec / 1000000;
}
} // namespace

TReportReader::TReportReader(TByteSource& Kept) : Source(&Kept) {
    Buffer.Reserve(BufferSize);
}

int TReportReader::Peek() {
    if (Start < End) return static_cast<unsigned char>(Buffer.Data()[Start]);
    if (Exhausted || IoErrorPending()) return -1;
    int Error = 0;
    std::int64_t Got = Source->Read(Buffer.Data(), BufferSize, Error);
    if (Got <= 0) {
        if (Got < 0) {
            Failure = Error != 0 ? Error : EIO;
            SetIoError(Failure);
        }
        Exhausted = true;
        return -1;
    }
    Before += End;
    Start = 0;
    End = static_cast<std::size_t>(Got);
    return static_cast<unsigned char>(Buffer.Data()[0]);
}

bool TReportReader::TakeHeader(std::string_view Header) {
    for (char Expected : Header) {
        if (Peek() != static_cast<unsigned char>(Expected)) return false;
        ++Start;
    }
    // The end of the data, a failed read and byte 26 end the line as a line end does.
    int C = Peek();
    if (C < 0 || C == EndOfText) return true;
    if (C != '\n' && C != '\r') return false;
    ++Start;
    if (C == '\r' && Peek() == '\n') ++Start;
    return true;
}

ShortText TReportReader::ReadLine() {
    ShortText Line;
    if (IoErrorPending()) return Line;
    for (;;) {
        if (Peek() < 0) return Line; // refills an empty buffer
        // The text up to the line end is taken from the buffer as a whole; Append keeps what fits.
        const char* Bytes = Buffer.Data();
        std::size_t Stop = Start;
        while (Stop < End && Bytes[Stop] != '\n' && Bytes[Stop] != '\r' && Bytes[Stop] != EndOfText)
            ++Stop;
        Line.Append(std::string_view(Bytes + Start, Stop - Start));
        Start = Stop;
        if (Stop == End) continue; // the line goes on after the next refill
        char C = Bytes[Stop];
        if (C == EndOfText) return Line;
        ++Start;
        if (C == '\r' && Peek() == '\n') ++Start;
        return Line;
    }
}

std::size_t TReportReader::PeekLine(std::size_t Offset, ShortText& Line) const {
    if (Offset >= End - Start) return 0;
    const char* Bytes = Buffer.Data() + Start;
    const std::size_t Available = End - Start;
    std::size_t Stop = Offset;
    while (Stop < Available && Bytes[Stop] != '\n' && Bytes[Stop] != '\r' &&
           Bytes[Stop] != EndOfText)
        ++Stop;
    if (Stop == Available || Bytes[Stop] == EndOfText) return 0;
    Line = ShortText(std::string_view(Bytes + Offset, Stop - Offset));
    // A CR at the end of the buffer may still be followed by an LF of the same line end; the
    // offset after it then lies at the end of the buffer, where a peek finds nothing.
    std::size_t Next = Stop + 1;
    if (Bytes[Stop] == '\r' && Next < Available && Bytes[Next] == '\n') ++Next;
    return Next;
}

bool TReportReader::ReadTrailer(TReportTrailer& Trailer, std::uint64_t Within) {
    for (;;) {
        if (Within == 0 || Peek() < 0) return false;
        const char* Bytes = Buffer.Data();
        const std::size_t Looked =
            static_cast<std::size_t>(std::min<std::uint64_t>(End - Start, Within));
        const void* Found = std::memchr(Bytes + Start, EndOfText, Looked);
        if (Found != nullptr) {
            Start = static_cast<std::size_t>(static_cast<const char*>(Found) - Bytes);
            break;
        }
        Start += Looked;
        Within -= Looked;
    }
    ++Start; // the byte 26
    const std::int64_t Until = Milliseconds() + TrailerWaitMilliseconds;
    while (!Trailer.Done()) {
        if (Start == End && !Exhausted && !IoErrorPending()) {
            // A writer that stays after the byte 26 is not waited for without end: what has not
            // come by then is not part of the trailer.
            const std::int64_t Left = Until - Milliseconds();
            if (Left <= 0 || !Source->Ready(static_cast<int>(Left))) return true;
        }
        if (Peek() < 0) {
            // A failed read leaves the trailer as it is: the run fails on the read error.
            if (Failure == 0) Trailer.Finish();
            return true;
        }
        Start += Trailer.Feed(std::string_view(Buffer.Data() + Start, End - Start));
    }
    return true;
}

int TReportReader::Rewind() {
    const int Error = Source != nullptr ? Source->Rewind() : ESPIPE;
    if (Error == ESPIPE) return Error;
    if (Error != 0) {
        Failure = Error;
        SetIoError(Failure);
        Exhausted = true;
        return Error;
    }
    Start = End = 0;
    Before = 0;
    Exhausted = false;
    return 0;
}

bool TReportReader::AtEnd() {
    if (IoErrorPending()) return true;
    int C = Peek();
    return C < 0 || C == EndOfText;
}
} // namespace quarnel
