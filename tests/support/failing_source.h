// SPDX-License-Identifier: MIT
// A byte source that breaks part way, for tests and fuzz targets of reads that fail.
#pragma once

#include "quarnel/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace quarnel {

// Hands out the first FailAt bytes of its text, then fails every read: with an operating-system
// error, or by ending early while its size still claims the whole text. As a map file is, it is
// mapped (its bytes handed out in place, failing where they reach past FailAt) unless
// QUARNEL_NO_MAPPING is set, so that tests run over both ways of reading a map.
class TFailingSource final : public TByteSource {
  public:
    enum class TFailure { Error, EarlyEnd };
    TFailingSource(std::string_view Bytes, std::size_t FailAt, TFailure How)
        : Bytes(Bytes), FailAt(std::min(FailAt, Bytes.size())), How(How) {}
    // A source of all of Bytes that never fails.
    explicit TFailingSource(std::string_view Bytes)
        : TFailingSource(Bytes, Bytes.size(), TFailure::EarlyEnd) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override {
        if (Position >= FailAt) {
            if (How == TFailure::EarlyEnd) return 0;
            Error = EIO;
            return -1;
        }
        std::size_t Taken = std::min(Count, FailAt - Position);
        std::memcpy(Destination, Bytes.data() + Position, Taken);
        Position += Taken;
        return static_cast<std::int64_t>(Taken);
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(Bytes.size()); }
    const char* Mapping() const override { return ReadsByMapping() ? Bytes.data() : nullptr; }
    bool Populate(std::uint64_t Offset, std::size_t Count, int& Error) override {
        if (Offset + Count <= FailAt) return true;
        Error = How == TFailure::Error ? EIO : 0;
        return false;
    }

  private:
    std::string Bytes;
    std::size_t FailAt;
    TFailure How;
    std::size_t Position = 0;
};

} // namespace quarnel
