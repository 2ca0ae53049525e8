// SPDX-License-Identifier: MIT
// The pending I/O error and the text of error codes.
#include "quarnel/ioerror.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quarnel {

int internal::PendingIoError = 0;

void SetIoError(int Code) {
    if (internal::PendingIoError == 0) internal::PendingIoError = Code != 0 ? Code : EIO;
}

int TakeIoError() {
    int Code = internal::PendingIoError;
    internal::PendingIoError = 0;
    return Code;
}

std::string_view ErrorText(int Code, char (&Buffer)[32]) {
    // strerror may allocate for codes it does not know; the description table never does.
    if (const char* Known = ::strerrordesc_np(Code)) return Known;
    char* Out = Buffer;
    for (const char* Word = "error "; *Word != '\0';)
        *Out++ = *Word++;
    unsigned Value = Code < 0 ? 0u - static_cast<unsigned>(Code) : static_cast<unsigned>(Code);
    if (Code < 0) *Out++ = '-';
    char Digits[12];
    int Length = 0;
    do {
        Digits[Length++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Length > 0)
        *Out++ = Digits[--Length];
    return {Buffer, static_cast<std::size_t>(Out - Buffer)};
}

} // namespace quarnel
