/* Error reports of the shapes example: the call trace, written where quarnel looks for it. */
#pragma once

/* Writes ProgramPath followed by ".ERR": the header line "Addr:" and the return addresses of the
   calls that led here, one per line in hexadecimal, as offsets from the program's load address.
   Returns 0, or -1 (with errno set) when the file can't be written. */
int WriteErrorReport(const char* ProgramPath);
