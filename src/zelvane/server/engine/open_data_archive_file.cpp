// Outline and ordering of archive catalogue files.
#include "zelvane/server/engine/open_data_archive_file.h"

namespace zelvane {

void OpenDataArchiveFile::bounds() {
    const double t0 = start_utc;
    const double t1 = start_utc + duration;
    const double f0 = center_frequency - bandwidth / 2.0;
    const double f1 = center_frequency + bandwidth / 2.0;
    outline_times = {t0, t1, t1, t0, t0};
    outline_freqs = {f0, f0, f1, f1, f0};
}

bool ODAFileCompare::operator()(const std::shared_ptr<OpenDataArchiveFile> &a,
                                const std::shared_ptr<OpenDataArchiveFile> &b) const {
    if (a->object != b->object) {
        return a->object < b->object;
    }
    if (a->center_frequency != b->center_frequency) {
        return a->center_frequency < b->center_frequency;
    }
    if (a->start_utc != b->start_utc) {
        return a->start_utc < b->start_utc;
    }
    return a->index < b->index;
}

} // namespace zelvane
