// SPDX-License-Identifier: MIT
// The ELF files of quarnel-mkmap and quarnel-mkerr: opened, read and checked one way, with their
// notes and symbols; the generic file helpers under them are the support component's.
#pragma once

#include "quarnel/expected.h"
#include "quarnel/support.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::elf {

// ---- ELF files

// How the bytes of an ELF file are held.
enum class TReading : std::uint8_t {
    Whole, // read into memory: nothing that happens to the file later reaches them
    Mapped // mapped privately: read only where used, so under a support::TBusGuard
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
    support::TFileId Id() const { return Identity; }
    // All of the file's bytes (of the mapping, where mapped).
    std::string_view Bytes() const { return {Data, Length}; }

  private:
    friend TExpected<TElfFile> OpenElf(const std::string& Path, TReading How);
    friend TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes);
    void Reset();
    std::string Name;
    support::TFileId Identity;
    std::vector<char> Held;      // TReading::Whole
    support::TMappedFile Mapped; // TReading::Mapped
    char* Data = nullptr;
    std::size_t Length = 0;
    ::Elf* Handle = nullptr;
};

// Opens the ELF file at Path with support::OpenRegular, looks at its first bytes (so a large file
// that is not ELF is refused before it is read) and reads or maps it. Errors concern Path: those of
// support::OpenRegular and support::ReadWhole, and "it is not an ELF file".
TExpected<TElfFile> OpenElf(const std::string& Path, TReading How);

// An ELF file of Bytes held in memory, with no path; "it is not an ELF file" when they are not.
TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes);

// ---- Build IDs

// The GNU build ID of File (its NT_GNU_BUILD_ID note) as raw bytes; empty when it has none.
std::vector<unsigned char> BuildIdBytes(::Elf* File);

// The build ID of File as lower-case hexadecimal; empty when it has none.
std::string BuildIdHex(::Elf* File);

// ---- Sections

// Whether File has a section that Wanted accepts, given its header and its name ("" where it
// has none).
bool HasSection(::Elf* File,
                const std::function<bool(const GElf_Shdr& Header, const char* Name)>& Wanted);

// ---- Function symbols

// Which symbol tables a scan reads.
enum class TSymbolTables : std::uint8_t {
    FullElseDynamic, // the full table (.symtab), or the dynamic one where it was stripped
    Both,            // every full and dynamic table there is
    // Both, and the full table that stripped distribution programs keep compressed in their
    // .gnu_debugdata section (the "MiniDebugInfo"), where libdwfl can read it
    Every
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
