// SPDX-License-Identifier: MIT
// The helpers under every tool and the resolver: files opened and read safely, the SIGBUS guard,
// paths, hexadecimal and build-ID text, UTF-8 and LEB128. Nothing here needs elfutils.
#pragma once

#include "quarnel/expected.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::support {

// ---- Paths and file identity

// The part of Path after its last '/', or Path itself.
std::string_view LastComponent(std::string_view Path);

// Path taken from the current folder when it is relative.
std::string Absolute(const std::string& Path);

// A file's identity: its device and inode.
struct TFileId {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const TFileId&) const = default;
};

// The identity of the file Path names (following links); none when it doesn't exist.
std::optional<TFileId> FileIdOf(const std::string& Path);

// Whether First and Second both exist and name the same file (the same device and inode), as
// when an output would be written over one of the inputs.
bool SameFile(const std::string& First, const std::string& Second);

// ---- Opening files

// What a file is opened as.
enum class TOpenAs : std::uint8_t {
    Regular, // a regular file only, opened without waiting: a FIFO or device is refused at once
    Readable // anything readable but a folder; a FIFO is waited on as its reader would
};

// Which step of OpenFile failed.
enum class TOpenFailure : std::uint8_t { None, Open, Status, Folder, NotRegular };

// What OpenFile gives: an open descriptor and its status, or why there is none.
struct TOpened {
    int Fd = -1;
    TOpenFailure Failure = TOpenFailure::None;
    int Error = 0; // the errno value of a failed Open or Status step
    struct stat Status = {};
};

// Opens Path for reading as As says (close-on-exec, never as a controlling terminal); a regular
// file's reads wait as any file's do. Allocates nothing, so the resolver opens through it too.
TOpened OpenFile(const char* Path, TOpenAs As) noexcept;

// A regular file opened for reading: never a FIFO, device, socket or folder.
class TFile {
  public:
    TFile() = default;
    ~TFile();
    TFile(TFile&& Other) noexcept;
    TFile& operator=(TFile&& Other) noexcept;
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    int Fd() const { return Descriptor; }
    std::uint64_t Size() const { return Bytes; }
    TFileId Id() const { return Identity; }
    // Gives up the descriptor to the caller, who closes it.
    int Release();

  private:
    friend TExpected<TFile> OpenRegular(const std::string& Path);
    int Descriptor = -1;
    std::uint64_t Bytes = 0;
    TFileId Identity;
};

// Opens Path as a regular file (OpenFile's TOpenAs::Regular). Errors concern Path: "can't open
// it: ERRNO", "can't read it: it is a folder", "can't read it: it is not a regular file".
TExpected<TFile> OpenRegular(const std::string& Path);

// Reads Size bytes of Fd from its start into Bytes. An error of Action "can't read it" and no
// Concerns when reading fails, when Size can't be held in memory, or when the file holds fewer
// or more bytes than Size (Reason "it changed while it was read").
TExpected<void> ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes);

// The bytes of a regular file, mapped privately and writable (changes stay the process's own):
// read only where they are used, so under a TBusGuard.
class TMappedFile {
  public:
    TMappedFile() = default;
    ~TMappedFile();
    TMappedFile(TMappedFile&& Other) noexcept;
    TMappedFile& operator=(TMappedFile&& Other) noexcept;
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    char* Data() const { return Start; }
    std::size_t Size() const { return Length; }
    std::string_view Bytes() const { return {Start, Length}; }

  private:
    friend TExpected<TMappedFile> MapFile(int Fd, std::uint64_t Size);
    char* Start = nullptr;
    std::size_t Length = 0;
};

// Maps the Size bytes of the regular file open as Fd; an empty file gives no bytes. An error of
// Action "can't read it" and no Concerns when it can't be mapped.
TExpected<TMappedFile> MapFile(int Fd, std::uint64_t Size);

// The bytes of an input: a regular file mapped (read only as far as they are used, so under a
// TBusGuard), or all that a pipe or terminal gave.
struct TInputBytes {
    TMappedFile Mapped;
    std::string Read;
    bool IsMapped = false;
    std::string_view Bytes() const { return IsMapped ? Mapped.Bytes() : std::string_view(Read); }
};

// Reads the file at Path, or standard input for "" and "-"; errors concern Concerns. A device
// (other than a terminal) or a socket is refused before it is opened or read, as /dev/zero would
// never end; a FIFO is waited on as a pipe is, since the user named it as the input.
TExpected<TInputBytes> ReadInput(const std::string& Path, const std::string& Concerns);

// ---- The SIGBUS guard: one handler for mapped bytes that a shrinking file took away

// While it lives, any SIGBUS ends the process at once with status 1 and Message (up to 4 KiB, a
// whole line) on standard error; the guard and handler before it come back when it ends.
class TBusGuard {
  public:
    explicit TBusGuard(std::string_view Message);
    ~TBusGuard();
    TBusGuard(const TBusGuard&) = delete;
    TBusGuard& operator=(const TBusGuard&) = delete;

  private:
    std::string Previous;
    bool PreviousAnywhere = false;
    struct sigaction PreviousAction = {};
};

// From now on, for the life of the process, a fault on the bytes given to GuardRange (a mapped
// file cut while they were in use) writes Message (up to 4 KiB) to standard error and ends the
// process with status 1, at once. A fault anywhere else still ends it as SIGBUS does. Allocates
// nothing.
void GuardMappedReads(std::string_view Message);

// The Length bytes at Start are those GuardMappedReads watches, in place of any before.
void GuardRange(const void* Start, std::size_t Length) noexcept;

// No bytes are watched any more, if Start is the range watched now.
void UnguardRange(const void* Start) noexcept;

// ---- Hexadecimal and build-ID text

// Writes the Count bytes at Bytes as lower-case hexadecimal, two digits each, from Out on;
// returns the end of what it wrote. Allocates nothing.
char* PutLowerHex(const void* Bytes, std::size_t Count, char* Out) noexcept;

// Count bytes as lower-case hexadecimal, two digits each: the text of a build ID.
std::string LowerHex(const void* Bytes, std::size_t Count);

// Writes the Digits lowest hexadecimal digits of Value (at most 16) in upper case from Out on;
// returns the end of what it wrote. Allocates nothing.
char* PutUpperHex(std::uint64_t Value, unsigned Digits, char* Out) noexcept;

// Value in upper-case hexadecimal, eight digits: a report's address line.
std::string UpperHex8(std::uint32_t Value);

// The value of each byte as a hexadecimal digit, 16 for what is none. A table rather than
// comparisons: in addresses digits and letters come mixed, so branches on them would be guessed
// wrong often.
inline constexpr auto HexDigitValues = [] {
    std::array<unsigned char, 256> Table{};
    for (unsigned C = 0; C < 256; ++C)
        Table[C] = C >= '0' && C <= '9'   ? static_cast<unsigned char>(C - '0')
                   : C >= 'A' && C <= 'F' ? static_cast<unsigned char>(C - 'A' + 10)
                   : C >= 'a' && C <= 'f' ? static_cast<unsigned char>(C - 'a' + 10)
                                          : 16;
    return Table;
}();

// The value of the digit Byte of a base up to 16: 0-9, A-F and a-f give 0 to 15, every other
// byte 16.
inline unsigned HexDigitValue(char Byte) noexcept {
    return HexDigitValues[static_cast<unsigned char>(Byte)];
}

// The longest build ID the formats carry, in bytes.
inline constexpr std::size_t MaxBuildIdBytes = 64;

// Whether Text is a build ID as the tools write it: lower-case hexadecimal of even length, 2 to
// 128 digits.
bool IsBuildIdText(std::string_view Text) noexcept;

// Decodes the build ID Digits (hexadecimal of either case, even length, 2 to 128 digits) into
// Out; returns the number of bytes, or 0 (with Out's bytes undefined) when Digits are no build
// ID. Allocates nothing.
std::size_t DecodeBuildId(std::string_view Digits, unsigned char (&Out)[MaxBuildIdBytes]) noexcept;

// ---- UTF-8

// The length of the valid UTF-8 sequence of two to four bytes that Bytes begins with (Left bytes
// available, at least one), or 0 when it begins none: no overlong forms, no surrogates, nothing
// above U+10FFFF. Allocates nothing.
std::size_t Utf8SequenceLength(const unsigned char* Bytes, std::size_t Left) noexcept;

// Whether Text is valid UTF-8: ASCII and the sequences Utf8SequenceLength takes.
bool IsValidUtf8(std::string_view Text) noexcept;

// ---- LEB128

// Appends Value as unsigned LEB128: seven bits a byte, lowest first, the high bit on all but
// the last.
void AppendUleb128(std::string& Out, std::uint64_t Value);

// Reads an unsigned LEB128 number of at most Bits bits (32 or 64) at At, before End, into
// Value and moves At past it. False, with At and Value left as they were, when it runs into
// End, takes more bytes than Bits need (5 for 32, 10 for 64) or holds a value above Bits bits.
// Allocates nothing.
bool ReadUleb128(const unsigned char*& At, const unsigned char* End, unsigned Bits,
                 std::uint64_t& Value) noexcept;

// Moves At past one LEB128 number of either sign that a 64-bit value fits in (at most 10
// bytes). False, with At left as it was, when it runs into End or takes more bytes.
bool SkipLeb128(const unsigned char*& At, const unsigned char* End) noexcept;

} // namespace quarnel::support
