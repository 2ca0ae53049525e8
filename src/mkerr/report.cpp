// SPDX-License-Identifier: MIT
// The report quarnel-mkerr writes: which of an input's frames it holds, and its text.
#include "internal.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

#include <algorithm>

namespace quarnel::mkerr {

namespace {

// Counts a frame of the module named Name among the frames left out.
void CountSkipped(std::vector<std::pair<std::string, std::size_t>>& Skipped,
                  const std::string& Name) {
    std::size_t I = 0;
    while (I < Skipped.size() && Skipped[I].first != Name)
        ++I;
    if (I == Skipped.size()) Skipped.push_back({Name, 0});
    ++Skipped[I].second;
}

} // namespace

TExpected<TReportFrames> ChooseFrames(const std::vector<TFrame>& Frames,
                                      const TProgramFile& Program) {
    TReportFrames Chosen;
    // Past the innermost, the last MostOuterAddresses seen, oldest at Next once it is full.
    std::vector<std::uint32_t> Outer;
    std::size_t Next = 0;
    std::size_t Seen = 0;
    for (const TFrame& F : Frames) {
        if (!F.OfProgram) {
            CountSkipped(Chosen.Skipped, F.Module.empty()
                                             ? std::string("no known module")
                                             : std::string(support::LastComponent(F.Module)));
            continue;
        }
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
        const auto Line = static_cast<std::uint32_t>(Address);
        ++Seen;
        if (Chosen.Addresses.size() < MostInnerAddresses) {
            Chosen.Addresses.push_back(Line);
        } else if (Outer.size() < MostOuterAddresses) {
            Outer.push_back(Line);
        } else {
            Outer[Next] = Line;
            Next = (Next + 1) % MostOuterAddresses;
        }
        if (Chosen.BuildId.empty()) Chosen.BuildId = F.BuildId;
    }
    if (Seen > MostInnerAddresses + MostOuterAddresses) {
        Chosen.LeftOut = Seen - MostInnerAddresses - MostOuterAddresses;
        Chosen.LeftOutAfter = MostInnerAddresses;
    }
    // The ring from its oldest entry on, so that the outermost frame comes last.
    for (std::size_t I = 0; I < Outer.size(); ++I)
        Chosen.Addresses.push_back(Outer[(Next + I) % Outer.size()]);
    return Chosen;
}

namespace {

// The trailer of a report of BuildId and Module, with Left-Out where LeftOut frames were left
// out after the line After; a value the reader would drop is left out rather than written.
std::string Trailer(const std::string& BuildId, const std::string& Module, std::size_t LeftOut,
                    std::size_t After) {
    unsigned char Id[support::MaxBuildIdBytes];
    const std::size_t IdSize =
        support::IsBuildIdText(BuildId) ? support::DecodeBuildId(BuildId, Id) : 0;
    TReportTrailerFields Fields{.BuildId = {reinterpret_cast<const char*>(Id), IdSize},
                                .Module = Module};
    if (!IsReportModuleName(Fields.Module)) Fields.Module = {};
    // A count past what the line holds says as many as it can; the stack is far shorter.
    constexpr std::size_t Most = 0xFFFFFFFFu;
    if (LeftOut != 0 && After != 0)
        Fields.LeftOut = {static_cast<std::uint32_t>(std::min(LeftOut, Most)),
                          static_cast<std::uint32_t>(std::min(After, Most))};
    return EncodeReportTrailer(Fields).value_or(std::string());
}

} // namespace

std::string ReportTrailer(const std::string& BuildId, const std::string& Module) {
    return Trailer(BuildId, Module, 0, 0);
}

std::string ReportText(const TReportFrames& Frames, const std::string& Module) {
    std::string Report = "Addr:\n";
    for (const std::uint32_t Address : Frames.Addresses)
        Report += support::UpperHex8(Address) + "\n";
    return Report + Trailer(Frames.BuildId, Module, Frames.LeftOut, Frames.LeftOutAfter);
}

} // namespace quarnel::mkerr
