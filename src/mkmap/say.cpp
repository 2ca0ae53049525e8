// SPDX-License-Identifier: MIT
// The lines quarnel-mkmap says on standard error, each with the tool's name in front.
#include "say.h"

#include <cstdio>

namespace quarnel::mkmap {

namespace {

constexpr std::string_view Prefix = "quarnel-mkmap: ";

} // namespace

std::string MessageLine(const TError& Error, std::string_view Program) {
    std::string Line(Prefix);
    Line += Describe(Error, Program);
    Line += '\n';
    return Line;
}

void Say(const TError& Error, std::string_view Program) {
    const std::string Line = MessageLine(Error, Program);
    std::fwrite(Line.data(), 1, Line.size(), stderr);
}

void SayOver(std::string_view Text) {
    std::string Line = "\r";
    Line += Prefix;
    Line += Text;
    std::fputs(Line.c_str(), stderr);
}

void EndSaidOver() {
    std::fputc('\n', stderr);
}

} // namespace quarnel::mkmap
