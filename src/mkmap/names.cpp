// SPDX-License-Identifier: MIT
// Routine names as a map shows them: demangled or not, and shortened to fit a map's 255 bytes.
#include "names.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace quarnel::mkmap {

namespace {

std::string Demangled(const char* Name) {
    if (std::strncmp(Name, "_Z", 2) != 0) return Name;
    int Status = 0;
    char* Readable = abi::__cxa_demangle(Name, nullptr, nullptr, &Status);
    if (Status != 0 || Readable == nullptr) return Name;
    std::string Result(Readable);
    std::free(Readable);
    return Result;
}

bool IsIdentifierByte(char Byte) {
    return (Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') ||
           (Byte >= '0' && Byte <= '9') || Byte == '_';
}

// The bytes from At that name an operator after the word "operator" there ("<<", "()", "->*"),
// which brackets must not be counted in; 0 when no such word begins at At.
std::size_t OperatorLength(std::string_view Name, std::size_t At) {
    constexpr std::string_view Word = "operator";
    if (Name.substr(At, Word.size()) != Word || (At > 0 && IsIdentifierByte(Name[At - 1])))
        return 0;
    std::size_t End = At + Word.size();
    if (End < Name.size() && IsIdentifierByte(Name[End])) return 0; // "operators", say
    const std::string_view Rest = Name.substr(End);
    if (Rest.starts_with("()") || Rest.starts_with("[]")) return End + 2 - At;
    while (End < Name.size() &&
           std::string_view("<>=!+-*/%^&|~,").find(Name[End]) != std::string_view::npos)
        ++End;
    return End - At;
}

// The template argument lists of Name, each as the positions of its '<' and '>', with their
// depth (1 for the outermost); brackets of operator names are not counted.
struct TAngles {
    std::size_t Open, Close, Depth;
};
std::vector<TAngles> AngleGroups(std::string_view Name) {
    std::vector<TAngles> Groups;
    std::vector<std::size_t> Opened;
    for (std::size_t I = 0; I < Name.size(); ++I) {
        if (const std::size_t Operator = OperatorLength(Name, I); Operator != 0) {
            I += Operator - 1;
        } else if (Name[I] == '<') {
            Opened.push_back(I);
        } else if (Name[I] == '>' && !Opened.empty()) {
            Groups.push_back({Opened.back(), I, Opened.size()});
            Opened.pop_back();
        }
    }
    return Groups;
}

// Whether Tail, what follows a parameter list, is only its qualifiers (" const &", say).
bool OnlyQualifiers(std::string_view Tail) {
    while (!Tail.empty()) {
        const std::size_t Start = Tail.find_first_not_of(' ');
        if (Start == std::string_view::npos) return true;
        Tail.remove_prefix(Start);
        const std::string_view Word = Tail.substr(0, Tail.find(' '));
        if (Word != "const" && Word != "volatile" && Word != "&" && Word != "&&" &&
            Word != "noexcept" && Word != "transaction_safe")
            return false;
        Tail.remove_prefix(Word.size());
    }
    return true;
}

} // namespace

std::string ShortenDemangled(std::string Name, std::size_t Limit) {
    if (Name.size() <= Limit) return Name;
    // The parameter list is the last group in parentheses; what follows it up to a clone's
    // suffix are its qualifiers.
    if (const std::size_t Close = Name.rfind(')'); Close != std::string::npos) {
        std::size_t Open = Close;
        for (std::size_t Depth = 0; Open != std::string::npos; --Open) {
            Depth += Name[Open] == ')' ? 1 : 0;
            Depth -= Name[Open] == '(' ? 1 : 0;
            if (Depth == 0) break;
        }
        const std::size_t Clone = std::min(Name.find(" [clone ", Close), Name.size());
        if (Open != std::string::npos && Open > 0 &&
            OnlyQualifiers(std::string_view(Name).substr(Close + 1, Clone - Close - 1)))
            Name.erase(Open, Clone - Open);
    }
    // Template arguments, one depth at a time from the innermost, the last list first; each
    // pass finds the lists anew, since writing a list shorter moves those that hold it.
    constexpr std::string_view Elided = "...";
    for (;;) {
        if (Name.size() <= Limit) return Name;
        std::vector<TAngles> Groups = AngleGroups(Name);
        std::size_t Deepest = 0;
        for (const TAngles& G : Groups)
            if (G.Close - G.Open - 1 > Elided.size()) Deepest = std::max(Deepest, G.Depth);
        if (Deepest == 0) break;
        // Lists of one depth don't hold each other: the later ones are written first, so the
        // positions of those before them stay.
        for (auto G = Groups.rbegin(); G != Groups.rend() && Name.size() > Limit; ++G)
            if (G->Depth == Deepest && G->Close - G->Open - 1 > Elided.size())
                Name.replace(G->Open + 1, G->Close - G->Open - 1, Elided);
    }
    Name.resize(Limit);
    return Name;
}

// The name a map shows, in 255 bytes: a linkage name, which scripts match, its first 255; a
// demangled one shortened where a reader still reads it. Cut here, a routine of many ranges
// does not copy a long name into each of them.
std::string RoutineName(const char* Name, const TReadOptions& Options) {
    if (Name == nullptr) return {};
    if (Options.Demangle) return ShortenDemangled(Demangled(Name), ShortText::MaxLength);
    std::string Shown(Name);
    if (Shown.size() > ShortText::MaxLength) Shown.resize(ShortText::MaxLength);
    return Shown;
}

} // namespace quarnel::mkmap
