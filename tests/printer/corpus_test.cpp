// SPDX-License-Identifier: MIT
// The JSON of every run the fuzz corpus holds, read by Python's JSON parser: a document of the
// schema that holds what the text of the same run holds, however damaged its map or report.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A run of the corpus: the map and the report it is made of.
struct TCorpusRun {
    std::string Name;
    std::string Map;
    std::string Report;
};

// A report of addresses all over a small map's range, for the maps of the loader's corpus.
constexpr std::string_view SomeAddresses = "Addr:\n0\n1\n100\n180\n200\nFFFF\nFFFFFFFF\n";

// Every run of the corpus: the whole runs of fuzz_run, split as that target splits them (two
// bytes give the map's length, three more the target's choices), and the maps of fuzz_mapload
// with a report of their own.
std::vector<TCorpusRun> CorpusRuns() {
    std::vector<TCorpusRun> Runs;
    for (const auto& Entry : fs::directory_iterator(fs::path(CORPUS_DIR) / "fuzz_run")) {
        const std::string Data = ReadAll(Entry.path());
        if (Data.size() < 5) continue;
        const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Data[I]); };
        const std::size_t MapLength = (Byte(0) | std::size_t{Byte(1)} << 8) % (Data.size() - 4);
        const std::string Map = Data.substr(5, std::min(MapLength, Data.size() - 5));
        Runs.push_back({"run/" + Entry.path().filename().string(), Map,
                        Data.substr(5 + Map.size())});
    }
    for (const auto& Entry : fs::directory_iterator(fs::path(CORPUS_DIR) / "fuzz_mapload"))
        Runs.push_back({"map/" + Entry.path().filename().string(), ReadAll(Entry.path()),
                        std::string(SomeAddresses)});
    std::sort(Runs.begin(), Runs.end(),
              [](const TCorpusRun& A, const TCorpusRun& B) { return A.Name < B.Name; });
    return Runs;
}

TEST(Corpus, EveryRunsJsonIsADocumentThatHoldsItsText) {
    if (std::string(PYTHON3).empty()) GTEST_SKIP() << "python3 is missing";
    const std::vector<TCorpusRun> Runs = CorpusRuns();
    ASSERT_GT(Runs.size(), 20u);
    for (const TCorpusRun& Corpus : Runs) {
        SCOPED_TRACE(Corpus.Name);
        TTempDir Work;
        Work.Write("T.MPP", Corpus.Map);
        Work.Write("T.ERR", Corpus.Report);
        TRunOptions Text;
        Text.WorkDir = Work.Path();
        Text.Arguments = {"T"};
        const TRunResult TextRun = quarnel::test::Run(Text);
        TRunOptions Json = Text;
        Json.Arguments = {"--format=json", "T"};
        const TRunResult JsonRun = quarnel::test::Run(Json);
        EXPECT_EQ(JsonRun.Signal, 0);
        EXPECT_EQ(JsonRun.Status, TextRun.Status) << JsonRun.Err;
        // A map with a negative count ends both runs with the same run-time error, and another
        // build's report has no answer: neither has a document.
        if (JsonRun.Out.empty() && TextRun.Out.size() <= LoadedPrologue.size()) continue;
        Work.Write("out.json", JsonRun.Out);
        Work.Write("out.txt", TextRun.Out);
        TRunOptions Check;
        Check.Program = PYTHON3;
        Check.Arguments = {JSON_REPORT, Work.File("out.json"), Work.File("out.txt")};
        const TRunResult Checked = quarnel::test::Run(Check);
        EXPECT_EQ(Checked.Status, 0) << Checked.Err;
    }
}

} // namespace
} // namespace quarnel::test
