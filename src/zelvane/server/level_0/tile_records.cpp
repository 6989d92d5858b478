// Builders of the spectrogram and IQ tile records.
#include "zelvane/server/level_0/tile_records.h"

#include "zelvane/iqs_tile_generated.h"
#include "zelvane/zls_tile_generated.h"

namespace zelvane {

flatbuffers::Offset<ZLSTile> build_zls_tile(flatbuffers::FlatBufferBuilder &builder, int16_t kind, int64_t ti,
                                            int64_t fi, int32_t tz, int32_t fz, float scale, float offset,
                                            ByteVectorOffset image, ByteVectorOffset max_image, ByteVectorOffset mask) {
    // Largest members first and, within one size, highest id first: readers of existing files see exactly
    // the layout the first writers produced.
    ZLSTileBuilder table(builder);
    table.add_fi(fi);
    table.add_ti(ti);
    table.add_mask(mask);
    table.add_max_image(max_image);
    table.add_image(image);
    table.add_offset(offset);
    table.add_scale(scale);
    table.add_fz(fz);
    table.add_tz(tz);
    table.add_kind(kind);
    return table.Finish();
}

flatbuffers::Offset<IQSTile> build_iqs_tile(flatbuffers::FlatBufferBuilder &builder, int16_t kind, int64_t ti,
                                            int64_t fi, int64_t fes, int64_t ci, const IQTileOrigin &origin,
                                            float scale, float offset, ByteVectorOffset image, ByteVectorOffset mask) {
    IQSTileBuilder table(builder);
    table.add_ci(ci);
    table.add_fes(fes);
    table.add_fi(fi);
    table.add_ti(ti);
    table.add_mask(mask);
    table.add_image(image);
    table.add_offset(offset);
    table.add_scale(scale);
    table.add_origin(&origin);
    table.add_kind(kind);
    return table.Finish();
}

} // namespace zelvane
