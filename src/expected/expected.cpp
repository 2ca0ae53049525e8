// SPDX-License-Identifier: MIT
// Builds and words the errors of the tools around quarnel.
#include "quarnel/expected.h"

#include <cstring>

namespace quarnel {

// The braces fill TError in member order: Code, Concerns, Role, Action, Reason. Role stays empty,
// and an empty Reason makes Explain use the text for Code.
TError ErrnoError(std::string Concerns, std::string Action, int Code) {
    return TError{Code, std::move(Concerns), {}, std::move(Action), {}};
}

TError TextError(std::string Concerns, std::string Text) {
    return TError{0, std::move(Concerns), {}, {}, std::move(Text)};
}

TError ReasonError(std::string Concerns, std::string Action, std::string Reason) {
    return TError{0, std::move(Concerns), {}, std::move(Action), std::move(Reason)};
}

std::string ErrnoText(int Code) {
    // strerrordesc_np, unlike strerror, never changes with the locale, as the resolver's own
    // messages don't.
    if (const char* Known = ::strerrordesc_np(Code)) return Known;
    return "Unknown error " + std::to_string(Code);
}

std::string Explain(const TError& Error) {
    // A Reason wins over Code, so the errno text appears only where no reason was given.
    std::string Why = !Error.Reason.empty() ? Error.Reason : ErrnoText(Error.Code);
    if (Error.Action.empty()) return Why;
    return Error.Action + ": " + Why;
}

// With Subject "prog", Role "its debug file" and Concerns "a.debug", the message starts "prog: its
// debug file a.debug: ". Without a Role, Concerns replaces Subject, giving "a.debug: ".
std::string Describe(const TError& Error, std::string_view Subject) {
    std::string Where;
    if (!Error.Role.empty()) {
        if (!Subject.empty()) {
            Where += Subject;
            Where += ": ";
        }
        Where += Error.Role;
        if (!Error.Concerns.empty()) Where += " " + Error.Concerns;
    } else {
        Where = Error.Concerns.empty() ? std::string(Subject) : Error.Concerns;
    }
    if (!Where.empty()) Where += ": ";
    return Where + Explain(Error);
}

} // namespace quarnel
