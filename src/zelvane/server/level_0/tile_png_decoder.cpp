// Grey tile PNGs inflated in one call: the general decoder inflates row by row through a stream, and a tile's long
// runs (uncovered rows, masks) cost it a byte-at-a-time copy each.
#include "zelvane/server/level_0/tile_png_decoder.h"

#include <libdeflate.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zelvane {
namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t get_u32(const uint8_t *at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// One decompressor per thread: it holds tables of a few kB, set up once.
class Inflater {
public:
    // The decompressor is allocated once per thread and freed by the destructor; a failed
    // allocation throws rather than leaving a null decompressor behind.
    Inflater() : decompressor_(libdeflate_alloc_decompressor()) {
        if (decompressor_ == nullptr)
            throw std::bad_alloc();
    }
    ~Inflater() { libdeflate_free_decompressor(decompressor_); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // With no length pointer given, libdeflate succeeds only when the zlib stream, with its header
    // and Adler-32 checksum, inflates to exactly `out_size` bytes; a shorter or longer result
    // fails.
    bool inflate_exactly(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size) {
        return libdeflate_zlib_decompress(decompressor_, in, in_size, out, out_size, nullptr) == LIBDEFLATE_SUCCESS;
    }

private:
    libdeflate_decompressor *decompressor_;
};

// The predictor picks whichever of left, above and corner lies nearest to left + above − corner,
// preferring left on a tie, then above. For example, a=10, b=20, c=15 gives p=15, distances 5, 5
// and 0, so the corner wins.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int{a} + int{b} - int{c};
    const int pa = std::abs(p - int{a});
    const int pb = std::abs(p - int{b});
    const int pc = std::abs(p - int{c});
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// Undoes one row's filter (one byte a pixel) from `line` into `to`; `above` is the previous row, null for the first.
bool unfilter(uint8_t filter, const uint8_t *line, const uint8_t *above, uint8_t *to, int cols) {
    // PNG filter types are 0 none, 1 sub, 2 up, 3 average and 4 Paeth. A missing left or upper
    // neighbour counts as zero, so for the first row "up" is a plain copy.
    switch (filter) {
    case 0:
        std::memcpy(to, line, static_cast<size_t>(cols));
        return true;
    case 1: {
        uint8_t left = 0;
        for (int x = 0; x < cols; ++x)
            left = to[x] = static_cast<uint8_t>(line[x] + left);
        return true;
    }
    case 2:
        if (above == nullptr)
            std::memcpy(to, line, static_cast<size_t>(cols));
        else
            for (int x = 0; x < cols; ++x)
                to[x] = static_cast<uint8_t>(line[x] + above[x]);
        return true;
    case 3:
        for (int x = 0; x < cols; ++x) {
            const unsigned left = x > 0 ? to[x - 1] : 0u;
            const unsigned up = above != nullptr ? above[x] : 0u;
            // The sum is taken unsigned before halving, so 200 and 100 give 150 instead of
            // wrapping at 256.
            to[x] = static_cast<uint8_t>(line[x] + ((left + up) >> 1));
        }
        return true;
    case 4:
        for (int x = 0; x < cols; ++x) {
            const uint8_t left = x > 0 ? to[x - 1] : 0;
            const uint8_t up = above != nullptr ? above[x] : 0;
            const uint8_t corner = above != nullptr && x > 0 ? above[x - 1] : 0;
            to[x] = static_cast<uint8_t>(line[x] + paeth(left, up, corner));
        }
        return true;
    default:
        return false;
    }
}

} // namespace

bool decode_grey_tile_png(const uint8_t *png, size_t size, int rows, int cols, cv::Mat &out) {
    // Eight signature bytes plus the 25 bytes of a complete IHDR chunk (12 of framing, 13 of data)
    // are the least a valid file can hold.
    if (rows <= 0 || cols <= 0 || size < sizeof(PNG_SIGNATURE) + 25 ||
        std::memcmp(png, PNG_SIGNATURE, sizeof(PNG_SIGNATURE)) != 0)
        return false;
    thread_local std::vector<uint8_t> joined; // image data split over several chunks
    const uint8_t *data = nullptr;
    size_t data_size = 0;
    bool header = false;
    bool ended = false;
    // Each chunk is a 4-byte length, a 4-byte type, the data, and a CRC over type and data, which
    // makes 12 bytes of framing. Anything after IEND is not read.
    for (size_t at = sizeof(PNG_SIGNATURE); !ended;) {
        if (size - at < 12)
            return false;
        const uint32_t length = get_u32(png + at);
        // Comparing against `size - at - 12` cannot underflow, because the check above ensured at
        // least 12 bytes remain.
        if (length > size - at - 12)
            return false;
        const uint8_t *type = png + at + 4;
        const uint8_t *body = type + 4;
        if (libdeflate_crc32(0, type, size_t{length} + 4) != get_u32(body + length))
            return false;
        if (!header) {
            // Grey, 8 bits, deflate, adaptive filters, not interlaced.
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13 || get_u32(body) != static_cast<uint32_t>(cols) ||
                get_u32(body + 4) != static_cast<uint32_t>(rows) || body[8] != 8 || body[9] != 0 || body[10] != 0 ||
                body[11] != 0 || body[12] != 0)
                return false;
            header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // A single IDAT is inflated in place. From the second one on, the chunks are joined in
            // the thread's buffer, and `data` is reread after each insert because the insert may
            // reallocate.
            if (data == nullptr) {
                data = body;
                data_size = length;
            } else {
                if (data != joined.data()) {
                    joined.assign(data, data + data_size);
                }
                joined.insert(joined.end(), body, body + length);
                data = joined.data();
                data_size = joined.size();
            }
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else {
            // Any other chunk, ancillary or a repeated IHDR, rejects the file and leaves it to the
            // image library.
            return false;
        }
        at += size_t{length} + 12;
    }
    if (data == nullptr)
        return false;

    thread_local Inflater inflater;
    thread_local std::vector<uint8_t> filtered;
    // Each row is one filter byte followed by one byte per pixel. For example, 256 columns and 4
    // rows give 1028 filtered bytes.
    const size_t line_bytes = static_cast<size_t>(cols) + 1;
    filtered.resize(line_bytes * static_cast<size_t>(rows));
    if (!inflater.inflate_exactly(data, data_size, filtered.data(), filtered.size()))
        return false;
    out.create(rows, cols, CV_8U);
    const uint8_t *above = nullptr;
    for (int r = 0; r < rows; ++r) {
        const uint8_t *line = filtered.data() + static_cast<size_t>(r) * line_bytes;
        uint8_t *to = out.ptr<uint8_t>(r);
        if (!unfilter(line[0], line + 1, above, to, cols))
            return false;
        // Filters predict from reconstructed bytes, so the next row reads the output row just
        // written.
        above = to;
    }
    return true;
}

bool decode_tile_png(const uint8_t *png, size_t size, int rows, int cols, cv::Mat &out) {
    if (decode_grey_tile_png(png, size, rows, cols, out))
        return true;
    // The caller's bytes are wrapped as a one-row matrix without copying.
    const cv::Mat raw(1, static_cast<int>(size), CV_8U, const_cast<uint8_t *>(png));
    cv::imdecode(raw, cv::IMREAD_GRAYSCALE, &out);
    return !out.empty();
}

} // namespace zelvane
