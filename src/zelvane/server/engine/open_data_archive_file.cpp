// Outline, ordering and readers of archive catalogue files.
#include "zelvane/server/engine/open_data_archive_file.h"

#include "zelvane/oda_file_list_generated.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace zelvane {
namespace {

// at() throws std::out_of_range when the key is absent, which is what makes every key of from_item
// required.
const std::string &text_of(const AttributeMap &item, const char *key) {
    return item.at(key).as_string();
}

// Numbers arrive as text. std::stod throws invalid_argument for text with no number and
// out_of_range on overflow, and it accepts forms such as "nan" and "inf".
double double_of(const AttributeMap &item, const char *key) {
    return std::stod(item.at(key).as_number());
}

uint64_t unsigned_of(const AttributeMap &item, const char *key) {
    const std::string &text = item.at(key).as_number();
    // Skips the same leading white space that std::stoull skips, so " -1" is caught as negative
    // too.
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    // std::stoull would wrap "-1" to 2^64-1, a plainly wrong size.
    if (first < text.size() && text[first] == '-') {
        throw std::out_of_range(std::string("negative value for ") + key);
    }
    // Base 10 only. For example "4096" gives 4096 and "12abc" gives 12, because trailing text is
    // ignored; a value above 2^64-1 throws std::out_of_range.
    return std::stoull(text, nullptr, 10);
}

// A flatbuffers string field that is absent comes back as a null pointer and becomes "" here.
std::string string_of(const flatbuffers::String *text) {
    return text ? text->str() : std::string();
}

// Strict weak order on doubles with every NaN after every number and equal to every other NaN.
bool number_less(double a, double b) {
    // When a NaN is involved, a is less only if a is a number and b is NaN. NaN against NaN is
    // false both ways, which makes two NaNs equivalent.
    if (std::isnan(a) || std::isnan(b)) {
        return !std::isnan(a) && std::isnan(b);
    }
    return a < b;
}

// Matches the equivalence of number_less, so the comparator moves to the next key exactly when
// number_less decides neither way.
bool number_same(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

// index keeps 0 and the four flags stay false. Items that tie on object, frequency and start and
// also share index 0 count as one element of an ODAFileSet.
std::shared_ptr<OpenDataArchiveFile> OpenDataArchiveFile::from_item(const AttributeMap &item) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->azimuth = double_of(item, "azimuth");
    f->center_frequency = double_of(item, "center_frequency");
    f->declination = double_of(item, "declination");
    f->download_link = text_of(item, "downlink_link");
    f->file_type = text_of(item, "file_type");
    f->md5_sum = text_of(item, "md5_sum");
    f->mjd_time = double_of(item, "mjd_time");
    f->object = text_of(item, "object");
    f->observer = text_of(item, "observer");
    f->packet_index = unsigned_of(item, "packet_index");
    f->packet_size = unsigned_of(item, "packet_size");
    f->right_ascension = double_of(item, "right_ascension");
    f->scan = unsigned_of(item, "scan");
    f->scan_remaining = double_of(item, "scan_remaining");
    f->scan_length = double_of(item, "scan_length");
    f->size_bytes = unsigned_of(item, "size_bytes");
    f->telescope = text_of(item, "telescope");
    f->utc_time = text_of(item, "utc_time");
    f->zenith_angle = double_of(item, "zenith_angle");
    f->duration = double_of(item, "duration");
    f->start_utc = double_of(item, "start_utc");
    f->bandwidth = double_of(item, "bandwidth");
    f->tbin = double_of(item, "tbin");
    f->header_errs = text_of(item, "header_errs");
    // The outline is filled last, once start_utc, duration, center_frequency and bandwidth are all
    // read.
    f->bounds();
    return f;
}

// packet_index and packet_size are not read here and keep 0.
std::shared_ptr<OpenDataArchiveFile> OpenDataArchiveFile::from_fb(const fb::OdaFileEntry &entry) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->azimuth = entry.azimuth();
    f->center_frequency = entry.center_frequency();
    f->declination = entry.declination();
    f->download_link = string_of(entry.download_link());
    f->file_type = string_of(entry.file_type());
    f->md5_sum = string_of(entry.md5_sum());
    f->mjd_time = entry.mjd_time();
    f->object = string_of(entry.object());
    f->observer = string_of(entry.observer());
    f->right_ascension = entry.right_ascension();
    f->scan = entry.scan();
    f->scan_remaining = entry.scan_remaining();
    f->scan_length = entry.scan_length();
    f->size_bytes = entry.size_bytes();
    f->telescope = string_of(entry.telescope());
    f->utc_time = string_of(entry.utc_time());
    f->zenith_angle = entry.zenith_angle();
    f->duration = entry.duration();
    f->start_utc = entry.start_utc();
    f->bandwidth = entry.bandwidth();
    f->tbin = entry.tbin();
    f->header_errs = string_of(entry.header_errs());
    f->bounds();
    return f;
}

// Corners run (t0,f0), (t1,f0), (t1,f1), (t0,f1) and back to (t0,f0) to close the polygon. For
// example, start 100 s, duration 300 s, centre 1420 MHz and bandwidth 2 MHz give times 100, 400,
// 400, 100, 100 and frequencies 1419, 1419, 1421, 1421, 1419.
void OpenDataArchiveFile::bounds() {
    const double t0 = start_utc;
    const double t1 = start_utc + duration;
    const double f0 = center_frequency - bandwidth / 2.0;
    const double f1 = center_frequency + bandwidth / 2.0;
    outline_times = {t0, t1, t1, t0, t0};
    outline_freqs = {f0, f0, f1, f1, f0};
}

// Strict weak order for ODAFileSet. Two files are equivalent only when object, both numbers (with
// NaN matching NaN) and index all tie; the set then keeps only the first one inserted.
bool ODAFileCompare::operator()(const std::shared_ptr<OpenDataArchiveFile> &a,
                                const std::shared_ptr<OpenDataArchiveFile> &b) const {
    if (a->object != b->object) {
        return a->object < b->object;
    }
    if (!number_same(a->center_frequency, b->center_frequency)) {
        return number_less(a->center_frequency, b->center_frequency);
    }
    if (!number_same(a->start_utc, b->start_utc)) {
        return number_less(a->start_utc, b->start_utc);
    }
    // index is the last tie-break, so distinct entries of one source stay distinct even when every
    // other key is identical.
    return a->index < b->index;
}

} // namespace zelvane
