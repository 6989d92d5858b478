// Builders of the spectrogram and IQ tile records shared by every stage that writes tiles.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>

namespace zelvane {

struct ZLSTile;
struct IQSTile;
struct IQTileOrigin;

using ByteVectorOffset = flatbuffers::Offset<flatbuffers::Vector<uint8_t>>;

// Adds the members of one spectrogram tile record in the order that fixes its byte layout and ends the table;
// the caller finishes the buffer. Scalars equal to 0 are left out, as readers apply the defaults.
flatbuffers::Offset<ZLSTile> build_zls_tile(flatbuffers::FlatBufferBuilder &builder, int16_t kind, int64_t ti,
                                            int64_t fi, int32_t tz, int32_t fz, float scale, float offset,
                                            ByteVectorOffset image, ByteVectorOffset max_image, ByteVectorOffset mask);

// The same for one IQ tile record; the origin is always stored.
flatbuffers::Offset<IQSTile> build_iqs_tile(flatbuffers::FlatBufferBuilder &builder, int16_t kind, int64_t ti,
                                            int64_t fi, int64_t fes, int64_t ci, const IQTileOrigin &origin,
                                            float scale, float offset, ByteVectorOffset image, ByteVectorOffset mask);

} // namespace zelvane
