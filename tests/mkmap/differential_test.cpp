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

// A compiler's clone is named after the routine it was made from, where addr2line shows the
// clone's symbol ("f.constprop.0", "main.cold", or demangled "f(int) [clone .cold]").
std::string WithoutCloneSuffix(std::string Name) {
    static const std::string Kinds[] = {".cold", ".constprop", ".isra",
                                        ".part", ".lto_priv",  ".localalias"};
    for (;;) {
        if (!Name.empty() && Name.back() == ']') {
            std::size_t Clone = Name.rfind(" [clone ");
            if (Clone == std::string::npos) return Name;
            Name.resize(Clone);
            continue;
        }
        // A numbered suffix such as ".0", then the kind of clone before it.
        std::string Rest = Name;
        std::size_t Dot = Rest.rfind('.');
        if (Dot != std::string::npos && Dot + 1 < Rest.size() &&
            Rest.find_first_not_of("0123456789", Dot + 1) == std::string::npos)
            Rest.resize(Dot);
        bool Cut = false;
        for (const std::string& Kind : Kinds) {
            if (Rest.size() > Kind.size() &&
                Rest.compare(Rest.size() - Kind.size(), Kind.size(), Kind) == 0) {
                Name = Rest.substr(0, Rest.size() - Kind.size());
                Cut = true;
                break;
            }
        }
        if (!Cut) return Name;
    }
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
    Before.reserve(Addresses.size());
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

    int Mismatches = 0, NamesCompared = 0;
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

        // Inside inlined code addr2line names the inlined routine; the map names the routine
        // that holds the code.
        if (Frames[I].size() == 1) {
            ++NamesCompared;
            const std::string& Name = Frames[I][0].Routine;
            if (Got[I].Routine != Name.substr(0, 255) &&
                Got[I].Routine != WithoutCloneSuffix(Name).substr(0, 255))
                Report(I, "routine");
        }
    }
    EXPECT_EQ(Mismatches, 0) << "of " << Addresses.size() << " addresses";
    // At -O2 most code is inlined somewhere; enough of it is not.
    EXPECT_GE(NamesCompared, 150);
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
