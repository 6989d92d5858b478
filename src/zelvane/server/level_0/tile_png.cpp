// PNG encoding of tile images: written here over zlib rather than through the image library, so that each row's
// filter can be chosen.
#include "zelvane/server/level_0/tile_png.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zelvane {

namespace {

constexpr std::array<uint8_t, 8> PNG_SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t FILTER_NONE = 0;
constexpr uint8_t FILTER_UP = 2;

void put_u32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Writes the length, type and CRC around the `length` data bytes that already stand at out[start + 8 ..].
void close_chunk_in_place(std::vector<uint8_t> &out, size_t start, const char *type, size_t length) {
    put_u32(out.data() + start, static_cast<uint32_t>(length));
    std::memcpy(out.data() + start + 4, type, 4);
    put_u32(out.data() + start + 8 + length, libdeflate_crc32(0, out.data() + start + 4, length + 4));
}

// The magnitude of a byte taken as a signed value.
inline uint32_t signed_magnitude(uint8_t byte) {
    return byte < 128 ? byte : 256u - byte;
}

// Writes `row` minus `previous` byte by byte to `up` and sums the signed magnitudes of the row's bytes and of those
// differences, the estimates of the row's size unfiltered and filtered "up".
void filter_up(const uint8_t *row, const uint8_t *previous, uint8_t *up, size_t count, uint64_t &unfiltered_cost,
               uint64_t &up_cost) {
    size_t i = 0;
    unfiltered_cost = 0;
    up_cost = 0;
#if defined(__SSE2__)
    // A byte's signed magnitude is the smaller of it and its negation, taken unsigned; the sums of absolute
    // differences from zero add sixteen of them at a time into two 64-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    __m128i unfiltered_sums = zero;
    __m128i up_sums = zero;
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(previous + i));
        const __m128i difference = _mm_sub_epi8(bytes, above);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(up + i), difference);
        unfiltered_sums =
            _mm_add_epi64(unfiltered_sums, _mm_sad_epu8(_mm_min_epu8(bytes, _mm_sub_epi8(zero, bytes)), zero));
        up_sums = _mm_add_epi64(up_sums, _mm_sad_epu8(_mm_min_epu8(difference, _mm_sub_epi8(zero, difference)), zero));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), unfiltered_sums);
    unfiltered_cost = lanes[0] + lanes[1];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), up_sums);
    up_cost = lanes[0] + lanes[1];
#endif
    for (; i < count; ++i) {
        const auto difference = static_cast<uint8_t>(row[i] - previous[i]);
        up[i] = difference;
        unfiltered_cost += signed_magnitude(row[i]);
        up_cost += signed_magnitude(difference);
    }
}

// The zlib wrapper of the image data: its header (32 kB window, fastest level, no dictionary) and checksum are written
// here, the deflate data between them by zlib or the fast compressor, as a zlib stream of these settings holds them.
// The checksum taken here is the same number, found several times faster than zlib's own.
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x01};
constexpr size_t ZLIB_WRAPPER_BYTES = 2 + 4;

// One deflate stream per thread, reset for each image: setting one up allocates a few hundred kB.
class Deflater {
public:
    Deflater() {
        // Fastest level; raw deflate: the wrapper is written around it.
        if (deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, strategy_) != Z_OK)
            throw std::runtime_error("Failed to set up the PNG compressor");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Z_RLE or Z_HUFFMAN_ONLY for the next image.
    z_stream &reset(int strategy) {
        deflateReset(&stream_);
        // Before any input this only records the strategy.
        if (strategy != strategy_ && deflateParams(&stream_, 1, strategy) != Z_OK)
            throw std::runtime_error("Failed to set up the PNG compressor");
        strategy_ = strategy;
        return stream_;
    }
    uLong bound(uLong bytes) { return deflateBound(&stream_, bytes); }

private:
    z_stream stream_{};
    int strategy_ = Z_RLE;
};

// Deflate by the storage library's fast compressor: a pass that finds matches through a small hash and a Huffman code
// made for each block. The same bytes always give the same stream on one machine; the library picks its code by the
// processor, so another machine may write other bytes for the same pixels.
class FastDeflater {
public:
    FastDeflater() : stream_(std::make_unique<isal_zstream>()), level_buffer_(ISAL_DEF_LVL1_DEFAULT) {}

    // Compresses `count` bytes into `out`, `room` bytes long, as one raw deflate stream; the compressed length, or 0
    // when it does not fit.
    size_t compress(const uint8_t *bytes, size_t count, uint8_t *out, size_t room) {
        isal_zstream &stream = *stream_;
        isal_deflate_stateless_init(&stream);
        stream.end_of_stream = 1;
        stream.flush = NO_FLUSH;
        stream.gzip_flag = IGZIP_DEFLATE;
        stream.level = 1;
        stream.level_buf = level_buffer_.data();
        stream.level_buf_size = static_cast<uint32_t>(level_buffer_.size());
        stream.next_in = const_cast<uint8_t *>(bytes);
        stream.avail_in = static_cast<uint32_t>(count);
        stream.next_out = out;
        stream.avail_out = static_cast<uint32_t>(std::min<size_t>(room, std::numeric_limits<uint32_t>::max()));
        const int result = isal_deflate_stateless(&stream);
        if (result == STATELESS_OVERFLOW)
            return 0;
        if (result != COMP_OK || stream.avail_in != 0)
            throw std::runtime_error("Failed to compress a PNG image");
        return stream.total_out;
    }

private:
    std::unique_ptr<isal_zstream> stream_; // 80 kB: on the heap, not in every thread's storage
    std::vector<uint8_t> level_buffer_;
};

// How the filtered rows of an image are compressed, chosen from their runs of equal bytes, as measured on tiles of the
// gridding (noise, spectra spread over many pixel rows or bins, uncovered rows, masks).
enum class Coding {
    // zlib with run-length matching: the smallest where runs are long, and fast there.
    RUNS,
    // zlib coding byte by byte: the smallest on smooth images, whose short runs only cost matches.
    BYTES,
    // The fast compressor: as small as zlib on noise, and several times faster.
    FAST,
};

// Counts the runs of equal bytes in an image's filtered rows, row by row as they are made, and chooses their coding.
class RunCounter {
public:
    // A row equal to the one above: filtered "up", all zeros.
    void add_repeated_row(size_t count) { long_runs_ += count; }

    // Bytes in runs of at least sixteen, counted sixteen at a time (a run shorter than 32 may be missed), and the
    // other bytes that end a run of four.
    void add_row(const uint8_t *bytes, size_t count) {
        size_t i = 3;
#if defined(__SSE2__)
        // The bytes ending a run of four, summed as ones by sums of absolute differences: no bit count per chunk.
        const __m128i zero = _mm_setzero_si128();
        const __m128i ones = _mm_set1_epi8(1);
        __m128i short_sums = zero;
#endif
        for (; i + 16 <= count; i += 16) {
#if defined(__SSE2__)
            const auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at)); };
            const __m128i b1 = load(i - 1);
            const __m128i equal = _mm_cmpeq_epi8(load(i), b1);
            if (_mm_movemask_epi8(equal) == 0xffff) {
                long_runs_ += 16;
                continue;
            }
            const __m128i b2 = load(i - 2);
            const __m128i four =
                _mm_and_si128(equal, _mm_and_si128(_mm_cmpeq_epi8(b1, b2), _mm_cmpeq_epi8(b2, load(i - 3))));
            short_sums = _mm_add_epi64(short_sums, _mm_sad_epu8(_mm_and_si128(four, ones), zero));
#else
            if (std::memcmp(bytes + i, bytes + i - 1, 16) == 0) {
                long_runs_ += 16;
                continue;
            }
            for (size_t k = i; k < i + 16; ++k)
                short_runs_ += bytes[k] == bytes[k - 1] && bytes[k - 1] == bytes[k - 2] && bytes[k - 2] == bytes[k - 3];
#endif
        }
#if defined(__SSE2__)
        alignas(16) uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes), short_sums);
        short_runs_ += lanes[0] + lanes[1];
#endif
        for (; i < count; ++i)
            short_runs_ += bytes[i] == bytes[i - 1] && bytes[i - 1] == bytes[i - 2] && bytes[i - 2] == bytes[i - 3];
    }

    // For `count` bytes of filtered rows in all.
    Coding coding(size_t count) const {
        // Nearly all runs (masks, tiles the spectra barely reach): a few kB either way, the smallest wins.
        if (long_runs_ * 8 >= count * 7)
            return Coding::RUNS;
        // Smooth: the fast compressor's short matches make it a quarter larger than zlib. Coding byte by byte is a
        // tenth smaller than matching there, but costs at least a bit for each byte of a long run: from an eighth of
        // long runs on, matching is smaller.
        // Small images are coded the same way: the fast compressor's setting up and block headers weigh more than its
        // speed there.
        const bool smooth = short_runs_ * 64 >= count - long_runs_;
        if (smooth || count < FAST_MIN_BYTES)
            return long_runs_ * 8 >= count ? Coding::RUNS : Coding::BYTES;
        return Coding::FAST;
    }

private:
    static constexpr size_t FAST_MIN_BYTES = 4096;
    size_t long_runs_ = 0;
    size_t short_runs_ = 0;
};

// Feeds `count` bytes to the stream; the output room was sized by deflateBound, so it never runs out.
void feed(z_stream &stream, const uint8_t *bytes, size_t count, int flush) {
    stream.next_in = const_cast<Bytef *>(bytes);
    stream.avail_in = static_cast<uInt>(count);
    const int result = deflate(&stream, flush);
    if (result == Z_STREAM_ERROR || stream.avail_in != 0 || (flush == Z_FINISH && result != Z_STREAM_END))
        throw std::runtime_error("Failed to compress a PNG image");
}

} // namespace

void encode_tile_png(const cv::Mat &image, std::vector<uint8_t> &out) {
    const int channels = image.channels();
    const bool known_channels = channels == 1 || channels == 3 || channels == 4;
    if (image.depth() != CV_8U || !known_channels || image.dims != 2 || image.empty())
        throw std::runtime_error(
            fmt::format("Failed to encode a {}x{} image of {} channels as PNG", image.cols, image.rows, channels));
    const size_t row_bytes = static_cast<size_t>(image.cols) * static_cast<size_t>(channels);
    const size_t raw_bytes = (row_bytes + 1) * static_cast<size_t>(image.rows);
    if (raw_bytes > std::numeric_limits<uint32_t>::max() / 2)
        throw std::runtime_error(fmt::format("Failed to encode a {}x{} image of {} channels as PNG: too large",
                                             image.cols, image.rows, channels));

    thread_local Deflater deflater;
    thread_local std::vector<uint8_t> file_rows; // two rows in the file's channel order (red first)
    thread_local std::vector<uint8_t> filtered;  // the rows as the file holds them before compression

    constexpr size_t IHDR_AT = PNG_SIGNATURE.size();
    constexpr size_t IDAT_AT = IHDR_AT + 8 + 13 + 4;
    out.resize(IDAT_AT + 8 + ZLIB_WRAPPER_BYTES + deflater.bound(static_cast<uLong>(raw_bytes)) + 4 + 12);
    std::memcpy(out.data(), PNG_SIGNATURE.data(), PNG_SIGNATURE.size());
    uint8_t *header = out.data() + IHDR_AT + 8;
    put_u32(header, static_cast<uint32_t>(image.cols));
    put_u32(header + 4, static_cast<uint32_t>(image.rows));
    header[8] = 8;                                         // bits per sample
    header[9] = channels == 1 ? 0 : channels == 3 ? 2 : 6; // grey, RGB or RGBA
    header[10] = header[11] = header[12] = 0;              // deflate, adaptive filters, no interlace
    close_chunk_in_place(out, IHDR_AT, "IHDR", 13);

    std::memcpy(out.data() + IDAT_AT + 8, ZLIB_HEADER, sizeof(ZLIB_HEADER));
    const size_t room = out.size() - (IDAT_AT + 8 + sizeof(ZLIB_HEADER));
    if (channels != 1)
        file_rows.resize(2 * row_bytes);
    // The filtered rows, each after its filter byte, compressed in one call: a call per row costs more than the
    // compression of a short row.
    filtered.resize(raw_bytes);

    // Each row goes unfiltered or filtered "up", whichever the usual estimate (the sum of the bytes taken as signed
    // magnitudes) finds smaller. Unfiltered suits noisy power images and decodes fastest; "up" takes the rows of
    // tiles that change slowly from row to row (a spectrum spread over several pixel rows), and turns a row equal
    // to the one above into zeros, which the run-length matching takes in a few bytes where unfiltered it would
    // cost the row's length (runs are found only between neighbouring bytes).
    RunCounter runs;
    const uint8_t *previous = nullptr;
    for (int r = 0; r < image.rows; ++r) {
        const uint8_t *row = image.ptr<uint8_t>(r);
        if (channels != 1) {
            // The image is blue first, as the image library holds colours; the file is red first.
            uint8_t *to = file_rows.data() + static_cast<size_t>(r % 2) * row_bytes;
            for (size_t p = 0; p < row_bytes; p += static_cast<size_t>(channels)) {
                to[p] = row[p + 2];
                to[p + 1] = row[p + 1];
                to[p + 2] = row[p];
                if (channels == 4)
                    to[p + 3] = row[p + 3];
            }
            row = to;
        }
        uint8_t *line = filtered.data() + static_cast<size_t>(r) * (row_bytes + 1);
        uint8_t *bytes = line + 1;
        if (previous != nullptr && std::memcmp(row, previous, row_bytes) == 0) {
            // The common case of masks and of the uncovered parts of tiles, found without the estimate.
            line[0] = FILTER_UP;
            std::memset(bytes, 0, row_bytes);
            runs.add_repeated_row(row_bytes);
        } else {
            uint64_t unfiltered_cost = 0;
            uint64_t up_cost = 0;
            if (previous != nullptr)
                filter_up(row, previous, bytes, row_bytes, unfiltered_cost, up_cost);
            const bool up = previous != nullptr && up_cost < unfiltered_cost;
            line[0] = up ? FILTER_UP : FILTER_NONE;
            if (!up)
                std::memcpy(bytes, row, row_bytes);
            runs.add_row(bytes, row_bytes);
        }
        previous = row;
    }
    uint8_t *deflate_at = out.data() + IDAT_AT + 8 + sizeof(ZLIB_HEADER);
    const Coding coding = runs.coding(raw_bytes);
    size_t deflated = 0;
    if (coding == Coding::FAST) {
        thread_local FastDeflater fast;
        deflated = fast.compress(filtered.data(), raw_bytes, deflate_at, room);
    }
    if (deflated == 0) {
        // Also where the fast compressor's stream would not fit zlib's bound (incompressible rows).
        z_stream &stream = deflater.reset(coding == Coding::RUNS ? Z_RLE : Z_HUFFMAN_ONLY);
        stream.next_out = deflate_at;
        stream.avail_out = static_cast<uInt>(room);
        feed(stream, filtered.data(), raw_bytes, Z_FINISH);
        deflated = room - stream.avail_out;
    }
    put_u32(out.data() + IDAT_AT + 8 + sizeof(ZLIB_HEADER) + deflated,
            libdeflate_adler32(1, filtered.data(), raw_bytes));
    const size_t compressed = deflated + ZLIB_WRAPPER_BYTES;
    close_chunk_in_place(out, IDAT_AT, "IDAT", compressed);
    out.resize(IDAT_AT + 12 + compressed);
    const size_t end_at = out.size();
    out.resize(end_at + 12);
    close_chunk_in_place(out, end_at, "IEND", 0);
}

} // namespace zelvane
