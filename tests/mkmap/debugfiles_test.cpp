// SPDX-License-Identifier: MIT
// Separate debug files: a stripped program with its debug file (found by .gnu_debuglink or build
// ID, compressed, with a dwz supplementary file) gives the map of the unstripped program; a
// wrong file is never used, and one that this elfutils can't read is refused.
#include "quarnel/mapfile.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace quarnel::test {
namespace {

const std::string Samples = SAMPLE_OUT;

// Copies the sample Name into Dir as Target; returns its path.
std::string CopySample(const TTempDir& Dir, const std::string& Name, const std::string& Target) {
    Dir.Write(Target, FileBytes(Samples + "/" + Name));
    ::chmod(Dir.File(Target).c_str(), 0755);
    return Dir.File(Target);
}

void ObjCopy(const std::vector<std::string>& Arguments, const TTempDir& Dir) {
    RunTool(OBJCOPY, Arguments, Dir.Path());
}

// The build ID of Program in hexadecimal, as readelf -n prints it.
std::string BuildId(const std::string& Program) {
    TRunResult Run = RunProgram(READELF, {"-n", Program});
    const std::string Key = "Build ID: ";
    const std::size_t At = Run.Out.find(Key);
    if (At == std::string::npos) return "";
    const std::size_t End = Run.Out.find('\n', At);
    return Run.Out.substr(At + Key.size(), End - At - Key.size());
}

// Moves Debug to Root/.build-id/xx/rest.debug for the build ID of Program.
void FileUnderBuildId(const TTempDir& Dir, const std::string& Program, const std::string& Debug,
                      const std::string& Root) {
    const std::string Id = BuildId(Program);
    ASSERT_GT(Id.size(), 2u);
    const std::string Folder = Root + "/.build-id/" + Id.substr(0, 2);
    ::mkdir(Root.c_str(), 0755);
    ::mkdir((Root + "/.build-id").c_str(), 0755);
    ::mkdir(Folder.c_str(), 0755);
    ASSERT_EQ(::rename(Dir.File(Debug).c_str(), (Folder + "/" + Id.substr(2) + ".debug").c_str()),
              0);
}

// Splits the debug information of prog off into Debug, strips prog (of its symbols too unless
// KeepSymbols) and links it to Debug by name and CRC unless Link is false.
void SplitOff(const TTempDir& Dir, const std::string& Debug, bool Link = true,
              const std::vector<std::string>& Compress = {}) {
    std::vector<std::string> Keep{"--only-keep-debug"};
    Keep.insert(Keep.end(), Compress.begin(), Compress.end());
    Keep.insert(Keep.end(), {"prog", Debug});
    ObjCopy(Keep, Dir);
    std::vector<std::string> Strip{"--strip-all"};
    if (Link) Strip.push_back("--add-gnu-debuglink=" + Debug);
    Strip.push_back("prog");
    ObjCopy(Strip, Dir);
}

// Doubles the size that the compression header of Section of the 64-bit ELF file Name in Dir
// states, so that its zlib data no longer gives it.
void MisstateCompressedSize(const TTempDir& Dir, const std::string& Name,
                            const std::string& Section) {
    const std::string Path = Dir.File(Name);
    std::string Bytes = FileBytes(Path);
    Elf64_Ehdr Header;
    ASSERT_GE(Bytes.size(), sizeof Header);
    std::memcpy(&Header, Bytes.data(), sizeof Header);
    ASSERT_EQ(Header.e_ident[EI_CLASS], ELFCLASS64);
    auto SectionHeader = [&](std::size_t I) {
        Elf64_Shdr Found{};
        const std::size_t At = Header.e_shoff + I * sizeof Found;
        if (At + sizeof Found <= Bytes.size()) std::memcpy(&Found, Bytes.data() + At, sizeof Found);
        return Found;
    };
    const Elf64_Shdr Names = SectionHeader(Header.e_shstrndx);
    for (std::size_t I = 0; I < Header.e_shnum; ++I) {
        const Elf64_Shdr S = SectionHeader(I);
        if (Bytes.compare(Names.sh_offset + S.sh_name, Section.size() + 1, Section.c_str(),
                          Section.size() + 1) != 0)
            continue;
        ASSERT_NE(S.sh_flags & SHF_COMPRESSED, 0u) << Section << " is not compressed";
        Elf64_Chdr Compression;
        std::memcpy(&Compression, Bytes.data() + S.sh_offset, sizeof Compression);
        ASSERT_EQ(Compression.ch_type, ELFCOMPRESS_ZLIB);
        Compression.ch_size *= 2;
        std::memcpy(Bytes.data() + S.sh_offset, &Compression, sizeof Compression);
        Dir.Write(Name, Bytes);
        return;
    }
    FAIL() << Path << " has no section " << Section;
}

// dwz moves what the programs share into Multi, which they then name in .gnu_debugaltlink.
void Dwz(const TTempDir& Dir, const std::string& Multi, const std::string& Recorded,
         const std::vector<std::string>& Programs) {
    std::vector<std::string> Arguments{"-m", Multi, "-M", Recorded};
    Arguments.insert(Arguments.end(), Programs.begin(), Programs.end());
    RunTool(DWZ, Arguments, Dir.Path());
}

struct TLayout {
    const char* Name;
    const char* Sample;
    bool NeedsDwz;
    // Changes Dir/prog (the program as built) into the stripped program and its debug files;
    // returns the options quarnel-mkmap needs to find them.
    std::function<std::vector<std::string>(const TTempDir&)> Make;
};

void PrintTo(const TLayout& L, std::ostream* Out) {
    *Out << L.Name;
}

// A program that dwz has worked on, with a second one that shares its debug information.
void DwzPair(const TTempDir& Dir, const std::string& Multi, const std::string& Recorded) {
    CopySample(Dir, "gcc-cxx-O0", "other");
    Dwz(Dir, Multi, Recorded, {"prog", "other"});
}

std::vector<TLayout> Layouts() {
    return {
        {"DebuglinkBesideTheProgram", "gcc-c-O2-gc", false,
         [](const TTempDir& Dir) {
             SplitOff(Dir, "prog.debug");
             return std::vector<std::string>{};
         }},
        {"DebuglinkInItsDotDebugFolderCheckedByCrc", "gcc-c-O0", false,
         [](const TTempDir& Dir) {
             // Without a build ID only the CRC of .gnu_debuglink vouches for the file.
             ObjCopy({"--remove-section=.note.gnu.build-id", "prog"}, Dir);
             SplitOff(Dir, "prog.dbg");
             ::mkdir(Dir.File(".debug").c_str(), 0755);
             EXPECT_EQ(::rename(Dir.File("prog.dbg").c_str(), Dir.File(".debug/prog.dbg").c_str()),
                       0);
             return std::vector<std::string>{};
         }},
        {"BuildIdUnderADebugDir", "gcc-cxx-O2-nopie", false,
         [](const TTempDir& Dir) {
             SplitOff(Dir, "prog.debug", false);
             FileUnderBuildId(Dir, Dir.File("prog"), "prog.debug", Dir.File("root"));
             return std::vector<std::string>{"--debug-dir", Dir.File("nothing-here"), "--debug-dir",
                                             Dir.File("root")};
         }},
        {"ZlibCompressedDebugFile", "clang-cxx-O2", false,
         [](const TTempDir& Dir) {
             SplitOff(Dir, "prog.debug", true, {"--compress-debug-sections=zlib"});
             return std::vector<std::string>{};
         }},
        {"SplitBuildWithADebugFile", "split-gcc-cxx-O2/split", false,
         [](const TTempDir& Dir) {
             // The skeleton units move to the debug file; the .dwo files stay where they were.
             SplitOff(Dir, "prog.debug");
             return std::vector<std::string>{};
         }},
        {"DwzSupplementaryBesideTheProgram", "gcc-cxx-O2-nopie", true,
         [](const TTempDir& Dir) {
             DwzPair(Dir, "shared.dwz", "shared.dwz");
             return std::vector<std::string>{};
         }},
        {"DwzSupplementaryAtItsAbsoluteName", "gcc-cxx-O2-nopie", true,
         [](const TTempDir& Dir) {
             ::mkdir(Dir.File("elsewhere").c_str(), 0755);
             DwzPair(Dir, "elsewhere/shared.dwz", Dir.File("elsewhere/shared.dwz"));
             return std::vector<std::string>{};
         }},
        {"DwzDebugFileAndSupplementaryByBuildId", "gcc-cxx-O2-nopie", true,
         [](const TTempDir& Dir) {
             // The layout of Debian's -dbgsym packages, compressed as they often are.
             DwzPair(Dir, "shared.dwz", "/usr/lib/debug/.dwz/quarnel-test/shared.debug");
             SplitOff(Dir, "prog.debug", false, {"--compress-debug-sections=zlib"});
             FileUnderBuildId(Dir, Dir.File("prog"), "prog.debug", Dir.File("root"));
             FileUnderBuildId(Dir, Dir.File("shared.dwz"), "shared.dwz", Dir.File("root"));
             return std::vector<std::string>{"--debug-dir", Dir.File("root")};
         }},
    };
}

class StrippedProgram : public ::testing::TestWithParam<TLayout> {};

TEST_P(StrippedProgram, WithItsDebugFilesGivesTheMapOfTheUnstrippedProgram) {
    const TLayout& L = GetParam();
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    if (L.NeedsDwz && std::string(DWZ).empty()) GTEST_SKIP() << "dwz is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, L.Sample, "prog");
    const std::vector<std::string> Options = L.Make(Dir);
    if (::testing::Test::HasFailure()) return;
    // The unstripped program is the sample as built: neither its build ID note nor what dwz
    // moved elsewhere changes its map.
    TRunResult Whole = RunMakeMap({Samples + "/" + L.Sample, Dir.File("reference.MPP")});
    ASSERT_EQ(Whole.Status, 0) << Whole.Err;

    std::vector<std::string> Arguments = Options;
    Arguments.insert(Arguments.end(), {Program, Dir.File("prog.MPP")});
    TRunResult Made = RunMakeMap(Arguments);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");
    EXPECT_EQ(Made.Out, "");
    // Each thread opens its own handles over the debug and supplementary files' images.
    ExpectTheSameMapOnAnyThreads(Options, Program);
    // The trailers name the modules, "prog" and the sample's own name: the tables are compared,
    // and the build ID, which stripping keeps.
    const std::string Map = Dir.Read("prog.MPP"), Reference = Dir.Read("reference.MPP");
    ASSERT_TRUE(MapTablesEnd(Map) && MapTablesEnd(Reference));
    EXPECT_TRUE(Map.substr(0, *MapTablesEnd(Map)) == Reference.substr(0, *MapTablesEnd(Reference)))
        << "the maps differ; " << Map.size() << " bytes against " << Reference.size();
    auto TrailerOf = [](const std::string& Bytes) {
        std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
        return Tables ? std::make_pair(std::string(Tables->Trailer.BuildId()),
                                       std::string(Tables->Trailer.Module()))
                      : std::make_pair(std::string("no map"), std::string());
    };
    // A layout found by CRC removed the program's build ID note; any other keeps it.
    EXPECT_NE(TrailerOf(Reference).first, "");
    if (TrailerOf(Map).first != "") {
        EXPECT_EQ(TrailerOf(Map).first, TrailerOf(Reference).first);
    }
    EXPECT_EQ(TrailerOf(Map).second, "prog");
    const std::string Sample = L.Sample;
    EXPECT_EQ(TrailerOf(Reference).second, Sample.substr(Sample.rfind('/') + 1));
}

INSTANTIATE_TEST_SUITE_P(Layouts, StrippedProgram, ::testing::ValuesIn(Layouts()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The warnings of a stripped program whose debug file was not found: what it was looked for
// by, then that the map has no lines.
std::string NoDebugInformation(const std::string& Program) {
    const std::string Id = BuildId(Program);
    return "quarnel-mkmap: " + Program + ": warning: no separate debug file matches its" +
           (Id.empty() ? "" : " build ID " + Id + " or its") +
           " .gnu_debuglink prog.debug (--debug-dir names more folders to look in)\n"
           "quarnel-mkmap: " +
           Program +
           ": warning: no debug information; the map names the routines of the symbol table and "
           "has no source lines\n";
}

// A debug file of another build where the program's would be: its CRC or build ID differs.
struct TWrongFile {
    const char* Name;
    std::function<std::vector<std::string>(const TTempDir&)> Make;
};

void PrintTo(const TWrongFile& W, std::ostream* Out) {
    *Out << W.Name;
}

class WrongDebugFile : public ::testing::TestWithParam<TWrongFile> {};

TEST_P(WrongDebugFile, IsNotUsed) {
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    const std::vector<std::string> Options = GetParam().Make(Dir);
    if (::testing::Test::HasFailure()) return;
    std::vector<std::string> Arguments = Options;
    Arguments.push_back(Program);
    TRunResult Made = RunMakeMap(Arguments);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, NoDebugInformation(Program));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongDebugFile,
    ::testing::Values(TWrongFile{"DebuglinkCrcDiffers",
                                 [](const TTempDir& Dir) {
                                     ObjCopy({"--remove-section=.note.gnu.build-id", "prog"}, Dir);
                                     SplitOff(Dir, "prog.debug");
                                     // The debug file of another program, under the name the link
                                     // gives.
                                     CopySample(Dir, "gcc-c-O2-gc", "another");
                                     ObjCopy({"--remove-section=.note.gnu.build-id",
                                              "--only-keep-debug", "another", "prog.debug"},
                                             Dir);
                                     return std::vector<std::string>{};
                                 }},
                      TWrongFile{"BuildIdDiffers",
                                 [](const TTempDir& Dir) {
                                     SplitOff(Dir, "prog.debug");
                                     // Same name, same place, but another build.
                                     CopySample(Dir, "gcc-c-O2-gc", "another");
                                     ObjCopy({"--only-keep-debug", "another", "prog.debug"}, Dir);
                                     return std::vector<std::string>{};
                                 }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Debug information that is there but can't be used ends the run without a map.
struct TUnusable {
    const char* Name;
    bool NeedsDwz;
    std::function<void(const TTempDir&)> Make;
    const char* Message; // a part of the message on standard error
    const char* Why;     // another part
};

void PrintTo(const TUnusable& U, std::ostream* Out) {
    *Out << U.Name;
}

class UnusableDebugInformation : public ::testing::TestWithParam<TUnusable> {};

TEST_P(UnusableDebugInformation, IsRefusedWithoutAMap) {
    const TUnusable& U = GetParam();
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    if (U.NeedsDwz && std::string(DWZ).empty()) GTEST_SKIP() << "dwz is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-cxx-O2-nopie", "prog");
    U.Make(Dir);
    if (::testing::Test::HasFailure()) return;
    const std::vector<std::string> Before = FolderEntries(Dir.Path());
    TRunResult Made = RunMakeMapWithAlarm({Program});
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Status, 1);
    EXPECT_EQ(Made.Err.rfind("quarnel-mkmap: " + Program + ": ", 0), 0u) << Made.Err;
    EXPECT_NE(Made.Err.find(U.Message), std::string::npos) << Made.Err;
    EXPECT_NE(Made.Err.find(U.Why), std::string::npos) << Made.Err;
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(FolderEntries(Dir.Path()), Before);
}

// elfutils reads zstd-compressed sections from 0.189 on; CI's Debian 12 has 0.188.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableDebugInformation,
    ::testing::Values(
        TUnusable{"ZstdCompressedDebugFile", false,
                  [](const TTempDir& Dir) {
                      SplitOff(Dir, "prog.debug", true, {"--compress-debug-sections=zstd"});
                  },
                  "/prog.debug: its debug information can't be read: section .debug_",
                  " is compressed with zstd, which elfutils 0.188 can't read"},
        TUnusable{"ZstdCompressedProgram", false,
                  [](const TTempDir& Dir) {
                      ObjCopy({"--compress-debug-sections=zstd", "prog"}, Dir);
                  },
                  "its debug information can't be read: section .debug_",
                  " is compressed with zstd, which elfutils 0.188 can't read"},
        TUnusable{"ZlibSectionOfAMisstatedSize", false,
                  [](const TTempDir& Dir) {
                      ObjCopy({"--compress-debug-sections=zlib", "prog"}, Dir);
                      MisstateCompressedSize(Dir, "prog", ".debug_info");
                  },
                  "its debug information can't be read: section .debug_info is damaged: its "
                  "zlib data doesn't give the size its header states",
                  ""},
        TUnusable{"SupplementaryFileMissing", true,
                  [](const TTempDir& Dir) {
                      DwzPair(Dir, "shared.dwz", "shared.dwz");
                      EXPECT_EQ(::unlink(Dir.File("shared.dwz").c_str()), 0);
                  },
                  "its debug information needs the supplementary file shared.dwz, which was "
                  "not found",
                  "--debug-dir"},
        TUnusable{"SupplementaryFileOfOtherPrograms", true,
                  [](const TTempDir& Dir) {
                      // At an absolute name the file is read before its build ID is
                      // checked; elfutils' search passes over a wrong file unread.
                      DwzPair(Dir, "shared.dwz", Dir.File("shared.dwz"));
                      // What two C programs share is not what these two C++ programs do.
                      CopySample(Dir, "gcc-c-O0", "c1");
                      CopySample(Dir, "gcc-c-O2-gc", "c2");
                      Dwz(Dir, "shared.dwz", Dir.File("shared.dwz"), {"c1", "c2"});
                  },
                  "its supplementary debug file ",
                  "/shared.dwz does not belong to it (its build ID or CRC differs)"},
        TUnusable{"SupplementaryFileIsAFifo", true,
                  [](const TTempDir& Dir) {
                      DwzPair(Dir, "shared.dwz", "shared.dwz");
                      EXPECT_EQ(::unlink(Dir.File("shared.dwz").c_str()), 0);
                      EXPECT_EQ(::mkfifo(Dir.File("shared.dwz").c_str(), 0600), 0);
                  },
                  "its supplementary debug file ", "/shared.dwz is not a regular file"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// elfutils' search would wait forever on a FIFO where the debug file should be, beside the
// program or in its .debug folder.
class DebugFileIsAFifo : public ::testing::TestWithParam<const char*> {};

TEST_P(DebugFileIsAFifo, IsNotWaitedOn) {
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    SplitOff(Dir, "prog.debug");
    ::mkdir(Dir.File(".debug").c_str(), 0755);
    const std::string Fifo = Dir.File(GetParam());
    ::unlink(Fifo.c_str());
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    TRunResult Made = RunMakeMapWithAlarm({Program});
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err.rfind("quarnel-mkmap: " + Program + ": warning: its debug file " + Fifo +
                                 " is not a regular file, so no debug file is looked for\n",
                             0),
              0u)
        << Made.Err;
}

INSTANTIATE_TEST_SUITE_P(Places, DebugFileIsAFifo,
                         ::testing::Values("prog.debug", ".debug/prog.debug"),
                         [](const auto& Info) {
                             return std::string(Info.index == 0 ? "BesideTheProgram"
                                                                : "InItsDotDebugFolder");
                         });

// A map written over the debug file found for a stripped program would leave it with none: any
// file the run reads is refused as OUTPUT, by device and inode, and stays as it was.
struct TReadFile {
    const char* Name;
    bool NeedsDwz;
    std::function<void(const TTempDir&)> Make; // turns Dir/prog into the program and its files
    const char* Output;                        // in Dir
    const char* Role;                          // what the refusal calls it, before " of PROGRAM"
};

void PrintTo(const TReadFile& R, std::ostream* Out) {
    *Out << R.Name;
}

class OutputIsAnInput : public ::testing::TestWithParam<TReadFile> {};

TEST_P(OutputIsAnInput, IsRefusedAndLeftAsItWas) {
    const TReadFile& R = GetParam();
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    if (R.NeedsDwz && std::string(DWZ).empty()) GTEST_SKIP() << "dwz is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-cxx-O2-nopie", "prog");
    R.Make(Dir);
    if (::testing::Test::HasFailure()) return;
    const std::string Output = Dir.File(R.Output);
    const std::string Before = FileBytes(Output);
    const std::vector<std::string> Entries = FolderEntries(Dir.Path());
    const TRunResult Made = RunMakeMapWithAlarm({Program, Output});
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Status, 1);
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, "quarnel-mkmap: " + Output + ": is " + R.Role + " of " + Program +
                            "; the map must go elsewhere\n");
    EXPECT_TRUE(FileBytes(Output) == Before);
    EXPECT_EQ(FolderEntries(Dir.Path()), Entries);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputIsAnInput,
    ::testing::Values(
        TReadFile{"SeparateDebugFile", false,
                  [](const TTempDir& Dir) { SplitOff(Dir, "prog.debug"); }, "prog.debug",
                  "the debug file"},
        TReadFile{"DebugFileByAHardLink", false,
                  [](const TTempDir& Dir) {
                      SplitOff(Dir, "prog.debug");
                      EXPECT_EQ(::link(Dir.File("prog.debug").c_str(), Dir.File("other").c_str()),
                                0);
                  },
                  "other", "the debug file"},
        TReadFile{"DwzSupplementaryFile", true,
                  [](const TTempDir& Dir) { DwzPair(Dir, "shared.dwz", "shared.dwz"); },
                  "shared.dwz", "the supplementary debug file"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// With DEBUGINFOD_URLS set, elfutils would ask the server for a debug file it can't find; the
// map is made from local files only.
TEST(DebugFileSearch, NeverAsksADebuginfodServer) {
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    SplitOff(Dir, "prog.debug");
    ASSERT_EQ(::unlink(Dir.File("prog.debug").c_str()), 0);

    const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(Server, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    ASSERT_EQ(::bind(Server, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    ASSERT_EQ(::listen(Server, 4), 0);
    ASSERT_EQ(::getsockname(Server, reinterpret_cast<sockaddr*>(&Address), &Length), 0);
    const std::string Url = "http://127.0.0.1:" + std::to_string(ntohs(Address.sin_port));

    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {Program};
    // The alarm ends a run that waits for the server's answer, which never comes.
    Options.BeforeExec = [Url] {
        ::setenv("DEBUGINFOD_URLS", Url.c_str(), 1);
        ::alarm(60);
    };
    TRunResult Made = quarnel::test::Run(Options);
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, NoDebugInformation(Program));
    pollfd Waiting{Server, POLLIN, 0};
    EXPECT_EQ(::poll(&Waiting, 1, 0), 0) << "a connection came to " << Url;
    ::close(Server);
}

// The map's trailer carries the program's build ID and file name, and --print-build-id gives the
// ID as readelf shows it, for programs of both compilers.
TEST(MapTrailer, CarriesTheBuildIdAndFileNameThatPrintBuildIdShows) {
    for (const char* Sample : {"gcc-c-O0", "clang-c-O0", "gcc-cxx-O2-demangle", "clang-cxx-O2"}) {
        SCOPED_TRACE(Sample);
        TTempDir Dir;
        const std::string Program = CopySample(Dir, Sample, "prog");
        ASSERT_EQ(RunMakeMap({Program}).Status, 0);
        const std::string Map = Dir.Read("prog.MPP");
        std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Map));
        ASSERT_TRUE(Tables.has_value());
        EXPECT_EQ(Tables->Trailer.Module(), "prog");
        TRunResult Printed = RunMakeMap({"--print-build-id", Program + ".MPP"});
        EXPECT_EQ(Printed.Signal, 0);
        EXPECT_EQ(Printed.Status, 0) << Printed.Err;
        EXPECT_EQ(Printed.Err, "");
        ASSERT_NE(BuildId(Program), "");
        EXPECT_EQ(Printed.Out, BuildId(Program) + "\n");
        // The program itself gives the same ID, from its own note.
        TRunResult OfProgram = RunMakeMap({"--print-build-id", Program});
        EXPECT_EQ(OfProgram.Signal, 0);
        EXPECT_EQ(OfProgram.Status, 0) << OfProgram.Err;
        EXPECT_EQ(OfProgram.Err, "");
        EXPECT_EQ(OfProgram.Out, Printed.Out);
    }
}

TEST(PrintBuildId, FailsWhereTheFileCarriesNoneOrIsNoMapProgramOrReport) {
    if (std::string(OBJCOPY).empty()) GTEST_SKIP() << "objcopy is missing";
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    ObjCopy({"--remove-section=.note.gnu.build-id", "prog"}, Dir);
    ASSERT_EQ(RunMakeMap({Program}).Status, 0);
    TMapContent Content;
    Content.SymbolNames = {"main"};
    Dir.Write("plain.MPP", EncodeMapFile(Content));
    Dir.Write("text", "Addr:\n1234\n");
    Dir.Write("other.ERR", "Addr:\n1234\n\x1A\nTrailer: 1\nModule: prog\n");
    Dir.Write("bytes", std::string("\x05\0\0\0zz", 6));
    Dir.Write("elf", "\x7F"
                     "ELF, and nothing an ELF file holds");
    ASSERT_EQ(::mkfifo(Dir.File("fifo").c_str(), 0600), 0);
    struct TCase {
        const char* Reason;
        std::vector<std::string> Arguments;
        std::string Err; // "" for the usage text
    };
    const std::vector<TCase> Cases = {
        {"the map of a program without a build ID note",
         {Dir.File("prog.MPP")},
         ": carries no build ID\n"},
        {"a program without a build ID note",
         {Program},
         ": carries no build ID note (a program linked with -Wl,--build-id has one)\n"},
        {"a map without a trailer", {Dir.File("plain.MPP")}, ": carries no build ID\n"},
        {"a report without a trailer",
         {Dir.File("text")},
         ": is a report whose trailer names no build ID\n"},
        {"a report whose trailer has no Build-ID line",
         {Dir.File("other.ERR")},
         ": is a report whose trailer names no build ID\n"},
        {"a file whose tables run past its end",
         {Dir.File("bytes")},
         ": is not a map (its tables run past its end), a program or a report\n"},
        {"a file that only begins as ELF does", {Dir.File("elf")}, ": it is not an ELF file\n"},
        {"a FIFO is not waited on",
         {Dir.File("fifo")},
         ": can't read it: it is not a regular file\n"},
        {"a missing file",
         {Dir.File("missing.MPP")},
         ": can't open it: No such file or directory\n"},
        {"no MAP", {}, ""},
        {"two MAPs", {Dir.File("plain.MPP"), Dir.File("plain.MPP")}, ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        std::vector<std::string> Arguments = {"--print-build-id"};
        Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
        TRunResult Run = RunMakeMapWithAlarm(Arguments);
        EXPECT_EQ(Run.Signal, 0);
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Out, "");
        if (Case.Err.empty()) {
            EXPECT_EQ(Run.Err.rfind("Usage: quarnel-mkmap", 0), 0u) << Run.Err;
        } else {
            EXPECT_EQ(Run.Err, "quarnel-mkmap: " + Case.Arguments[0] + Case.Err);
        }
    }
}

} // namespace
} // namespace quarnel::test
