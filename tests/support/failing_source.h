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
// error, or by ending early while its size still claims the whole text.
class TFailingSource final : public TByteSource {
  public:
    enum class TFailure { Error, EarlyEnd };
    TFailingSource(std::string_view Bytes, std::size_t FailAt, TFailure How)
        : Bytes(Bytes), FailAt(std::min(FailAt, Bytes.size())), How(How) {}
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

  private:
    std::string Bytes;
    std::size_t FailAt;
    TFailure How;
    std::size_t Position = 0;
};

} // namespace quarnel
