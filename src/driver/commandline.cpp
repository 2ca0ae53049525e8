// SPDX-License-Identifier: MIT
// The command line of quarnel: the base name, and the options that only two or more arguments
// may give.
#include "quarnel/driver.h"

#include <string_view>

namespace quarnel {

namespace {

// The words of the choice, for the refusals.
constexpr std::string_view Formats = "; the formats are text, backtrace and json";
constexpr std::string_view Form = "; the command line is: quarnel [--format=text|backtrace|json] NAME";

// The format a --format= value names, or nothing.
bool FormatOf(std::string_view Value, TFormat& Format) {
    if (Value == "text") {
        Format = TFormat::Text;
    } else if (Value == "backtrace") {
        Format = TFormat::Backtrace;
    } else if (Value == "json") {
        Format = TFormat::Json;
    } else {
        return false;
    }
    return true;
}

TCommand Refused(std::string_view Why, std::string_view Argument, std::string_view Advice) {
    TCommand Command;
    Command.Refusal = Why;
    Command.Argument = Argument;
    Command.Advice = Advice;
    return Command;
}

} // namespace

TCommand ReadCommandLine(int ArgumentCount, const char* const* Arguments) {
    TCommand Command;
    if (ArgumentCount == 2) {
        Command.BaseName = Arguments[1];
        return Command;
    }
    if (ArgumentCount < 2) return Command;
    // Without an option, two or more arguments are the usage text, as they always were.
    auto IsOption = [](std::string_view Argument) {
        return Argument.size() > 1 && Argument[0] == '-';
    };
    bool Options = false;
    for (int I = 1; I < ArgumentCount && !Options; ++I)
        Options = IsOption(Arguments[I]);
    if (!Options) return Command;

    constexpr std::string_view FormatOption = "--format=";
    bool FormatGiven = false;
    bool Operands = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        const std::string_view Argument = Arguments[I];
        if (!Operands && Argument == "--") {
            Operands = true;
        } else if (!Operands && Argument.starts_with(FormatOption)) {
            if (FormatGiven) return Refused("--format is given twice:", Argument, Form);
            FormatGiven = true;
            if (!FormatOf(Argument.substr(FormatOption.size()), Command.Format))
                return Refused("unknown format", Argument.substr(FormatOption.size()), Formats);
        } else if (!Operands && IsOption(Argument)) {
            return Refused("unknown option", Argument, Form);
        } else if (Command.BaseName == nullptr) {
            Command.BaseName = Arguments[I];
        } else {
            return Refused("more than one base name: another is", Argument, Form);
        }
    }
    if (Command.BaseName == nullptr) return Refused("no base name given", {}, Form);
    return Command;
}

} // namespace quarnel
