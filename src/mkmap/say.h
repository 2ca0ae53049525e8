// SPDX-License-Identifier: MIT
// The one voice of quarnel-mkmap: every line it says on standard error goes through here.
#pragma once

#include "quarnel/expected.h"

#include <string>
#include <string_view>

namespace quarnel::mkmap {

// The line that says Error, its line end included: "quarnel-mkmap: " and the error, said of
// Program where it names no file of its own.
std::string MessageLine(const TError& Error, std::string_view Program = {});

// Says Error on standard error as MessageLine words it.
void Say(const TError& Error, std::string_view Program = {});

// Writes Text as the line of a download that keeps being rewritten: a carriage return,
// "quarnel-mkmap: " and Text, without a line end.
void SayOver(std::string_view Text);

// Ends the line that SayOver keeps rewriting.
void EndSaidOver();

} // namespace quarnel::mkmap
