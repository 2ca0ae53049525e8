// SPDX-License-Identifier: MIT
// The .build-id folders and the build IDs of the files found in them.
#include "quarnel/store.h"
#include "quarnel/elf.h"
#include "quarnel/support.h"

#include <gelf.h>
#include <libelf.h>

#include <sys/stat.h>

#include <cstring>

namespace quarnel::store {

namespace {

// Calls Use with libelf's handle on the ELF file at Path; false with a message in Error when
// it can't be opened or is not ELF. The file is mapped, so only the parts looked at (its
// headers, notes and one section) are read; a file that shrinks meanwhile ends the run with a
// refusal instead of SIGBUS.
template <typename TUse> bool WithElf(const std::string& Path, std::string& Error, TUse Use) {
    const support::TBusGuard Guard("quarnel-mkmap: " + Path.substr(0, 4000) +
                                   ": can't read it: it changed while it was read\n");
    const TExpected<elf::TElfFile> File = elf::OpenElf(Path, elf::TReading::Mapped);
    if (!File) {
        Error = Explain(File.Error());
        return false;
    }
    Use(File->Get());
    return true;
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

bool FileBuildId(const std::string& Path, std::string& BuildId, std::string& Error) {
    return WithElf(Path, Error, [&](::Elf* File) { BuildId = elf::BuildIdHex(File); });
}

std::string AltBuildId(const std::string& Path) {
    std::string Id, Error;
    WithElf(Path, Error, [&](::Elf* File) {
        // The section holds the supplementary file's name, a NUL, then its build ID.
        const std::string Link = SectionBytes(File, ".gnu_debugaltlink");
        const std::size_t Nul = Link.find('\0');
        if (Nul != std::string::npos && Nul + 1 < Link.size())
            Id = support::LowerHex(Link.data() + Nul + 1, Link.size() - Nul - 1);
    });
    return Id;
}

bool HasOwnDebugInfo(const std::string& Path) {
    bool Has = false;
    std::string Error;
    WithElf(Path, Error, [&](::Elf* File) {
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
    });
    return Has;
}

TLocalBuild FindLocal(const std::vector<std::string>& Dirs, const std::string& BuildId,
                      std::vector<std::string>& Skipped) {
    TLocalBuild Found;
    for (const std::string& Dir : Dirs) {
        const std::string Map = BuildIdPath(Dir, BuildId, ".MPP");
        if (Found.Map.empty() && IsRegular(Map)) Found.Map = Map;
        const std::string Program = BuildIdPath(Dir, BuildId, "");
        if (!Found.Program.empty() || !IsRegular(Program)) continue;
        std::string Id, Error;
        if (FileBuildId(Program, Id, Error) && Id == BuildId)
            Found.Program = Program;
        else
            Skipped.push_back(Program);
    }
    return Found;
}

} // namespace quarnel::store
