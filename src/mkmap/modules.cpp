// SPDX-License-Identifier: MIT
// The maps of a report's further modules, which its map carries in its trailer: each module's
// map found or made by its build ID, and the map of the report's own module with them.
#include "field.h"
#include "quarnel/mapfile.h"
#include "quarnel/support.h"
#include "say.h"

#include <set>
#include <string_view>

namespace quarnel::mkmap {

namespace {

// What has been tried for a module, for the warning should nothing serve it.
class TTried {
  public:
    void Add(std::string What) { Said += (Said.empty() ? "" : "; ") + std::move(What); }
    const std::string& Text() const { return Said; }

  private:
    std::string Said;
};

// The module to find a map of, and where its build is looked for.
struct TModuleSearch {
    std::string Name;    // its file name, which its map carries
    std::string Path;    // where it was loaded from; empty where the report doesn't say
    std::string BuildId; // lower-case hexadecimal; empty where the report has none
    TPlaces Where;
    TReadOptions Read; // the options given, with the stores and debug folders as debug folders
};

// The symbols-only map of the module's file at Path. Nothing, with why in Tried, when it can't
// be made.
std::optional<std::string> SymbolMap(const TModuleSearch& Module, const std::string& Path,
                                     const TReadOptions& Options, TTried& Tried,
                                     std::vector<wholefile::TInput>& Inputs) {
    TExpected<TProgramCode> Code = ReadSymbolTable(Path, Options);
    if (!Code) {
        Tried.Add(Describe(Code.Error(), Path));
        return std::nullopt;
    }
    Say(TextError(Module.Name, "warning: no debug information of it was found, so its map names "
                               "the routines of the symbol tables of " +
                                   Path + " and has no source lines"));
    return MapOfCode(Path, *Code, Options, Module.Name, Inputs);
}

// The map of the module's file at Path where it holds debug information or a debug file of it
// is found; else nothing, with why in Tried, and Path in SymbolFile where that is still empty
// and Path could give a map of its symbols.
std::optional<std::string> ProgramMap(const TModuleSearch& Module, const std::string& Path,
                                      const TReadOptions& Read, TTried& Tried,
                                      std::string& SymbolFile,
                                      std::vector<wholefile::TInput>& Inputs) {
    TExpected<TProgramCode> Code = ReadProgram(Path, Read);
    if (!Code) {
        Tried.Add(Describe(Code.Error(), Path));
        return std::nullopt;
    }
    if (!Code->HasDebugInfo) {
        Tried.Add(Path + " holds no debug information, nor was a debug file of it found");
        if (SymbolFile.empty()) SymbolFile = Path;
        return std::nullopt;
    }
    for (const std::string& Warning : Code->Warnings)
        Say(TextError(Path, "warning: " + Warning));
    return MapOfCode(Path, *Code, Read, Module.Name, Inputs);
}

// Whether the file at Path is of the module's build: the same build ID, or none where the
// report has none; why not in Tried.
bool OfTheBuild(const TModuleSearch& Module, const std::string& Path, TTried& Tried) {
    const TExpected<std::string> Id = store::FileBuildId(Path, StoreVoice());
    if (!Id) {
        Tried.Add(Describe(Id.Error()));
        return false;
    }
    if (*Id == Module.BuildId) return true;
    Tried.Add(Path + (Id->empty() ? " has no build ID" : " is of build ID " + *Id));
    return false;
}

// The map of the module from the debuginfod servers: of the build fetched, with its debug file,
// or of its symbols where neither has debug information and SymbolFile is empty.
std::optional<std::string> ServedMap(const TModuleSearch& Module, const TFieldOptions& Field,
                                     TTried& Tried, std::string& SymbolFile,
                                     std::vector<wholefile::TInput>& Inputs) {
    std::optional<TFetchedBuild> Build = FetchBuild(Module.BuildId, Module.Read, Field);
    if (!Build) {
        Tried.Add("no debuginfod server was asked");
        return std::nullopt;
    }
    if (!Build->Fetched) {
        Tried.Add((Build->ServersSaid ? "from the debuginfod servers " + Build->Servers + ": "
                                      : std::string()) +
                  Describe(Build->Failure));
        return std::nullopt;
    }
    std::string Fetched;
    std::optional<std::string> Map =
        ProgramMap(Module, Build->Files.Program, Build->Read, Tried, Fetched, Inputs);
    // The fetched file is of the build, but its scratch folder goes with this call.
    if (!Map && !Fetched.empty() && SymbolFile.empty())
        Map = SymbolMap(Module, Fetched, Module.Read, Tried, Inputs);
    return Map;
}

// The map of one module, or nothing, having said why, when nothing serves it.
std::optional<std::string> ModuleMap(const TModuleSearch& Module, const TReadOptions& Options,
                                     const TFieldOptions& Field, const std::string& Output,
                                     std::vector<wholefile::TInput>& Inputs) {
    TTried Tried;
    std::string SymbolFile;
    std::vector<std::string> Files;
    if (!Module.Path.empty()) Files.push_back(Module.Path);
    if (!Module.BuildId.empty()) {
        const store::TLocalBuild Local = FindLocalBuild(Module.BuildId, Module.Where);
        for (const std::string& Stored : Local.Maps)
            Inputs.push_back({Stored, "a stored map of " + Module.Name});
        TExpected<std::optional<std::string>> Stored =
            TakeStoredMap(Local.Maps, Module.BuildId, Output);
        if (!Stored) Tried.Add(Describe(Stored.Error()));
        if (Stored && *Stored) return std::move(*Stored);
        if (!Local.Program.empty()) Files.push_back(Local.Program);
    }
    for (const std::string& File : Files) {
        Inputs.push_back({File, "a file of " + Module.Name});
        if (!OfTheBuild(Module, File, Tried)) continue;
        if (std::optional<std::string> Map =
                ProgramMap(Module, File, Module.Read, Tried, SymbolFile, Inputs))
            return Map;
    }
    if (!Module.BuildId.empty()) {
        if (Files.empty())
            Tried.Add("no file of build ID " + Module.BuildId + " in " +
                      Places(Module.Where.Searched));
        if (std::optional<std::string> Map = ServedMap(Module, Field, Tried, SymbolFile, Inputs))
            return Map;
    } else if (Files.empty()) {
        Tried.Add("the report names neither its build ID nor its file");
    }
    if (!SymbolFile.empty()) {
        if (std::optional<std::string> Map =
                SymbolMap(Module, SymbolFile, Options, Tried, Inputs))
            return Map;
    }
    Say(TextError(Module.Name,
                  "warning: left out of the map, so its frames get no answer: " + Tried.Text()));
    return std::nullopt;
}

} // namespace

std::vector<std::string> ModuleMapsOf(const TReportTrailer& Trailer, const TReadOptions& Options,
                                      const TFieldOptions& Field, const std::string& Output,
                                      std::vector<wholefile::TInput>& Inputs) {
    std::set<std::size_t> WithFrames;
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const TReportFrame Frame = Trailer.FrameAt(I);
        if (Frame.Module != TReportFrame::NoModule) WithFrames.insert(Frame.Module);
    }
    std::vector<std::string> Maps;
    std::set<std::string> Seen;
    for (const std::size_t Index : WithFrames) {
        if (Index == Trailer.OwnModule() || Maps.size() == MaxModuleMaps) continue;
        const TReportModule Module = Trailer.ModuleAt(Index);
        TModuleSearch Search;
        Search.Name = Module.Name;
        Search.Path = Module.Path;
        Search.BuildId = support::LowerHex(Module.BuildId.data(), Module.BuildId.size());
        // A map answers for its build ID, or for its name where it has none: a second module
        // of either would never be asked.
        if (!Seen.insert(Search.BuildId.empty() ? "/" + Search.Name : Search.BuildId).second)
            continue;
        Search.Where = PlacesOf(Options, Field);
        Search.Read = Options;
        Search.Read.DebugDirs = Search.Where.Dirs;
        if (std::optional<std::string> Map = ModuleMap(Search, Options, Field, Output, Inputs))
            Maps.push_back(std::move(*Map));
    }
    return Maps;
}

std::optional<std::string> WithModuleMaps(std::string_view Map,
                                          const std::vector<std::string>& Modules) {
    const std::optional<std::size_t> End = MapTablesEnd(Map);
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Map);
    if (!End || !Trailer) return std::nullopt;
    TMapTrailerFields Fields;
    Fields.BuildId = Trailer->BuildId();
    Fields.Module = Trailer->Module();
    Fields.InlineChains = Trailer->InlineChains();
    Fields.SymbolsOnly = Trailer->SymbolsOnly();
    Fields.ModuleMaps.assign(Modules.begin(), Modules.end());
    const std::optional<std::string> Encoded = EncodeMapTrailer(Fields);
    if (!Encoded) return std::nullopt;
    return std::string(Map.substr(0, *End)) + *Encoded;
}

} // namespace quarnel::mkmap
