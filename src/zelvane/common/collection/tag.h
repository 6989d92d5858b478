// A stored tag: a labelled time-frequency box of one collection with pictures of the view it was drawn in, and its
// size-prefixed file form (".zlt"), which is also the tag's cloud storage object.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct TagComment {
    std::string uuid;
    std::string tag_uuid;
    int64_t primary_id = 0;
    int64_t secondary_id = 0;
    std::string comment;
    std::string username;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    int64_t deleted_at_ms = 0;
    int32_t version = 0;
    uint64_t up_votes = 0;
    uint64_t down_votes = 0;
    int64_t net_votes = 0;
};

struct Tag {
    std::string uuid;
    std::string backend_name;
    std::string collect_id; // basename of the tagged collection; also the folder of the tag file
    zelvane_plugins::PortalBounds tag_bounds;
    int64_t primary_id = 0;
    int64_t secondary_id = 0;
    std::string username;
    std::string description;
    zelvane_plugins::PortalBounds view_bounds;
    int32_t time_direction = 0;
    cv::Mat spectrum_image;  // dB, CV_32FC1
    cv::Mat mask_image;      // CV_8UC1
    cv::Mat candidate_image; // CV_8UC1
    cv::Mat thumbnail_image; // CV_8U, channels as rendered
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    int64_t deleted_at_ms = 0;
    int32_t version = 0;
    uint64_t up_votes = 0;
    uint64_t down_votes = 0;
    int64_t net_votes = 0;
    std::vector<TagComment> comments;
    uint32_t texture = 0; // GL name of the uploaded thumbnail; 0 until the GUI thread uploads it

    Tag(const std::string &uuid, const std::string &backend_name, const std::string &collect_id,
        const zelvane_plugins::PortalBounds &tag_bounds, int64_t primary_id, int64_t secondary_id,
        const std::string &username, const std::string &description, int64_t created_at_ms);
    Tag(const char *uuid, const char *backend_name, const char *collect_id,
        const zelvane_plugins::PortalBounds &tag_bounds, int64_t primary_id, int64_t secondary_id, const char *username,
        const char *description, int64_t created_at_ms);

    // The whole tag file, size prefix included. All four images must be filled (cv::Exception otherwise).
    std::vector<uint8_t> tag_to_flatbuffer() const;
    // The memory the tag holds: its decoded images, texts and comments (what a listing of many tags adds up).
    uint64_t held_bytes() const;
};

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t now_ms();

// A tag from the bytes of a tag file, or empty when the buffer does not verify ("Could not verify Tag"), carries a
// malformed uuid or collection id, or a label pair outside the taxonomy. Without `load_images` the spectrum, mask and
// candidate images stay empty; the thumbnail is always decoded.
std::shared_ptr<Tag> parse_tag(const std::vector<uint8_t> &bytes, bool load_images,
                               const std::shared_ptr<spdlog::logger> &log);

// Tags come from other users: a picture must be a PNG no larger than a view (or a thumbnail) could be. A thumbnail
// is made and drawn at 256 x 256 and every listed tag keeps one, so a larger one is reduced to that once decoded.
inline constexpr int64_t MAX_TAG_PICTURE_SIDE = 8192;
inline constexpr int64_t MAX_TAG_THUMBNAIL_SIDE = 1024;
inline constexpr int TAG_THUMBNAIL_SIDE = 256;
// Three one-channel pictures and a four-channel thumbnail of those sides stored without any compression (one filter
// byte a row), with 16 MiB for the texts, comments and PNG chunks: no tag file can be larger.
inline constexpr uint64_t MAX_TAG_FILE_BYTES = 3 * MAX_TAG_PICTURE_SIDE * (MAX_TAG_PICTURE_SIDE + 1) +
                                               MAX_TAG_THUMBNAIL_SIDE * (4 * MAX_TAG_THUMBNAIL_SIDE + 1) +
                                               (16ULL << 20);

// Reads the whole file and parses it; "Failed to open tag file {}" when it cannot be opened (it is no regular file, or
// a symbolic link), "Failed to read tag file {}: {why}" when it is larger than MAX_TAG_FILE_BYTES (refused before a
// byte is read). When `buffer` is given the file's bytes are left in it for the caller.
std::shared_ptr<Tag> read_tag_file(const std::string &path, bool load_images, std::vector<uint8_t> *buffer,
                                   const std::shared_ptr<spdlog::logger> &log);
std::shared_ptr<Tag> read_tag_file(const std::string &path, const std::shared_ptr<spdlog::logger> &log);

} // namespace zelvane
