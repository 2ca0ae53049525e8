// SPDX-License-Identifier: MIT
// The pending I/O error, which every read, write and open of the core looks at, and the text
// of an error code.
#pragma once

#include <string_view>

namespace quarnel {

// The first failed read, write or open leaves the error pending; while it is pending every read,
// write, open and close does nothing. Only the map loader's own open and reads and the driver's
// test of the report's open take it.

namespace internal {
// The pending error, 0 when none. Only SetIoError and TakeIoError change it; it is seen here so
// that the test of it, made on the way of every write and read, costs no call.
extern int PendingIoError;
} // namespace internal

// Records a failure unless one is pending already (the first one is kept).
void SetIoError(int Code);
// Tells whether an error is pending, without taking it.
inline bool IoErrorPending() {
    return internal::PendingIoError != 0;
}
// Returns the pending error (0 if none) and clears it.
int TakeIoError();

// The system's description of the error Code, without allocating ("error N" where it has none).
// Returns the text in Buffer or a static text.
std::string_view ErrorText(int Code, char (&Buffer)[32]);

} // namespace quarnel
