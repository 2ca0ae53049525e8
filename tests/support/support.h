// SPDX-License-Identifier: MIT
// Test helpers: temporary folders, map file bytes built by hand, and runs of the real quarnel.
#pragma once

#include "quarnel/console.h"
#include "quarnel/ioerror.h"
#include "quarnel/source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return Root; }
    // The full path of Name inside the folder.
    std::string File(std::string_view Name) const;
    // Writes Bytes to Name inside the folder (replacing it); fails the test on an error.
    void Write(std::string_view Name, std::string_view Bytes) const;
    // Reads all of Name inside the folder; fails the test on an error.
    std::string Read(std::string_view Name) const;

  private:
    std::string Root;
};

// Builds map file bytes piece by piece, so that tests can write any layout, broken ones too.
class TMapBytes {
  public:
    TMapBytes& Count(std::int32_t N);
    TMapBytes& Name(std::string_view Text); // length byte and text; "" gives an absent name
    TMapBytes& U32(std::uint32_t Value);
    TMapBytes& Record(std::uint32_t FileIndex, std::uint32_t LineNumber, std::uint32_t Address);
    TMapBytes& Raw(std::string_view Bytes);
    const std::string& Bytes() const { return Data; }

  private:
    std::string Data;
};

// A source that hands out its bytes in pieces of Step at most, as a pipe or a slow device may,
// so that line ends, names and records fall across reads.
class TPieceSource final : public TByteSource {
  public:
    TPieceSource(std::string Bytes, std::size_t Step) : Bytes(std::move(Bytes)), Step(Step) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(Bytes.size()); }

  private:
    std::string Bytes;
    std::size_t Step;
    std::size_t Position = 0;
};

// Report lines of every kind a report may hold: the usual runs of hexadecimal digits, lines of
// seventeen digits, size letters, blanks, prefixes, signs and other bytes, and 3,000 made at
// random (always the same ones) from digits mixed with those.
std::vector<std::string> ReportLinesOfEveryKind();

// A map of named routines, line records and file names, written in order.
struct TSimpleMap {
    std::vector<std::pair<std::string, std::uint32_t>> Routines; // name ("" = absent), address
    struct TRecord {
        std::uint32_t FileIndex, LineNumber, Address;
    };
    std::vector<TRecord> Records;
    std::vector<std::string> Files; // "" = absent
    std::string Bytes() const;
};

// Standard output in memory while it lives: it makes itself the console's sink, and file
// descriptor 1 the sink again when it goes.
class TConsoleCapture final : public TByteSink {
  public:
    TConsoleCapture() { SetConsoleSink(this); }
    ~TConsoleCapture() override { SetConsoleSink(nullptr); }
    TConsoleCapture(const TConsoleCapture&) = delete;
    TConsoleCapture& operator=(const TConsoleCapture&) = delete;
    int Write(const char* Bytes, std::size_t Count) override {
        Out.append(Bytes, Count);
        return 0;
    }
    std::string Out;
};

// The fixture of tests that go through the pending I/O error, which is one state of the whole
// process: each test starts with none pending and must take any error it causes, so that no test
// sees another's and none leaves one behind unseen.
class TPendingErrorTest : public ::testing::Test {
  protected:
    void SetUp() override { TakeIoError(); }
    void TearDown() override {
        EXPECT_EQ(TakeIoError(), 0) << "the test left an I/O error pending";
    }
};

struct TRunOptions {
    std::vector<std::string> Arguments; // not counting the program itself
    std::string WorkDir;                // empty: the current folder
    std::string StdoutPath;             // empty: captured; else opened for writing (O_TRUNC)
    std::function<void()> BeforeExec;   // runs in the child, before the program starts
    unsigned TimeoutSeconds = 0;        // not 0: SIGALRM ends a run that hangs this long
    std::string Program;                // empty: the quarnel executable under test
};

struct TRunResult {
    int Status = -1; // exit status, when the program exited
    int Signal = 0;  // the signal that ended it, 0 if it exited
    std::string Out; // standard output, when captured
    std::string Err; // standard error
};

// Runs the program (by default quarnel) and waits for it; standard input is /dev/null, and every
// signal is at its default action and unblocked when it starts. Inside a TEST body call it as
// quarnel::test::Run, since the fixture has a Run of its own.
TRunResult Run(const TRunOptions& Options);

// A command line as execv takes it: Program, then Arguments, then a null pointer.
class TCommandLine {
  public:
    TCommandLine(const std::string& Program, const std::vector<std::string>& Arguments);
    TCommandLine(const TCommandLine&) = delete;
    TCommandLine& operator=(const TCommandLine&) = delete;
    // The array for execv; it points into this object and lives as long.
    char* const* Argv() const { return Pointers.data(); }

  private:
    std::vector<std::string> Words;
    std::vector<char*> Pointers;
};

// For a child about to exec a program: every signal at its default action and none blocked, as
// a user's shell would start it, whatever the test process did to them.
void DefaultSignals();

// Checks that Err is a whole fatal run-time error report for Code: "Runtime error N at $XXXXXXXX",
// one to ten trace lines "  $XXXXXXXX" of which the first repeats that position, an empty line.
::testing::AssertionResult IsRunErrorReport(std::string_view Err, int Code);

// The names of the entries of Folder, sorted; none when it can't be read.
std::vector<std::string> FolderEntries(const std::string& Folder);

// The line on standard error of a run whose standard output failed with the error Code.
std::string LostOutputMessage(int Code);

// The banner and the lines a successful run writes before its results.
inline constexpr std::string_view Banner = "Quarnel v1.0\r\n\n";
inline constexpr std::string_view LoadedPrologue =
    "Quarnel v1.0\r\n\n * Loading MPP file\r\n * MPP file loaded\r\n\n";
// The note on standard error that comes with the usage text.
inline constexpr std::string_view UsageNote =
    "quarnel: the argument is a base name: 'quarnel NAME' reads NAME.MPP and NAME.ERR\r\n";

} // namespace quarnel::test
