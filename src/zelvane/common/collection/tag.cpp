// Tags and their size-prefixed file form.
#include "zelvane/common/collection/tag.h"

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/base/regular_file.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/png_header.h"
#include "zelvane/tag_generated.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace zelvane {
namespace {

// Buffers shorter than this are refused before the verifier sees them.
constexpr size_t MIN_BUFFER_SIZE = 12;

fb::Bounds bounds_of(const zelvane_plugins::PortalBounds &b) {
    return fb::Bounds(fb::Range(b.time.min, b.time.max), fb::Range(b.freq.min, b.freq.max),
                      fb::Range(b.power.min, b.power.max));
}

zelvane_plugins::PortalBounds portal_bounds_of(const fb::Bounds &b) {
    return zelvane_plugins::PortalBounds(b.time().min(), b.time().max(), b.freq().min(), b.freq().max(),
                                         b.power().min(), b.power().max());
}

// Every picture is stored as PNG bytes; parse_tag checks their header with read_png_header before
// decoding them.
std::vector<uint8_t> png_of(const cv::Mat &image) {
    std::vector<uint8_t> png;
    cv::imencode(".png", image, png);
    return png;
}

// pixels holds 8-bit levels; scale and offset are stored beside them so that parse_tag can recover
// the floating-point values.
struct Quantised {
    cv::Mat pixels; // CV_8UC1
    float scale = 0.0f;
    float offset = 0.0f;
};

// Maps the finite value range onto 0..255, so ordinary negative dB values survive; dB = (pixel - offset) / scale.
Quantised quantise(const cv::Mat &spectrum) {
    // Converting to float first lets one loop read any input depth; the inner loop walks every
    // channel of each row.
    cv::Mat values;
    spectrum.convertTo(values, CV_32F);
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    for (int r = 0; r < values.rows; ++r) {
        const float *row = values.ptr<float>(r);
        for (int c = 0; c < values.cols * values.channels(); ++c) {
            if (std::isfinite(row[c])) {
                low = std::min(low, row[c]);
                high = std::max(high, row[c]);
            }
        }
    }
    Quantised q;
    // low stays above high only when no value was finite; scale and offset then stay 0 and every
    // pixel becomes 0. Example: values from -100 to -20 dB give scale 255/80 = 3.1875 and offset
    // 318.75, so -100 maps to 0 and -20 to 255.
    if (low <= high) {
        // A flat picture (high equal to low) uses scale 1, so its single value lands on pixel 0.
        q.scale = high > low ? static_cast<float>(255.0 / (static_cast<double>(high) - low)) : 1.0f;
        q.offset = static_cast<float>(static_cast<double>(q.scale) * -static_cast<double>(low));
    }
    // convertTo computes value * scale + offset and saturates the result to 0..255.
    values.convertTo(q.pixels, CV_8U, q.scale, q.offset);
    return q;
}

// Missing or empty bytes give an empty Mat rather than an error; anything else must pass the
// header checks, which throw, before OpenCV allocates any pixels.
cv::Mat decode(const flatbuffers::Vector<uint8_t> *png, int flags, int64_t max_side = MAX_TAG_PICTURE_SIDE) {
    if (png == nullptr || png->size() == 0)
        return cv::Mat();
    const auto header = read_png_header(png->data(), png->size());
    if (!header) {
        throw std::runtime_error("a picture is not a PNG");
    }
    if (!header->fits(max_side, max_side)) {
        throw std::runtime_error(fmt::format("a picture of {} x {} pixels at {} bits is larger than {} x {} at 8",
                                             header->width, header->height, header->bit_depth, max_side, max_side));
    }
    // The Mat wraps the PNG bytes in place without copying; imdecode only reads them and returns
    // an empty Mat if decoding fails.
    const cv::Mat raw(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t *>(png->data()));
    return cv::imdecode(raw, flags);
}

// A thumbnail larger than it is drawn is kept at the drawn size, so many listed tags hold no more than they show.
cv::Mat thumbnail_of(const cv::Mat &decoded) {
    // Pictures already within the drawn side are returned as they are, sharing their pixels.
    if (decoded.cols <= TAG_THUMBNAIL_SIDE && decoded.rows <= TAG_THUMBNAIL_SIDE)
        return decoded;
    // The longer side comes down to TAG_THUMBNAIL_SIDE and the other keeps its proportion, e.g.
    // with a side S a 4S by 2S picture becomes S by S/2; std::max keeps a very thin picture at
    // least one pixel wide.
    const double factor = static_cast<double>(TAG_THUMBNAIL_SIDE) / std::max(decoded.cols, decoded.rows);
    const cv::Size size(std::max(1, static_cast<int>(decoded.cols * factor)),
                        std::max(1, static_cast<int>(decoded.rows * factor)));
    cv::Mat reduced;
    // INTER_AREA averages source pixels, OpenCV's usual choice for shrinking.
    cv::resize(decoded, reduced, size, 0, 0, cv::INTER_AREA);
    return reduced;
}

// The taxonomy never changes at run time (one language), so one table serves every reader.
const Strings &tag_label_table() {
    // A function-local static is built once even when several threads make the first call; all
    // callers then share that table.
    static const std::shared_ptr<const Strings> strings = make_strings();
    return *strings;
}

// std::string cannot be built from a null pointer, so an absent text becomes an empty string.
std::string text_of(const char *text) {
    return text == nullptr ? std::string() : std::string(text);
}

// Every string and struct that parse_tag dereferences without a null check must be present, and so
// must the thumbnail; the spectrum, mask and candidate pictures may be absent, since decode turns
// a null vector into an empty picture.
bool has_needed_fields(const fb::Tag &root) {
    return root.uuid() && root.backend_name() && root.collect_id() && root.tag_bounds() && root.username() &&
           root.description() && root.view_bounds() && root.thumbnail_png() && root.comments();
}

} // namespace

Tag::Tag(const std::string &uuid_, const std::string &backend_name_, const std::string &collect_id_,
         const zelvane_plugins::PortalBounds &tag_bounds_, int64_t primary_id_, int64_t secondary_id_,
         const std::string &username_, const std::string &description_, int64_t created_at_ms_)
    : uuid(uuid_), backend_name(backend_name_), collect_id(collect_id_), tag_bounds(tag_bounds_),
      primary_id(primary_id_), secondary_id(secondary_id_), username(username_), description(description_),
      created_at_ms(created_at_ms_) {}

// Each null pointer becomes an empty string before the main constructor runs.
Tag::Tag(const char *uuid_, const char *backend_name_, const char *collect_id_,
         const zelvane_plugins::PortalBounds &tag_bounds_, int64_t primary_id_, int64_t secondary_id_,
         const char *username_, const char *description_, int64_t created_at_ms_)
    : Tag(text_of(uuid_), text_of(backend_name_), text_of(collect_id_), tag_bounds_, primary_id_, secondary_id_,
          text_of(username_), text_of(description_), created_at_ms_) {}

// Counts text lengths, the pixel bytes of the four pictures and each comment's texts; string
// capacity and allocator overhead are not included.
uint64_t Tag::held_bytes() const {
    uint64_t bytes =
        sizeof(Tag) + uuid.size() + backend_name.size() + collect_id.size() + username.size() + description.size();
    for (const cv::Mat *image : {&spectrum_image, &mask_image, &candidate_image, &thumbnail_image})
        bytes += image->total() * image->elemSize();
    for (const auto &comment : comments)
        bytes += sizeof(TagComment) + comment.uuid.size() + comment.tag_uuid.size() + comment.comment.size() +
                 comment.username.size();
    return bytes;
}

std::vector<uint8_t> Tag::tag_to_flatbuffer() const {
    // FlatBuffers needs children written before the table that refers to them, so comment tables,
    // strings and vectors are all created before CreateTag.
    flatbuffers::FlatBufferBuilder builder(1024);

    std::vector<flatbuffers::Offset<fb::TagComment>> comment_tables;
    for (const auto &c : comments) {
        const auto c_uuid = builder.CreateString(c.uuid);
        const auto c_tag_uuid = builder.CreateString(c.tag_uuid);
        const auto c_username = builder.CreateString(c.username);
        const auto c_comment = builder.CreateString(c.comment);
        comment_tables.push_back(fb::CreateTagComment(builder, c_uuid, c_tag_uuid, c_username, c_comment,
                                                      c.created_at_ms, c.updated_at_ms, c.deleted_at_ms, c.primary_id,
                                                      c.secondary_id, c.up_votes, c.down_votes));
    }

    // Only the spectrum is quantised; the mask, candidate and thumbnail are encoded as they are
    // held.
    const Quantised spectrum = quantise(spectrum_image);
    const std::vector<uint8_t> spectrum_png = png_of(spectrum.pixels);
    const std::vector<uint8_t> mask_png = png_of(mask_image);
    const std::vector<uint8_t> candidate_png = png_of(candidate_image);
    const std::vector<uint8_t> thumbnail_png = png_of(thumbnail_image);

    const auto f_uuid = builder.CreateString(uuid);
    const auto f_backend_name = builder.CreateString(backend_name);
    const auto f_collect_id = builder.CreateString(collect_id);
    const auto f_username = builder.CreateString(username);
    const auto f_description = builder.CreateString(description);
    const auto f_spectrum = builder.CreateVector(spectrum_png);
    const auto f_mask = builder.CreateVector(mask_png);
    const auto f_candidate = builder.CreateVector(candidate_png);
    const auto f_thumbnail = builder.CreateVector(thumbnail_png);

    // Comments are written by creation time, and stable_sort keeps list order for comments created
    // in the same millisecond; the tables were already built in list order, so only their offsets
    // are reordered.
    std::vector<size_t> order(comments.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return comments[a].created_at_ms < comments[b].created_at_ms; });
    std::vector<flatbuffers::Offset<fb::TagComment>> sorted;
    for (size_t i : order)
        sorted.push_back(comment_tables[i]);
    const auto f_comments = builder.CreateVector(sorted);

    const fb::Bounds f_tag_bounds = bounds_of(tag_bounds);
    const fb::Bounds f_view_bounds = bounds_of(view_bounds);
    // The scale and offset from quantise are stored with the spectrum PNG so that parse_tag can
    // undo the mapping.
    const auto root = fb::CreateTag(builder, 0, f_uuid, f_backend_name, f_collect_id, &f_tag_bounds, primary_id,
                                    secondary_id, f_username, f_description, &f_view_bounds, time_direction,
                                    spectrum.scale, spectrum.offset, f_spectrum, f_mask, f_candidate, f_thumbnail,
                                    created_at_ms, updated_at_ms, deleted_at_ms, up_votes, down_votes, f_comments);
    // The size prefix is what VerifySizePrefixedTagBuffer and GetSizePrefixedTag in parse_tag
    // expect.
    builder.FinishSizePrefixed(root);
    // The bytes are copied out because the builder owns its buffer and frees it on return.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Wall-clock milliseconds since the system clock's epoch, so the value can go back if the clock is
// set back.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<Tag> parse_tag(const std::vector<uint8_t> &bytes, bool load_images,
                               const std::shared_ptr<spdlog::logger> &log) {
    // Checks run in order: minimum size, FlatBuffers verification (nesting depth 64, at most
    // 1000000 tables, alignment checked), then the needed fields; GetSizePrefixedTag is only
    // called on a verified buffer.
    bool sound = bytes.size() >= MIN_BUFFER_SIZE;
    if (sound) {
        flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 1000000, true);
        sound = fb::VerifySizePrefixedTagBuffer(verifier) && has_needed_fields(*fb::GetSizePrefixedTag(bytes.data()));
    }
    if (!sound) {
        log->warn("Could not verify Tag");
        return nullptr;
    }
    const fb::Tag &root = *fb::GetSizePrefixedTag(bytes.data());
    // Both texts name files and folders (and cloud keys), so only well-formed ids get through.
    if (!is_uuid_text(root.uuid()->string_view()) || !is_collection_id(root.collect_id()->string_view())) {
        log->warn("Tag has a malformed uuid or collection id");
        return nullptr;
    }
    // A label pair outside the taxonomy refuses the tag without a log message.
    if (!tag_label_table().is_valid_label_pair(root.primary_id(), root.secondary_id()))
        return nullptr;

    // Every pointer read here was checked non-null by has_needed_fields.
    auto tag = std::make_shared<Tag>(root.uuid()->c_str(), root.backend_name()->c_str(), root.collect_id()->c_str(),
                                     portal_bounds_of(*root.tag_bounds()), root.primary_id(), root.secondary_id(),
                                     root.username()->c_str(), root.description()->c_str(), root.created_at_ms());
    // A picture that is not a PNG, or is too large, makes decode throw; the whole tag is then
    // refused rather than kept with some pictures missing.
    try {
        if (load_images) {
            const cv::Mat pixels = decode(root.spectrum_png(), cv::IMREAD_GRAYSCALE);
            const float scale = root.spectrum_scale();
            const float offset = root.spectrum_offset();
            if (pixels.empty()) {
                tag->spectrum_image = cv::Mat();
            } else if (scale != 0.0f && std::isfinite(scale) && std::isfinite(offset)) {
                // This undoes quantise with dB = (pixel - offset) / scale, e.g. pixel 255 with
                // scale 3.1875 and offset 318.75 gives (255 - 318.75) / 3.1875 = -20.
                pixels.convertTo(tag->spectrum_image, CV_32F, 1.0 / scale, -offset / scale);
            } else {
                // Written without a usable scale (an all-zero picture): the values are unknown, not infinite.
                tag->spectrum_image = cv::Mat::zeros(pixels.size(), CV_32FC1);
            }
            tag->mask_image = decode(root.mask_png(), cv::IMREAD_GRAYSCALE);
            tag->candidate_image = decode(root.candidate_png(), cv::IMREAD_GRAYSCALE);
        }
        // The thumbnail is decoded even when load_images is false, under its own limit
        // MAX_TAG_THUMBNAIL_SIDE, and then shrunk to the drawn size.
        tag->thumbnail_image = thumbnail_of(decode(root.thumbnail_png(), cv::IMREAD_UNCHANGED, MAX_TAG_THUMBNAIL_SIDE));
    } catch (const std::exception &error) {
        log->warn("Could not decode the images of tag {}: {}", tag->uuid, error.what());
        return nullptr;
    }
    tag->view_bounds = portal_bounds_of(*root.view_bounds());
    tag->time_direction = root.time_direction();
    tag->updated_at_ms = root.updated_at_ms();
    tag->deleted_at_ms = root.deleted_at_ms();
    tag->version = root.version();
    tag->up_votes = root.up_votes();
    tag->down_votes = root.down_votes();
    // net_votes is derived from the two counts, not read from the buffer.
    tag->net_votes = static_cast<int64_t>(tag->up_votes - tag->down_votes);
    // Absent comment texts become empty strings; comments keep their stored order, which
    // tag_to_flatbuffer writes by creation time.
    for (const auto *c : *root.comments()) {
        TagComment comment;
        comment.uuid = c->uuid() ? c->uuid()->str() : std::string();
        comment.tag_uuid = c->tag_uuid() ? c->tag_uuid()->str() : std::string();
        comment.primary_id = c->primary_id();
        comment.secondary_id = c->secondary_id();
        comment.comment = c->comment() ? c->comment()->str() : std::string();
        comment.username = c->username() ? c->username()->str() : std::string();
        comment.created_at_ms = c->created_at_ms();
        comment.updated_at_ms = c->updated_at_ms();
        comment.deleted_at_ms = c->deleted_at_ms();
        // Each comment takes the tag's version, not one read from its own table.
        comment.version = tag->version;
        comment.up_votes = c->up_votes();
        comment.down_votes = c->down_votes();
        comment.net_votes = static_cast<int64_t>(comment.up_votes - comment.down_votes);
        tag->comments.push_back(std::move(comment));
    }
    return tag;
}

std::shared_ptr<Tag> read_tag_file(const std::string &path, bool load_images, std::vector<uint8_t> *buffer,
                                   const std::shared_ptr<spdlog::logger> &log) {
    std::vector<uint8_t> local;
    // A caller-supplied buffer receives the file bytes and keeps them after return; otherwise a
    // local vector is used.
    std::vector<uint8_t> &bytes = buffer != nullptr ? *buffer : local;
    const RegularFile file(path, MAX_TAG_FILE_BYTES, Links::REFUSE);
    // A file over MAX_TAG_FILE_BYTES is logged with the reader's reason; any other failure to open
    // is logged with the path alone.
    if (file.refusal() == RegularFile::Refusal::TOO_LARGE) {
        log->error("Failed to read tag file {}: {}", path, file.error());
        return nullptr;
    }
    if (!file.is_open()) {
        log->error("Failed to open tag file {}", path);
        return nullptr;
    }
    if (!file.read_all(bytes)) {
        log->error("Failed to read tag file {}", path);
        return nullptr;
    }
    return parse_tag(bytes, load_images, log);
}

// Decodes no picture but the thumbnail and keeps no bytes.
std::shared_ptr<Tag> read_tag_file(const std::string &path, const std::shared_ptr<spdlog::logger> &log) {
    return read_tag_file(path, false, nullptr, log);
}

} // namespace zelvane
