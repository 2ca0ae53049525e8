// SPDX-License-Identifier: MIT
// quarnel-mkmap for reports from the field: the build a report names, looked for in stores and
// debug folders and fetched from debuginfod servers, and the store that release time fills.
#include "field.h"
#include "quarnel/elf.h"
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/store.h"
#include "quarnel/support.h"
#include "quarnel/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <optional>
#include <string_view>

namespace quarnel::mkmap {

namespace {

constexpr const char* SystemDebugDir = "/usr/lib/debug";

void Complain(const std::string& About, const std::string& Message) {
    std::fprintf(stderr, "quarnel-mkmap: %s: %s\n", About.c_str(), Message.c_str());
}

// Says Error as every message of quarnel-mkmap is said.
void Say(const TError& Error) {
    std::fprintf(stderr, "quarnel-mkmap: %s\n", Describe(Error).c_str());
}

// Reads the regular file at Path whole into Bytes, never waiting on a FIFO or device. False
// with a message in Error.
bool ReadRegularFile(const std::string& Path, std::string& Bytes, std::string& Error) {
    TExpected<support::TFile> File = support::OpenRegular(Path);
    std::vector<char> Read;
    TExpected<void> Whole =
        File ? support::ReadWhole(File->Fd(), File->Size(), Read) : TExpected<void>(File.Error());
    if (!Whole) {
        Error = Explain(Whole.Error());
        return false;
    }
    Bytes.assign(Read.data(), Read.size());
    return true;
}

// The build ID that the map Bytes carries in its trailer, in lower-case hexadecimal; empty when
// it carries none or is no map. Only the trailer is read, by the loader's own reader: loading
// the whole map would cost more than the copy it guards.
std::string MapBuildId(std::string_view Bytes) {
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Bytes);
    return Trailer ? support::LowerHex(Trailer->BuildId().data(), Trailer->BuildId().size()) : "";
}

// The places looked in, in order, for messages.
std::string Places(const std::vector<std::string>& Dirs) {
    std::string Text;
    for (const std::string& Dir : Dirs)
        Text += (Text.empty() ? "" : ", ") + Dir;
    return Text;
}

// A scratch folder of the .build-id layout, removed with what it holds when it goes, where the
// fetched debug files are linked under their build IDs so that the debug-file search finds them.
class TScratchTree {
  public:
    TScratchTree() {
        const char* Base = std::getenv("TMPDIR");
        std::string Template = std::string(Base != nullptr && Base[0] == '/' ? Base : "/tmp") +
                               "/quarnel-mkmap.XXXXXX";
        if (::mkdtemp(Template.data()) != nullptr) Root = Template;
    }
    ~TScratchTree() {
        if (Root.empty()) return;
        ::nftw(
            Root.c_str(),
            [](const char* Path, const struct stat*, int, struct FTW*) { return ::remove(Path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TScratchTree(const TScratchTree&) = delete;
    TScratchTree& operator=(const TScratchTree&) = delete;

    // Links Target as the debug file of BuildId; false when that can't be done.
    bool Link(const std::string& BuildId, const std::string& Target) const {
        if (Root.empty()) return false;
        const std::string Path = store::BuildIdPath(Root, BuildId, ".debug");
        const std::string Ids = Root + "/.build-id";
        const std::string Prefix = Path.substr(0, Path.rfind('/'));
        for (const std::string& Dir : {Ids, Prefix})
            if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        return ::symlink(Target.c_str(), Path.c_str()) == 0 || errno == EEXIST;
    }

    std::string Root;
};

// The last part of the path that Path resolves to: the program's own name where a .build-id
// tree links to it, as /usr/lib/debug's does.
std::string LinkedName(const std::string& Path) {
    char* Resolved = ::realpath(Path.c_str(), nullptr);
    std::string Name = Resolved != nullptr ? Resolved : Path;
    std::free(Resolved);
    return Name.substr(Name.rfind('/') + 1);
}

// Makes the folders above Path that are missing, as mkdir -p would. False with a message.
bool MakeParents(const std::string& Path, std::string& Error) {
    for (std::size_t Slash = Path.find('/', 1); Slash != std::string::npos;
         Slash = Path.find('/', Slash + 1)) {
        const std::string Dir = Path.substr(0, Slash);
        if (::mkdir(Dir.c_str(), 0777) == 0 || errno == EEXIST) continue;
        Error = "can't make the folder " + Dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int RunForReport(const std::string& Report, const TReadOptions& Options, const TFieldOptions& Field,
                 std::string Output) {
    std::string Bytes, Error;
    if (!ReadRegularFile(Report, Bytes, Error)) {
        Complain(Report, Error);
        return 1;
    }
    const TReportTrailer Trailer = ReadReportTrailer(Bytes);
    if (Trailer.BuildId().empty()) {
        Complain(Report, "the report names no build (its trailer has no Build-ID line), so the "
                         "map of its build can't be looked for; make it with quarnel-mkmap "
                         "PROGRAM");
        return 1;
    }
    if (Output.empty()) {
        constexpr std::string_view ReportSuffix = ".ERR";
        Output = Report;
        if (Output.ends_with(ReportSuffix)) Output.resize(Output.size() - ReportSuffix.size());
        Output += ".MPP";
    }
    return RunForBuildId(support::LowerHex(Trailer.BuildId().data(), Trailer.BuildId().size()),
                         Options, Field, Output, Report, std::string(Trailer.Module()));
}

int RunForBuildId(const std::string& BuildId, const TReadOptions& Options,
                  const TFieldOptions& Field, const std::string& Output, const std::string& Report,
                  const std::string& Module) {
    // Nothing is looked for or fetched for an output that can't be written without replacing
    // what it must not.
    TExpected<void> Writable = wholefile::CheckOutput(Output);
    if (Writable && !Report.empty())
        Writable = wholefile::CheckNotInput(Output, {{Report, "the report itself"}}, "map");
    if (!Writable) {
        Say(Writable.Error());
        return 1;
    }
    const std::string About = "build ID " + BuildId;
    std::vector<std::string> Dirs = Field.Stores;
    Dirs.insert(Dirs.end(), Options.DebugDirs.begin(), Options.DebugDirs.end());
    std::vector<std::string> Searched = Dirs;
    Searched.emplace_back(SystemDebugDir);

    std::vector<std::string> Skipped;
    const store::TLocalBuild Local = store::FindLocal(Searched, BuildId, Skipped);
    const std::string NotOfIt =
        "warning: it is not of build ID " + BuildId + ", so it is passed over";
    for (const std::string& Other : Skipped)
        Complain(Other, NotOfIt);
    // A map made at release time is taken as it is, unless it says it is of another build.
    std::string Map, Error;
    if (!Local.Map.empty()) {
        if (TExpected<void> Apart =
                wholefile::CheckNotInput(Output, {{Local.Map, "the stored map itself"}}, "map");
            !Apart) {
            Say(Apart.Error());
            return 1;
        }
        if (!ReadRegularFile(Local.Map, Map, Error)) {
            Complain(Local.Map, Error);
            return 1;
        }
        const std::string Carried = MapBuildId(Map);
        if (!Carried.empty() && Carried != BuildId) {
            Complain(Local.Map,
                     "warning: it is the map of build ID " + Carried + ", so it is passed over");
            Map.clear();
        }
    }
    if (!Map.empty()) {
        if (TExpected<void> Written = wholefile::WriteFileWhole(Output, Map); !Written) {
            Say(Written.Error());
            return 1;
        }
        WarnUnlessFound(Output);
        return 0;
    }
    TReadOptions Read = Options;
    Read.DebugDirs = Dirs;
    if (!Local.Program.empty())
        return WriteMap(Local.Program, Read, Output,
                        Module.empty() ? LinkedName(Local.Program) : Module);

    std::string Servers;
    for (const std::string& Server : Field.Servers)
        Servers += (Servers.empty() ? "" : " ") + Server;
    if (Field.Servers.empty()) {
        const char* Urls = std::getenv("DEBUGINFOD_URLS");
        if (Urls != nullptr) Servers = Urls;
    } else if (std::getenv("DEBUGINFOD_RETRY_LIMIT") == nullptr) {
        // Servers named on the command line are asked once each, so that a query that gets no
        // answer ends within DEBUGINFOD_TIMEOUT.
        ::setenv("DEBUGINFOD_RETRY_LIMIT", "0", 1);
    }
    const std::string NotHere = "no program of this build in " + Places(Searched);
    if (Servers.find_first_not_of(' ') == std::string::npos) {
        ::unsetenv("DEBUGINFOD_URLS");
        Complain(About, NotHere + ", and no debuginfod server was asked (DEBUGINFOD_URLS or "
                                  "--server URL names one)");
        return 1;
    }
    store::TFetched Fetched;
    if (!store::Fetch(BuildId, Servers, Dirs, Fetched, Error)) {
        Complain(About, NotHere + "; from the debuginfod servers " + Servers + ": " + Error);
        return 1;
    }
    const std::string FromServers = "warning: from the debuginfod servers " + Servers + ": ";
    for (const std::string& Warning : Fetched.Warnings)
        Complain(About, FromServers + Warning);
    TScratchTree Tree;
    const bool Linked = (Fetched.DebugFile.empty() || Tree.Link(BuildId, Fetched.DebugFile)) &&
                        (Fetched.AltFile.empty() || Tree.Link(Fetched.AltBuildId, Fetched.AltFile));
    if (!Linked) {
        Complain(About, std::string("can't make a scratch folder for the fetched debug files: ") +
                            std::strerror(errno));
        return 1;
    }
    Read.DebugDirs.insert(Read.DebugDirs.begin(), Tree.Root);
    // The cache names its files by their kind; only the report knows the module's name.
    return WriteMap(Fetched.Program, Read, Output, Module);
}

int RunStore(const std::string& Store, const std::string& Program, const TReadOptions& Options) {
    std::string BuildId, Error;
    if (!store::FileBuildId(Program, BuildId, Error)) {
        Complain(Program, Error);
        return 1;
    }
    if (BuildId.empty()) {
        Complain(Program, "it has no build ID, so it can't be stored by one (link it with "
                          "-Wl,--build-id)");
        return 1;
    }
    const std::string Output = store::BuildIdPath(Store, BuildId, ".MPP");
    if (!MakeParents(Output, Error)) {
        Complain(Store, Error);
        return 1;
    }
    return WriteMap(Program, Options, Output);
}

} // namespace quarnel::mkmap
