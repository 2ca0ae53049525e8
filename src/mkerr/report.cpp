// SPDX-License-Identifier: MIT
// The report quarnel-mkerr writes: which of an input's frames it holds, and its text.
#include "internal.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace quarnel::mkerr {

std::size_t AddModule(std::vector<TStackModule>& Modules, TStackModule Module) {
    for (std::size_t I = 0; I < Modules.size(); ++I) {
        TStackModule& Known = Modules[I];
        const bool Same = Module.Path.empty() ? Known.Path.empty() && Known.Name == Module.Name
                                              : Known.Path == Module.Path;
        if (!Same || Known.Bias != Module.Bias) continue;
        if (Known.BuildId.empty()) Known.BuildId = std::move(Module.BuildId);
        if (Known.Start == Known.End) Known.Start = Module.Start, Known.End = Module.End;
        Known.OfProgram = Known.OfProgram || Module.OfProgram;
        return I;
    }
    Modules.push_back(std::move(Module));
    return Modules.size() - 1;
}

namespace {

// Keeps the innermost MostInnerAddresses and the outermost MostOuterAddresses of the items
// given one by one, and counts those left out between them.
template <class TItem> class TDeepCut {
  public:
    void Add(TItem Item) {
        ++Seen;
        if (Inner.size() < MostInnerAddresses) {
            Inner.push_back(std::move(Item));
        } else if (Outer.size() < MostOuterAddresses) {
            Outer.push_back(std::move(Item));
        } else {
            Outer[Next] = std::move(Item);
            Next = (Next + 1) % MostOuterAddresses;
        }
    }
    // The items kept, innermost first, and how many were left out after the Inner-th.
    std::vector<TItem> Kept() const {
        std::vector<TItem> All = Inner;
        // The ring from its oldest entry on, so that the outermost comes last.
        for (std::size_t I = 0; I < Outer.size(); ++I)
            All.push_back(Outer[(Next + I) % Outer.size()]);
        return All;
    }
    std::size_t LeftOut() const { return Seen - Inner.size() - Outer.size(); }
    std::size_t LeftOutAfter() const { return LeftOut() == 0 ? 0 : Inner.size(); }

  private:
    std::vector<TItem> Inner, Outer;
    std::size_t Next = 0; // the oldest of Outer once it is full
    std::size_t Seen = 0;
};

// Whether Path can stand as a module's path in the report's trailer.
bool IsReportPath(std::string_view Path) {
    return Path.size() <= MaxReportPathBytes && IsReportText(Path);
}

// The module table and frame list of the frames Frames of the modules Modules into Chosen:
// the modules that hold a frame kept, and PROGRAM's, in the order of their addresses. A module
// whose name a report can't hold is left out, its frames made bare addresses; where that is
// PROGRAM's, there is no table.
void ChooseFrameList(const std::vector<TFrame>& Frames, const std::vector<TStackModule>& Modules,
                     TReportFrames& Chosen) {
    TDeepCut<const TFrame*> Cut;
    for (const TFrame& F : Frames)
        Cut.Add(&F);
    const std::vector<const TFrame*> Kept = Cut.Kept();
    std::vector<bool> Used(Modules.size(), false);
    for (const TFrame* F : Kept)
        if (F->ModuleIndex < Modules.size()) Used[F->ModuleIndex] = true;
    std::vector<std::size_t> Order;
    bool HaveOwn = false;
    for (std::size_t I = 0; I < Modules.size(); ++I) {
        if (!Used[I] && !Modules[I].OfProgram) continue;
        if (!IsReportModuleName(Modules[I].Name)) continue;
        HaveOwn = HaveOwn || Modules[I].OfProgram;
        Order.push_back(I);
    }
    if (!HaveOwn || Order.size() > MaxReportModules) return;
    std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
        return std::tie(Modules[A].Start, Modules[A].Bias) <
               std::tie(Modules[B].Start, Modules[B].Bias);
    });
    constexpr auto Absent = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> IndexOf(Modules.size(), Absent);
    bool OwnSet = false;
    for (std::size_t I = 0; I < Order.size(); ++I) {
        IndexOf[Order[I]] = static_cast<std::uint32_t>(I);
        TStackModule M = Modules[Order[I]];
        if (!IsReportPath(M.Path)) M.Path.clear();
        if (!support::IsBuildIdText(M.BuildId)) M.BuildId.clear();
        if (M.OfProgram && !OwnSet) Chosen.OwnModule = static_cast<std::uint32_t>(I);
        OwnSet = OwnSet || M.OfProgram;
        Chosen.Modules.push_back(std::move(M));
    }
    for (const TFrame* F : Kept) {
        TReportFrame R;
        R.ExactPc = F->Exact;
        if (F->ModuleIndex < Modules.size() && IndexOf[F->ModuleIndex] != Absent) {
            R.Module = IndexOf[F->ModuleIndex];
            R.Offset = F->ModuleOffset;
        } else {
            // A frame of a module left out is its address in the process.
            R.Offset = F->ModuleIndex < Modules.size()
                           ? Modules[F->ModuleIndex].Bias + F->ModuleOffset
                           : F->Address;
        }
        Chosen.Frames.push_back(R);
    }
    Chosen.FramesLeftOut = Cut.LeftOut();
    Chosen.FramesLeftOutAfter = Cut.LeftOutAfter();
}

} // namespace

TExpected<TReportFrames> ChooseFrames(const TFrames& Read, const TProgramFile& Program) {
    TReportFrames Chosen;
    TDeepCut<std::uint32_t> Cut;
    for (const TFrame& F : Read.Frames) {
        if (!F.OfProgram) continue;
        // The map answers for the byte before each address: a return address stays as it is,
        // and an exact instruction address moves one on, so that both name their own line.
        const std::uint64_t Address = F.Offset + (F.Exact ? 1 : 0);
        if (F.Offset > 0xFFFFFFFEu + (F.Exact ? 0u : 1u)) {
            // A step past the last address keeps the line's own value.
            return TextError(F.Where, "the address " +
                                          HexAddress(Address < F.Offset ? F.Offset : Address) +
                                          " in " + Program.Path +
                                          " is above FFFFFFFF, which a report can't hold");
        }
        // The instruction itself, or the call a return address follows, is PROGRAM's code
        // unless the input is of another build.
        if (!IsInCode(Program, F.Exact ? F.Offset : F.Offset - 1))
            return TextError(F.Where, "the address " + HexAddress(F.Offset) +
                                          " is outside the code of " + Program.Path +
                                          ": the input is not of this build");
        // At most FFFFFFFF, as checked above.
        Cut.Add(static_cast<std::uint32_t>(Address));
        if (Chosen.BuildId.empty()) Chosen.BuildId = F.BuildId;
    }
    Chosen.Addresses = Cut.Kept();
    Chosen.LeftOut = Cut.LeftOut();
    Chosen.LeftOutAfter = Cut.LeftOutAfter();
    if (!Chosen.Addresses.empty()) ChooseFrameList(Read.Frames, Read.Modules, Chosen);
    Chosen.Signal = Read.Signal;
    Chosen.Thread = Read.Thread;
    return Chosen;
}

namespace {

// A count as a trailer's line holds it: past what the line holds, as many as it can (a stack
// is far shorter).
std::uint32_t LineCount(std::size_t Count) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(Count, 0xFFFFFFFFu));
}

// The trailer of Frames, a report of the module Module, by EncodeReportTrailer. What the reader
// would drop is left out rather than written: a value the writer refuses takes its field with
// it (the module table with the frame list, the Signal and Thread lines), never the whole
// trailer.
std::string Trailer(const TReportFrames& Frames, const std::string& Module) {
    unsigned char Id[support::MaxBuildIdBytes];
    const std::size_t IdSize =
        support::IsBuildIdText(Frames.BuildId) ? support::DecodeBuildId(Frames.BuildId, Id) : 0;
    TReportTrailerFields Fields{.BuildId = {reinterpret_cast<const char*>(Id), IdSize},
                                .Module = Module};
    if (!IsReportModuleName(Fields.Module)) Fields.Module = {};
    if (Frames.LeftOut != 0 && Frames.LeftOutAfter != 0)
        Fields.LeftOut = {LineCount(Frames.LeftOut), LineCount(Frames.LeftOutAfter)};
    Fields.Signal = Frames.Signal;
    Fields.Thread = Frames.Thread;
    // The module table's build IDs as raw bytes, each kept where the table's field points.
    std::vector<std::string> Ids;
    Ids.reserve(Frames.Modules.size());
    for (const TStackModule& M : Frames.Modules) {
        unsigned char Bytes[support::MaxBuildIdBytes];
        const std::size_t Size =
            support::IsBuildIdText(M.BuildId) ? support::DecodeBuildId(M.BuildId, Bytes) : 0;
        const std::string& Raw = Ids.emplace_back(reinterpret_cast<const char*>(Bytes), Size);
        Fields.Modules.push_back({.BuildId = Raw,
                                  .Name = M.Name,
                                  .Path = M.Path,
                                  .Bias = M.Bias,
                                  .Start = M.Start,
                                  .End = M.End});
    }
    Fields.OwnModule = Frames.OwnModule;
    Fields.Frames = Frames.Frames;
    if (Frames.FramesLeftOut != 0 && Frames.FramesLeftOutAfter != 0)
        Fields.FramesLeftOut = {LineCount(Frames.FramesLeftOut),
                                LineCount(Frames.FramesLeftOutAfter)};
    for (;;) {
        TTrailerField Refused = TTrailerField::None;
        if (std::optional<std::string> Text = EncodeReportTrailer(Fields, &Refused)) return *Text;
        switch (Refused) {
        case TTrailerField::ModuleTable:
        case TTrailerField::FrameList:
            Fields.Modules.clear();
            Fields.Frames.clear();
            Fields.FramesLeftOut = {};
            break;
        case TTrailerField::Text:
            Fields.Signal = {};
            Fields.Thread = {};
            break;
        default:
            return std::string(); // the fields checked above are never refused
        }
    }
}

} // namespace

std::string ReportTrailer(const std::string& BuildId, const std::string& Module) {
    TReportFrames Frames;
    Frames.BuildId = BuildId;
    return Trailer(Frames, Module);
}

std::string ReportText(const TReportFrames& Frames, const std::string& Module) {
    std::string Report = "Addr:\n";
    for (const std::uint32_t Address : Frames.Addresses)
        Report += support::UpperHex8(Address) + "\n";
    return Report + Trailer(Frames, Module);
}

} // namespace quarnel::mkerr
