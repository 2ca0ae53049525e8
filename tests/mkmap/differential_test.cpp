// Differential runs: maps of compiled sample programs, resolved by quarnel, against addr2line.
#include "tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>

namespace quarnel::test {
namespace {

struct TVariant {
    const char* Name;
    const char* Program;
    bool FilesByAddr2Line; // binutils misreads some DWARF 5 file tables; llvm-symbolizer checks
                           // those
    bool Demangle;
};

const TVariant Variants[] = {
#include "variants.inc"
};

void PrintTo(const TVariant& V, std::ostream* Out) {
    *Out << V.Name;
}

bool Inside(const std::vector<TSpan>& Spans, std::uint64_t Address) {
    for (const TSpan& S : Spans)
        if (S.Start <= Address && Address < S.End) return true;
    return false;
}

// Return addresses whose calls lie in the routines: around every routine's first and last
// byte, and evenly spread over the bytes in between, about Wanted in all.
std::vector<std::uint64_t> SpreadAddresses(const std::vector<TSpan>& Spans, std::size_t Wanted) {
    std::set<std::uint64_t> Chosen;
    std::uint64_t Bytes = 0;
    for (const TSpan& S : Spans) {
        Chosen.insert(S.Start + 1);
        Chosen.insert(S.End);
        if (S.Start > 0 && Inside(Spans, S.Start - 1)) Chosen.insert(S.Start);
        Bytes += S.End - S.Start;
    }
    const std::uint64_t Left = Wanted > Chosen.size() ? Wanted - Chosen.size() : 1;
    const std::uint64_t Step = Bytes / Left > 0 ? Bytes / Left : 1;
    std::uint64_t Seen = 0;
    for (const TSpan& S : Spans)
        for (std::uint64_t Byte = S.Start; Byte < S.End; ++Byte, ++Seen)
            if (Seen % Step == Step / 2) Chosen.insert(Byte + 1);
    return {Chosen.begin(), Chosen.end()};
}

std::string LastBytes(const std::string& Text) {
    return Text.size() <= 255 ? Text : Text.substr(Text.size() - 255);
}

class Differential : public ::testing::TestWithParam<TVariant> {};

TEST_P(Differential, QuarnelAgreesWithAddr2LineAtTheByteBeforeEachAddress) {
    const TVariant& V = GetParam();
    TTempDir Dir;
    std::vector<std::string> Arguments;
    if (V.Demangle) Arguments.push_back("--demangle");
    Arguments.insert(Arguments.end(), {V.Program, Dir.File("prog.MPP")});
    TRunResult Made = RunMakeMap(Arguments);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");

    const std::vector<TSpan> Spans = FunctionSymbols(V.Program);
    ASSERT_GT(Spans.size(), 5u);
    const std::vector<std::uint64_t> Addresses = SpreadAddresses(Spans, 1000);
    // A small program has fewer bytes of code than that; then every byte is taken.
    ASSERT_GE(Addresses.size(), 800u);
    std::vector<std::uint64_t> Before;
    for (std::uint64_t A : Addresses)
        Before.push_back(A - 1);

    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("prog"), Addresses);
    const std::vector<std::vector<TFrame>> Frames = Addr2Line(V.Program, Before, V.Demangle);
    std::vector<TFrame> Files;
    if (!V.FilesByAddr2Line) {
        if (std::string(LLVM_SYMBOLIZER).empty())
            std::printf("llvm-symbolizer is missing: the file names of %s are not compared\n",
                        V.Name);
        else
            Files = Symbolize(V.Program, Before);
    }
    ASSERT_EQ(Got.size(), Addresses.size());
    ASSERT_EQ(Frames.size(), Addresses.size());

    int Mismatches = 0;
    auto Report = [&](std::size_t I, const std::string& What) {
        if (++Mismatches <= 10)
            ADD_FAILURE() << V.Name << " at 0x" << std::hex << Addresses[I] << std::dec << ": "
                          << What << "; quarnel: " << Got[I].Routine << " " << Got[I].File << ":"
                          << Got[I].Line << "; addr2line: " << Frames[I][0].Routine << " "
                          << Frames[I][0].File << ":" << Frames[I][0].Line;
    };
    for (std::size_t I = 0; I < Addresses.size(); ++I) {
        ASSERT_FALSE(Frames[I].empty());
        TFrame Expected = Frames[I][0];
        if (!Files.empty()) Expected.File = Files[I].File;
        if (!Got[I].HasRoutine) Report(I, "no routine line");

        // Where addr2line knows no line, the map has none either; its file may be known.
        if (Expected.Line == "?" || (Expected.File == "??" && Expected.Line == "0")) {
            if (Got[I].Line != 0) Report(I, "a line where there is none");
        } else {
            if (std::to_string(Got[I].Line) != Expected.Line) Report(I, "line");
            const bool FileKnown = V.FilesByAddr2Line || !Files.empty();
            if (FileKnown && Got[I].File != LastBytes(Expected.File)) Report(I, "file");
        }

        // The innermost routine the code belongs to, inlined or not.
        if (Got[I].Routine != Expected.Routine.substr(0, 255)) Report(I, "routine");
    }
    EXPECT_EQ(Mismatches, 0) << "of " << Addresses.size() << " addresses";
}

INSTANTIATE_TEST_SUITE_P(Samples, Differential, ::testing::ValuesIn(Variants),
                         [](const auto& Info) {
                             std::string Name = Info.param.Name;
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
