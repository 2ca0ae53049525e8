// SPDX-License-Identifier: MIT
// The crash tests' view of a report's frame list: what it says of the report's own module.
#include "listed.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarnel::test {

void ExpectMainSectionIsOwnFrames(const std::vector<std::uint64_t>& Addresses,
                                  const TReportTrailer& Trailer) {
    ASSERT_GT(Trailer.ModuleCount(), 0u) << "no module table";
    const std::uint32_t Own = Trailer.OwnModule();
    // The own module's frames of the list, those before its frames left out and those after.
    std::vector<std::uint64_t> Inner, Outer;
    const std::size_t Cut =
        Trailer.FramesLeftOut() ? Trailer.FramesLeftOut()->After : Trailer.FrameCount();
    for (std::size_t F = 0; F < Trailer.FrameCount(); ++F) {
        const TReportFrame Frame = Trailer.FrameAt(F);
        if (Frame.Module == Own) (F < Cut ? Inner : Outer).push_back(Frame.Offset + Frame.ExactPc);
    }
    const bool ListCut = Trailer.FramesLeftOut().has_value();
    const bool MainCut = Trailer.LeftOut().has_value();
    std::vector<std::uint64_t> All = Inner;
    All.insert(All.end(), Outer.begin(), Outer.end());
    if (!ListCut && !MainCut) {
        EXPECT_EQ(Addresses, All);
        return;
    }
    // A list that was not cut holds every frame of the module; one that was holds no more than
    // the main section had.
    if (!ListCut) {
        EXPECT_EQ(All.size(), Addresses.size() + Trailer.LeftOut()->Count);
    }
    if (!MainCut) {
        EXPECT_LE(All.size(), Addresses.size());
    }
    // Where either is cut, the innermost frames both keep agree, and so do the outermost ones.
    const std::size_t MainInner = MainCut ? Trailer.LeftOut()->After : Addresses.size();
    const std::size_t MainOuter = MainCut ? Addresses.size() - MainInner : Addresses.size();
    const std::vector<std::uint64_t>& ListInner = ListCut ? Inner : All;
    const std::vector<std::uint64_t>& ListOuter = ListCut ? Outer : All;
    const std::size_t Head = std::min(MainInner, ListInner.size());
    EXPECT_TRUE(std::equal(Addresses.begin(), Addresses.begin() + static_cast<long>(Head),
                           ListInner.begin()))
        << "the innermost frames differ";
    const std::size_t Tail = std::min(MainOuter, ListOuter.size());
    EXPECT_TRUE(std::equal(Addresses.end() - static_cast<long>(Tail), Addresses.end(),
                           ListOuter.end() - static_cast<long>(Tail)))
        << "the outermost frames differ";
}

} // namespace quarnel::test
