// The factor that turns natural-log power into dB, shared by every stage that makes or reads dB values.
#pragma once

namespace zelvane {

// 10 / ln 10 in single precision, as every dB value of a collection is made with it: ln(power) x DB_FACTOR is dB,
// exp(dB / DB_FACTOR) the linear power again. Written out as a constant (10.0f / std::log(10.0f) rounded) because a
// value computed at start-up may be read by other start-up code before it is set, which some compilers do.
inline constexpr float DB_FACTOR = 0x1.15f2cep+2f;

} // namespace zelvane
