// SPDX-License-Identifier: MIT
// The map file: its tables in memory (MapTables), the buffered reader, the loader and the writer.
#pragma once

#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/support.h"
#include "quarnel/text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel {

// One line record: 12 bytes in the file, three fields in this order.
struct TSR {
    std::uint32_t FileIndex;
    std::uint32_t LineNumber;
    std::uint32_t Address;
    friend bool operator==(const TSR&, const TSR&) = default;
};
static_assert(sizeof(TSR) == 12, "a line record is three packed 32-bit fields");

// A table of fixed-width entries. Count is what the file claims; only the first Stored entries
// are held, because everything the file did not deliver reads as zero. The entries lie in a
// block of their own or, when the map file is mapped, in its bytes, as the file has them.
template <class T> class TFixedTable {
  public:
    std::uint32_t Count() const { return Claimed; }
    std::uint32_t Stored() const { return Held; }
    // Entry Index (below Count()); entries past the stored ones are all zero.
    T At(std::uint32_t Index) const {
        T Entry{};
        if (Index < Held) std::memcpy(&Entry, View + std::size_t{Index} * sizeof(T), sizeof(T));
        return Entry;
    }
    // The stored entries, one after another (not aligned for T where they lie in the file).
    const void* Data() const { return View; }

  private:
    friend class TMapLoader;
    TBlock<T> Entries;
    const unsigned char* View = nullptr;
    std::uint32_t Claimed = 0;
    std::uint32_t Held = 0;
};

// A table of optional names, kept in one block as in the file: a length byte, then the text; a
// length of 0 is an absent name. Entries past the stored ones are absent. The block is the map
// file's own bytes where it is mapped and they all arrived, else a copy.
class TNameTable {
  public:
    std::uint32_t Count() const { return Claimed; }
    std::uint32_t Stored() const { return Held; }
    // Name Index (below Count()), or nothing when it is absent.
    std::optional<std::string_view> At(std::uint32_t Index) const;
    // Bytes of names held.
    std::size_t HeldBytes() const { return Used; }
    // Starts loading the entry that At(Index) begins its walk from. Changes nothing.
    void PrefetchAnchor(std::uint32_t Index) const;
    // Starts loading the bytes that At(Index) walks over; best after PrefetchAnchor(Index) has
    // had time to arrive, as it reads that entry. Changes nothing.
    void PrefetchName(std::uint32_t Index) const;
    // Whether each name is found through the places the map's trailer keeps (loaded in place).
    bool Placed() const { return Places != nullptr; }

  private:
    friend class TMapLoader;
    static constexpr std::uint32_t AnchorEvery = 16;
    // Name Index found by walking the names from the first, as the whole table is read; absent
    // where the walk leaves the names held.
    std::optional<std::string_view> WalkTo(std::uint32_t Index) const;
    TBlock<unsigned char> Bytes;
    const unsigned char* View = nullptr; // Bytes, or the names in the mapped file
    std::size_t Used = 0;
    // Offset in Bytes of every 16th name, so that a lookup walks at most 15 length bytes.
    TBlock<std::uint64_t> Anchors;
    // Loaded in place: the place of every name's length byte in View, and the end, as the
    // trailer keeps them (little-endian words, in the mapped file); else null.
    const unsigned char* Places = nullptr;
    std::uint32_t Claimed = 0;
    std::uint32_t Held = 0;
};

// The most maps of further modules a map's trailer holds (sections 4).
inline constexpr std::size_t MaxModuleMaps = 256;
// The limits of a trailer's build ID (raw bytes) and module name, in the map's and the report's.
inline constexpr std::size_t MaxBuildIdBytes = support::MaxBuildIdBytes;
inline constexpr std::size_t MaxModuleNameBytes = 255;
// The one version of the inline chains' payload (its first byte) that this reader knows, and the
// fewest bytes such a payload takes: the version and four counts. A chain section that breaks
// either is passed over unread.
inline constexpr unsigned char InlineChainsVersion = 1;
inline constexpr std::size_t MinInlineChainsBytes = 5;

// Whether Name can stand as the module's name of a trailer, the map's or the report's: 1 to 255
// bytes of UTF-8 (support::IsValidUtf8) with no NUL and no '/', a file name.
bool IsModuleName(std::string_view Name);

// What a map's trailer held, after the last source-file name: each part empty where the map has
// no trailer, or the trailer no valid section of that tag. Filled only by the loader's reader
// (LoadMapFile, ReadMapTrailer).
class TMapTrailer {
  public:
    // Whether the map holds a trailer of the version this reader knows.
    bool Present() const { return Found; }
    // The raw bytes of the program's GNU build ID (1 to 64), or empty.
    std::string_view BuildId() const {
        return {reinterpret_cast<const char*>(BuildIdBytes), BuildIdLength};
    }
    // The module's file name (IsModuleName), or empty.
    std::string_view Module() const { return ModuleName.View(); }
    // The raw payload of the inline chains' section, of the version this reader knows, or empty.
    std::string_view InlineChains() const {
        return {reinterpret_cast<const char*>(ChainsView), ChainsLength};
    }
    // Whether the map's routines come from a symbol table alone, without source lines (tag 5).
    bool SymbolsOnly() const { return SymbolsOnlyFlag; }
    // Of a map loaded in place: the images of the tables' search indexes (section 6) and of the
    // inline chains searchable in place (section 7), as TAddressIndex::Adopt and
    // TInlineChains::Adopt take them; empty otherwise.
    std::string_view SymbolIndex() const { return SymbolIndexView; }
    std::string_view RecordIndex() const { return RecordIndexView; }
    std::string_view InlineChainsInPlace() const { return ChainsInPlaceView; }
    // The maps of further modules (sections 4 of version 1, at most MaxModuleMaps): each the
    // bytes of a whole map file, tables and trailer, in the mapped file or a copy held by the
    // tables. Empty in a module's own map.
    std::size_t ModuleMapCount() const { return ModuleMapsHeld; }
    std::string_view ModuleMapAt(std::size_t Index) const { return ModuleMaps[Index]; }

  private:
    friend class TMapLoader;
    bool Found = false;
    std::uint8_t BuildIdLength = 0;
    unsigned char BuildIdBytes[MaxBuildIdBytes] = {};
    ShortText ModuleName;
    TBlock<unsigned char> Chains;
    // Chains, or the payload in the mapped file.
    const unsigned char* ChainsView = nullptr;
    std::size_t ChainsLength = 0;
    bool SymbolsOnlyFlag = false;
    // The bodies of sections 6 and 7, kept where they lie in the mapped file; section 6's
    // index images are parts of its body.
    std::string_view LookupView;
    std::string_view SymbolIndexView;
    std::string_view RecordIndexView;
    std::string_view ChainsInPlaceView;
    // The maps of further modules: views into the mapped file, or into ModuleCopies.
    std::array<std::string_view, MaxModuleMaps> ModuleMaps = {};
    std::size_t ModuleMapsHeld = 0;
    // The copies of module maps read from a file that is not mapped.
    std::array<TBlock<unsigned char>, MaxModuleMaps> ModuleCopies;
};

// The four tables of a map file, in file order, unchanged after loading, and what the trailer
// behind them held.
struct MapTables {
    TNameTable SymbolNames;
    TFixedTable<std::uint32_t> SymbolAddresses;
    TFixedTable<TSR> LineRecords;
    TNameTable SourceFileNames;
    // Whether the file held all four tables whole (else what was missing loaded as zeros).
    bool TablesWhole = false;
    // Whether a count was negative, which no map has: loading stopped at it, and the tables hold
    // what came before. What that means is the caller's to say (quarnel: run-time error 201).
    bool NegativeCount = false;
    TMapTrailer Trailer;
    // Whether the tables were loaded in place (TMapReading::InPlace): views into the mapped
    // file found through the trailer's structures, with the indexes taken from it.
    bool InPlace = false;
    // The mapped file that tables lie in, kept while they are used; null when they are copies.
    std::unique_ptr<TByteSource> Backing;
    // Whether the tables still hold what the file held when it was opened: false when they lie
    // in a mapped file that was written, cut or replaced in place since.
    bool Unchanged() const { return Backing == nullptr || Backing->Unchanged(); }
};

// The sequential reader of map files. A read that would pass the size learnt at open fails
// whole; after any failure every read delivers zero bytes, and the failure is never left.
class TBufferedReader {
  public:
    TBufferedReader() = default;
    TBufferedReader(const TBufferedReader&) = delete;
    TBufferedReader& operator=(const TBufferedReader&) = delete;

    // Reads from Source (opened as a map, see OpenForReading) and learns its size. False when it
    // is null, has no size, or an I/O error was pending (which this takes). 203 if no buffer can
    // be had.
    bool Open(std::unique_ptr<TByteSource> Source, std::size_t BufferSize);
    // Delivers exactly Count bytes into Destination, zeros where it has failed.
    void Read(void* Destination, std::size_t Count);
    // Reads one name: its length byte L into Out[0] and L bytes of text after it (Out must have
    // room for 256 bytes). Returns L; 0 means an absent name.
    std::size_t ReadName(unsigned char* Out);
    // The bytes in the buffer that are not yet delivered; empty when the buffer is used up or
    // the reader has failed. Valid until the next Read or ReadName.
    std::string_view Buffered() const {
        if (Failure) return {};
        return {Window + BufferStart, BufferEnd - BufferStart};
    }
    // Where the source is mapped: delivers the next Count bytes (at most Left()) and returns
    // them in place, once every piece they lie in has arrived; these are the fetches Read would
    // make. Null, with nothing delivered, where the source is not mapped or a piece fails (Read
    // then meets the failure).
    const unsigned char* InPlace(std::size_t Count);
    // Whether the bytes are delivered in place from a mapping, rather than copied.
    bool Mapped() const { return Mapping != nullptr; }
    // Where the source is mapped, the next byte in place, whether it has arrived or not (it is
    // read under the SIGBUS guard); null otherwise.
    const unsigned char* Here() const {
        return Mapping != nullptr ? reinterpret_cast<const unsigned char*>(Mapping) + Position
                                  : nullptr;
    }
    // Hands over the source, which Close would drop: the mapping tables were left in.
    std::unique_ptr<TByteSource> Release() { return std::move(Source); }
    // Delivers the first Count bytes of Buffered() (Count at most its size).
    void Consume(std::size_t Count);
    // Passes over the next Count bytes (at most Left(), else the reader fails), without making
    // them arrive where the source is mapped and without reading them where it can skip them.
    void Skip(std::uint64_t Count);
    // The most bytes the next Read delivers with no more than one fetch from the file: those in
    // the buffer or, when it is used up, the next fetch. Reads of these pieces one after another
    // make the very same fetches as one read of them all.
    std::size_t NextPiece() const {
        return BufferStart < BufferEnd ? BufferEnd - BufferStart : NextFetchSize();
    }
    // Closes the file and frees the buffer.
    void Close();

    bool Failed() const { return Failure; }
    // Bytes between the position and the size learnt at open.
    std::uint64_t Left() const { return FileSize - Position; }

  private:
    std::size_t NextFetchSize() const;
    bool Fetch(char* Destination, std::size_t Want);
    bool Arrive(std::size_t Want);
    bool Refill();

    std::unique_ptr<TByteSource> Source;
    const char* Mapping = nullptr; // the source's bytes, where it is mapped
    TBlock<char> Buffer;
    const char* Window = nullptr; // the buffer, or the mapped bytes of the last fetch
    std::size_t BufferSize = 0;
    std::size_t BufferStart = 0;
    std::size_t BufferEnd = 0;
    std::uint64_t FileSize = 0;
    std::uint64_t Position = 0;
    std::uint64_t Fetched = 0;
    bool Failure = false;
};

// The buffer every map file is read through.
inline constexpr std::size_t MapBufferSize = 65535;

// Told of the address tables' entries while the loader fills them, so that work over them can be
// done as they arrive, while they are still in the cache, instead of walking the tables again.
class TTableWatcher {
  public:
    enum class TTable { SymbolAddresses, LineRecords };
    // Table's Stored entries (of Count claimed) will lie at Entries (null when none is stored),
    // where they stay. Called once for each table, before any of its entries arrives.
    virtual void Begin(TTable Table, const void* Entries, std::uint32_t Stored,
                       std::uint32_t Count) = 0;
    // The first Ready entries of Table are in place, as At gives them (a failed read's zeros
    // too); Ready only grows, and the last call of a table gives all its stored entries.
    virtual void Filled(TTable Table, std::uint32_t Ready) = 0;
    // Loading in place: Table's Stored entries (of Count) lie at Entries, and Words is the image
    // of their index that the map's trailer keeps. True where the watcher takes it instead of
    // being told of the entries; false (a watcher that only watches) makes the loader read the
    // map as a whole. Called once for each table, instead of Begin and Filled.
    virtual bool Adopt(TTable /*Table*/, const void* /*Entries*/, std::uint32_t /*Stored*/,
                       std::uint32_t /*Count*/, std::string_view /*Words*/) {
        return false;
    }

  protected:
    ~TTableWatcher() = default;
};

// How a map is read: whole, front to back, or in place, where the file is mapped and its
// trailer holds the lookup's structures that agree with its tables (else whole).
enum class TMapReading : std::uint8_t { Whole, InPlace };

// Loads the map file Name into tables, telling Watcher (if any) of the address tables as they
// fill. Nothing when it can't be opened (see TBufferedReader); a damaged or short file loads
// with zeros for what is missing; a negative count stops the loading (NegativeCount). Exhausted
// memory ends the process with run-time error 203.
std::optional<MapTables> LoadMapFile(const ShortText& Name, TTableWatcher* Watcher = nullptr);
// The same over an already opened source. InPlace, with a Watcher to take the indexes, reads
// nothing of the tables where the map allows it: the trailer is found through the locator at
// the file's end and the tables through its section 6, whose counts and places are checked
// against the tables' own counts and the file's size; where any check fails, or Watcher
// refuses an index, the map is read whole, as it always was.
std::optional<MapTables> LoadMapFile(std::unique_ptr<TByteSource> Source,
                                     TTableWatcher* Watcher = nullptr,
                                     TMapReading Reading = TMapReading::Whole);

// What a map file holds, for writing one.
struct TMapContent {
    std::vector<std::optional<std::string>> SymbolNames;
    std::vector<std::uint32_t> SymbolAddresses;
    std::vector<TSR> LineRecords;
    std::vector<std::optional<std::string>> SourceFileNames;
};

// Returns the map file bytes of Content. The symbol count is that of SymbolNames; missing
// addresses are written as 0. A name longer than 255 bytes keeps its first 255; an absent or
// empty one is written with length 0.
std::string EncodeMapFile(const TMapContent& Content);

// Loads the map whose whole file is Bytes (a module's map out of a section 4), as LoadMapFile
// loads a file: its tables are views into Bytes where they can be, which must outlive them,
// and its trailer's sections 4 are ignored. Watcher and Reading as for LoadMapFile: a module's
// map with its structures is answered in place as a map file is. Exhausted memory ends the
// process with run-time error 203.
MapTables LoadModuleMap(std::string_view Bytes, TTableWatcher* Watcher = nullptr,
                        TMapReading Reading = TMapReading::Whole);

// The trailer of the map Bytes held in memory, read by the loader's own reader (LoadMapFile
// reads the same); nothing when Bytes hold no map (see MapTablesEnd). Reads only the trailer.
std::optional<TMapTrailer> ReadMapTrailer(std::string_view Bytes);

// What a map trailer holds, for writing one; an empty field is left out.
struct TMapTrailerFields {
    std::string_view BuildId = {};      // the raw bytes of the program's GNU build ID
    std::string_view Module = {};       // the module's file name
    std::string_view InlineChains = {}; // the payload EncodeInlineChains writes
    bool SymbolsOnly = false;           // routines from a symbol table alone (tag 5)
    // The whole map files of further modules, each written as a section 4 (at most
    // MaxModuleMaps; a module's map holds none of its own).
    std::vector<std::string_view> ModuleMaps = {};
    // The tables this trailer follows: where given, the lookup's structures are written too
    // (section 6, with the index images below; section 7 where ChainsInPlace is given), and the
    // locator after the end section.
    const TMapContent* Tables = nullptr;
    std::string_view SymbolIndex = {};   // AddressIndexImage of the routine addresses
    std::string_view RecordIndex = {};   // AddressIndexImage of the line records
    std::string_view ChainsInPlace = {}; // TInlineChains::InPlaceImage of InlineChains
};

// The field of a trailer that its writer refused (LeftOut: the report trailer's alone, as are
// ModuleTable, FrameList, Text: the report's module table, frame list and Signal, Thread or
// Time lines; ModuleMaps: the map trailer's sections 4.)
enum class TTrailerField : std::uint8_t {
    None,
    BuildId,
    Module,
    LeftOut,
    ModuleTable,
    FrameList,
    Text,
    ModuleMaps
};

// Which field of a trailer holding BuildId (raw bytes) and Module its reader would drop, where
// IsName is that reader's rule for a module's name; None when it keeps both (an empty field is
// left out, never dropped).
TTrailerField DroppedField(std::string_view BuildId, std::string_view Module,
                           bool (*IsName)(std::string_view));

// The map trailer of Fields, which the loader reads back as TMapTrailer field for field;
// nothing, with the field in Refused (where given), when a field holds what the loader would
// drop: a build ID of more than MaxBuildIdBytes, a module name that IsModuleName refuses.
std::optional<std::string> EncodeMapTrailer(const TMapTrailerFields& Fields,
                                            TTrailerField* Refused = nullptr);

// One section of a map trailer: its tag (1 build ID, 2 module, 3 inline chains, 6 the lookup's
// structures, 7 the chains in place, 0 the end) and its payload.
struct TTrailerSection {
    std::uint16_t Tag;
    std::string_view Payload;
};
// A map trailer of any shape: the magic, the version, Sections in the given order and the end
// section. For laying out damaged and unusual trailers; the tools write through
// EncodeMapTrailer.
std::string EncodeMapTrailerSections(const std::vector<TTrailerSection>& Sections);

// Where the four tables of the map bytes Bytes end (and a trailer may begin), or nothing when a
// count is negative or the tables run past the end: then Bytes hold no map.
std::optional<std::size_t> MapTablesEnd(std::string_view Bytes);

} // namespace quarnel
