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
#include "say.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace quarnel::mkmap {

namespace {

constexpr const char* SystemDebugDir = "/usr/lib/debug";

// Reads the regular file at Path whole, never waiting on a FIFO or device; errors concern Path.
TExpected<std::string> ReadFileBytes(const std::string& Path) {
    TExpected<support::TFile> File = support::OpenRegular(Path);
    std::vector<char> Read;
    TExpected<void> Whole =
        File ? support::ReadWhole(File->Fd(), File->Size(), Read) : TExpected<void>(File.Error());
    if (!Whole) {
        TError Error = Whole.TakeError();
        Error.Concerns = Path;
        return Error;
    }
    return std::string(Read.data(), Read.size());
}

// Why the stored map Bytes can't serve the build BuildId; none when it can. It must be a map (its
// tables end inside it) of that very build: a map cut short, or any other file at its name,
// would give every address "??". Only the trailer is read, by the loader's own reader: loading
// the whole map would cost more than the copy it guards.
std::optional<std::string> WhyNotServing(std::string_view Bytes, const std::string& BuildId) {
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Bytes);
    if (!Trailer) return "it is not a map (its tables run past its end)";
    const std::string Carried =
        support::LowerHex(Trailer->BuildId().data(), Trailer->BuildId().size());
    if (Carried.empty()) return "it carries no build ID";
    if (Carried != BuildId) return "it is the map of build ID " + Carried;
    return std::nullopt;
}

// A download's progress on standard error, when it is a terminal and the download has taken
// more than a moment: one line that keeps being rewritten, ended with the download.
class TProgressLine {
  public:
    TProgressLine() : Terminal(::isatty(STDERR_FILENO) == 1) {}

    // Shows Progress of the query going on, or ends its line.
    void Show(const store::TProgress& Progress) {
        if (Progress.Ended) {
            if (Shown) EndSaidOver();
            Shown = false;
            return;
        }
        constexpr std::chrono::milliseconds Moment{500};
        if (!Terminal || Progress.Taken < Moment) return;
        std::string Text = "fetching its " + std::string(Progress.What) + ": " +
                           std::to_string(Progress.Done / 1024);
        if (Progress.Total > 0) Text += " of " + std::to_string(Progress.Total / 1024);
        SayOver(Text + " KiB ");
        Shown = true;
    }

  private:
    bool Terminal;
    bool Shown = false;
};

// How the store speaks through quarnel-mkmap: its lines as every other line, its progress on
// Line where given.
store::TVoice VoiceOf(TProgressLine* Line = nullptr) {
    store::TVoice Voice;
    Voice.Line = [](const TError& Error) { return MessageLine(Error); };
    if (Line != nullptr)
        Voice.Progress = [Line](const store::TProgress& Progress) { Line->Show(Progress); };
    return Voice;
}


// Makes the folders above Path that are missing, as mkdir -p would; errors concern Store.
TExpected<void> MakeParents(const std::string& Store, const std::string& Path) {
    for (std::size_t Slash = Path.find('/', 1); Slash != std::string::npos;
         Slash = Path.find('/', Slash + 1)) {
        const std::string Dir = Path.substr(0, Slash);
        if (::mkdir(Dir.c_str(), 0777) == 0 || errno == EEXIST) continue;
        const int Code = errno;
        return ErrnoError(Store, "can't make the folder " + Dir, Code);
    }
    return Success();
}

// The servers to ask: those of --server, else those of DEBUGINFOD_URLS; separated by spaces.
std::string ServersOf(const TFieldOptions& Field) {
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
    return Servers;
}

} // namespace

std::optional<TFetchedBuild> FetchBuild(const std::string& BuildId, TReadOptions Read,
                                        const TFieldOptions& Field) {
    const std::string Servers = ServersOf(Field);
    if (Servers.find_first_not_of(' ') == std::string::npos) {
        ::unsetenv("DEBUGINFOD_URLS");
        return std::nullopt;
    }
    TFetchedBuild Build;
    Build.Servers = Servers;
    const TExpected<store::TBounds> Bounds = store::FetchBounds();
    if (!Bounds) {
        Build.Failure = Bounds.Error();
        return Build;
    }
    TProgressLine Line;
    TExpected<store::TFetched> Fetched =
        store::Fetch(BuildId, {Servers, Read.DebugDirs, *Bounds}, VoiceOf(&Line));
    if (!Fetched) {
        Build.Failure = Fetched.TakeError();
        Build.ServersSaid = true;
        return Build;
    }
    const std::string About = "build ID " + BuildId;
    const std::string FromServers = "warning: from the debuginfod servers " + Servers + ": ";
    for (const std::string& Warning : Fetched->Warnings)
        Say(TextError(About, FromServers + Warning));
    int Fault = Fetched->DebugFile.empty() ? 0 : Build.Tree.Link(BuildId, Fetched->DebugFile);
    if (Fault == 0 && !Fetched->AltFile.empty())
        Fault = Build.Tree.Link(Fetched->AltBuildId, Fetched->AltFile);
    if (Fault != 0) {
        Build.Failure =
            ErrnoError(About, "can't make a scratch folder for the fetched debug files", Fault);
        return Build;
    }
    if (!Build.Tree.Root().empty())
        Read.DebugDirs.insert(Read.DebugDirs.begin(), Build.Tree.Root());
    Build.Read = std::move(Read);
    Build.Files = std::move(*Fetched);
    Build.Fetched = true;
    return Build;
}

TPlaces PlacesOf(const TReadOptions& Options, const TFieldOptions& Field) {
    TPlaces Places;
    Places.Dirs = Field.Stores;
    Places.Dirs.insert(Places.Dirs.end(), Options.DebugDirs.begin(), Options.DebugDirs.end());
    Places.Searched = Places.Dirs;
    Places.Searched.emplace_back(SystemDebugDir);
    return Places;
}

store::TLocalBuild FindLocalBuild(const std::string& BuildId, const TPlaces& Places) {
    store::TLocalBuild Local = store::FindLocal(Places.Searched, BuildId, VoiceOf());
    const std::string NotOfIt =
        "warning: it is not of build ID " + BuildId + ", so it is passed over";
    for (const std::string& Other : Local.Skipped)
        Say(TextError(Other, NotOfIt));
    return Local;
}

TExpected<std::optional<std::string>> TakeStoredMap(const std::vector<std::string>& Maps,
                                                    const std::string& BuildId,
                                                    const std::string& Output) {
    for (const std::string& Path : Maps) {
        if (TExpected<void> Apart =
                wholefile::CheckNotInput(Output, {{Path, "the stored map itself"}}, "map");
            !Apart)
            return Apart.TakeError();
        TExpected<std::string> Map = ReadFileBytes(Path);
        if (!Map) return Map.TakeError();
        if (const std::optional<std::string> Why = WhyNotServing(*Map, BuildId)) {
            Say(TextError(Path, "warning: " + *Why + ", so it is passed over"));
            continue;
        }
        return std::optional<std::string>(std::move(*Map));
    }
    return std::optional<std::string>();
}

std::string Places(const std::vector<std::string>& Dirs) {
    std::string Text;
    for (const std::string& Dir : Dirs)
        Text += (Text.empty() ? "" : ", ") + Dir;
    return Text;
}

std::string LinkedName(const std::string& Path) {
    char* Resolved = ::realpath(Path.c_str(), nullptr);
    std::string Name = Resolved != nullptr ? Resolved : Path;
    std::free(Resolved);
    return Name.substr(Name.rfind('/') + 1);
}

store::TVoice StoreVoice() {
    return VoiceOf();
}

int TScratchTree::Link(const std::string& BuildId, const std::string& Target) {
    if (!Folder) {
        TExpected<store::TScratchFolder> Made = store::TScratchFolder::Make();
        if (!Made) return Made.Error().Code;
        Folder = std::move(*Made);
    }
    const std::string Path = store::BuildIdPath(Folder->Root(), BuildId, ".debug");
    const std::string Ids = Folder->Root() + "/.build-id";
    const std::string Prefix = Path.substr(0, Path.rfind('/'));
    for (const std::string& Dir : {Ids, Prefix})
        if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return ::symlink(Target.c_str(), Path.c_str()) == 0 || errno == EEXIST ? 0 : errno;
}

namespace {

// The map of the build BuildId fetched from the debuginfod servers, for writing to Output;
// Searched are the folders that did not hold it. Nothing, having said why, when it can't be
// had.
std::optional<std::string> FetchedMap(const std::string& BuildId, const TReadOptions& Read,
                                      const TFieldOptions& Field, const std::string& Output,
                                      const std::string& Module,
                                      const std::vector<std::string>& Searched) {
    const std::string About = "build ID " + BuildId;
    const std::string NotHere = "no program of this build in " + Places(Searched);
    std::optional<TFetchedBuild> Build = FetchBuild(BuildId, Read, Field);
    if (!Build) {
        Say(TextError(About, NotHere + ", and no debuginfod server was asked (DEBUGINFOD_URLS or "
                                       "--server URL names one)"));
        return std::nullopt;
    }
    TFetchedBuild& Got = *Build;
    if (!Got.Fetched) {
        if (Got.ServersSaid)
            Say(TextError(About, NotHere + "; from the debuginfod servers " + Got.Servers + ": " +
                                     Explain(Got.Failure)));
        else
            Say(Got.Failure);
        return std::nullopt;
    }
    // The cache names its files by their kind; only the report knows the module's name.
    return MapOfProgram(Got.Files.Program, Got.Read, Output, Module);
}

// The map of the build BuildId, for writing to Output: a stored map of it, else the map of a
// program of it kept in the folders, at Path (where the report says it was loaded from) or
// fetched. Nothing, having said why, when none can be had.
std::optional<std::string> MapOfBuild(const std::string& BuildId, const TReadOptions& Options,
                                      const TFieldOptions& Field, const std::string& Output,
                                      const std::string& Module, const std::string& Path = {}) {
    const TPlaces Where = PlacesOf(Options, Field);
    const store::TLocalBuild Local = FindLocalBuild(BuildId, Where);
    // A map made at release time is taken as it is, once it shows it is of this build.
    TExpected<std::optional<std::string>> Stored = TakeStoredMap(Local.Maps, BuildId, Output);
    if (!Stored) {
        Say(Stored.Error());
        return std::nullopt;
    }
    if (*Stored) return std::move(*Stored);
    TReadOptions Read = Options;
    Read.DebugDirs = Where.Dirs;
    if (!Local.Program.empty())
        return MapOfProgram(Local.Program, Read, Output,
                            Module.empty() ? LinkedName(Local.Program) : Module);
    // Where the report says where its program was loaded from and that file is still of the
    // build, it is the program: the common case of a crash on the machine that built it.
    if (!Path.empty()) {
        const TExpected<std::string> Id = store::FileBuildId(Path, StoreVoice());
        if (Id && *Id == BuildId)
            return MapOfProgram(Path, Read, Output, Module.empty() ? LinkedName(Path) : Module);
    }
    return FetchedMap(BuildId, Read, Field, Output, Module, Where.Searched);
}

// Nothing is looked for or fetched for an output that can't be written without replacing what
// it must not: false, having said why, when Output is such a name or the report Report.
bool OutputWritable(const std::string& Output, const std::string& Report) {
    TExpected<void> Writable = wholefile::CheckOutput(Output);
    if (Writable && !Report.empty())
        Writable = wholefile::CheckNotInput(Output, {{Report, "the report itself"}}, "map");
    if (!Writable) {
        Say(Writable.Error());
        return false;
    }
    return true;
}

} // namespace

int RunForReport(const std::string& Report, const TReadOptions& Options, const TFieldOptions& Field,
                 std::string Output) {
    const TExpected<std::string> Bytes = ReadFileBytes(Report);
    if (!Bytes) {
        Say(Bytes.Error());
        return 1;
    }
    const TReportTrailer Trailer = ReadReportTrailer(*Bytes);
    if (Trailer.BuildId().empty()) {
        Say(TextError(Report, "the report names no build (its trailer has no Build-ID line), so "
                              "the map of its build can't be looked for; make it with "
                              "quarnel-mkmap PROGRAM"));
        return 1;
    }
    if (Output.empty()) {
        constexpr std::string_view ReportSuffix = ".ERR";
        Output = Report;
        if (Output.ends_with(ReportSuffix)) Output.resize(Output.size() - ReportSuffix.size());
        Output += ".MPP";
    }
    if (!OutputWritable(Output, Report)) return 1;
    std::optional<std::string> Map =
        MapOfBuild(support::LowerHex(Trailer.BuildId().data(), Trailer.BuildId().size()), Options,
                   Field, Output, std::string(Trailer.Module()),
                   Trailer.ModuleCount() != 0
                       ? std::string(Trailer.ModuleAt(Trailer.OwnModule()).Path)
                       : std::string());
    if (!Map) return 1;
    // The report's other modules ride in the map as sections of its trailer; a report without
    // frames of them gets the map it always had.
    std::vector<wholefile::TInput> Inputs;
    const std::vector<std::string> Modules = ModuleMapsOf(Trailer, Options, Field, Output, Inputs);
    // A module's file may be named anything by the report: the map never replaces one.
    if (TExpected<void> Apart = wholefile::CheckNotInput(Output, Inputs, "map"); !Apart) {
        Say(Apart.Error());
        return 1;
    }
    if (!Modules.empty()) {
        std::optional<std::string> Whole = WithModuleMaps(*Map, Modules);
        if (!Whole) {
            Say(TextError(Output, "the map of the report's own module can't carry the maps of "
                                  "its other modules (its tables run past its end)"));
            return 1;
        }
        Map = std::move(Whole);
    }
    return WriteMapFile(Output, *Map);
}

int RunForBuildId(const std::string& BuildId, const TReadOptions& Options,
                  const TFieldOptions& Field, const std::string& Output, const std::string& Report,
                  const std::string& Module) {
    if (!OutputWritable(Output, Report)) return 1;
    const std::optional<std::string> Map = MapOfBuild(BuildId, Options, Field, Output, Module);
    return Map ? WriteMapFile(Output, *Map) : 1;
}

int RunStore(const std::string& Store, const std::string& Program, const TReadOptions& Options) {
    const TExpected<std::string> BuildId = store::FileBuildId(Program, VoiceOf());
    if (!BuildId) {
        Say(TextError(Program, Explain(BuildId.Error())));
        return 1;
    }
    if (BuildId->empty()) {
        Say(TextError(Program, "it has no build ID, so it can't be stored by one (link it with "
                               "-Wl,--build-id)"));
        return 1;
    }
    const std::string Output = store::BuildIdPath(Store, *BuildId, ".MPP");
    if (TExpected<void> Made = MakeParents(Store, Output); !Made) {
        Say(Made.Error());
        return 1;
    }
    // The store is the place asked for: no other OUTPUT is offered.
    return WriteMap(Program, Options, Output, std::nullopt, nullptr, false);
}

} // namespace quarnel::mkmap
