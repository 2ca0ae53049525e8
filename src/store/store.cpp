// SPDX-License-Identifier: MIT
// The .build-id folders and the build IDs of the files found in them.
#include "quarnel/store.h"
#include "quarnel/elf.h"
#include "quarnel/support.h"

#include <gelf.h>
#include <libelf.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quarnel::store {

namespace {

// While it lives, a file mapped by the store that shrinks ends the run with the line Voice gives
// for it, instead of SIGBUS.
class TMappedGuard {
  public:
    TMappedGuard(const std::string& Path, const TVoice& Voice) {
        // The guard holds a line of up to 4 KiB; a path beyond this would cut its line end.
        if (Voice.Line)
            Guard.emplace(Voice.Line(ReasonError(Path.substr(0, 4000), "can't read it",
                                                 "it changed while it was read")));
    }

  private:
    std::optional<support::TBusGuard> Guard;
};

// Calls Use with libelf's handle on the ELF file at Path; the errors of OpenElf when it can't be
// opened or is not ELF. The file is mapped, so only the parts looked at (its headers, notes and
// one section) are read.
template <typename TUse>
TExpected<void> WithElf(const std::string& Path, const TVoice& Voice, TUse Use) {
    const TMappedGuard Guard(Path, Voice);
    const TExpected<elf::TElfFile> File = elf::OpenElf(Path, elf::TReading::Mapped);
    if (!File) return File.Error();
    Use(File->Get());
    return Success();
}

// The payload of File's section called Name; empty when there is none.
std::string SectionBytes(::Elf* File, const char* Name) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) return "";
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr || Header.sh_type == SHT_NOBITS) continue;
        const char* Found = elf_strptr(File, NameSection, Header.sh_name);
        if (Found == nullptr || std::strcmp(Found, Name) != 0) continue;
        Elf_Data* Data = elf_getdata(Section, nullptr);
        if (Data == nullptr || Data->d_buf == nullptr) return "";
        return {static_cast<const char*>(Data->d_buf), Data->d_size};
    }
    return "";
}

bool IsRegular(const std::string& Path) {
    struct stat Status;
    return ::stat(Path.c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
}

} // namespace

std::string BuildIdPath(const std::string& Dir, const std::string& BuildId,
                        std::string_view Suffix) {
    std::string Path = Dir;
    if (Path.empty() || Path.back() != '/') Path.push_back('/');
    Path += ".build-id/";
    Path += BuildId.substr(0, 2);
    Path += '/';
    Path += BuildId.substr(2);
    Path += Suffix;
    return Path;
}

TExpected<std::string> FileBuildId(const std::string& Path, const TVoice& Voice) {
    std::string BuildId;
    if (TExpected<void> Read =
            WithElf(Path, Voice, [&](::Elf* File) { BuildId = elf::BuildIdHex(File); });
        !Read)
        return Read.TakeError();
    return BuildId;
}

std::string AltBuildId(const std::string& Path, const TVoice& Voice) {
    std::string Id;
    static_cast<void>(WithElf(Path, Voice, [&](::Elf* File) {
        // The section holds the supplementary file's name, a NUL, then its build ID.
        const std::string Link = SectionBytes(File, ".gnu_debugaltlink");
        const std::size_t Nul = Link.find('\0');
        if (Nul != std::string::npos && Nul + 1 < Link.size())
            Id = support::LowerHex(Link.data() + Nul + 1, Link.size() - Nul - 1);
    }));
    return Id;
}

bool HasOwnDebugInfo(const std::string& Path, const TVoice& Voice) {
    bool Has = false;
    static_cast<void>(WithElf(Path, Voice, [&](::Elf* File) {
        std::size_t NameSection = 0;
        if (elf_getshdrstrndx(File, &NameSection) != 0) return;
        for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr && !Has;
             Section = elf_nextscn(File, Section)) {
            GElf_Shdr Header;
            if (gelf_getshdr(Section, &Header) == nullptr || Header.sh_type == SHT_NOBITS) continue;
            const char* Name = elf_strptr(File, NameSection, Header.sh_name);
            Has = Name != nullptr &&
                  (std::strcmp(Name, ".debug_info") == 0 || std::strcmp(Name, ".zdebug_info") == 0);
        }
    }));
    return Has;
}

TLocalBuild FindLocal(const std::vector<std::string>& Dirs, const std::string& BuildId,
                      const TVoice& Voice) {
    TLocalBuild Found;
    for (const std::string& Dir : Dirs) {
        const std::string Map = BuildIdPath(Dir, BuildId, ".MPP");
        if (IsRegular(Map)) Found.Maps.push_back(Map);
        const std::string Program = BuildIdPath(Dir, BuildId, "");
        if (!Found.Program.empty() || !IsRegular(Program)) continue;
        const TExpected<std::string> Id = FileBuildId(Program, Voice);
        if (Id && *Id == BuildId)
            Found.Program = Program;
        else
            Found.Skipped.push_back(Program);
    }
    return Found;
}

TExpected<TScratchFolder> TScratchFolder::Make() {
    const char* Base = std::getenv("TMPDIR");
    std::string Template =
        std::string(Base != nullptr && Base[0] == '/' ? Base : "/tmp") + "/quarnel-mkmap.XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) {
        const int Code = errno;
        return ErrnoError(Template, "can't make it", Code);
    }
    TScratchFolder Folder;
    Folder.Path = std::move(Template);
    return Folder;
}

TScratchFolder::~TScratchFolder() {
    if (Path.empty()) return;
    ::nftw(
        Path.c_str(),
        [](const char* Entry, const struct stat*, int, struct FTW*) { return ::remove(Entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

TScratchFolder::TScratchFolder(TScratchFolder&& Other) noexcept
    : Path(std::exchange(Other.Path, {})) {}

TScratchFolder& TScratchFolder::operator=(TScratchFolder&& Other) noexcept {
    if (this != &Other) {
        TScratchFolder Gone(std::move(*this));
        Path = std::exchange(Other.Path, {});
    }
    return *this;
}

TExpected<TBounds> FetchBounds() {
    // Wide enough for a debug file of a large program, narrow enough that a server trickling
    // an endless body ends the run within minutes.
    constexpr std::uint64_t DefaultSeconds = 600;
    constexpr std::uint64_t DefaultBytes = std::uint64_t{8} << 30;
    // libdebuginfod reads each as a long.
    const auto Read = [](const char* Name, std::uint64_t Default,
                         const char* Unit) -> TExpected<std::uint64_t> {
        const char* Set = std::getenv(Name);
        if (Set == nullptr) return Default;
        const std::string_view Text = Set;
        std::uint64_t Value = 0;
        const auto [End, Fault] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
        if (Text.empty() || Fault != std::errc() || End != Text.data() + Text.size() ||
            Value > static_cast<std::uint64_t>(LONG_MAX))
            return TextError(Name, std::string("is not a whole number of ") + Unit +
                                       " (0 sets no bound)");
        return Value;
    };
    const TExpected<std::uint64_t> Seconds = Read("DEBUGINFOD_MAXTIME", DefaultSeconds, "seconds");
    if (!Seconds) return Seconds.Error();
    const TExpected<std::uint64_t> Bytes = Read("DEBUGINFOD_MAXSIZE", DefaultBytes, "bytes");
    if (!Bytes) return Bytes.Error();
    return TBounds{*Seconds, *Bytes};
}

} // namespace quarnel::store
