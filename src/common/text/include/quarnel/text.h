// SPDX-License-Identifier: MIT
// ShortText, the text of at most 255 bytes that names, report lines and file names are held in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarnel {

// A text of at most 255 bytes that carries its own length; anything longer is cut silently.
class ShortText {
  public:
    static constexpr std::size_t MaxLength = 255;

    ShortText() = default;
    // Makes a text of the first 255 bytes of Bytes.
    explicit ShortText(std::string_view Bytes) { Append(Bytes); }

    // Appends as much of Bytes as fits; the rest is dropped.
    void Append(std::string_view Bytes) {
        std::size_t Room = MaxLength - Size;
        std::size_t Taken = Bytes.size() < Room ? Bytes.size() : Room;
        if (Taken != 0) std::memcpy(Data + Size, Bytes.data(), Taken);
        Size = static_cast<std::uint8_t>(Size + Taken);
    }
    void Append(const ShortText& Other) { Append(Other.View()); }

    // Sets the length to Length (at most 255), keeping the first bytes; new bytes are zero.
    void Resize(std::size_t Length) {
        if (Length > MaxLength) Length = MaxLength;
        if (Length > Size) std::memset(Data + Size, 0, Length - Size);
        Size = static_cast<std::uint8_t>(Length);
    }

    std::size_t Length() const { return Size; }
    bool Empty() const { return Size == 0; }
    char* Bytes() { return Data; }
    const char* Bytes() const { return Data; }
    std::string_view View() const { return {Data, Size}; }
    // 1-based access, as positions in texts are counted; Position must be in 1 ... Length().
    char At(std::size_t Position) const { return Data[Position - 1]; }

    friend bool operator==(const ShortText& Left, const ShortText& Right) {
        return Left.View() == Right.View();
    }

  private:
    std::uint8_t Size = 0;
    char Data[MaxLength];
};

// Returns Head followed by Tail, cut to 255 bytes.
ShortText Join(const ShortText& Head, std::string_view Tail);

} // namespace quarnel
