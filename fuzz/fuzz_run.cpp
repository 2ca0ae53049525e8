// SPDX-License-Identifier: MIT
// Fuzz target: a whole run of the report over a map, both split from one input, against the
// reference models: the answers, the lines that are not plain offsets and the check of the two
// trailers' builds, over a report that can be read twice and one read once; optionally with
// standard output or the report's reading failing part way.
#include "failing_source.h"
#include "lookup.h"
#include "model.h"
#include "model_chains.h"
#include "quarnel/chains.h"
#include "quarnel/console.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/numparse.h"
#include "quarnel/report.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/resolution.h"
#include "quarnel/source.h"
#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace quarnel;

namespace {

// Standard output in memory; it refuses every write that would take it past Limit bytes, and
// counts the writes it is offered after that.
class TMemorySink final : public TByteSink {
  public:
    explicit TMemorySink(std::size_t Limit) : Limit(Limit) {}
    int Write(const char* Bytes, std::size_t Count) override {
        if (Refused) ++LateWrites;
        if (Refused || Count > Limit - Out.size()) {
            Refused = true;
            return 28; // ENOSPC
        }
        Out.append(Bytes, Count);
        return 0;
    }
    std::string Out;
    std::size_t Limit;
    bool Refused = false;
    int LateWrites = 0;
};

struct TModelRun {
    std::vector<std::string> Out; // the lines ProcessReport must write
    bool BreakMet = false;        // whether its reading reaches the failing byte
    bool Differ = false;          // whether the run must end with the builds' mismatch
    bool Ended = false;           // whether the reading came to the report's end of text
    // The address lines read that are not plain offsets: how many, and the first one's number
    // and text.
    std::uint64_t OddCount = 0;
    std::uint64_t OddFirstNumber = 0;
    std::string OddFirst;
};

// Where a report whose first line is not "Addr:" is known not to begin with it: at the first of
// its first five bytes that differs (or is missing), or at the sixth when that one ends no line.
// The reading stops there, so a failure of a later byte is never met. npos when the header is
// "Addr:".
std::size_t HeaderDecidedAt(std::string_view Report) {
    constexpr std::string_view Header = "Addr:";
    for (std::size_t I = 0; I < Header.size(); ++I)
        if (I == Report.size() || Report[I] != Header[I]) return I;
    if (Report.size() == Header.size()) return std::string_view::npos;
    const char After = Report[Header.size()];
    if (After == '\n' || After == '\r' || After == '\x1a') return std::string_view::npos;
    return Header.size();
}

// A run of ProcessReport over the report, as the models read it, when a look at the byte at
// BreakAt fails. The header test and an address above 4,294,967,295 end the reading early.
TModelRun ModelRun(std::string_view Report, const fuzz::TModelMap& Model,
                   const fuzz::TModelChains& Chains, std::size_t BreakAt) {
    TModelRun Run;
    const fuzz::TModelReport Read = fuzz::ModelReportLines(Report, BreakAt);
    const std::vector<fuzz::TModelLine>& Lines = Read.Lines;
    if (std::size_t Decided = HeaderDecidedAt(Report); Decided != std::string_view::npos) {
        Run.BreakMet = BreakAt <= Decided;
        return Run;
    }
    if (Lines.empty()) {
        Run.BreakMet = Read.Broken;
        Run.Ended = true;
        return Run;
    }
    if (!Lines[0].Whole || Lines[0].Text != "Addr:") {
        Run.BreakMet = !Lines[0].Whole;
        return Run;
    }
    for (std::size_t I = 1; I < Lines.size(); ++I) {
        if (!Lines[I].Whole) {
            Run.BreakMet = true;
            Run.Ended = true;
            return Run;
        }
        // Lines are read into texts of 255 bytes.
        const std::string Text = Lines[I].Text.substr(0, ShortText::MaxLength);
        if (!fuzz::ModelPlainOffset(Text) && Run.OddCount++ == 0) {
            Run.OddFirstNumber = I + 1;
            Run.OddFirst = Text;
        }
        const std::int64_t A = ParseSizedNumber(ShortText("$" + Lines[I].Text));
        if (A > std::int64_t{0xFFFFFFFF}) return Run;
        for (std::string& Line : fuzz::ModelResolve(A, Model))
            Run.Out.push_back(std::move(Line));
        for (std::string& Line : fuzz::ModelCallers(A, Chains, Model))
            Run.Out.push_back(std::move(Line));
    }
    Run.BreakMet = Read.Broken;
    Run.Ended = true;
    return Run;
}

// A map whose tables pass 6 MiB, well above the size from which the searches look ahead, so
// that they take their path for large tables: routines every 100 bytes from 1000, records
// every 10 from 1004, and long file names, which make most of the size while being quick to
// write and load; and inline chains, two calls deep, over part of every routine.
std::string LargeMap() {
    TMapContent Content;
    for (std::uint32_t I = 0; I < 3000; ++I) {
        Content.SymbolNames.push_back("S" + std::to_string(I));
        Content.SymbolAddresses.push_back(0x1000 + I * 0x100);
    }
    constexpr std::uint32_t Files = 25000;
    for (std::uint32_t I = 0; I < 30000; ++I)
        Content.LineRecords.push_back({I * 7 % (Files + 3), I + 1, 0x1004 + I * 0x10});
    for (std::uint32_t I = 0; I < Files; ++I)
        Content.SourceFileNames.push_back(std::to_string(I) + std::string(245, 'f'));
    TInlineChainsContent Chains;
    Chains.Names = {"Outer", "Middle"};
    Chains.ExtraFiles = {"inl.h"};
    // Outer and Middle come after the 3,000 routines, inl.h after the files; the outermost call
    // is made in S5, a routine of the table.
    Chains.Calls = {{3000, 3, 7, NoInlineCall}, {3001, Files, 9, 0}, {5, 3, 11, 1}};
    for (std::uint32_t I = 0; I < 3000; ++I)
        Chains.Pieces.push_back({0x1000 + I * 0x100 + 0x40, 0x1000 + I * 0x100 + 0xC0, I % 3});
    return EncodeMapFile(Content) + *EncodeMapTrailer({.InlineChains = EncodeInlineChains(Chains)});
}

// A loaded map with its model.
struct TLoaded {
    fuzz::TModelMap Model;
    fuzz::TModelChains Chains;
    std::optional<MapTables> Tables;
};

// A map of a further module, as the models read it.
struct TModelModule {
    fuzz::TModelMap Model;
    fuzz::TModelChains Chains;
};

// What the models need of a map to answer a report's frame list: whether it answers one (it
// holds maps of further modules, or is a map of a symbol table alone, as the map's reader
// says), and those maps' models.
struct TModelFrames {
    bool Answers = false;
    std::vector<TModelModule> Modules;
};

TModelFrames ModelFramesOf(const MapTables& Tables) {
    TModelFrames Frames;
    const TMapTrailer& Trailer = Tables.Trailer;
    Frames.Answers = Trailer.ModuleMapCount() != 0 || Trailer.SymbolsOnly();
    for (std::size_t I = 0; I < Trailer.ModuleMapCount(); ++I) {
        std::string Bytes(Trailer.ModuleMapAt(I));
        TModelModule Module;
        Module.Model = fuzz::ModelLoad(Bytes, /*ClearSigns=*/false);
        Module.Chains = fuzz::ModelDecodeChains(fuzz::ModelChainPayload(Bytes, Module.Model),
                                                Module.Model.SymbolCount, Module.Model.FileCount);
        Frames.Modules.push_back(std::move(Module));
    }
    return Frames;
}

// "0x" and Value in lower-case hexadecimal, Width digits at least.
std::string ModelHex(std::uint64_t Value, int Width) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%0*llx", Width, static_cast<unsigned long long>(Value));
    return Text;
}

// The lines quarnel must write for the frame list of Trailer over the map Main of build MapId:
// each frame from its module's map, the own module's from Main, or the line that says why none
// answers it.
std::vector<std::string> ModelFrameLines(const TReportTrailer& Trailer, const TLoaded& Main,
                                         const TModelFrames& Frames) {
    const std::string& MapId = Main.Model.Trailer.BuildId;
    std::vector<std::string> Out;
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const TReportFrame Frame = Trailer.FrameAt(I);
        std::string Why;
        const fuzz::TModelMap* Model = nullptr;
        const fuzz::TModelChains* Chains = nullptr;
        std::string Name;
        if (Frame.Module == TReportFrame::NoModule) {
            Why = ModelHex(Frame.Offset, 16) + " (outside every module)";
        } else {
            const TReportModule Module = Trailer.ModuleAt(Frame.Module);
            Name = std::string(Module.Name) + "+" + ModelHex(Frame.Offset, 1);
            const std::string Id(Module.BuildId);
            if (Frame.Module == Trailer.OwnModule()) {
                if (Id.empty() || MapId.empty() || Id == MapId) {
                    Model = &Main.Model;
                    Chains = &Main.Chains;
                } else {
                    Why = Name + " (other build)";
                }
            } else {
                bool Named = false;
                for (const TModelModule& Candidate : Frames.Modules) {
                    const fuzz::TModelMapTrailer& Of = Candidate.Model.Trailer;
                    const bool SameName = !Module.Name.empty() && Of.Module == Module.Name;
                    if ((!Id.empty() && Of.BuildId == Id) ||
                        (Id.empty() && Of.BuildId.empty() && SameName)) {
                        Model = &Candidate.Model;
                        Chains = &Candidate.Chains;
                        break;
                    }
                    Named = Named || SameName;
                }
                if (Model == nullptr) Why = Name + (Named ? " (other build)" : " (no map)");
            }
        }
        const std::uint64_t Address = Frame.Offset + (Frame.ExactPc ? 1 : 0);
        if (Model != nullptr && (Frame.Offset > 0xFFFFFFFF || Address > 0xFFFFFFFF)) {
            Model = nullptr;
            Why = Name + " (past the map)";
        }
        if (Model == nullptr) {
            Out.push_back(Why + "\r\n");
            Out.push_back("File: ??, Line: 0\r\n");
            continue;
        }
        const auto A = static_cast<std::int64_t>(Address);
        for (std::string& Line : fuzz::ModelResolve(A, *Model))
            Out.push_back(std::move(Line));
        for (std::string& Line : fuzz::ModelCallers(A, *Chains, *Model))
            Out.push_back(std::move(Line));
    }
    return Out;
}

TLoaded Load(std::string Map) {
    TLoaded Loaded;
    Loaded.Model = fuzz::ModelLoad(Map, /*ClearSigns=*/true);
    Loaded.Chains = fuzz::ModelDecodeChains(fuzz::ModelChainPayload(Map, Loaded.Model),
                                            Loaded.Model.SymbolCount, Loaded.Model.FileCount);
    Loaded.Tables = LoadMapFile(std::make_unique<TMemorySource>(Map));
    fuzz::Require(Loaded.Tables.has_value(), "the map opens");
    return Loaded;
}

} // namespace

// The run of ProcessReportOfBuild: ModelRun, after reading the report to its trailer first
// where it can be read twice (Once false), begins with its header and has its byte 26 near its
// start, or reading on to and through the trailer after the answers where it is read once (or
// its byte 26 lies further in) and its answers came to the end of text; only a map that names
// its build has the trailer read.
TModelRun ModelCheckedRun(std::string_view Report, const TLoaded& Map, const TModelFrames& Frames,
                          std::size_t BreakAt, bool Once) {
    const fuzz::TModelMap& Model = Map.Model;
    const fuzz::TModelChains& Chains = Map.Chains;
    const std::string& MapId = Model.Trailer.BuildId;
    if (MapId.empty() && !Frames.Answers) return ModelRun(Report, Model, Chains, BreakAt);
    const fuzz::TModelReportTrailer Trailer = fuzz::ModelReportTrailer(Report);
    const bool Differ = !MapId.empty() && !Trailer.BuildId.empty() && Trailer.BuildId != MapId;
    // A report read twice has its header checked first, and is then searched for its byte 26
    // only within TrailerAhead bytes after the header's line; one whose byte 26 lies further in
    // is checked as one read once.
    const std::size_t Byte26 = Report.find('\x1a');
    if (!Once && HeaderDecidedAt(Report) != std::string_view::npos)
        return ModelRun(Report, Model, Chains, BreakAt);
    std::size_t HeaderEnd = 5;
    if (HeaderEnd < Report.size() && Report[HeaderEnd] == '\r') ++HeaderEnd;
    if (HeaderEnd < Report.size() && Report[HeaderEnd] == '\n' &&
        (HeaderEnd == 5 || Report[HeaderEnd - 1] == '\r'))
        ++HeaderEnd;
    if (!Once && Byte26 != std::string_view::npos && Byte26 - HeaderEnd >= TrailerAhead)
        Once = true;
    if (!Once) {
        // A source read twice never breaks here.
        // Nor is any line of a report of another build answered, nor gathered.
        if (Differ) {
            TModelRun Refused;
            Refused.Differ = true;
            return Refused;
        }
        // A frame list over a map that answers one is answered in place of the addresses, from
        // the trailer as its reader takes it (its own tests check that reader).
        if (Frames.Answers && Byte26 != std::string_view::npos) {
            const std::unique_ptr<TReportTrailer> Trailer(new TReportTrailer(ReadReportTrailer(Report)));
            if (Trailer->FrameCount() != 0) {
                TModelRun Answered;
                Answered.Out = ModelFrameLines(*Trailer, Map, Frames);
                return Answered;
            }
        }
        return ModelRun(Report, Model, Chains, BreakAt);
    }
    TModelRun Run = ModelRun(Report, Model, Chains, BreakAt);
    // Without the map's build, nothing after the answers is read.
    if (MapId.empty()) return Run;
    // A report read once is read on to its trailer only from its end of text.
    if (!Run.Ended) return Run;
    if (!Run.BreakMet && BreakAt != std::string_view::npos && BreakAt <= Trailer.LastLook)
        Run.BreakMet = true;
    Run.Differ = Differ && !Run.BreakMet;
    return Run;
}

// Input: two bytes of map length, a byte choosing what breaks (its value mod 3 - 0: nothing,
// 1: standard output, 2: the report's reading - and, for one value in eight of the rest, the
// large map instead of the map bytes; and, by its value / 24 being odd, a report read once
// even where nothing breaks), two bytes placing the break, the map bytes, then the report
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TakeIoError();
    constexpr std::size_t Head = 5;
    if (Size < Head) return 0;
    const std::size_t MapLength = (std::size_t{Data[0]} | std::size_t{Data[1]} << 8) % (Size - 4);
    const int Breaking = Data[2] % 3;
    const bool Large = Data[2] / 3 % 8 == 7;
    // A report that breaks comes from a source read once, as a pipe is.
    const bool Once = Breaking == 2 || Data[2] / 24 % 2 == 1;
    const std::size_t Place = std::size_t{Data[3]} | std::size_t{Data[4]} << 8;
    std::string Map(reinterpret_cast<const char*>(Data + Head), std::min(MapLength, Size - Head));
    const std::string Report(reinterpret_cast<const char*>(Data + Head + Map.size()),
                             Size - Head - Map.size());

    // The large map costs far more to make than a run, so it is made once.
    static const TLoaded LargeLoaded = Load(LargeMap());
    const TLoaded Loaded = Large ? TLoaded{} : Load(Map);
    const TLoaded& Used = Large ? LargeLoaded : Loaded;
    const MapTables& Tables = *Used.Tables;

    // Output breaks after up to 64 KiB; the report at any byte up to and including its end.
    const std::size_t Limit = Breaking == 1 ? Place : SIZE_MAX;
    const std::size_t BreakAt =
        Breaking == 2 ? std::min(Place, Report.size()) : std::string_view::npos;
    const TModelFrames Frames = ModelFramesOf(Tables);
    const TModelRun Expected = ModelCheckedRun(Report, Used, Frames, BreakAt, Once);
    const std::vector<std::string>& Want = Expected.Out;
    std::string Whole;
    for (const std::string& Line : Want)
        Whole += Line;

    TMemorySink Sink(Limit);
    SetConsoleSink(&Sink);
    std::unique_ptr<TByteSource> Source;
    if (Breaking == 2)
        Source = std::make_unique<TFailingSource>(Report, BreakAt, TFailingSource::TFailure::Error);
    else if (Once)
        Source = std::make_unique<TFailingSource>(Report, Report.size(),
                                                  TFailingSource::TFailure::EarlyEnd);
    else
        Source = std::make_unique<TMemorySource>(Report);
    TReportReader Reader(*Source);
    // The trailer holds a whole frame list in place: too large for a fuzzer's stack.
    const std::unique_ptr<TReportTrailer> Trailer(new TReportTrailer);
    TOddLines Odd;
    const TLookup Lookup = test::LookupOf(Tables);
    const TModuleMaps Modules(Tables);
    const TBuildMatch Match = ProcessReportOfBuild(
        Reader, {.Lookup = Lookup, .BuildId = Tables.Trailer.BuildId(), .Modules = &Modules},
        *Trailer, &Odd);
    SetConsoleSink(nullptr);

    if (!Sink.Refused) {
        fuzz::Require(Sink.Out == Whole, "the output of the run");
        fuzz::Require((Match == TBuildMatch::Differ) == Expected.Differ,
                      "the builds differ exactly when both trailers name two");
        fuzz::Require(IoErrorPending() == Expected.BreakMet,
                      "an error is pending exactly when the reading met the break");
        fuzz::Require((Reader.ReadError() != 0) == Expected.BreakMet,
                      "the reader tells of a failed read exactly when it met the break");
        // A broken reading gathers what it read of the line it broke in, which the models
        // don't hold.
        if (!Expected.BreakMet) {
            fuzz::Require(Odd.Count == Expected.OddCount, "the count of odd lines");
            fuzz::Require(Odd.FirstNumber == Expected.OddFirstNumber, "the first odd line");
            fuzz::Require(Odd.First.View() == Expected.OddFirst, "the first odd line's text");
        }
    } else {
        // Everything up to the failed write is there, and nothing is tried after it.
        std::size_t Fitting = 0;
        for (const std::string& Line : Want) {
            if (Fitting + Line.size() > Limit) break;
            Fitting += Line.size();
        }
        fuzz::Require(Whole.compare(0, Sink.Out.size(), Sink.Out) == 0, "output is a prefix");
        fuzz::Require(Sink.Out.size() >= Fitting, "whole lines that fit are written");
        fuzz::Require(Sink.LateWrites == 0, "a write after the failure");
        fuzz::Require(IoErrorPending(), "the failed write leaves an error pending");
        fuzz::Require(Match == TBuildMatch::Same, "no check is made after a failed write");
    }
    TakeIoError();
    return 0;
}
