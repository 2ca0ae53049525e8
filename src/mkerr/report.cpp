// SPDX-License-Identifier: MIT
// The report quarnel-mkerr writes: which of an input's frames it holds, and its text.
#include "internal.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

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
        Chosen.Addresses.push_back(static_cast<std::uint32_t>(Address));
        if (Chosen.BuildId.empty()) Chosen.BuildId = F.BuildId;
    }
    return Chosen;
}

std::string ReportTrailer(const std::string& BuildId, const std::string& Module) {
    // A value the reader would drop is left out rather than written.
    unsigned char Id[support::MaxBuildIdBytes];
    const std::size_t IdSize =
        support::IsBuildIdText(BuildId) ? support::DecodeBuildId(BuildId, Id) : 0;
    TReportTrailerFields Fields{{reinterpret_cast<const char*>(Id), IdSize}, Module};
    if (!IsReportModuleName(Fields.Module)) Fields.Module = {};
    return EncodeReportTrailer(Fields).value_or(std::string());
}

std::string ReportText(const TReportFrames& Frames, const std::string& Module) {
    std::string Report = "Addr:\n";
    for (const std::uint32_t Address : Frames.Addresses)
        Report += support::UpperHex8(Address) + "\n";
    return Report + ReportTrailer(Frames.BuildId, Module);
}

} // namespace quarnel::mkerr
