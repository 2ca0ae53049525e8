// The run sequence of quarnel: banner, command line, map file, report.
#pragma once

namespace quarnel {

// Runs the tool on the command line Arguments (Arguments[0] is the program) and returns the exit
// status: 0 after a completed run or a missing report, 1 for a wrong command line or a map file
// that can't be loaded. Fatal run-time errors end the process from inside.
int RunQuarnel(int ArgumentCount, const char* const* Arguments);

} // namespace quarnel
