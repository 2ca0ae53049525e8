// SPDX-License-Identifier: MIT
// Tests of the map file loader on byte fixtures: good maps, cut ones, negative counts, absent
// names, trailing bytes, trailers whole and damaged, counts that claim more than the file holds,
// and sources that deliver their bytes in small pieces.
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/text.h"
#include "support/failing_source.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace quarnel {
namespace {

using test::TMapBytes;

// What a test expects of a loaded name table: "" for an absent name.
std::vector<std::string> Names(const TNameTable& Table) {
    // An absent name and a name that reads as empty both come out as "", so tests that must tell
    // them apart ask At(I).has_value() themselves.
    std::vector<std::string> Out;
    for (std::uint32_t I = 0; I < Table.Count(); ++I)
        Out.push_back(std::string(Table.At(I).value_or("")));
    return Out;
}

// Walks up to Count, not Stored, so claimed entries that the file doesn't hold show up as zeros.
// The tests with counts of 0x7FFFFFFF therefore ask At for single entries and never come through
// here.
template <class T> std::vector<T> Entries(const TFixedTable<T>& Table) {
    std::vector<T> Out;
    for (std::uint32_t I = 0; I < Table.Count(); ++I)
        Out.push_back(Table.At(I));
    return Out;
}

// Loads Bytes from a source that is given no place to fail. A load that yields nothing is noted as
// a failure and replaced by empty tables, so the caller's remaining checks still run without
// touching an empty optional.
MapTables LoadBytes(const std::string& Bytes) {
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TFailingSource>(Bytes));
    EXPECT_TRUE(Tables.has_value());
    return Tables ? std::move(*Tables) : MapTables{};
}

// A map of two routines, one record and one file, laid out byte by byte:
//   0-3 count 2 | 4 len 2 | 5-6 "AB" | 7 len 1 | 8 "C" | 9-12 0x10 | 13-16 0x20 |
//   17-20 count 1 | 21-32 record (1, 2, 0x30) | 33-36 count 1 | 37 len 3 | 38-40 "f.c"
std::string SmallMap() {
    // The sections must be written in the order the loader reads them: names, addresses, records,
    // file names. Other tests use the byte places given above as cut points and patch offsets, so
    // a change here moves them all.
    return TMapBytes()
        .Count(2)
        .Name("AB")
        .Name("C")
        .U32(0x10)
        .U32(0x20)
        .Count(1)
        .Record(1, 2, 0x30)
        .Count(1)
        .Name("f.c")
        .Bytes();
}

// One prefix of SmallMap and the tables it must load into. The lists have as many entries as the
// counts that could still be read, whether or not the entries themselves were there.
struct TCut {
    std::size_t Length;
    const char* Reason;
    std::vector<std::string> SymbolNames;
    std::vector<std::uint32_t> SymbolAddresses;
    std::vector<TSR> LineRecords;
    std::vector<std::string> SourceFileNames;
};

// The loader takes every error its own open and reads cause; the fixture checks that none is
// left pending after a test.
class MapLoading : public test::TPendingErrorTest {};
class BufferedReader : public test::TPendingErrorTest {};

// A read that can't be filled delivers zeros for its whole length, and so does each read after it.
// Counts read earlier still stand, so their entries exist with zero or absent content.
TEST_F(MapLoading, ACutFileLoadsAsZerosFromTheFirstIncompleteRead) {
    // The lengths are given because a string made from a bare literal would end at its first NUL
    // and be empty.
    const std::string Z2("\0\0", 2), Z3("\0\0\0", 3);
    // At length 6, for example, the count 2 and the length byte 2 are read, but just the "A" of
    // "AB" is left: the name keeps its length and becomes two zeros. The next length byte then
    // reads as 0, an absent name, and both addresses as 0. At 15, two of the four bytes of the
    // second address are there, and it reads as 0, not as a partial value.
    const std::vector<TCut> Cuts = {
        {0, "empty file: every count is 0", {}, {}, {}, {}},
        {3, "a 4-byte count with 3 bytes left fails whole", {}, {}, {}, {}},
        {4, "count read, first length byte missing", {"", ""}, {0, 0}, {}, {}},
        {6, "the first name's text runs past the end: zeros", {Z2, ""}, {0, 0}, {}, {}},
        {9, "names complete, no address", {"AB", "C"}, {0, 0}, {}, {}},
        {15, "the second address is cut", {"AB", "C"}, {0x10, 0}, {}, {}},
        {17, "symbol section complete", {"AB", "C"}, {0x10, 0x20}, {}, {}},
        {30, "the record is cut", {"AB", "C"}, {0x10, 0x20}, {{0, 0, 0}}, {}},
        {37, "file count read, name missing", {"AB", "C"}, {0x10, 0x20}, {{1, 2, 0x30}}, {""}},
        {39, "the file name is cut", {"AB", "C"}, {0x10, 0x20}, {{1, 2, 0x30}}, {Z3}},
        {41, "complete", {"AB", "C"}, {0x10, 0x20}, {{1, 2, 0x30}}, {"f.c"}},
    };
    const std::string Full = SmallMap();
    // The cut lengths are places in this exact layout, so a changed fixture has to stop the test
    // here before its cases lose their meaning.
    ASSERT_EQ(Full.size(), 41u);
    for (const TCut& Cut : Cuts) {
        SCOPED_TRACE(Cut.Reason);
        MapTables Tables = LoadBytes(Full.substr(0, Cut.Length));
        EXPECT_EQ(Names(Tables.SymbolNames), Cut.SymbolNames);
        EXPECT_EQ(Entries(Tables.SymbolAddresses), Cut.SymbolAddresses);
        EXPECT_EQ(Entries(Tables.LineRecords), Cut.LineRecords);
        EXPECT_EQ(Names(Tables.SourceFileNames), Cut.SourceFileNames);
    }
}

TEST_F(MapLoading, TrailingBytesAreIgnored) {
    // Read on as a map, these bytes would be a count of -1 and a name cut short. They don't begin
    // with the trailer's magic either, so they must leave no trace. The length is stated to pin
    // the eight bytes.
    MapTables Tables = LoadBytes(SmallMap() + std::string("\xFF\xFF\xFF\xFF\x05xyz", 8));
    EXPECT_EQ(Names(Tables.SourceFileNames), std::vector<std::string>{"f.c"});
}

TEST_F(MapLoading, AnAbsentNameIsFollowedDirectlyByTheNextName) {
    // The empty names stand in the middle of the first table and at the start of the second. If an
    // absent name took up more than its length byte, the names and numbers behind it would shift,
    // which the checks on "BB", the addresses and "x" would show.
    MapTables Tables = LoadBytes(TMapBytes()
                                     .Count(3)
                                     .Name("A")
                                     .Name("")
                                     .Name("BB")
                                     .U32(1)
                                     .U32(2)
                                     .U32(3)
                                     .Count(0)
                                     .Count(2)
                                     .Name("")
                                     .Name("x")
                                     .Bytes());
    EXPECT_EQ(Names(Tables.SymbolNames), (std::vector<std::string>{"A", "", "BB"}));
    // Names gives "" for absent names, so the absence itself needs its own check.
    EXPECT_FALSE(Tables.SymbolNames.At(1).has_value());
    EXPECT_EQ(Entries(Tables.SymbolAddresses), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(Tables.SourceFileNames.At(0).has_value());
    EXPECT_EQ(Tables.SourceFileNames.At(1), "x");
}

TEST_F(MapLoading, NamesKeepEveryByteAndTheirFullLength) {
    // 255 is the longest name a single length byte can state.
    std::string Long(255, 'n');
    // A NUL, a line end, 0x1A and 0xFF are bytes that text handling might stop at or translate.
    // The explicit length keeps the leading NUL from emptying the string.
    std::string Odd("\0\r\n\x1a\xff", 5);
    MapTables Tables = LoadBytes(
        TMapBytes().Count(2).Name(Long).Name(Odd).U32(0).U32(0).Count(0).Count(0).Bytes());
    EXPECT_EQ(Tables.SymbolNames.At(0), Long);
    EXPECT_EQ(Tables.SymbolNames.At(1), Odd);
}

TEST_F(MapLoading, ClaimedCountsBeyondTheFileAreHeldWithoutMaterialisingThem) {
    // Each of the three counts claims the largest table; the file holds a few bytes.
    MapTables Symbols = LoadBytes(TMapBytes().Count(0x7FFFFFFF).Name("A").Bytes());
    // Count is what the file claims, Stored what it really holds. At must answer for any index
    // below Count, giving an absent name or a zero where nothing is stored.
    EXPECT_EQ(Symbols.SymbolNames.Count(), 0x7FFFFFFFu);
    EXPECT_EQ(Symbols.SymbolNames.At(0), "A");
    EXPECT_FALSE(Symbols.SymbolNames.At(0x7FFFFFFE).has_value());
    EXPECT_EQ(Symbols.SymbolAddresses.Count(), 0x7FFFFFFFu);
    // The addresses come after all the claimed names, and those already run past the end, so no
    // address can be stored.
    EXPECT_EQ(Symbols.SymbolAddresses.Stored(), 0u);
    EXPECT_EQ(Symbols.SymbolAddresses.At(0x7FFFFFFE), 0u);
    EXPECT_EQ(Symbols.LineRecords.Count(), 0u);

    MapTables Lines = LoadBytes(TMapBytes().Count(0).Count(0x7FFFFFFF).Record(1, 2, 3).Bytes());
    EXPECT_EQ(Lines.LineRecords.Count(), 0x7FFFFFFFu);
    EXPECT_EQ(Lines.LineRecords.At(0), (TSR{1, 2, 3}));
    EXPECT_EQ(Lines.LineRecords.At(1), (TSR{0, 0, 0}));
    // Storage has to follow the file's bytes, not the claim: 0x7FFFFFFF records of 12 bytes each
    // would take about 24 GiB.
    EXPECT_LE(Lines.LineRecords.Stored(), 1u);

    MapTables Files = LoadBytes(TMapBytes().Count(0).Count(0).Count(0x7FFFFFFF).Bytes());
    EXPECT_EQ(Files.SourceFileNames.Count(), 0x7FFFFFFFu);
    EXPECT_FALSE(Files.SourceFileNames.At(12345).has_value());
}

// The three cases put the negative count in each of the three places a count can stand, with a
// sound trailer behind it that must stay unread.
TEST_F(MapLoading, ANegativeCountStopsTheLoadingAndIsSaid) {
    // What came before the negative count is kept; nothing after it is read, not even a trailer.
    const std::string Trailer = *EncodeMapTrailer({.Module = "prog"});
    // Symbols and Records are the counts read before the bad one. In the second case one symbol is
    // complete when the line count -5 comes, so Symbols is 1 and Records is 0.
    struct TCase {
        std::string Bytes;
        const char* Where;
        std::uint32_t Symbols, Records;
    };
    const std::vector<TCase> Cases = {
        {TMapBytes().Count(-1).Name("a").Bytes() + Trailer, "symbol count", 0, 0},
        {TMapBytes().Count(1).Name("a").U32(0x10).Count(-5).Record(0, 1, 2).Bytes() + Trailer,
         "line count", 1, 0},
        {TMapBytes().Count(0).Count(1).Record(0, 1, 2).Count(INT32_MIN).Name("x.c").Bytes() +
             Trailer,
         "file count", 0, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Where);
        MapTables Tables = LoadBytes(Case.Bytes);
        EXPECT_TRUE(Tables.NegativeCount);
        EXPECT_FALSE(Tables.TablesWhole);
        EXPECT_EQ(Tables.SymbolNames.Count(), Case.Symbols);
        EXPECT_EQ(Tables.LineRecords.Count(), Case.Records);
        // The file count is the last of the three, so it is either never reached or is itself the
        // negative one.
        EXPECT_EQ(Tables.SourceFileNames.Count(), 0u);
        EXPECT_FALSE(Tables.Trailer.Present());
    }
    // The flag must stay clear for a good map, or the checks above would prove nothing.
    EXPECT_FALSE(LoadBytes(SmallMap()).NegativeCount);
}

TEST_F(MapLoading, LargeMapsCrossTheBufferAndShortReadsAreNoFailure) {
    // Names and records on both sides of several 65,535-byte refills.
    test::TSimpleMap Map;
    // The records alone come to 240,000 bytes, so names, addresses and records all lie across
    // several fetches. Each value is derived from I, so an entry read from the wrong place shows
    // up.
    for (std::uint32_t I = 0; I < 20000; ++I) {
        Map.Routines.push_back({"routine" + std::to_string(I), I * 16});
        Map.Records.push_back({I % 7, I, I * 16 + 4});
    }
    Map.Files = {"a.c", "b.c", "", "d.c"};
    const std::string Bytes = Map.Bytes();
    // Without this a larger buffer or a smaller fixture could let the test pass without a single
    // refill being exercised.
    ASSERT_GT(Bytes.size(), 4 * MapBufferSize);
    // Step 0: the whole map at once, in place where maps are mapped.
    for (std::size_t Step :
         {std::size_t{0}, std::size_t{1} << 20, std::size_t{4093}, std::size_t{1}}) {
        SCOPED_TRACE(Step);
        // The first arm is converted to the base pointer by hand, because the two arms of the
        // conditional would otherwise be pointers to unrelated classes.
        auto Tables = LoadMapFile(
            Step == 0 ? std::unique_ptr<TByteSource>(std::make_unique<TFailingSource>(Bytes))
                      : std::make_unique<test::TPieceSource>(Bytes, Step));
        ASSERT_TRUE(Tables.has_value());
        ASSERT_EQ(Tables->SymbolNames.Count(), 20000u);
        ASSERT_EQ(Tables->LineRecords.Stored(), 20000u);
        // Steps of 997 sample 21 entries from 0 to 19940, spread over the whole table.
        for (std::uint32_t I = 0; I < 20000; I += 997) {
            EXPECT_EQ(Tables->SymbolNames.At(I), "routine" + std::to_string(I));
            EXPECT_EQ(Tables->SymbolAddresses.At(I), I * 16);
            EXPECT_EQ(Tables->LineRecords.At(I), (TSR{I % 7, I, I * 16 + 4}));
        }
        EXPECT_EQ(Names(Tables->SourceFileNames),
                  (std::vector<std::string>{"a.c", "b.c", "", "d.c"}));
    }
}

// A source that logs the size of every read asked of it, around another source.
class TReadLog final : public TByteSource {
  public:
    // The loader takes ownership of the source, so the log lives with the caller and must outlast
    // the source.
    TReadLog(std::unique_ptr<TByteSource> Inner, std::vector<std::size_t>& Log)
        : Inner(std::move(Inner)), Log(Log) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override {
        // Logs the size asked for, not the size delivered, and does so before the inner call, so a
        // read that fails or comes back short is logged too.
        Log.push_back(Count);
        return Inner->Read(Destination, Count, Error);
    }
    // Size and Mapping pass straight through, so the loader sees the same kind of source, mapped
    // or not, as it would without the log.
    std::int64_t Size() const override { return Inner->Size(); }
    // A mapped source's reads are the pieces it is asked to make present.
    const char* Mapping() const override { return Inner->Mapping(); }
    bool Populate(std::uint64_t Offset, std::size_t Count, int& Error) override {
        Log.push_back(Count);
        return Inner->Populate(Offset, Count, Error);
    }

  private:
    std::unique_ptr<TByteSource> Inner;
    std::vector<std::size_t>& Log;
};

// Checks every piece it is told of against the tables the same bytes load into without it.
class TCheckingWatcher final : public TTableWatcher {
  public:
    // Expected is kept by reference: the tables of the plain load must be complete before this
    // watcher is used and must outlive it.
    explicit TCheckingWatcher(const MapTables& Expected) : Expected(Expected) {}
    // Called once for a table, before its entries are ready. The pointer is only kept here; what
    // it points to is read in Filled, up to the number of entries that call declares ready.
    void Begin(TTable Table, const void* Entries, std::uint32_t Stored,
               std::uint32_t Count) override {
        TSeen& T = Of(Table);
        EXPECT_FALSE(T.Began);
        T.Began = true;
        T.Entries = static_cast<const unsigned char*>(Entries);
        EXPECT_EQ(Stored, Table == TTable::LineRecords ? Expected.LineRecords.Stored()
                                                       : Expected.SymbolAddresses.Stored());
        EXPECT_EQ(Count, Table == TTable::LineRecords ? Expected.LineRecords.Count()
                                                      : Expected.SymbolAddresses.Count());
        T.Stored = Stored;
    }
    // Ready is a running total, not the size of the latest piece. Calls with 100 and then 250
    // compare entries 0 to 99 and then 100 to 249, so no entry is checked twice. A failed ASSERT
    // leaves just this function and T.Ready stays as it was, which the test's final comparison of
    // Ready with Stored can then show.
    void Filled(TTable Table, std::uint32_t Ready) override {
        TSeen& T = Of(Table);
        ASSERT_TRUE(T.Began);
        ASSERT_GE(Ready, T.Ready);
        ASSERT_LE(Ready, T.Stored);
        for (std::uint32_t I = T.Ready; I < Ready; ++I) {
            if (Table == TTable::LineRecords) {
                ASSERT_EQ(Entry<TSR>(T, I), Expected.LineRecords.At(I)) << "record " << I;
            } else {
                ASSERT_EQ(Entry<std::uint32_t>(T, I), Expected.SymbolAddresses.At(I))
                    << "address " << I;
            }
        }
        T.Ready = Ready;
        ++T.Calls;
    }
    // What has been seen of one table so far. Ready never passes Stored, and Calls counts the
    // reports whose entries all matched.
    struct TSeen {
        bool Began = false;
        const unsigned char* Entries = nullptr;
        std::uint32_t Stored = 0;
        std::uint32_t Ready = 0;
        std::uint32_t Calls = 0;
    };
    TSeen Addresses, Records;

  private:
    // Any table other than the line records is taken to be the symbol addresses; a new kind of
    // table would need its own TSeen here.
    TSeen& Of(TTable Table) { return Table == TTable::LineRecords ? Records : Addresses; }
    // Copies the bytes out instead of casting the pointer, since the entries may not be aligned:
    // in SmallMap the addresses begin at byte 9 and the records at byte 21.
    template <class T> static T Entry(const TSeen& Seen, std::uint32_t I) {
        T Value;
        std::memcpy(&Value, Seen.Entries + std::size_t{I} * sizeof(T), sizeof(T));
        return Value;
    }
    const MapTables& Expected;
};

// Each case loads the same bytes twice, first without and then with a watcher. The second load
// must give the same tables through the same sequence of reads, also when the source fails part of
// the way through.
TEST_F(MapLoading, AWatcherIsToldOfEveryEntryInPlaceAndTheFileSeesTheSameReads) {
    test::TSimpleMap Map;
    for (std::uint32_t I = 0; I < 20000; ++I) {
        Map.Routines.push_back({"routine" + std::to_string(I), I * 16});
        Map.Records.push_back({I % 7, I, I * 16 + 4});
    }
    Map.Files = {"a.c"};
    const std::string Bytes = Map.Bytes();
    using TFailure = TFailingSource::TFailure;
    struct TCase {
        std::size_t FailAt; // Bytes.size(): nothing fails
        TFailure How;
        std::size_t Step; // the pieces the source hands out; 0: all at once, mapped where maps are
    };
    std::vector<TCase> Cases = {{Bytes.size(), TFailure::Error, 0},
                                {Bytes.size(), TFailure::Error, 1 << 20},
                                {Bytes.size(), TFailure::Error, 4093},
                                {Bytes.size(), TFailure::Error, 1}};
    // Nine places and two ways of failing make 18 cases. Open below builds a TFailingSource for
    // them and leaves Step aside, so the 1 << 20 appears just in their trace. Adding Tenth moves
    // each place off the plain tenth by a different number of bytes.
    for (std::size_t Tenth = 1; Tenth < 10; ++Tenth)
        for (TFailure How : {TFailure::Error, TFailure::EarlyEnd})
            Cases.push_back({Bytes.size() * Tenth / 10 + Tenth, How, 1 << 20});
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("fails at " + std::to_string(Case.FailAt) + ", pieces of " +
                     std::to_string(Case.Step));
        // Builds a new source for each load, because LoadMapFile takes over the one it is given.
        // Both loads must get the same kind of source, or their logs could not be compared.
        auto Open = [&](std::vector<std::size_t>& Log) {
            std::unique_ptr<TByteSource> Source;
            if (Case.FailAt == Bytes.size() && Case.Step != 0)
                Source = std::make_unique<test::TPieceSource>(Bytes, Case.Step);
            else
                Source = std::make_unique<TFailingSource>(Bytes, Case.FailAt, Case.How);
            return std::make_unique<TReadLog>(std::move(Source), Log);
        };
        std::vector<std::size_t> PlainReads, WatchedReads;
        std::optional<MapTables> Plain = LoadMapFile(Open(PlainReads));
        ASSERT_TRUE(Plain.has_value());
        // The plain load has to come first, since the watcher compares against its tables while
        // the second load is still running.
        TCheckingWatcher Watcher(*Plain);
        std::optional<MapTables> Watched = LoadMapFile(Open(WatchedReads), &Watcher);
        ASSERT_TRUE(Watched.has_value());
        // Equal logs mean the same sizes asked for in the same order: a watcher must not alter how
        // the file is read.
        EXPECT_EQ(WatchedReads, PlainReads);
        EXPECT_EQ(Entries(Watched->SymbolAddresses), Entries(Plain->SymbolAddresses));
        EXPECT_EQ(Entries(Watched->LineRecords), Entries(Plain->LineRecords));
        EXPECT_EQ(Names(Watched->SymbolNames), Names(Plain->SymbolNames));
        EXPECT_EQ(Names(Watched->SourceFileNames), Names(Plain->SourceFileNames));
        for (const auto* Seen : {&Watcher.Addresses, &Watcher.Records}) {
            EXPECT_TRUE(Seen->Began);
            // This has to hold for failing sources as well: entries that could not be read are
            // still reported, as the zeros that the plain load shows.
            EXPECT_EQ(Seen->Ready, Seen->Stored) << "the last piece gives every stored entry";
        }
        // Left out where the source may be mapped or fails on the way, as neither has to deliver
        // the records in several pieces.
        if (Case.FailAt == Bytes.size() && Case.Step != 0) {
            EXPECT_GT(Watcher.Records.Calls, 2u) << "the records arrive in pieces";
        }
    }
}

TEST_F(BufferedReader, AReadPastTheEndFailsWholeAndTheFailureIsNeverLeft) {
    // One read in a sequence. FailedAfter is the reader's state once this read is done, and that
    // state lasts into the reads that follow.
    struct TRead {
        std::size_t Count;
        std::string Delivered;
        bool FailedAfter;
        const char* Reason;
    };
    struct TCase {
        const char* Bytes;
        std::vector<TRead> Reads;
    };
    const std::string Zeros(3, '\0');
    // The order of the reads matters, as they share one reader. Of "abcdef" the first takes 4
    // bytes; the second asks for 3 with 2 left and gets three zeros; the third asks for 1 and gets
    // a zero although "e" was never delivered.
    const std::vector<TCase> Cases = {
        {"abcdef",
         {{4, "abcd", false, "within the file"},
          {3, Zeros, true, "two bytes are left: none of them is delivered"},
          {1, Zeros.substr(0, 1), true, "even a byte that is there"}}},
        {"abcd", {{4, "abcd", false, "a read ending exactly at the end succeeds"}}},
    };
    for (const TCase& Case : Cases) {
        TBufferedReader Reader;
        ASSERT_TRUE(Reader.Open(std::make_unique<TMemorySource>(Case.Bytes), MapBufferSize));
        for (const TRead& Read : Case.Reads) {
            SCOPED_TRACE(std::string(Case.Bytes) + ": " + Read.Reason);
            // Room for the largest Count in the table above, which must not grow past it. The
            // array isn't cleared, so the zeros expected after a failure have to be written by the
            // reader.
            char Out[4];
            Reader.Read(Out, Read.Count);
            EXPECT_EQ(std::string(Out, Read.Count), Read.Delivered);
            // Reaching the end exactly is no failure; it takes a read that wants more than is
            // left.
            EXPECT_EQ(Reader.Failed(), Read.FailedAfter);
        }
    }
}

TEST_F(MapLoading, FilesThatCantBeOpenedOrSized) {
    test::TTempDir Dir;
    Dir.Write("good.MPP", SmallMap());
    // The good file shows that the directory and the name handling work, so the refusals below
    // come from the files themselves.
    EXPECT_TRUE(LoadMapFile(ShortText(Dir.File("good.MPP"))).has_value());
    EXPECT_FALSE(LoadMapFile(ShortText(Dir.File("missing.MPP"))).has_value());
    EXPECT_FALSE(LoadMapFile(ShortText(Dir.Path())).has_value()) << "a directory";
    EXPECT_FALSE(LoadMapFile(ShortText("/dev/null")).has_value()) << "no size to learn";
}

TEST_F(MapLoading, APendingErrorMakesTheOpenFailAndIsTaken) {
    test::TTempDir Dir;
    Dir.Write("good.MPP", SmallMap());
    // An error left by earlier work makes the load fail although the file is good. That load also
    // clears the error, so the same call succeeds the second time. The pending state has to be
    // checked between the two calls, before another load could change it.
    SetIoError(5);
    EXPECT_FALSE(LoadMapFile(ShortText(Dir.File("good.MPP"))).has_value());
    EXPECT_FALSE(IoErrorPending());
    EXPECT_TRUE(LoadMapFile(ShortText(Dir.File("good.MPP"))).has_value());
}

TEST(EncodeMapFile, WritesWhatTheLoaderReadsBack) {
    TMapContent Content;
    // The 300-byte name doesn't fit a one-byte length, so the writer keeps its first 255 bytes.
    // The line number 70000 and the address 0xFFFFFFFF show that neither is narrowed on the way.
    Content.SymbolNames = {"main", std::nullopt, std::string(300, 'x')};
    Content.SymbolAddresses = {0x100, 0x200, 0xFFFFFFFF};
    Content.LineRecords = {{0, 1, 0x104}, {1, 70000, 0x208}};
    Content.SourceFileNames = {"a.c", std::nullopt};
    MapTables Tables = LoadBytes(EncodeMapFile(Content));
    EXPECT_EQ(Names(Tables.SymbolNames),
              (std::vector<std::string>{"main", "", std::string(255, 'x')}));
    EXPECT_EQ(Entries(Tables.SymbolAddresses), Content.SymbolAddresses);
    EXPECT_EQ(Entries(Tables.LineRecords), Content.LineRecords);
    EXPECT_EQ(Names(Tables.SourceFileNames), (std::vector<std::string>{"a.c", ""}));
}

// The tables of Tables as one comparable value, the loader's own views of them.
struct TTablesSeen {
    std::vector<std::string> SymbolNames;
    std::vector<std::uint32_t> SymbolAddresses;
    std::vector<TSR> LineRecords;
    std::vector<std::string> SourceFileNames;
    bool Whole;
    // The defaulted comparison takes in each member, so a field added here is compared without
    // further work.
    friend bool operator==(const TTablesSeen&, const TTablesSeen&) = default;
};
// Copies every claimed entry, so it suits maps whose counts are close to what they hold.
TTablesSeen Seen(const MapTables& Tables) {
    return {Names(Tables.SymbolNames), Entries(Tables.SymbolAddresses), Entries(Tables.LineRecords),
            Names(Tables.SourceFileNames), Tables.TablesWhole};
}

// A trailer section laid out by hand: tag, length as given (it may lie), payload.
std::string Section(std::uint16_t Tag, std::string_view Payload,
                    std::optional<std::uint32_t> Length = std::nullopt) {
    // A stated Length goes into the head while the payload stays as it is, which is how the tests
    // make sections that claim more than they carry.
    std::uint32_t L = Length.value_or(static_cast<std::uint32_t>(Payload.size()));
    std::string Out;
    Out.push_back(static_cast<char>(Tag & 0xFF));
    Out.push_back(static_cast<char>(Tag >> 8));
    // Tag and length are written low byte first. Section(2, "prog") gives 02 00, then 04 00 00 00,
    // then the four letters: a head of 6 bytes and 10 bytes in all.
    for (int Shift = 0; Shift < 32; Shift += 8)
        Out.push_back(static_cast<char>((L >> Shift) & 0xFF));
    return Out + std::string(Payload);
}
// Seven letters and 0x1A. With the version byte in Head the trailer's start is 9 bytes long, a
// number the offsets in later tests count on.
const std::string Magic("QRNLTRL\x1A", 8);
const std::string Head = Magic + '\x01';
// Tag 0 with no payload: six zero bytes.
const std::string End = Section(0, "");

TEST(EncodeMapTrailer, LaysOutMagicVersionSectionsAndTheEnd) {
    EXPECT_EQ(EncodeMapTrailerSections({}),
              std::string("QRNLTRL\x1A\x01", 9) + std::string(6, '\0'));
    // The sections come out in the order given, tag 2 before tag 1; the writer doesn't sort them.
    // The literals are split before "ab" because a and b are hexadecimal digits and would be read
    // as part of the escape in front of them.
    EXPECT_EQ(EncodeMapTrailerSections({{2, "ab"}, {1, "\x12"}}),
              Head +
                  std::string("\x02\x00\x02\x00\x00\x00"
                              "ab",
                              8) +
                  std::string("\x01\x00\x01\x00\x00\x00\x12", 7) + End);
}

TEST_F(MapLoading, ATrailerChangesNoTableAndIsKept) {
    const std::string Id("\xde\xad\x00\xbe\xef", 5);
    // Begins with version byte 1 and is longer than five bytes, as a chain section must be to be
    // kept. The split keeps the "c" of "chains" out of the escape before it.
    const std::string Chains("\x01\x00\x01\x02"
                             "chains",
                             10);
    const std::string Trailer =
        *EncodeMapTrailer({.BuildId = Id, .Module = "prog", .InlineChains = Chains});
    test::TSimpleMap Large;
    // The records alone take 360,000 bytes, so behind this map the trailer lies several buffers
    // into the file, while behind SmallMap it shares the first buffer with the tables.
    for (std::uint32_t I = 0; I < 30000; ++I) {
        Large.Routines.push_back({"r" + std::to_string(I), I * 8});
        Large.Records.push_back({0, I, I * 8});
    }
    Large.Files = {"big.c"};
    for (const std::string& Map : {SmallMap(), Large.Bytes()}) {
        // Whole, and through a source that hands the bytes out one at a time.
        for (std::size_t Step : {std::size_t{1} << 30, std::size_t{1}}) {
            SCOPED_TRACE("map of " + std::to_string(Map.size()) + " bytes, pieces of " +
                         std::to_string(Step));
            auto Load = [&](const std::string& Bytes) {
                std::optional<MapTables> Tables =
                    LoadMapFile(std::make_unique<test::TPieceSource>(Bytes, Step));
                EXPECT_TRUE(Tables.has_value());
                return Tables ? std::move(*Tables) : MapTables{};
            };
            MapTables Plain = Load(Map);
            MapTables Trailed = Load(Map + Trailer);
            // Covers the tables and TablesWhole together: a trailer may neither change an entry
            // nor make complete tables look cut.
            EXPECT_EQ(Seen(Trailed), Seen(Plain));
            EXPECT_TRUE(Plain.TablesWhole);
            EXPECT_FALSE(Plain.Trailer.Present());
            EXPECT_TRUE(Trailed.Trailer.Present());
            EXPECT_EQ(Trailed.Trailer.BuildId(), Id);
            EXPECT_EQ(Trailed.Trailer.Module(), "prog");
            EXPECT_EQ(Trailed.Trailer.InlineChains(), Chains);
        }
    }
}

// Whatever is wrong with the trailer, the tables must load as if nothing followed them. Sections
// read before the damage keep their values.
TEST_F(MapLoading, DamagedTrailersKeepTheTablesAndTheValidSections) {
    const std::string Id = Section(1, "\x0a\x0b");
    const std::string Module = Section(2, "prog");
    // The three strings are the expected fields. An empty one stands for a section that wasn't
    // there as well as for one that was ignored.
    struct TCase {
        const char* Reason;
        std::string Trailer;
        bool Present;
        std::string BuildId, Module, Chains;
    };
    // A section whose length fits is stepped over even if its content is refused, so the sections
    // behind it still count. One whose length doesn't fit ends the trailer: a module section
    // claiming 1000 bytes for "prog" loses itself and the chains after it, but the build ID before
    // it stays. Limits are tested on both sides: 64 and 65 bytes for a build ID, 255 and 256 for a
    // module name.
    const std::vector<TCase> Cases = {
        {"another version: the whole trailer is ignored", Magic + '\x02' + Id + End, false, "", "",
         ""},
        {"a magic that differs in one byte", "QRNLTRM\x1A\x01" + Id + End, false, "", "", ""},
        {"the trailer cut inside its magic", Head.substr(0, 5), false, "", "", ""},
        {"magic and version only: no section", Head, true, "", "", ""},
        {"no end section: the sections read are kept", Head + Id + Module, true, "\x0a\x0b", "prog",
         ""},
        {"cut inside a section's head", Head + Id + Module.substr(0, 3), true, "\x0a\x0b", "", ""},
        {"a length past the end ends the trailer there",
         Head + Id + Section(2, "prog", 1000) + Section(3, "x") + End, true, "\x0a\x0b", "", ""},
        {"a length of 2^32-1", Head + Section(3, "x", 0xFFFFFFFF) + Module + End, true, "", "", ""},
        {"bytes after the end are ignored", Head + Id + End + Module + End, true, "\x0a\x0b", "",
         ""},
        {"unknown tags are skipped by their length",
         Head + Section(4, std::string(70000, 'u')) + Section(0xFFFF, "z") + Module + End, true, "",
         "prog", ""},
        {"a build ID of 65 bytes is ignored, the rest kept",
         Head + Section(1, std::string(65, '\x11')) + Module + End, true, "", "prog", ""},
        {"a build ID of 64 bytes is kept", Head + Section(1, std::string(64, '\x11')) + End, true,
         std::string(64, '\x11'), "", ""},
        {"an empty build ID is ignored", Head + Section(1, "") + Module + End, true, "", "prog",
         ""},
        {"a module name of 256 bytes is ignored", Head + Section(2, std::string(256, 'm')) + End,
         true, "", "", ""},
        {"a module name of 255 bytes is kept", Head + Section(2, std::string(255, 'm')) + End, true,
         "", std::string(255, 'm'), ""},
        {"a module name with a NUL", Head + Section(2, std::string("a\0b", 3)) + Id + End, true,
         "\x0a\x0b", "", ""},
        {"a module name with a slash", Head + Section(2, "bin/prog") + End, true, "", "", ""},
        {"a module name that is not UTF-8", Head + Section(2, "caf\xe9") + End, true, "", "", ""},
        {"an overlong UTF-8 form", Head + Section(2, "\xc0\xaf") + End, true, "", "", ""},
        {"a UTF-8 surrogate", Head + Section(2, "\xed\xa0\x80") + End, true, "", "", ""},
        {"a module name in UTF-8 is kept", Head + Section(2, "caf\xc3\xa9") + End, true, "",
         "caf\xc3\xa9", ""},
        {"a repeated tag: the first one counts", Head + Id + Section(1, "\x01") + End, true,
         "\x0a\x0b", "", ""},
        {"a repeat after an invalid first is ignored too", Head + Section(2, "a/b") + Module + End,
         true, "", "", ""},
        {"chains that fill the rest of the file",
         Head + Section(3, "\x01"
                           "cccc"),
         true, "", "",
         "\x01"
         "cccc"},
        // A chain section is checked by its first byte and its length before it is read.
        {"chains of another version are passed over",
         Head +
             Section(3, "\x02"
                        "cccc") +
             Module + End,
         true, "", "prog", ""},
        {"chains shorter than the version and four counts are passed over",
         Head +
             Section(3, "\x01"
                        "ccc") +
             Module + End,
         true, "", "prog", ""},
        {"chains of another version do not count as the first of their tag",
         Head + Section(3, std::string(70000, '\0')) +
             Section(3, "\x01"
                        "cccc") +
             End,
         true, "", "", ""},
        {"an end section with a length ends the trailer", Head + Section(0, "xx") + Id, true, "",
         "", ""},
    };
    // Loaded once without a trailer, as the reference for all the cases.
    const TTablesSeen Expected = Seen(LoadBytes(SmallMap()));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        MapTables Tables = LoadBytes(SmallMap() + Case.Trailer);
        EXPECT_EQ(Seen(Tables), Expected);
        EXPECT_EQ(Tables.Trailer.Present(), Case.Present);
        EXPECT_EQ(Tables.Trailer.BuildId(), Case.BuildId);
        EXPECT_EQ(Tables.Trailer.Module(), Case.Module);
        EXPECT_EQ(Tables.Trailer.InlineChains(), Case.Chains);
    }
}

TEST_F(MapLoading, NoTrailerIsReadBehindTablesThatRunPastTheEnd) {
    // The file count claims two names; the trailer's bytes are taken as the second one.
    const std::string Map = TMapBytes().Count(0).Count(0).Count(2).Name("a.c").Bytes() +
                            *EncodeMapTrailer({.Module = "prog"});
    MapTables Tables = LoadBytes(Map);
    EXPECT_FALSE(Tables.TablesWhole);
    EXPECT_FALSE(Tables.Trailer.Present());
}

TEST_F(MapLoading, AReadErrorInsideTheTrailerDropsWhatItHits) {
    // An unknown section pads the trailer so that the build ID's section begins the second
    // fetch of the map buffer; the failure comes there, after the tables and the module.
    const std::string Map = SmallMap();
    const std::string Before = Head + Section(2, "prog");
    // The 6 is the padding section's own head. Map, start, module section, that head and the
    // padding together come to exactly MapBufferSize, so the build ID's section starts on the
    // first byte of the second fetch. With a buffer of 65,535 bytes that is 65,535 - 41 - 19 - 6 =
    // 65,469 bytes of padding.
    const std::size_t Pad = MapBufferSize - Map.size() - Before.size() - 6;
    const std::string Bytes =
        Map + Before + Section(9, std::string(Pad, 'p')) + Section(1, "\x01\x02\x03\x04") + End;
    using TFailure = TFailingSource::TFailure;
    for (TFailure How : {TFailure::Error, TFailure::EarlyEnd}) {
        // The first place fails at the head of the build ID's section. The second lies 8 bytes on,
        // past the 6-byte head and two bytes into the four of the payload, so a half-read ID must
        // be dropped and not kept short.
        for (std::size_t FailAt : {MapBufferSize, MapBufferSize + 8}) {
            SCOPED_TRACE("fails at " + std::to_string(FailAt));
            std::optional<MapTables> Tables =
                LoadMapFile(std::make_unique<TFailingSource>(Bytes, FailAt, How));
            ASSERT_TRUE(Tables.has_value());
            EXPECT_EQ(Seen(*Tables), Seen(LoadBytes(Map)));
            EXPECT_EQ(Tables->Trailer.Module(), "prog");
            EXPECT_EQ(Tables->Trailer.BuildId(), "");
        }
    }
    // The same bytes without a failure do give the ID, so its absence above is due to the failure
    // and not to the layout.
    EXPECT_EQ(LoadBytes(Bytes).Trailer.BuildId(), "\x01\x02\x03\x04") << "nothing failing";
}

// Takes the indexes a map loaded in place offers, or refuses them, and keeps what it was given.
class TTakingWatcher final : public TTableWatcher {
  public:
    explicit TTakingWatcher(bool Takes = true) : Takes(Takes) {}
    void Begin(TTable, const void*, std::uint32_t, std::uint32_t) override { ++Told; }
    void Filled(TTable, std::uint32_t) override {}
    // Called with the stored index image of a table instead of Begin and Filled. The words are
    // copied so that they can be compared whatever becomes of the loaded map. Returning false
    // refuses the index, and the loader must then read the whole map.
    bool Adopt(TTable Table, const void*, std::uint32_t Stored, std::uint32_t,
               std::string_view Words) override {
        (Table == TTable::LineRecords ? RecordWords : SymbolWords) = std::string(Words);
        (Table == TTable::LineRecords ? Records : Symbols) = Stored;
        return Takes;
    }
    bool Takes;
    int Told = 0; // tables it was told of as they filled, read whole
    std::string SymbolWords, RecordWords;
    std::uint32_t Symbols = 0, Records = 0;
};

// A map's content with the lookup's structures written beside it: index images of a line each
// (any words: the loader only places them), the chains only where given.
struct TPlacedMap {
    TMapContent Content;
    std::string Chains, ChainsInPlace;
    std::string SymbolWords = std::string(64, 'S');
    std::string RecordWords = std::string(128, 'R');
    // The trailer is encoded from the same Content as the tables in front of it, so the structures
    // agree with the map until a test changes bytes. Fields points at Content, which must stay in
    // place until the encoding is done.
    std::string Bytes() const {
        TMapTrailerFields Fields{.BuildId = "\x12\x34", .Module = "prog"};
        Fields.InlineChains = Chains;
        Fields.ChainsInPlace = ChainsInPlace;
        Fields.Tables = &Content;
        Fields.SymbolIndex = SymbolWords;
        Fields.RecordIndex = RecordWords;
        return EncodeMapFile(Content) + *EncodeMapTrailer(Fields);
    }
};

// Small, but with an absent name in both name tables and a name that is cut to 255 bytes. The
// chains are the shortest that are kept: the version byte and four more. Later tests work out byte
// places from these exact contents, so a change here has to be carried over to them.
TPlacedMap PlacedSample() {
    TPlacedMap Map;
    Map.Content.SymbolNames = {"main", std::nullopt, std::string(300, 'L'), "x"};
    Map.Content.SymbolAddresses = {0x10, 0x20, 0x30, 0x40};
    Map.Content.LineRecords = {{1, 5, 0x12}, {2, 6, 0x22}, {0, 0, 0x50}};
    Map.Content.SourceFileNames = {std::nullopt, "a.c", "b.h"};
    Map.Chains = "\x01\x00\x00\x00\x00"s;
    Map.ChainsInPlace = std::string(64, 'C');
    return Map;
}

// The tables of the map file Name loaded as Reading says, with Watcher taking the indexes.
std::optional<MapTables> LoadNamed(const std::string& Name, TTableWatcher& Watcher,
                                   TMapReading Reading) {
    return LoadMapFile(OpenForReading(ShortText(Name), TOpenKind::SizedFile), &Watcher, Reading);
}

// Compares all that a load answers except InPlace, which rightly differs between a placed map and
// one read whole.
void ExpectSameTables(const MapTables& Got, const MapTables& Whole) {
    EXPECT_EQ(Names(Got.SymbolNames), Names(Whole.SymbolNames));
    EXPECT_EQ(Entries(Got.SymbolAddresses), Entries(Whole.SymbolAddresses));
    EXPECT_EQ(Entries(Got.LineRecords), Entries(Whole.LineRecords));
    EXPECT_EQ(Names(Got.SourceFileNames), Names(Whole.SourceFileNames));
    EXPECT_EQ(Got.TablesWhole, Whole.TablesWhole);
    EXPECT_EQ(Got.NegativeCount, Whole.NegativeCount);
    EXPECT_EQ(Got.Trailer.BuildId(), Whole.Trailer.BuildId());
    EXPECT_EQ(Got.Trailer.Module(), Whole.Trailer.Module());
    EXPECT_EQ(Got.Trailer.InlineChains(), Whole.Trailer.InlineChains());
}

// A map with its structures is placed, not read, where it is mapped: its tables, trailer and
// index images are those of the whole read; where it is read, it is read whole.
TEST_F(MapLoading, MapsWithTheirStructuresLoadInPlaceAsTheWholeRead) {
    // Every fifth routine name is absent, so places in the names advance by uneven amounts: one
    // byte for an absent name, more for the others.
    TPlacedMap Many;
    for (std::uint32_t I = 0; I < 70000; ++I) {
        Many.Content.SymbolNames.push_back(I % 5 == 0 ? std::nullopt
                                                      : std::optional("r" + std::to_string(I)));
        Many.Content.SymbolAddresses.push_back(I * 8);
        Many.Content.LineRecords.push_back({I % 3, I, I * 8 + 2});
    }
    Many.Content.SourceFileNames = {std::nullopt, "a.c", "b.c"};
    // The small sample, a map of 70,000 entries a table, and one with no entries at all but with
    // index images beside it.
    for (const TPlacedMap& Map : {PlacedSample(), Many, TPlacedMap()}) {
        test::TTempDir Dir;
        const std::string Bytes = Map.Bytes();
        Dir.Write("m.MPP", Bytes);
        TTakingWatcher Watcher;
        std::optional<MapTables> Placed =
            LoadNamed(Dir.File("m.MPP"), Watcher, TMapReading::InPlace);
        const MapTables Whole = LoadBytes(Bytes);
        ASSERT_TRUE(Placed);
        ExpectSameTables(*Placed, Whole);
        EXPECT_EQ(Placed->InPlace, ReadsByMapping());
        // Where files are read instead of mapped, just the equal tables can be checked; what
        // follows holds for a placed map.
        if (!ReadsByMapping()) continue;
        EXPECT_EQ(Watcher.Told, 0) << "no table was read";
        EXPECT_EQ(Watcher.SymbolWords, Map.SymbolWords);
        EXPECT_EQ(Watcher.RecordWords, Map.RecordWords);
        EXPECT_EQ(Watcher.Symbols, Map.Content.SymbolNames.size());
        EXPECT_TRUE(Placed->SymbolNames.Placed());
        EXPECT_EQ(Placed->Trailer.InlineChainsInPlace(),
                  Map.Chains.empty() ? "" : Map.ChainsInPlace);
        // Asked to read the map whole, the loader does.
        TTakingWatcher Reader;
        std::optional<MapTables> Read = LoadNamed(Dir.File("m.MPP"), Reader, TMapReading::Whole);
        ASSERT_TRUE(Read);
        EXPECT_FALSE(Read->InPlace);
        // The symbol addresses and the line records: the two tables a watcher hears of as they
        // fill.
        EXPECT_EQ(Reader.Told, 2);
    }
}

// Structures that disagree with the tables or the file they are in are not used: the map is
// read whole, as if they were absent.
TEST_F(MapLoading, StructuresThatDisagreeWithTheirMapAreNotUsed) {
    const TPlacedMap Map = PlacedSample();
    const std::string Good = Map.Bytes();
    // The size of the tables is also the place of the trailer's first byte.
    const std::size_t Tables = EncodeMapFile(Map.Content).size();
    // The search starts behind the 9 bytes of the trailer's start and the sections of the build ID
    // (6 + 2), the module (6 + 4) and the chains (6 + 5), so that a 6 in any of those bytes isn't
    // taken for the tag sought.
    const std::size_t Lookup = Good.find("\x06\x00", Tables + 9 + 6 + 2 + 6 + 4 + 6 + 5);
    ASSERT_NE(Lookup, std::string::npos);
    // Skips the section's 6-byte head and two more bytes, then rounds up to a multiple of 64. A
    // sum of 100 would give 163 / 64 * 64 = 128, and 128 would stay 128.
    const std::size_t Body = (Lookup + 6 + 2 + 63) / 64 * 64; // the body begins on a line
    // Takes the bytes by value and returns the changed copy, so Good stays whole for the next
    // case. The value is written as four bytes, low byte first.
    auto Put = [](std::string Bytes, std::size_t At, std::uint32_t Value) {
        for (int I = 0; I < 4; ++I)
            Bytes[At + static_cast<std::size_t>(I)] = static_cast<char>(Value >> (8 * I));
        return Bytes;
    };
    // The counts and sizes fill the first 64 bytes of the body. The places follow as four-byte
    // words, one more than there are names: five for the four routines, so the end lies at Places
    // + 16, and four for the three files, with the end at FilePlaces + 12. The routines' 20 bytes
    // are padded to 64.
    const std::size_t Places = Body + 64, FilePlaces = Places + 64;
    TPlacedMap Wider = Map;
    // Twice the index image of the sample, so that a stated size of 64 is a plausible number that
    // still disagrees with the section.
    Wider.SymbolWords += std::string(64, 'S');
    const std::string WiderBytes = Wider.Bytes();
    // Each case breaks one agreement: between the locator in the last 16 bytes and the trailer's
    // place, between the body's numbers and the tables, or between the places and the names. The
    // negative count set in both the table and the body shows that agreement alone isn't enough
    // for a map to be placed.
    const struct {
        const char* Name;
        std::string Bytes;
        bool Takes = true;
    } Cases[] = {
        {"a locator one byte off",
         Put(Good, Good.size() - 16, static_cast<std::uint32_t>(Tables + 1))},
        {"a locator past the file",
         Put(Good, Good.size() - 16, static_cast<std::uint32_t>(Good.size()))},
        {"a locator of another magic", Good.substr(0, Good.size() - 1) + "\x1B"},
        {"no locator", Good.substr(0, Good.size() - 16)},
        {"a section 6 of another version", Put(Good, Lookup + 6, 2)},
        {"a routine count not the table's", Put(Good, Body, 5)},
        {"a record count not the table's", Put(Good, Body + 4, 2)},
        {"a file count not the table's", Put(Good, Body + 8, 4)},
        {"names of another size", Put(Good, Body + 12, 270)},
        {"file names of another size", Put(Good, Body + 16, 6)},
        {"an index image of another size than the section's", Put(WiderBytes, Body + 20, 64)},
        {"a first place not at the first name", Put(Good, Places, 1)},
        {"a last place not at the names' end", Put(Good, Places + 16, 9)},
        {"a last file place not at the names' end", Put(Good, FilePlaces + 12, 10)},
        {"a table's count changed under the structures", Put(Good, 0, 3)},
        {"a negative count under the structures", Put(Good, 0, 0x80000004u)},
        {"a negative count in the structures too",
         Put(Put(Good, 0, 0x80000004u), Body, 0x80000004u)},
        {"the trailer's magic changed", Put(Good, Tables, 0)},
        {"an index the watcher refuses", Good, false},
        {"a cut file", Good.substr(0, Good.size() - 40)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        test::TTempDir Dir;
        Dir.Write("m.MPP", Case.Bytes);
        TTakingWatcher Watcher(Case.Takes);
        std::optional<MapTables> Got = LoadNamed(Dir.File("m.MPP"), Watcher, TMapReading::InPlace);
        const MapTables Whole = LoadBytes(Case.Bytes);
        ASSERT_TRUE(Got);
        EXPECT_FALSE(Got->InPlace);
        ExpectSameTables(*Got, Whole);
        // A negative routine count ends the load before any table begins, so the watcher hears of
        // none. In the other cases both tables are read, even if they hold nothing useful.
        EXPECT_EQ(Watcher.Told, Whole.NegativeCount ? 0 : 2) << "the tables were read";
    }
}

// Tables changed under a trailer kept as it was: entries whose places still agree with their
// bytes are answered from them, also where the whole read would misalign; a name whose length
// byte disagrees with the next name's place is found by walking the names, and nothing past the
// names is ever taken for one.
TEST_F(MapLoading, TablesChangedUnderAKeptTrailerAreAnsweredWithinTheirBytes) {
    if (!ReadsByMapping()) GTEST_SKIP() << "only a mapped map is loaded in place";
    const TPlacedMap Map = PlacedSample();
    const std::string Good = Map.Bytes();
    // The routine names lie from byte 4: "main" (5 bytes), absent (1), 255 x 'L' (256), "x".
    auto Set = [](std::string Bytes, std::size_t At, char Value) {
        Bytes[At] = Value;
        return Bytes;
    };
    // The count's 4 bytes and the names' 264 put the first address at byte 268. The second begins
    // four bytes later, where changing its low byte turns 0x20 into 0x21.
    const std::size_t Addresses = 4 + 5 + 1 + 256 + 2;
    const std::string L(255, 'L');
    // With the first length byte set to 255, the name takes the 255 bytes from byte 5 on: "main",
    // the absent name's 0, the length byte 0xFF of the third name and 249 of its letters. The
    // other names are still found by their own places, so the damage stays within one name.
    const struct {
        const char* Name;
        std::string Bytes;
        std::vector<std::string> Routines;
        std::uint32_t SecondAddress;
    } Cases[] = {
        {"a name's text", Set(Good, 5, 'M'), {"Main", "", L, "x"}, 0x20},
        {"an address", Set(Good, Addresses + 4, 0x21), {"main", "", L, "x"}, 0x21},
        // The whole read would take "mai" and then a name of 'n' (110) bytes.
        {"a length byte one short", Set(Good, 4, 3), {"mai", "", L, "x"}, 0x20},
        {"a length byte at the most",
         Set(Good, 4, '\xff'),
         {std::string("main\0\xff", 6) + L.substr(0, 249), "", L, "x"},
         0x20},
        // The walk for the last name runs past the names: it is absent.
        {"the last length byte past the names",
         Set(Good, 4 + 262, '\xff'),
         {"main", "", L, ""},
         0x20},
        {"an absent name given a length",
         Set(Good, 9, 1),
         {"main", std::string(1, '\xff'), L, "x"},
         0x20},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        test::TTempDir Dir;
        Dir.Write("m.MPP", Case.Bytes);
        TTakingWatcher Watcher;
        std::optional<MapTables> Got = LoadNamed(Dir.File("m.MPP"), Watcher, TMapReading::InPlace);
        ASSERT_TRUE(Got);
        // The changes touch neither counts, sizes nor places, so the map still passes for one in
        // agreement with its structures and is not read whole.
        ASSERT_TRUE(Got->InPlace);
        EXPECT_EQ(Names(Got->SymbolNames), Case.Routines);
        EXPECT_EQ(Got->SymbolAddresses.At(1), Case.SecondAddress);
        EXPECT_EQ(Names(Got->SourceFileNames), (std::vector<std::string>{"", "a.c", "b.h"}));
    }
}

// A module's map with its structures, out of a section 4 at whatever place the outer trailer
// gives it, is answered in place as the same map in a file of its own, and read whole when
// asked to be.
TEST_F(MapLoading, AModulesMapWithItsStructuresIsAnsweredInPlace) {
    const std::string Module = PlacedSample().Bytes();
    // SmallMap and a one-byte build ID in front put the module's map at a place that isn't chosen
    // for alignment, so its structures have to work from wherever the section begins.
    const std::string Outer =
        SmallMap() + *EncodeMapTrailer({.BuildId = "\x01", .ModuleMaps = {Module}});
    const MapTables Tables = LoadBytes(Outer);
    ASSERT_EQ(Tables.Trailer.ModuleMapCount(), 1u);
    // A view handed out by the trailer of Tables, which must stay alive as long as Bytes and the
    // maps loaded from it are in use.
    const std::string_view Bytes = Tables.Trailer.ModuleMapAt(0);
    ASSERT_EQ(Bytes, Module);
    for (const TMapReading Reading : {TMapReading::InPlace, TMapReading::Whole}) {
        TTakingWatcher Watcher;
        const MapTables Got = LoadModuleMap(Bytes, &Watcher, Reading);
        // This doesn't depend on ReadsByMapping: the module's bytes are already in memory, however
        // the outer file was loaded.
        EXPECT_EQ(Got.InPlace, Reading == TMapReading::InPlace);
        ExpectSameTables(Got, LoadModuleMap(Bytes));
        EXPECT_EQ(Got.Trailer.ModuleMapCount(), 0u);
    }
}

TEST_F(MapLoading, ModuleMapsAreKeptInOrderAndDamagedOnesDropped) {
    // Two modules of their own, each a whole map with its own trailer.
    const std::string Libc =
        SmallMap() + *EncodeMapTrailer({.BuildId = "\xc1", .Module = "libc.so.6"});
    const std::string Plug =
        SmallMap() + *EncodeMapTrailer({.Module = "libplug.so", .SymbolsOnly = true});
    // A module whose map itself carries a module: modules don't nest.
    const std::string Nested =
        SmallMap() + *EncodeMapTrailer({.Module = "outer", .ModuleMaps = {Libc}});
    // One name and then nothing: neither its address nor the later counts are there.
    const std::string Short = TMapBytes().Count(1).Name("a").Bytes(); // its tables run past the end
    // Sections of payloads held by the case, which the trailer's views need.
    struct TCase {
        const char* Reason;
        std::vector<std::pair<std::uint16_t, std::string>> Sections;
        std::vector<std::string> Kept;
    };
    // A section of tag 4 begins with a version byte, and the module's map follows directly.
    const std::string V1 = std::string(1, '\x01');
    // A damaged module is left out without ending the trailer, so a good one behind it is still
    // kept and moves up in the order. The limit for length lies between the last two cases: 15
    // zero bytes after the version are dropped, 16 are kept as a map without entries.
    const std::vector<TCase> Cases = {
        {"two modules, in their order", {{4, V1 + Libc}, {4, V1 + Plug}}, {Libc, Plug}},
        {"another version is passed over", {{4, "\x02" + Libc}, {4, V1 + Plug}}, {Plug}},
        {"tables that run past the payload", {{4, V1 + Short}, {4, V1 + Libc}}, {Libc}},
        {"shorter than the four counts", {{4, V1 + std::string(15, '\0')}, {4, V1 + Plug}}, {Plug}},
        {"an empty map is a map", {{4, V1 + std::string(16, '\0')}}, {std::string(16, '\0')}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        std::vector<TTrailerSection> Sections;
        // Payload is bound by reference, so each section refers to the string held by Case and not
        // to a copy that ends with the loop.
        for (const auto& [Tag, Payload] : Case.Sections)
            Sections.push_back({Tag, Payload});
        const std::string Bytes = SmallMap() + EncodeMapTrailerSections(Sections);
        MapTables Tables = LoadBytes(Bytes);
        std::vector<std::string> Kept;
        for (std::size_t I = 0; I < Tables.Trailer.ModuleMapCount(); ++I)
            Kept.emplace_back(Tables.Trailer.ModuleMapAt(I));
        EXPECT_EQ(Kept, Case.Kept);
    }

    // What the writer writes, the loader gives back; a module's map is loaded as its own file.
    const std::string Map =
        SmallMap() + *EncodeMapTrailer({.Module = "app", .ModuleMaps = {Libc, Nested}});
    const MapTables Tables = LoadBytes(Map);
    ASSERT_EQ(Tables.Trailer.ModuleMapCount(), 2u);
    const MapTables First = LoadModuleMap(Tables.Trailer.ModuleMapAt(0));
    EXPECT_EQ(Seen(First), Seen(LoadBytes(SmallMap())));
    EXPECT_EQ(First.Trailer.BuildId(), "\xc1");
    EXPECT_EQ(First.Trailer.Module(), "libc.so.6");
    EXPECT_FALSE(First.Trailer.SymbolsOnly());
    const MapTables Outer = LoadModuleMap(Tables.Trailer.ModuleMapAt(1));
    EXPECT_EQ(Outer.Trailer.Module(), "outer");
    EXPECT_EQ(Outer.Trailer.ModuleMapCount(), 0u) << "a module's map holds no modules";
    EXPECT_TRUE(LoadModuleMap(Plug).Trailer.SymbolsOnly());

    // At most 256 modules are kept; the writer refuses more, and maps that aren't maps.
    const std::string PlugPayload = V1 + Plug;
    // One section more than the limit, all with the same payload: the loader keeps the permitted
    // number and ignores the rest, where the writer below refuses the whole trailer.
    const std::vector<TTrailerSection> Many(MaxModuleMaps + 1, TTrailerSection{4, PlugPayload});
    const std::string ManyBytes = SmallMap() + EncodeMapTrailerSections(Many);
    EXPECT_EQ(LoadBytes(ManyBytes).Trailer.ModuleMapCount(), MaxModuleMaps);
    TTrailerField Refused = TTrailerField::None;
    const std::vector<std::string_view> TooMany(MaxModuleMaps + 1, Plug);
    // A refusal returns no trailer at all and names the offending field through the pointer.
    EXPECT_FALSE(EncodeMapTrailer({.ModuleMaps = TooMany}, &Refused));
    EXPECT_EQ(Refused, TTrailerField::ModuleMaps);
    EXPECT_FALSE(EncodeMapTrailer({.ModuleMaps = {Short}}, &Refused));
    EXPECT_EQ(Refused, TTrailerField::ModuleMaps);
}

TEST_F(MapLoading, TheSymbolsOnlyFlagIsOneByteOfOne) {
    // Nothing but a single byte of value 1 sets the flag. Another value, or a right first byte
    // with a second one behind it, leaves it clear.
    const std::vector<std::pair<std::string, bool>> Cases = {
        {std::string("\x01", 1), true},
        {std::string("\x00", 1), false},
        {std::string("\x02", 1), false},
        {std::string("\x01\x01", 2), false},
    };
    for (const auto& [Payload, Flag] : Cases) {
        const std::string Bytes = SmallMap() + EncodeMapTrailerSections({{5, Payload}});
        EXPECT_EQ(LoadBytes(Bytes).Trailer.SymbolsOnly(), Flag);
    }
}

} // namespace
} // namespace quarnel
