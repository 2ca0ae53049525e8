// SPDX-License-Identifier: MIT
// The report reader: text lines out of a byte source, the header test that reads no further than
// it must, and the bounded search and reading of the trailer.
#pragma once

#include "quarnel/memory.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/source.h"
#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel {

// Reads a report as text lines ended by LF, CR or CR LF; byte 26 ends the report.
class TReportReader {
  public:
    // Reads from Source, which the caller keeps and may open only after this. The buffer is had
    // here, so that reading needs no memory later: 203 when it can't be had.
    explicit TReportReader(TByteSource& Source);
    TReportReader(const TReportReader&) = delete;
    TReportReader& operator=(const TReportReader&) = delete;

    // Takes the first line if it is exactly Header (which holds no line end and no byte 26),
    // reading only as far as it takes to know: a line that already differs is not read on.
    bool TakeHeader(std::string_view Header);
    // Reads the next line without its line end, keeping its first 255 bytes. Empty while an I/O
    // error is pending; a failed read leaves one pending and returns what came before it.
    ShortText ReadLine();
    // True when no byte is left, the next one is 26, or an I/O error is pending.
    bool AtEnd();
    // Copies the line that begins Offset bytes after the reading position into Line, as ReadLine
    // would return it, if the buffer already holds it up to its line end. Returns the offset of
    // the line after it, or 0 when the line is not whole in the buffer or the report ends in it.
    // Reads nothing from the source and changes nothing.
    std::size_t PeekLine(std::size_t Offset, ShortText& Line) const;
    // Reads on from the reading position to the report's first byte 26, if it lies within the
    // next Within bytes, and gives the bytes after it to Trailer until it is done or the data
    // ends; where the source makes reads wait (a pipe), the bytes that are not there within
    // TrailerWaitMilliseconds of the byte 26 are not waited for, and a line they would end does
    // not count. False, read as far as Within, when no byte 26 was found. A failed read is a
    // ReadError.
    bool ReadTrailer(TReportTrailer& Trailer, std::uint64_t Within = UINT64_MAX);
    // How long the bytes of a trailer are waited for after its byte 26.
    static constexpr int TrailerWaitMilliseconds = 1000;
    // Rewinds the source and starts reading again from its first byte: 0; ESPIPE, with nothing
    // changed, where the source is read only once (a pipe); any other failure is a ReadError.
    int Rewind();
    // The number of bytes taken from the report so far, line ends included.
    std::uint64_t Taken() const { return Before + Start; }
    // The error code of a read of the source that failed, or 0: the report was read to its end,
    // to a byte 26, or as far as it was needed.
    int ReadError() const { return Failure; }

  private:
    // The next byte without taking it, or -1 at the end of the data or after a failed read.
    int Peek();

    static constexpr std::size_t BufferSize = 65536;

    TByteSource* Source;
    TBlock<char> Buffer;
    std::size_t Start = 0;
    std::size_t End = 0;
    std::uint64_t Before = 0; // bytes of the buffers before the present one
    bool Exhausted = false;
    int Failure = 0;
};

} // namespace quarnel
