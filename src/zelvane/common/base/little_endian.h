// Fixed-width integers in little-endian byte order, independent of the host's order.
// Functions of their arguments only: any thread may call them.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zelvane {

template <typename T> T load_le(const uint8_t *bytes) {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | bytes[i]);
    return static_cast<T>(bits);
}

template <typename T> void store_le(uint8_t *bytes, T value) {
    static_assert(std::is_integral_v<T>);
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(bits & 0xff);
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
    }
}

} // namespace zelvane
