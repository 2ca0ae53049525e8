// SPDX-License-Identifier: MIT
// The result of a step of the tools around quarnel: a value, or the error that stopped it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarnel {

// Why a step failed, in parts, so that each tool composes its messages in one place (Describe
// and the tool's own prefix) instead of prefixing text wherever an error passes by.
struct TError {
    int Code = 0;         // the errno value; 0 for a failure without one
    std::string Concerns; // the file or place it is about ("prog", "t:12"); empty: the run's own
    std::string Role;     // what Concerns is to the run's own file ("its debug file"); may be empty
    std::string Action;   // what failed ("can't read it"); empty when Reason says it all
    std::string Reason;   // why; empty: the system's text for Code
};

// An error about Concerns: Action failed because of the errno value Code.
TError ErrnoError(std::string Concerns, std::string Action, int Code);

// An error about Concerns, said in Text alone (Action empty).
TError TextError(std::string Concerns, std::string Text);

// An error about Concerns: Action failed, for the reason Reason.
TError ReasonError(std::string Concerns, std::string Action, std::string Reason);

// The system's text for the errno value Code, independent of the locale ("No such file or
// directory"), or "Unknown error N".
std::string ErrnoText(int Code);

// The message of Error without Concerns or Role: "Action: Reason", "Reason", "Action: errno".
std::string Explain(const TError& Error);

// The whole message: "Subject: Role Concerns: explanation" where Role is set, else "Concerns:
// explanation", where Concerns is empty "Subject: explanation", and the explanation alone when
// both are empty. Subject is the file the run is about, which Role relates Concerns to.
std::string Describe(const TError& Error, std::string_view Subject = {});

// A value of T, or the TError that stopped it being made; in the spirit of LLVM's Expected, but
// checked by the caller through operator bool rather than on destruction.
template <typename T> class [[nodiscard]] TExpected {
  public:
    TExpected(T Value) : State(std::in_place_index<0>, std::move(Value)) {}
    TExpected(TError Error) : State(std::in_place_index<1>, std::move(Error)) {}

    // Whether it holds a value.
    explicit operator bool() const { return State.index() == 0; }
    // The value; only where it holds one.
    T& operator*() { return std::get<0>(State); }
    const T& operator*() const { return std::get<0>(State); }
    T* operator->() { return &std::get<0>(State); }
    const T* operator->() const { return &std::get<0>(State); }
    // The error; only where it holds no value.
    const TError& Error() const { return std::get<1>(State); }
    TError TakeError() { return std::move(std::get<1>(State)); }

  private:
    std::variant<T, TError> State;
};

// A step that makes no value: success, or the TError that stopped it.
template <> class [[nodiscard]] TExpected<void> {
  public:
    TExpected() = default;
    TExpected(TError Error) : Failure(std::move(Error)), Failed(true) {}

    // Whether it succeeded.
    explicit operator bool() const { return !Failed; }
    // The error; only where it failed.
    const TError& Error() const { return Failure; }
    TError TakeError() { return std::move(Failure); }

  private:
    TError Failure;
    bool Failed = false;
};

// Success of a step that makes no value.
inline TExpected<void> Success() {
    return {};
}

} // namespace quarnel
