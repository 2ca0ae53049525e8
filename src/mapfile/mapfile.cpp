// SPDX-License-Identifier: MIT
// The map file reader, loader and writer.
#include "quarnel/mapfile.h"

#include "quarnel/ioerror.h"
#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/support.h"
#include "quarnel/text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

namespace quarnel {

namespace {

// The tags of the map trailer's sections.
constexpr std::uint16_t TagEnd = 0;
constexpr std::uint16_t TagBuildId = 1;
constexpr std::uint16_t TagModule = 2;
constexpr std::uint16_t TagInlineChains = 3;
constexpr std::uint16_t TagLookup = 6;
constexpr std::uint16_t TagChainsInPlace = 7;
// The sections read in place (6 and 7) begin with their version, then a byte P and P bytes of
// padding, so that their body begins on a 64-byte line of the map; each array in them begins on
// a line of its own.
constexpr unsigned char InPlaceVersion = 1;
constexpr std::size_t InPlaceLine = 64;
// Section 6's body begins with a line of seven words: the three counts, the bytes of the two name
// tables and of the two index images.
constexpr std::size_t LookupHeadWords = 7;
// The last 16 bytes of a map with section 6: where its trailer begins (8 bytes) and this magic.
constexpr std::string_view LocatorMagic{"QRNLLOC\x1A", 8};
constexpr std::size_t LocatorBytes = 16;
constexpr std::uint16_t TagModuleMap = 4;
constexpr std::uint16_t TagSymbolsOnly = 5;
// The one version of a module map's payload, its first byte, and the fewest bytes it takes: the
// version and the four counts of an empty map.
constexpr unsigned char ModuleMapVersion = 1;
constexpr std::size_t MinModuleMapBytes = 1 + 16;
// The map trailer's magic ("QRNLTRL" and byte 26) and the one version this reader knows.
constexpr std::string_view TrailerMagic{"QRNLTRL\x1A", 8};
constexpr unsigned char TrailerVersion = 1;

} // namespace

bool IsModuleName(std::string_view Name) {
    return !Name.empty() && Name.size() <= MaxModuleNameBytes && support::IsValidUtf8(Name) &&
           Name.find_first_of(std::string_view("\0/", 2)) == std::string_view::npos;
}

namespace {

std::uint32_t WordAt(const unsigned char* Words, std::size_t Index) {
    std::uint32_t Value;
    std::memcpy(&Value, Words + Index * sizeof Value, sizeof Value);
    return Value;
}

std::uint64_t ToLine(std::uint64_t Bytes) {
    return (Bytes + InPlaceLine - 1) / InPlaceLine * InPlaceLine;
}

} // namespace

std::optional<std::string_view> TNameTable::WalkTo(std::uint32_t Index) const {
    std::size_t Offset = 0;
    for (std::uint32_t Skip = Index; Skip != 0 && Offset < Used; --Skip)
        Offset += 1u + View[Offset];
    if (Offset >= Used || Offset + 1 + View[Offset] > Used) return std::nullopt;
    const std::size_t Length = View[Offset];
    if (Length == 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(View + Offset + 1), Length);
}

std::optional<std::string_view> TNameTable::At(std::uint32_t Index) const {
    if (Index >= Held) return std::nullopt;
    if (Places != nullptr) {
        // A name is taken where its place says when its length byte reaches the next place;
        // else the places disagree with the names, and the names are walked as they are read.
        const std::uint32_t From = WordAt(Places, Index);
        const std::uint32_t To = WordAt(Places, std::size_t{Index} + 1);
        if (From >= To || To > Used || std::uint32_t{1} + View[From] != To - From)
            return WalkTo(Index);
        if (View[From] == 0) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(View + From + 1), View[From]);
    }
    const unsigned char* Block = View;
    std::uint64_t Offset = Anchors.Data()[Index / AnchorEvery];
    for (std::uint32_t Skip = Index % AnchorEvery; Skip != 0; --Skip)
        Offset += 1u + Block[Offset];
    std::size_t Length = Block[Offset];
    if (Length == 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(Block + Offset + 1), Length);
}

void TNameTable::PrefetchAnchor(std::uint32_t Index) const {
    if (Index >= Held) return;
    if (Places != nullptr)
        PrefetchCacheLine(Places + std::size_t{Index} * sizeof(std::uint32_t));
    else
        PrefetchCacheLine(Anchors.Data() + Index / AnchorEvery);
}

void TNameTable::PrefetchName(std::uint32_t Index) const {
    if (Index >= Held) return;
    if (Places != nullptr) {
        const std::uint32_t From = WordAt(Places, Index);
        if (From < Used) PrefetchCacheLine(View + From);
        return;
    }
    // The walk covers up to 16 names from the anchor; four lines hold them when they are short,
    // as names mostly are.
    std::size_t From = Anchors.Data()[Index / AnchorEvery];
    std::size_t To = std::min<std::size_t>(From + std::size_t{4} * 64, Used);
    for (std::size_t Offset = From; Offset < To; Offset += 64)
        PrefetchCacheLine(View + Offset);
}

bool TBufferedReader::Open(std::unique_ptr<TByteSource> Opened, std::size_t Size) {
    // An error left by an earlier write or open makes this open fail; it is taken here.
    if (TakeIoError() != 0 || Opened == nullptr || Opened->Size() < 0) return false;
    Source = std::move(Opened);
    BufferSize = Size != 0 ? Size : 1;
    Buffer = TBlock<char>();
    // A mapped source is read in place: the pieces are the same, but no buffer is filled.
    Mapping = Source->Mapping();
    if (Mapping == nullptr) Buffer.Reserve(BufferSize);
    Window = Mapping != nullptr ? Mapping : Buffer.Data();
    BufferStart = BufferEnd = 0;
    FileSize = static_cast<std::uint64_t>(Source->Size());
    Position = Fetched = 0;
    Failure = false;
    return true;
}

// The size of the next refill: min(BufferSize, bytes not yet fetched from the file).
std::size_t TBufferedReader::NextFetchSize() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(BufferSize, FileSize - Fetched));
}

// Fetches the next Want bytes of the file into Destination; false (and the failure state) when
// fewer come, the system reports an error or nothing is left to fetch.
bool TBufferedReader::Fetch(char* Destination, std::size_t Want) {
    std::size_t Got = 0;
    while (Got < Want && !IoErrorPending()) {
        int Error = 0;
        std::int64_t Step = Source->Read(Destination + Got, Want - Got, Error);
        if (Step < 0) SetIoError(Error);
        if (Step <= 0) break;
        Got += static_cast<std::size_t>(Step);
    }
    Fetched += Got;
    if (TakeIoError() != 0 || Got < Want || Want == 0) {
        Failure = true;
        return false;
    }
    return true;
}

// Makes the next Want bytes of the mapped file arrive in place; false (and the failure state)
// as Fetch when they can't: the pieces fail as they do when read.
bool TBufferedReader::Arrive(std::size_t Want) {
    bool Came = false;
    if (!IoErrorPending() && Want != 0) {
        int Error = 0;
        Came = Source->Populate(Fetched, Want, Error);
        if (!Came && Error != 0) SetIoError(Error);
    }
    if (TakeIoError() != 0 || !Came) {
        Failure = true;
        return false;
    }
    Fetched += Want;
    return true;
}

// Fills the buffer with the next refill (in place where mapped); false (and the failure state,
// with an empty buffer) when that fails.
bool TBufferedReader::Refill() {
    BufferStart = 0;
    BufferEnd = 0;
    std::size_t Want = NextFetchSize();
    if (Mapping != nullptr) {
        const std::uint64_t At = Fetched;
        if (!Arrive(Want)) return false;
        Window = Mapping + At;
    } else if (!Fetch(Buffer.Data(), Want)) {
        return false;
    }
    BufferEnd = Want;
    return true;
}

const unsigned char* TBufferedReader::InPlace(std::size_t Count) {
    if (Mapping == nullptr || Failure || Count > Left()) return nullptr;
    // Every piece the bytes reach into must arrive before any of them is delivered; pieces that
    // came are simply probed again by the Read that meets a failure.
    const std::uint64_t End = Position + Count;
    std::uint64_t Probed = Fetched;
    std::size_t Last = 0;
    while (Probed < End) {
        Last = static_cast<std::size_t>(std::min<std::uint64_t>(BufferSize, FileSize - Probed));
        int Error = 0;
        if (IoErrorPending() || !Source->Populate(Probed, Last, Error)) return nullptr;
        Probed += Last;
    }
    const auto* Start = reinterpret_cast<const unsigned char*>(Mapping + Position);
    if (Probed != Fetched) {
        // The last piece that arrived is the buffer now, as after the refills Read would make.
        Fetched = Probed;
        Window = Mapping + (Probed - Last);
        BufferEnd = Last;
        BufferStart = static_cast<std::size_t>(End - (Probed - Last));
    } else {
        BufferStart += Count;
    }
    Position = End;
    return Start;
}

void TBufferedReader::Read(void* Destination, std::size_t Count) {
    auto* Out = static_cast<char*>(Destination);
    if (Count == 0) return;
    if (Failure || Count > Left()) {
        Failure = true;
        std::memset(Out, 0, Count);
        return;
    }
    std::size_t Done = 0;
    while (Done < Count) {
        if (BufferStart == BufferEnd) {
            // A request that wants at least the whole next refill takes it straight into the
            // destination: the file sees the very same reads, and the bytes are copied once.
            std::size_t Want = NextFetchSize();
            if (Want != 0 && Count - Done >= Want) {
                const std::uint64_t At = Fetched;
                const bool Came = Mapping != nullptr ? Arrive(Want) : Fetch(Out + Done, Want);
                if (!Came) {
                    // As with a failed refill, nothing of the failed piece counts as delivered.
                    std::memset(Out + Done, 0, Count - Done);
                    return;
                }
                if (Mapping != nullptr) std::memcpy(Out + Done, Mapping + At, Want);
                Done += Want;
                continue;
            }
            if (!Refill()) {
                std::memset(Out + Done, 0, Count - Done);
                return;
            }
        }
        std::size_t Step = std::min(Count - Done, BufferEnd - BufferStart);
        std::memcpy(Out + Done, Window + BufferStart, Step);
        BufferStart += Step;
        Done += Step;
    }
    Position += Count;
}

void TBufferedReader::Consume(std::size_t Count) {
    BufferStart += Count;
    Position += Count;
}

void TBufferedReader::Skip(std::uint64_t Count) {
    if (Count == 0) return;
    if (Failure || Count > Left()) {
        Failure = true;
        return;
    }
    const auto InBuffer =
        static_cast<std::size_t>(std::min<std::uint64_t>(Count, BufferEnd - BufferStart));
    Consume(InBuffer);
    Count -= InBuffer;
    if (Count == 0) return;
    // The buffer is used up, so the position is where the next fetch begins. Mapped bytes need
    // not arrive to be passed, and a file that seeks need not be read.
    if (Mapping != nullptr || Source->SkipAhead(Count)) {
        Fetched += Count;
        Position += Count;
        return;
    }
    while (Count != 0 && Refill()) {
        const auto Step = static_cast<std::size_t>(std::min<std::uint64_t>(Count, BufferEnd));
        Consume(Step);
        Count -= Step;
    }
}

std::size_t TBufferedReader::ReadName(unsigned char* Out) {
    Read(Out, 1);
    std::size_t Length = Out[0];
    if (Length != 0) Read(Out + 1, Length);
    return Length;
}

void TBufferedReader::Close() {
    Source.reset();
    Mapping = nullptr;
    Buffer = TBlock<char>();
}

// Fills MapTables from a reader, section by section, holding only what the file delivers.
class TMapLoader {
  public:
    // Modules: whether the trailer's sections 4 are taken (a module's own map takes none).
    // Lazy: the trailer is read for a map loaded in place, whose large sections (3, 6, 7) are
    // kept where they lie without their bytes arriving.
    TMapLoader(TBufferedReader& Reader, TTableWatcher* Watcher, bool Modules = true,
               bool Lazy = false)
        : Reader(Reader), Watcher(Watcher), Modules(Modules), Lazy(Lazy) {}

    void LoadNames(TNameTable& Table) {
        Table.Claimed = ReadCount();
        // Each name takes at least its length byte, so the file bounds how many can be stored.
        const std::uint64_t Left = Reader.Left();
        std::uint64_t Storable = std::min<std::uint64_t>(Table.Claimed, Left);
        Table.Anchors.Reserve(static_cast<std::size_t>(Storable / TNameTable::AnchorEvery + 1));
        std::uint64_t* Anchors = Table.Anchors.Data();
        // In a mapped file the names stay where they are, as long as every one of them arrives.
        // A copy gets its block once, never moved: a name takes at most 256 bytes, and the names
        // at most the bytes left, but for the zeros of one whose text a failed read lost.
        const unsigned char* InFile = Reader.InPlace(0);
        unsigned char* Copy = nullptr;
        if (InFile == nullptr && Table.Claimed != 0) {
            const std::uint64_t Names = std::min<std::uint64_t>(Table.Claimed, Left + 1);
            Table.Bytes.Reserve(static_cast<std::size_t>(std::min(Left + 256, Names * 256)));
            Copy = Table.Bytes.Data();
        }
        std::uint32_t Index = 0;
        while (Index < Table.Claimed && !Reader.Failed()) {
            // The names that lie whole in the buffer are found by their length bytes and taken
            // at once; they are stored as in the file, so the bytes need no change.
            std::string_view Run = Reader.Buffered();
            const auto* Bytes = reinterpret_cast<const unsigned char*>(Run.data());
            std::size_t Taken = 0;
            while (Index < Table.Claimed && Taken < Run.size()) {
                std::size_t Next = Taken + 1 + Bytes[Taken];
                if (Next > Run.size()) break;
                if (Index % TNameTable::AnchorEvery == 0)
                    Anchors[Index / TNameTable::AnchorEvery] = Table.Used + Taken;
                Taken = Next;
                ++Index;
            }
            if (Taken != 0) {
                if (Copy != nullptr) std::memcpy(Copy + Table.Used, Bytes, Taken);
                Table.Used += Taken;
                Reader.Consume(Taken);
            }
            if (Index == Table.Claimed) break;
            // A name that runs over the end of the buffer, or the first one after it, is read
            // through the reader, which refills the buffer or fails.
            if (Index % TNameTable::AnchorEvery == 0)
                Anchors[Index / TNameTable::AnchorEvery] = Table.Used;
            unsigned char Name[256];
            const std::size_t Length = Reader.ReadName(Copy != nullptr ? Copy + Table.Used : Name);
            if (Copy == nullptr && Reader.Failed()) {
                // What the failed read delivered is no longer the file's bytes: from here on the
                // names are a copy.
                Table.Bytes.Reserve(Table.Used + 256);
                Copy = Table.Bytes.Data();
                if (Table.Used != 0) std::memcpy(Copy, InFile, Table.Used);
                std::memcpy(Copy + Table.Used, Name, 1 + Length);
            }
            Table.Used += 1 + Length;
            ++Index;
        }
        Table.Held = Index;
        if (Copy == nullptr) {
            Table.View = InFile;
        } else {
            Table.Bytes.Shrink(Table.Used);
            Table.View = Table.Bytes.Data();
        }
    }

    template <class T>
    void LoadFixed(TFixedTable<T>& Table, std::uint32_t Count, TTableWatcher::TTable Which) {
        Table.Claimed = Count;
        std::uint64_t Whole =
            Reader.Failed() ? 0 : std::min<std::uint64_t>(Count, Reader.Left() / sizeof(T));
        Table.Held = static_cast<std::uint32_t>(Whole);
        const std::size_t Bytes = static_cast<std::size_t>(Whole) * sizeof(T);
        if constexpr (std::endian::native == std::endian::little) {
            // In a mapped file the entries stay where they are, once all of them have arrived.
            const unsigned char* InFile = Whole != 0 ? Reader.InPlace(Bytes) : nullptr;
            if (InFile != nullptr) {
                Table.View = InFile;
                if (Watcher != nullptr) {
                    Watcher->Begin(Which, InFile, Table.Held, Count);
                    Watcher->Filled(Which, Table.Held);
                }
                FailPastTheEnd<T>(Whole, Count);
                return;
            }
        }
        if (Whole != 0) Table.Entries.Reserve(static_cast<std::size_t>(Whole));
        Table.View = reinterpret_cast<const unsigned char*>(Table.Entries.Data());
        if (Watcher != nullptr) Watcher->Begin(Which, Table.Entries.Data(), Table.Held, Count);
        // With a watcher, the entries are read piece by piece as the file delivers them, and the
        // watcher is told of each piece while it is fresh in the cache.
        auto* Out = reinterpret_cast<unsigned char*>(Table.Entries.Data());
        std::size_t Done = 0;
        std::size_t Swapped = 0; // words put in the machine's order
        do {
            std::size_t Piece = Bytes - Done;
            if (Watcher != nullptr && !Reader.Failed() && Reader.NextPiece() != 0)
                Piece = std::min(Piece, Reader.NextPiece());
            Reader.Read(Out + Done, Piece);
            Done += Piece;
            if constexpr (std::endian::native == std::endian::big) {
                auto* Words = reinterpret_cast<std::uint32_t*>(Out);
                for (; Swapped < Done / 4; ++Swapped)
                    Words[Swapped] = Swap(Words[Swapped]);
            }
            if (Watcher != nullptr)
                Watcher->Filled(Which, static_cast<std::uint32_t>(Done / sizeof(T)));
        } while (Done < Bytes);
        (void)Swapped;
        FailPastTheEnd<T>(Whole, Count);
    }

    // Where fewer than Count entries are Whole, the next one runs past the end: its read fails
    // whole and the reader with it.
    template <class T> void FailPastTheEnd(std::uint64_t Whole, std::uint32_t Count) {
        if (Whole >= Count) return;
        T Lost;
        Reader.Read(&Lost, sizeof(T));
    }

    // Reads the trailer after the last source-file name, if the file holds one: every section
    // that keeps its limits, until the end section, the end of the file or a section that runs
    // past it. Changes nothing in the tables.
    void LoadTrailer(TMapTrailer& Trailer) {
        unsigned char Head[TrailerMagic.size() + 1];
        if (Reader.Failed() || Reader.Left() < sizeof Head) return;
        Reader.Read(Head, sizeof Head);
        if (std::memcmp(Head, TrailerMagic.data(), TrailerMagic.size()) != 0 ||
            Head[TrailerMagic.size()] != TrailerVersion)
            return;
        Trailer.Found = true;
        bool Seen[8] = {};
        while (!Reader.Failed() && Reader.Left() >= 6) {
            unsigned char Raw[6];
            Reader.Read(Raw, 6);
            const std::uint16_t Tag = static_cast<std::uint16_t>(Raw[0] | Raw[1] << 8);
            const std::uint32_t Length = std::uint32_t{Raw[2]} | std::uint32_t{Raw[3]} << 8 |
                                         std::uint32_t{Raw[4]} << 16 | std::uint32_t{Raw[5]} << 24;
            if (Tag == TagEnd || Length > Reader.Left()) return;
            const bool First = Tag >= std::size(Seen) || !Seen[Tag];
            if (Tag < std::size(Seen)) Seen[Tag] = true;
            if (First && Tag == TagBuildId && Length >= 1 && Length <= MaxBuildIdBytes) {
                Reader.Read(Trailer.BuildIdBytes, Length);
                // Bytes a failed read did not deliver are no build ID.
                if (!Reader.Failed()) Trailer.BuildIdLength = static_cast<std::uint8_t>(Length);
            } else if (First && Tag == TagModule && Length >= 1 && Length <= MaxModuleNameBytes) {
                char Name[MaxModuleNameBytes];
                Reader.Read(Name, Length);
                const std::string_view Text(Name, Length);
                if (!Reader.Failed() && IsModuleName(Text)) Trailer.ModuleName = ShortText(Text);
            } else if (First && Tag == TagInlineChains && Length >= MinInlineChainsBytes) {
                LoadChains(Trailer, Length);
            } else if (First && Lazy && (Tag == TagLookup || Tag == TagChainsInPlace)) {
                KeepBody(Tag == TagLookup ? Trailer.LookupView : Trailer.ChainsInPlaceView, Length);
            } else if (First && Tag == TagSymbolsOnly && Length == 1) {
                unsigned char Flag = 0;
                Reader.Read(&Flag, 1);
                Trailer.SymbolsOnlyFlag = !Reader.Failed() && Flag == 1;
            } else if (Tag == TagModuleMap && Modules && Length >= MinModuleMapBytes &&
                       Trailer.ModuleMapsHeld < MaxModuleMaps) {
                LoadModuleMapSection(Trailer, Length);
            } else {
                // Checked by its head alone, a section passed over costs nothing of its length.
                Reader.Skip(Length);
            }
        }
    }

    // Reads the chain section of Length bytes whose head was read, if its payload is of the
    // version this reader knows: that first byte is looked at before any other is read, so that
    // a section of another version costs nothing. Where the file is mapped, the payload stays in
    // it.
    void LoadChains(TMapTrailer& Trailer, std::uint32_t Length) {
        if (Lazy) {
            // Only the chains of the addresses asked are read, where they lie.
            const unsigned char* At = Reader.Here();
            Reader.Skip(Length);
            if (Reader.Failed() || At == nullptr || At[0] != InlineChainsVersion) return;
            Trailer.ChainsView = At;
            Trailer.ChainsLength = Length;
            return;
        }
        const unsigned char* InFile = nullptr;
        if (!TakeVersion(InlineChainsVersion, Length, InFile)) return;
        if (InFile != nullptr) {
            // A piece that fails to arrive leaves the chains out; the next read meets the failure.
            if (Reader.InPlace(Length - 1) == nullptr) return;
            Trailer.ChainsView = InFile;
            Trailer.ChainsLength = Length;
            return;
        }
        Trailer.Chains.Reserve(Length);
        Trailer.Chains.Data()[0] = InlineChainsVersion;
        Reader.Read(Trailer.Chains.Data() + 1, Length - 1);
        if (Reader.Failed()) return;
        Trailer.ChainsView = Trailer.Chains.Data();
        Trailer.ChainsLength = Length;
    }

    // Reads the version byte of a section's payload of Length bytes (its head read): true where
    // it is Known, with InFile at the byte where the file is mapped (else null); false, with the
    // rest passed over unread, where it is another or can't be read.
    bool TakeVersion(unsigned char Known, std::uint32_t Length, const unsigned char*& InFile) {
        InFile = Reader.InPlace(1);
        unsigned char Version = 0;
        if (InFile != nullptr)
            Version = *InFile;
        else
            Reader.Read(&Version, 1);
        if (Reader.Failed()) return false;
        if (Version != Known) {
            Reader.Skip(Length - 1);
            return false;
        }
        return true;
    }

    // Reads the module map section of Length bytes whose head was read, if its payload is of the
    // version this reader knows and holds a whole map; its first byte is looked at before any
    // other is read. Where the file is mapped, the map stays in it; else it is copied.
    void LoadModuleMapSection(TMapTrailer& Trailer, std::uint32_t Length) {
        const unsigned char* InFile = nullptr;
        if (!TakeVersion(ModuleMapVersion, Length, InFile)) return;
        const std::size_t Size = Length - 1;
        std::string_view Map;
        TBlock<unsigned char>& Copy = Trailer.ModuleCopies[Trailer.ModuleMapsHeld];
        if (InFile != nullptr) {
            const unsigned char* Bytes = Reader.InPlace(Size);
            if (Bytes == nullptr) return;
            Map = std::string_view(reinterpret_cast<const char*>(Bytes), Size);
        } else {
            Copy.Reserve(Size);
            Reader.Read(Copy.Data(), Size);
            if (Reader.Failed()) return;
            Map = std::string_view(reinterpret_cast<const char*>(Copy.Data()), Size);
        }
        // A map whose tables don't fit its payload is no module's map.
        if (!MapTablesEnd(Map)) {
            Copy = TBlock<unsigned char>();
            return;
        }
        Trailer.ModuleMaps[Trailer.ModuleMapsHeld++] = Map;
    }

    // Keeps the body of the in-place section of Length bytes whose head was read, where it lies,
    // if its version is the one known and its padding fits; passes over it either way.
    void KeepBody(std::string_view& Body, std::uint32_t Length) {
        const unsigned char* At = Reader.Here();
        Reader.Skip(Length);
        if (Reader.Failed() || At == nullptr || Length < 2 || At[0] != InPlaceVersion ||
            std::size_t{2} + At[1] > Length)
            return;
        Body = std::string_view(reinterpret_cast<const char*>(At) + 2 + At[1], Length - 2 - At[1]);
    }

    // Places the tables of the mapped map Map (Size bytes) whose trailer, at Begin, was read
    // lazily into Tables.Trailer, through its section 6: true where every check holds and
    // Watcher took both indexes. The tables are then views into Map; nothing of them is read
    // but their three counts.
    static bool PlaceTables(MapTables& Tables, const unsigned char* Map, std::uint64_t Begin,
                            TTableWatcher& Watcher) {
        const std::string_view Body = Tables.Trailer.LookupView;
        if (Body.size() < InPlaceLine) return false;
        const auto* B = reinterpret_cast<const unsigned char*>(Body.data());
        std::uint32_t Head[LookupHeadWords];
        for (std::size_t I = 0; I < LookupHeadWords; ++I)
            Head[I] = WordAt(B, I);
        const std::uint32_t Routines = Head[0], Records = Head[1], Files = Head[2];
        if ((Routines | Records | Files) & 0x80000000u) return false;
        // Where the tables lie by the counts and the names' sizes: they must end at the trailer.
        const std::uint64_t Addresses = 4 + std::uint64_t{Head[3]};
        const std::uint64_t RecordCount = Addresses + 4 * std::uint64_t{Routines};
        const std::uint64_t FileCount = RecordCount + 4 + 12 * std::uint64_t{Records};
        if (FileCount + 4 + Head[4] != Begin) return false;
        const std::uint64_t RoutinePlaces = ToLine(4 * (std::uint64_t{Routines} + 1));
        const std::uint64_t FilePlaces = ToLine(4 * (std::uint64_t{Files} + 1));
        if (Body.size() !=
            InPlaceLine + RoutinePlaces + FilePlaces + ToLine(Head[5]) + ToLine(Head[6]))
            return false;
        // The tables' own counts are the section's.
        if (WordAt(Map, 0) != Routines || WordAt(Map + RecordCount, 0) != Records ||
            WordAt(Map + FileCount, 0) != Files)
            return false;
        const unsigned char* Places = B + InPlaceLine;
        const unsigned char* FileWords = Places + RoutinePlaces;
        if (WordAt(Places, 0) != 0 || WordAt(Places, Routines) != Head[3] ||
            WordAt(FileWords, 0) != 0 || WordAt(FileWords, Files) != Head[4])
            return false;
        const std::string_view SymbolIndex = Body.substr(
            static_cast<std::size_t>(InPlaceLine + RoutinePlaces + FilePlaces), Head[5]);
        const std::string_view RecordIndex = Body.substr(
            static_cast<std::size_t>(InPlaceLine + RoutinePlaces + FilePlaces + ToLine(Head[5])),
            Head[6]);
        using TTable = TTableWatcher::TTable;
        if (!Watcher.Adopt(TTable::SymbolAddresses, Map + Addresses, Routines, Routines,
                           SymbolIndex) ||
            !Watcher.Adopt(TTable::LineRecords, Map + RecordCount + 4, Records, Records,
                           RecordIndex))
            return false;
        auto PlaceNames = [&](TNameTable& Table, std::uint64_t At, std::uint32_t Count,
                              std::uint32_t Bytes, const unsigned char* Words) {
            Table.Claimed = Table.Held = Count;
            Table.View = Map + At;
            Table.Used = Bytes;
            Table.Places = Words;
        };
        auto PlaceFixed = [&](auto& Table, std::uint64_t At, std::uint32_t Count) {
            Table.Claimed = Table.Held = Count;
            Table.View = Map + At;
        };
        PlaceNames(Tables.SymbolNames, 4, Routines, Head[3], Places);
        PlaceFixed(Tables.SymbolAddresses, Addresses, Routines);
        PlaceFixed(Tables.LineRecords, RecordCount + 4, Records);
        PlaceNames(Tables.SourceFileNames, FileCount + 4, Files, Head[4], FileWords);
        Tables.Trailer.SymbolIndexView = SymbolIndex;
        Tables.Trailer.RecordIndexView = RecordIndex;
        return true;
    }

    // The next count; a negative one stops the loading (NegativeCount) and is taken as 0.
    std::uint32_t ReadCount() {
        unsigned char Raw[4];
        Reader.Read(Raw, 4);
        std::uint32_t Value = std::uint32_t{Raw[0]} | std::uint32_t{Raw[1]} << 8 |
                              std::uint32_t{Raw[2]} << 16 | std::uint32_t{Raw[3]} << 24;
        if (Value & 0x80000000u) {
            Negative = true;
            return 0;
        }
        return Value;
    }

    // Whether a count read was negative.
    bool NegativeCount() const { return Negative; }

  private:
    static std::uint32_t Swap(std::uint32_t V) {
        return (V >> 24) | ((V >> 8) & 0xFF00u) | ((V << 8) & 0xFF0000u) | (V << 24);
    }
    TBufferedReader& Reader;
    TTableWatcher* Watcher;
    bool Modules;
    bool Lazy = false;
    bool Negative = false;
};

namespace {

// The map of Source loaded in place, with Watcher taking its indexes and its sections 4 taken
// where Modules says; nothing, with Source kept, where it is to be read whole: not mapped,
// without the locator, a trailer or a section 6 that agrees with the tables, or an index that
// Watcher refuses.
std::optional<MapTables> LoadInPlace(std::unique_ptr<TByteSource>& Source, TTableWatcher& Watcher,
                                     bool Modules) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    if (IoErrorPending() || Source == nullptr || Source->Mapping() == nullptr) return std::nullopt;
    const auto* Map = reinterpret_cast<const unsigned char*>(Source->Mapping());
    const std::int64_t Size = Source->Size();
    // The smallest map with a trailer: three counts, the magic and version, the end, the locator.
    if (Size < static_cast<std::int64_t>(12 + TrailerMagic.size() + 1 + 6 + LocatorBytes))
        return std::nullopt;
    const auto End = static_cast<std::uint64_t>(Size);
    if (std::memcmp(Map + End - LocatorMagic.size(), LocatorMagic.data(), LocatorMagic.size()) != 0)
        return std::nullopt;
    std::uint64_t Begin = 0;
    std::memcpy(&Begin, Map + End - LocatorBytes, sizeof Begin);
    if (Begin < 12 || Begin > End - LocatorBytes) return std::nullopt;
    TBufferedReader Reader;
    if (!Reader.Open(std::move(Source), MapBufferSize)) return std::nullopt;
    MapTables Tables;
    Reader.Skip(Begin);
    TMapLoader(Reader, nullptr, Modules, true).LoadTrailer(Tables.Trailer);
    if (!Reader.Failed() && Tables.Trailer.Present() &&
        TMapLoader::PlaceTables(Tables, Map, Begin, Watcher)) {
        Tables.TablesWhole = true;
        Tables.InPlace = true;
        Tables.Backing = Reader.Release();
        return Tables;
    }
    Source = Reader.Release();
    return std::nullopt;
}

} // namespace

std::optional<TMapTrailer> ReadMapTrailer(std::string_view Bytes) {
    const std::optional<std::size_t> End = MapTablesEnd(Bytes);
    if (!End) return std::nullopt;
    TBufferedReader Reader;
    TMapTrailer Trailer;
    if (Reader.Open(std::make_unique<TMemorySource>(Bytes.substr(*End)), MapBufferSize))
        TMapLoader(Reader, nullptr).LoadTrailer(Trailer);
    return Trailer;
}

std::optional<MapTables> LoadMapFile(const ShortText& Name, TTableWatcher* Watcher) {
    return LoadMapFile(OpenForReading(Name, TOpenKind::SizedFile), Watcher);
}

namespace {

// Loads the map of Source into tables, as LoadMapFile says; Modules: whether its sections 4 are
// taken.
std::optional<MapTables> LoadMap(std::unique_ptr<TByteSource> Source, TTableWatcher* Watcher,
                                 bool Modules) {
    TBufferedReader Reader;
    if (!Reader.Open(std::move(Source), MapBufferSize)) return std::nullopt;
    MapTables Tables;
    TMapLoader Loader(Reader, Watcher, Modules);
    using TTable = TTableWatcher::TTable;
    // A negative count ends the loading there: the tables after it stay empty, and the watcher
    // is told of no table the file did not reach.
    Loader.LoadNames(Tables.SymbolNames);
    if (!Loader.NegativeCount()) {
        Loader.LoadFixed(Tables.SymbolAddresses, Tables.SymbolNames.Count(),
                         TTable::SymbolAddresses);
        const std::uint32_t Records = Loader.ReadCount();
        if (!Loader.NegativeCount())
            Loader.LoadFixed(Tables.LineRecords, Records, TTable::LineRecords);
    }
    if (!Loader.NegativeCount()) Loader.LoadNames(Tables.SourceFileNames);
    Tables.NegativeCount = Loader.NegativeCount();
    Tables.TablesWhole = !Reader.Failed() && !Tables.NegativeCount;
    if (Tables.TablesWhole) Loader.LoadTrailer(Tables.Trailer);
    // Tables that lie in the mapped file keep it.
    if (Reader.Mapped()) Tables.Backing = Reader.Release();
    Reader.Close();
    return Tables;
}

} // namespace

std::optional<MapTables> LoadMapFile(std::unique_ptr<TByteSource> Source, TTableWatcher* Watcher,
                                     TMapReading Reading) {
    if (Reading == TMapReading::InPlace && Watcher != nullptr)
        if (std::optional<MapTables> Placed = LoadInPlace(Source, *Watcher, true)) return Placed;
    return LoadMap(std::move(Source), Watcher, true);
}

std::optional<TMapContent> DecodeMapFile(std::string_view Bytes) {
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    if (!Tables || !Tables->TablesWhole) return std::nullopt;
    TMapContent Content;
    auto Names = [](const TNameTable& Table, std::vector<std::optional<std::string>>& Out) {
        Out.reserve(Table.Count());
        for (std::uint32_t I = 0; I < Table.Count(); ++I) {
            const std::optional<std::string_view> Name = Table.At(I);
            Out.push_back(Name ? std::optional<std::string>(*Name) : std::nullopt);
        }
    };
    Names(Tables->SymbolNames, Content.SymbolNames);
    for (std::uint32_t I = 0; I < Tables->SymbolAddresses.Count(); ++I)
        Content.SymbolAddresses.push_back(Tables->SymbolAddresses.At(I));
    for (std::uint32_t I = 0; I < Tables->LineRecords.Count(); ++I)
        Content.LineRecords.push_back(Tables->LineRecords.At(I));
    Names(Tables->SourceFileNames, Content.SourceFileNames);
    return Content;
}

MapTables LoadModuleMap(std::string_view Bytes, TTableWatcher* Watcher, TMapReading Reading) {
    // A source over memory always opens.
    std::unique_ptr<TByteSource> Source = std::make_unique<TMemorySource>(Bytes, true);
    if (Reading == TMapReading::InPlace && Watcher != nullptr)
        if (std::optional<MapTables> Placed = LoadInPlace(Source, *Watcher, false))
            return std::move(*Placed);
    return std::move(*LoadMap(std::move(Source), Watcher, false));
}

namespace {

void PutU32(std::string& Out, std::uint32_t V) {
    for (int Shift = 0; Shift < 32; Shift += 8)
        Out.push_back(static_cast<char>((V >> Shift) & 0xFF));
}

void PutName(std::string& Out, const std::optional<std::string>& Name) {
    std::size_t Length = Name ? std::min<std::size_t>(Name->size(), 255) : 0;
    Out.push_back(static_cast<char>(Length));
    if (Length != 0) Out.append(Name->data(), Length);
}

void PutU16(std::string& Out, std::uint16_t V) {
    Out.push_back(static_cast<char>(V & 0xFF));
    Out.push_back(static_cast<char>(V >> 8));
}

} // namespace

namespace {

// The bytes EncodeMapFile writes for Content.
std::uint64_t EncodedTablesSize(const TMapContent& Content) {
    auto Names = [](const std::vector<std::optional<std::string>>& Table) {
        std::uint64_t Bytes = 0;
        for (const auto& Name : Table)
            Bytes += 1 + (Name ? std::min<std::size_t>(Name->size(), 255) : 0);
        return Bytes;
    };
    return 12 + Names(Content.SymbolNames) + 4 * std::uint64_t{Content.SymbolNames.size()} +
           12 * std::uint64_t{Content.LineRecords.size()} + Names(Content.SourceFileNames);
}

// Section 6's body for the tables of Fields: the head, the places of both tables' names, the
// two index images, each from a line of its own.
std::string LookupBody(const TMapTrailerFields& Fields) {
    const TMapContent& Content = *Fields.Tables;
    std::string Routines, Files;
    auto Places = [](std::string& Out, const std::vector<std::optional<std::string>>& Table) {
        std::uint32_t At = 0;
        for (const auto& Name : Table) {
            PutU32(Out, At);
            At +=
                1 + static_cast<std::uint32_t>(Name ? std::min<std::size_t>(Name->size(), 255) : 0);
        }
        PutU32(Out, At);
        return At;
    };
    const std::uint32_t RoutineBytes = Places(Routines, Content.SymbolNames);
    const std::uint32_t FileBytes = Places(Files, Content.SourceFileNames);
    std::string Out;
    for (const std::uint32_t Word :
         {static_cast<std::uint32_t>(Content.SymbolNames.size()),
          static_cast<std::uint32_t>(Content.LineRecords.size()),
          static_cast<std::uint32_t>(Content.SourceFileNames.size()), RoutineBytes, FileBytes,
          static_cast<std::uint32_t>(Fields.SymbolIndex.size()),
          static_cast<std::uint32_t>(Fields.RecordIndex.size())})
        PutU32(Out, Word);
    auto Line = [&] { Out.resize(static_cast<std::size_t>(ToLine(Out.size())), '\0'); };
    Line();
    for (const std::string_view Part : {std::string_view(Routines), std::string_view(Files),
                                        Fields.SymbolIndex, Fields.RecordIndex}) {
        Out.append(Part);
        Line();
    }
    return Out;
}

} // namespace

std::string EncodeMapTrailerSections(const std::vector<TTrailerSection>& Sections) {
    std::string Out(TrailerMagic);
    Out.push_back(static_cast<char>(TrailerVersion));
    for (const TTrailerSection& Section : Sections) {
        PutU16(Out, Section.Tag);
        PutU32(Out, static_cast<std::uint32_t>(Section.Payload.size()));
        Out.append(Section.Payload);
    }
    PutU16(Out, TagEnd);
    PutU32(Out, 0);
    return Out;
}

TTrailerField DroppedField(std::string_view BuildId, std::string_view Module,
                           bool (*IsName)(std::string_view)) {
    if (BuildId.size() > MaxBuildIdBytes) return TTrailerField::BuildId;
    if (!Module.empty() && !IsName(Module)) return TTrailerField::Module;
    return TTrailerField::None;
}

std::optional<std::string> EncodeMapTrailer(const TMapTrailerFields& Fields,
                                            TTrailerField* Refused) {
    TTrailerField Refusal = DroppedField(Fields.BuildId, Fields.Module, IsModuleName);
    if (Refusal == TTrailerField::None && Fields.ModuleMaps.size() > MaxModuleMaps)
        Refusal = TTrailerField::ModuleMaps;
    for (const std::string_view Map : Fields.ModuleMaps)
        if (Refusal == TTrailerField::None &&
            (!MapTablesEnd(Map) || Map.size() + 1 > std::numeric_limits<std::uint32_t>::max()))
            Refusal = TTrailerField::ModuleMaps;
    if (Refused != nullptr) *Refused = Refusal;
    if (Refusal != TTrailerField::None) return std::nullopt;
    std::vector<TTrailerSection> Sections;
    if (!Fields.BuildId.empty()) Sections.push_back({TagBuildId, Fields.BuildId});
    if (!Fields.Module.empty()) Sections.push_back({TagModule, Fields.Module});
    if (!Fields.InlineChains.empty()) Sections.push_back({TagInlineChains, Fields.InlineChains});
    if (Fields.SymbolsOnly) Sections.push_back({TagSymbolsOnly, std::string_view("\x01", 1)});
    // Each module's payload is its version byte and its map; the payloads live until the
    // sections are laid out.
    std::vector<std::string> Payloads;
    Payloads.reserve(Fields.ModuleMaps.size());
    for (const std::string_view Map : Fields.ModuleMaps) {
        Payloads.push_back(std::string(1, static_cast<char>(ModuleMapVersion)));
        Payloads.back() += Map;
        Sections.push_back({TagModuleMap, Payloads.back()});
    }
    // The places of names are 32-bit: tables of 4 GiB or more get no structures.
    if (Fields.Tables == nullptr || EncodedTablesSize(*Fields.Tables) > 0xFFFFFFFFu)
        return EncodeMapTrailerSections(Sections);
    // The lookup's structures go last, each body on a line of the map, and the locator after
    // the end says where the trailer begins.
    const std::uint64_t Begin = EncodedTablesSize(*Fields.Tables);
    std::string Lookup, Chains;
    auto Placed = [&](std::string& Payload, const std::string& Body) {
        std::uint64_t At = Begin + TrailerMagic.size() + 1;
        for (const TTrailerSection& Section : Sections)
            At += 6 + Section.Payload.size();
        const std::uint64_t BodyAt = At + 6 + 2;
        const auto Pad =
            static_cast<unsigned char>((InPlaceLine - BodyAt % InPlaceLine) % InPlaceLine);
        Payload.assign(1, static_cast<char>(InPlaceVersion));
        Payload.push_back(static_cast<char>(Pad));
        Payload.append(Pad, '\0');
        Payload.append(Body);
    };
    Placed(Lookup, LookupBody(Fields));
    Sections.push_back({TagLookup, Lookup});
    if (!Fields.InlineChains.empty() && !Fields.ChainsInPlace.empty()) {
        Placed(Chains, std::string(Fields.ChainsInPlace));
        Sections.push_back({TagChainsInPlace, Chains});
    }
    std::string Out = EncodeMapTrailerSections(Sections);
    for (int Shift = 0; Shift < 64; Shift += 8)
        Out.push_back(static_cast<char>((Begin >> Shift) & 0xFF));
    Out.append(LocatorMagic);
    return Out;
}

std::optional<std::size_t> MapTablesEnd(std::string_view Bytes) {
    std::size_t At = 0;
    auto Count = [&]() -> std::optional<std::uint32_t> {
        if (Bytes.size() - At < 4) return std::nullopt;
        std::uint32_t Value = 0;
        for (int I = 3; I >= 0; --I)
            Value =
                Value << 8 | static_cast<unsigned char>(Bytes[At + static_cast<std::size_t>(I)]);
        At += 4;
        if (Value & 0x80000000u) return std::nullopt;
        return Value;
    };
    auto Names = [&](std::uint32_t N) {
        for (std::uint32_t I = 0; I < N; ++I) {
            if (At >= Bytes.size()) return false;
            At += 1u + static_cast<unsigned char>(Bytes[At]);
        }
        return At <= Bytes.size();
    };
    auto Fixed = [&](std::uint64_t Size) {
        if (Bytes.size() - At < Size) return false;
        At += static_cast<std::size_t>(Size);
        return true;
    };
    std::optional<std::uint32_t> Symbols = Count();
    if (!Symbols || !Names(*Symbols) || !Fixed(std::uint64_t{*Symbols} * 4)) return std::nullopt;
    std::optional<std::uint32_t> Records = Count();
    if (!Records || !Fixed(std::uint64_t{*Records} * 12)) return std::nullopt;
    std::optional<std::uint32_t> Files = Count();
    if (!Files || !Names(*Files)) return std::nullopt;
    return At;
}

std::string EncodeMapFile(const TMapContent& Content) {
    std::string Out;
    PutU32(Out, static_cast<std::uint32_t>(Content.SymbolNames.size()));
    for (const auto& Name : Content.SymbolNames)
        PutName(Out, Name);
    for (std::size_t I = 0; I < Content.SymbolNames.size(); ++I)
        PutU32(Out, I < Content.SymbolAddresses.size() ? Content.SymbolAddresses[I] : 0);
    PutU32(Out, static_cast<std::uint32_t>(Content.LineRecords.size()));
    for (const TSR& Record : Content.LineRecords) {
        PutU32(Out, Record.FileIndex);
        PutU32(Out, Record.LineNumber);
        PutU32(Out, Record.Address);
    }
    PutU32(Out, static_cast<std::uint32_t>(Content.SourceFileNames.size()));
    for (const auto& Name : Content.SourceFileNames)
        PutName(Out, Name);
    return Out;
}

} // namespace quarnel
