// Archive catalogue fixtures: file records of chosen figures and catalogue file buffers built from them. For test
// programs that link the catalogue library (it carries the generated schema header).
#pragma once

#include "zelvane/oda_file_list_generated.h"
#include "zelvane/server/engine/open_data_archive_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::test {

// A file of `object` at centre `freq` MHz, `bandwidth` MHz wide, recorded from `start` for `duration` seconds, with
// a download link that ends in "<object>_<index>.raw".
inline std::shared_ptr<OpenDataArchiveFile> catalogue_file(const std::string &object, double freq, double bandwidth,
                                                           double start, double duration, uint64_t index = 0,
                                                           uint64_t size_bytes = 1000000000) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->bandwidth = bandwidth;
    f->start_utc = start;
    f->duration = duration;
    f->index = index;
    f->size_bytes = size_bytes;
    f->download_link = "http://archive.test/data/" + object + "_" + std::to_string(index) + ".raw";
    f->bounds();
    return f;
}

// One catalogue file buffer holding the records in the given order. `with_object` false leaves the required
// object field out of every entry.
inline std::vector<uint8_t> catalogue_buffer(const std::vector<std::shared_ptr<OpenDataArchiveFile>> &files,
                                             bool with_object = true) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::OdaFileEntry>> entries;
    for (const auto &f : files) {
        const auto link = b.CreateString(f->download_link);
        const auto type = b.CreateString(f->file_type);
        const auto md5 = b.CreateString(f->md5_sum);
        const auto object = b.CreateString(f->object);
        const auto observer = b.CreateString(f->observer);
        const auto telescope = b.CreateString(f->telescope);
        const auto utc = b.CreateString(f->utc_time);
        const auto errs =
            f->header_errs.empty() ? flatbuffers::Offset<flatbuffers::String>() : b.CreateString(f->header_errs);
        fb::OdaFileEntryBuilder e(b);
        e.add_reserved_0(0x5a5a5a5a5a5a5a5aull);
        e.add_azimuth(f->azimuth);
        e.add_center_frequency(f->center_frequency);
        e.add_declination(f->declination);
        e.add_download_link(link);
        e.add_file_type(type);
        e.add_md5_sum(md5);
        e.add_mjd_time(f->mjd_time);
        if (with_object) {
            e.add_object(object);
        }
        e.add_observer(observer);
        e.add_reserved_10(f->packet_index);
        e.add_reserved_11(f->packet_size);
        e.add_right_ascension(f->right_ascension);
        e.add_scan(f->scan);
        e.add_scan_remaining(f->scan_remaining);
        e.add_scan_length(f->scan_length);
        e.add_size_bytes(f->size_bytes);
        e.add_telescope(telescope);
        e.add_utc_time(utc);
        e.add_zenith_angle(f->zenith_angle);
        e.add_duration(f->duration);
        e.add_start_utc(f->start_utc);
        e.add_bandwidth(f->bandwidth);
        e.add_tbin(f->tbin);
        if (!errs.IsNull()) {
            e.add_header_errs(errs);
        }
        // FlatBufferBuilder::Required would abort on the missing field; build it by hand instead.
        entries.push_back(flatbuffers::Offset<fb::OdaFileEntry>(b.EndTable(e.start_)));
    }
    const auto vector = b.CreateVector(entries);
    b.Finish(fb::CreateOdaFileList(b, vector));
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

} // namespace zelvane::test
