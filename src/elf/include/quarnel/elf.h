// SPDX-License-Identifier: MIT
// The ELF files of quarnel-mkmap and quarnel-mkerr: one way of opening, reading and checking them.
#pragma once

#include "quarnel/expected.h"

#include <libelf.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::elf {

// ---- Paths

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

// ---- Files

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

// Opens Path for reading without waiting (O_NONBLOCK: a FIFO without a writer or a device is
// never waited on) and refuses anything but a regular file. Errors concern Path: "can't open
// it: ERRNO", "can't read it: it is a folder", "can't read it: it is not a regular file".
TExpected<TFile> OpenRegular(const std::string& Path);

// Reads Size bytes of Fd from its start into Bytes. An error of Action "can't read it" and no
// Concerns when reading fails, when Size can't be held in memory, or when the file holds fewer
// or more bytes than Size (Reason "it changed while it was read").
TExpected<void> ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes);

// The bytes of a regular file, mapped privately and writable (changes stay the process's own):
// read only where they are used, so under a TBusGuard.
class TMapping {
  public:
    TMapping() = default;
    ~TMapping();
    TMapping(TMapping&& Other) noexcept;
    TMapping& operator=(TMapping&& Other) noexcept;
    TMapping(const TMapping&) = delete;
    TMapping& operator=(const TMapping&) = delete;

    char* Data() const { return Start; }
    std::size_t Size() const { return Length; }
    std::string_view Bytes() const { return {Start, Length}; }

  private:
    friend TExpected<TMapping> MapFile(int Fd, std::uint64_t Size);
    char* Start = nullptr;
    std::size_t Length = 0;
};

// Maps the Size bytes of the regular file open as Fd; an empty file gives no bytes. An error of
// Action "can't read it" and no Concerns when it can't be mapped.
TExpected<TMapping> MapFile(int Fd, std::uint64_t Size);

// ---- ELF files

// How the bytes of an ELF file are held.
enum class TReading : std::uint8_t {
    Whole, // read into memory: nothing that happens to the file later reaches them
    Mapped // mapped privately: read only where used, so under a TBusGuard
};

// An ELF file and libelf's handle on its bytes, which this class holds (libelf never opens or
// maps the file itself).
class TElfFile {
  public:
    TElfFile() = default;
    ~TElfFile();
    TElfFile(TElfFile&& Other) noexcept;
    TElfFile& operator=(TElfFile&& Other) noexcept;
    TElfFile(const TElfFile&) = delete;
    TElfFile& operator=(const TElfFile&) = delete;

    ::Elf* Get() const { return Handle; }
    const std::string& Path() const { return Name; }
    TFileId Id() const { return Identity; }
    // All of the file's bytes (of the mapping, where mapped).
    std::string_view Bytes() const { return {Data, Length}; }

  private:
    friend TExpected<TElfFile> OpenElf(const std::string& Path, TReading How);
    friend TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes);
    void Reset();
    std::string Name;
    TFileId Identity;
    std::vector<char> Held; // TReading::Whole
    TMapping Mapped;        // TReading::Mapped
    char* Data = nullptr;
    std::size_t Length = 0;
    ::Elf* Handle = nullptr;
};

// Opens the ELF file at Path with OpenRegular, looks at its first bytes (so a large file that is
// not ELF is refused before it is read) and reads or maps it. Errors concern Path: those of
// OpenRegular and ReadWhole, and "it is not an ELF file".
TExpected<TElfFile> OpenElf(const std::string& Path, TReading How);

// An ELF file of Bytes held in memory, with no path; "it is not an ELF file" when they are not.
TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes);

// ---- The SIGBUS guard

// While it lives, a SIGBUS (a mapped file that shrank under its reader) ends the process at once
// with status 1 and Message (up to 4 KiB, a whole line) on standard error; the handler before it
// comes back when it ends. One lives at a time.
class TBusGuard {
  public:
    explicit TBusGuard(std::string_view Message);
    ~TBusGuard();
    TBusGuard(const TBusGuard&) = delete;
    TBusGuard& operator=(const TBusGuard&) = delete;
};

// ---- Build IDs

// The GNU build ID of File (its NT_GNU_BUILD_ID note) as raw bytes; empty when it has none.
std::vector<unsigned char> BuildIdBytes(::Elf* File);

// The build ID of File as lower-case hexadecimal; empty when it has none.
std::string BuildIdHex(::Elf* File);

// Count bytes as lower-case hexadecimal, two digits each.
std::string LowerHex(const void* Bytes, std::size_t Count);

// ---- Function symbols

// Which symbol tables a scan reads.
enum class TSymbolTables : std::uint8_t {
    FullElseDynamic, // the full table (.symtab), or the dynamic one where it was stripped
    Both             // every full and dynamic table there is
};

// A defined function symbol (STT_FUNC or STT_GNU_IFUNC, not undefined).
struct TFunctionSymbol {
    const char* Name = ""; // never null; empty when it has none
    std::uint64_t Value = 0;
    std::uint64_t Size = 0;
    bool Indirect = false; // STT_GNU_IFUNC: Value is its resolver
    bool Absolute = false; // SHN_ABS: Value is no address of the file's code
    bool Global = false;   // STB_GLOBAL or STB_WEAK
};

// Calls Visit for each defined function symbol of File's Tables, in the order they are stored.
void ForEachFunctionSymbol(::Elf* File, TSymbolTables Tables,
                           const std::function<void(const TFunctionSymbol&)>& Visit);

} // namespace quarnel::elf
