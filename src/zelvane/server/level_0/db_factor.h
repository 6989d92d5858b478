// The factor that turns natural-log power into dB, shared by every stage that makes or reads dB values.
#pragma once

#include <cmath>

namespace zelvane {

// 10 / ln 10 in single precision, as every dB value of a collection is made with it: ln(power) x DB_FACTOR is dB,
// exp(dB / DB_FACTOR) the linear power again.
inline const float DB_FACTOR = 10.0f / std::log(10.0f);

} // namespace zelvane
