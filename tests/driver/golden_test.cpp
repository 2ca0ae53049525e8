// SPDX-License-Identifier: MIT
// Runs quarnel on every case under golden/ and compares standard output byte for byte, the exit
// status and standard error with what the case expects.
//
// A case is a folder holding:
//   statement one line: what the case shows
//   args      the command-line arguments, one per line (an empty file: no argument)
//   in/       the files the run finds in its folder; NAME.map is turned into NAME.MPP (below)
//   shared    optional: lines "NAME INPUT" putting the file INPUT of inputs/ (beside golden/)
//             into the run's folder as NAME, a .map input turned into map bytes
//   stdout    the exact bytes expected on standard output
//   status    the expected exit status
//   runtime-error  optional: the number of the fatal run-time error expected on standard error
//   stderr    optional: the exact bytes expected on standard error
//             (without either, standard error must be empty)
//
// A .map file writes map bytes line by line, so that broken layouts can be written as easily as
// good ones:  count N | name TEXT | name (absent) | u32 HEX | record FILE LINE HEXADDRESS |
// bytes HEX... | text TEXT (its bytes alone) | trailer (the trailer's magic and version 1) |
// section TAG, then the lines of its payload, then end (the section's tag and length are
// written before the payload; sections nest, so a section 4 holds a module's whole map, and
// "section 0" with an empty payload is the trailer's end).   Lines starting with # are
// comments.
#include "support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream All;
    All << In.rdbuf();
    return All.str();
}

std::uint32_t Hex(const std::string& Word) {
    return static_cast<std::uint32_t>(std::stoul(Word, nullptr, 16));
}

// Turns the text of a .map file into map bytes.
std::string AssembleMap(const std::string& Text, const std::string& Where) {
    // The map, and above it the payload of each section begun and not yet ended.
    std::vector<TMapBytes> Open(1);
    std::vector<std::uint16_t> Tags;
    std::istringstream Lines(Text);
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (Line.empty() || Line[0] == '#') continue;
        std::istringstream Words(Line);
        std::string Op;
        Words >> Op;
        TMapBytes& Map = Open.back();
        if (Op == "count") {
            long long N;
            Words >> N;
            Map.Count(static_cast<std::int32_t>(N));
        } else if (Op == "name") {
            Map.Name(Line.size() > 5 ? std::string_view(Line).substr(5) : std::string_view());
        } else if (Op == "u32") {
            std::string Value;
            Words >> Value;
            Map.U32(Hex(Value));
        } else if (Op == "record") {
            std::uint32_t File, LineNumber;
            std::string Address;
            Words >> File >> LineNumber >> Address;
            Map.Record(File, LineNumber, Hex(Address));
        } else if (Op == "bytes") {
            std::string Byte;
            while (Words >> Byte)
                Map.Raw(std::string(1, static_cast<char>(Hex(Byte))));
        } else if (Op == "text") {
            Map.Raw(Line.size() > 5 ? std::string_view(Line).substr(5) : std::string_view());
        } else if (Op == "trailer") {
            Map.Raw(std::string_view("QRNLTRL\x1a\x01", 9));
        } else if (Op == "section") {
            unsigned Tag = 0;
            Words >> Tag;
            Tags.push_back(static_cast<std::uint16_t>(Tag));
            Open.emplace_back();
        } else if (Op == "end" && !Tags.empty()) {
            const std::string Payload = Open.back().Bytes();
            Open.pop_back();
            const std::uint16_t Tag = Tags.back();
            Tags.pop_back();
            const char Head[2] = {static_cast<char>(Tag & 0xFF), static_cast<char>(Tag >> 8)};
            Open.back().Raw(std::string_view(Head, 2));
            Open.back().U32(static_cast<std::uint32_t>(Payload.size())).Raw(Payload);
        } else {
            ADD_FAILURE() << Where << ": unknown map line: " << Line;
        }
    }
    if (!Tags.empty()) ADD_FAILURE() << Where << ": a section without its end";
    return Open.front().Bytes();
}

std::vector<std::string> CaseNames() {
    std::vector<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(GOLDEN_DIR))
        if (Entry.is_directory()) Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

// Puts the case's inputs into Work and returns the options of its run there.
TRunOptions PrepareCase(const fs::path& Case, const TTempDir& Work) {
    if (fs::exists(Case / "shared")) {
        std::istringstream Lines(ReadAll(Case / "shared"));
        std::string Name, Input;
        while (Lines >> Name >> Input) {
            const fs::path Source = fs::path(GOLDEN_DIR).parent_path() / "inputs" / Input;
            EXPECT_TRUE(fs::exists(Source)) << Source;
            std::string Bytes = ReadAll(Source);
            if (Source.extension() == ".map") Bytes = AssembleMap(Bytes, Source.string());
            Work.Write(Name, Bytes);
        }
    }
    if (fs::exists(Case / "in")) {
        for (const auto& Entry : fs::directory_iterator(Case / "in")) {
            std::string Name = Entry.path().filename().string();
            std::string Bytes = ReadAll(Entry.path());
            if (Entry.path().extension() == ".map") {
                Bytes = AssembleMap(Bytes, Entry.path().string());
                Name = Entry.path().stem().string() + ".MPP";
            }
            Work.Write(Name, Bytes);
        }
    }
    TRunOptions Options;
    Options.WorkDir = Work.Path();
    std::istringstream Args(ReadAll(Case / "args"));
    for (std::string Arg; std::getline(Args, Arg);)
        Options.Arguments.push_back(Arg);
    return Options;
}

TEST_P(GoldenTest, MatchesExpectedOutput) {
    const fs::path Case = fs::path(GOLDEN_DIR) / GetParam();
    const std::string Statement = ReadAll(Case / "statement");
    ASSERT_TRUE(!Statement.empty() && Statement.find('\n') == Statement.size() - 1)
        << "a case states in one line what it shows";
    SCOPED_TRACE(Statement.substr(0, Statement.size() - 1));
    TTempDir Work;
    const TRunOptions Options = PrepareCase(Case, Work);

    TRunResult Result = quarnel::test::Run(Options);

    EXPECT_EQ(Result.Signal, 0);
    EXPECT_EQ(Result.Status, std::stoi(ReadAll(Case / "status")));
    EXPECT_EQ(Result.Out, ReadAll(Case / "stdout"));
    if (fs::exists(Case / "runtime-error")) {
        EXPECT_TRUE(IsRunErrorReport(Result.Err, std::stoi(ReadAll(Case / "runtime-error"))));
    } else if (fs::exists(Case / "stderr")) {
        EXPECT_EQ(Result.Err, ReadAll(Case / "stderr"));
    } else {
        EXPECT_EQ(Result.Err, "");
    }
}

// The JSON of a case of one base name, read by Python's JSON parser, is a document of the schema
// and holds every answer the text holds; where the text has an answer, there is a document. The
// backtrace ends with the text's status.
TEST_P(GoldenTest, JsonHoldsWhatTheTextHolds) {
    if (std::string(PYTHON3).empty()) GTEST_SKIP() << "python3 is missing";
    const fs::path Case = fs::path(GOLDEN_DIR) / GetParam();
    TTempDir Work;
    TRunOptions Text = PrepareCase(Case, Work);
    if (Text.Arguments.size() != 1) return;
    const TRunResult TextRun = quarnel::test::Run(Text);
    TRunOptions Json = Text;
    Json.Arguments = {"--format=json", "--", Text.Arguments[0]};
    const TRunResult JsonRun = quarnel::test::Run(Json);
    EXPECT_EQ(JsonRun.Signal, 0);
    EXPECT_EQ(JsonRun.Status, TextRun.Status) << JsonRun.Err;
    const bool Answers = TextRun.Out.starts_with(LoadedPrologue) &&
                         TextRun.Out.size() > LoadedPrologue.size() &&
                         TextRun.Out.find("Nothing to do") == std::string::npos;
    if (Answers) {
        ASSERT_FALSE(JsonRun.Out.empty()) << JsonRun.Err;
    }
    if (!JsonRun.Out.empty()) {
        TTempDir Outputs;
        Outputs.Write("out.json", JsonRun.Out);
        Outputs.Write("out.txt", TextRun.Out);
        TRunOptions Check;
        Check.Program = PYTHON3;
        Check.Arguments = {JSON_REPORT, Outputs.File("out.json")};
        if (Answers || TextRun.Out.starts_with(LoadedPrologue))
            Check.Arguments.push_back(Outputs.File("out.txt"));
        const TRunResult Checked = quarnel::test::Run(Check);
        EXPECT_EQ(Checked.Status, 0) << Checked.Err << JsonRun.Out;
    }
    TRunOptions Backtrace = Json;
    Backtrace.Arguments[0] = "--format=backtrace";
    const TRunResult BacktraceRun = quarnel::test::Run(Backtrace);
    EXPECT_EQ(BacktraceRun.Signal, 0);
    EXPECT_EQ(BacktraceRun.Status, TextRun.Status) << BacktraceRun.Err;
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(CaseNames()), [](const auto& Info) {
    std::string Name = Info.param;
    for (char& C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
    return Name;
});

} // namespace
} // namespace quarnel::test
