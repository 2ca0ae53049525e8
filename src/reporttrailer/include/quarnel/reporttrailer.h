// SPDX-License-Identifier: MIT
// The report's trailer: what the lines behind its first byte 26 say, taken as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel {

// What the trailer behind a report's first byte 26 says, read from the bytes after that byte
// as they come, without memory of its own: the byte 26's line end, "Trailer: 1", then lines
// "Name: value" ended by LF or CR LF. A trailer of another version, a line past 1,024 bytes,
// the 65th line and the bytes past 64 KiB end it; the first line of a name counts, and a value
// that breaks its form is as if absent.
class TReportTrailer {
  public:
    static constexpr std::size_t MaxLine = 1024;
    static constexpr std::size_t MaxLines = 64;
    static constexpr std::size_t MaxBytes = 65536;
    static constexpr std::size_t MaxBuildIdBytes = 64;

    // Takes the next bytes after the byte 26; returns how many it used, all of them unless it
    // needs no more (Done()).
    std::size_t Feed(std::string_view Bytes);
    // The bytes have ended: a last line without its line end counts.
    void Finish();
    // True when no more bytes can change what it says.
    bool Done() const { return State == TState::Ended; }
    // The raw bytes of the build ID of a valid Build-ID line, or empty.
    std::string_view BuildId() const { return {reinterpret_cast<const char*>(Id), IdSize}; }
    // The module's file name of a valid Module line (UTF-8, no NUL or '/'), or empty.
    std::string_view Module() const { return {ModuleName, ModuleSize}; }

  private:
    enum class TState : std::uint8_t { LineEnd, Version, Fields, Ended };
    // Takes one whole line, without its line end.
    void TakeLine(std::string_view Text);

    TState State = TState::LineEnd;
    char Line[MaxLine + 1] = {};
    std::size_t LineSize = 0;
    std::size_t Lines = 0;
    std::size_t Bytes = 0;
    bool IdSeen = false;
    unsigned char Id[MaxBuildIdBytes] = {};
    std::size_t IdSize = 0;
    bool ModuleSeen = false;
    char ModuleName[255] = {};
    std::size_t ModuleSize = 0;
};

} // namespace quarnel
