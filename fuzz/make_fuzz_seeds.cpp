// Writes the seed corpus of every fuzz target: valid inputs made by the project's own writers (raw files, tile
// records, index files, descriptions, checkpoints, tags, configuration), the project's Markdown files and, when
// given, the first kilobytes of real raw recordings.
//
//   make_fuzz_seeds <corpus folder> [<Markdown file or raw recording> ...]
#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzz_support.h"
#include "support/guppi_writer.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/cloud/dynamodb_json.h"
#include "zelvane/common/collection/attribute_value.h"
#include "zelvane/common/collection/metadatum_record.h"
#include "zelvane/common/collection/tag.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

// Output root for every seed; main sets it from the first argument before any seed is written, and
// each seed call builds its paths from it.
fs::path corpus;

// Each target gets its own subfolder, made on demand, and a seed with a name already there is
// replaced, since the ofstream truncates.
void seed(const std::string &target, const std::string &name, const std::string &bytes) {
    fs::create_directories(corpus / target);
    std::ofstream(corpus / target / name, std::ios::binary) << bytes;
}

void seed(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
    seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// Reads the whole file and then keeps at most `limit` bytes; the default SIZE_MAX keeps
// everything. A file that cannot be opened yields an empty string, because the stream iterator
// starts at its end.
std::string file_bytes(const fs::path &path, size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    return bytes.substr(0, limit);
}

void raw_files(const fs::path &scratch) {
    struct Variant {
        const char *name;
        test::SyntheticGuppiConfig config;
    } variants[] = {
        {"8bit", {.nbits = 8, .nchan = 2, .samples_per_block = 64}},
        {"2bit", {.nbits = 2, .nchan = 4, .samples_per_block = 64}},
        {"overlap_directio", {.nbits = 8, .nchan = 2, .samples_per_block = 64, .overlap = 16, .directio = true}},
        {"lower_sideband", {.nbits = 8, .nchan = 2, .npol = 1, .chan_bw_mhz = -1.0, .samples_per_block = 32}},
    };
    // Each variant gives three seeds: the header alone for the header target, and a clean file and
    // a damaged file for the reader target.
    for (auto &variant : variants) {
        // Every variant has at least two channels, so channel 1 exists for the single 1000 Hz
        // tone.
        variant.config.tones = {{.channel = 1, .offset_hz = 1000.0}};
        const test::SyntheticGuppiWriter writer(variant.config);
        seed("guppi_header_fuzz", variant.name, writer.header_bytes(0));
        // One scratch path per variant is written twice; the second write replaces the first after
        // its bytes have been read.
        const fs::path path = scratch / (std::string(variant.name) + ".raw");
        writer.write_file(path, writer.contiguous_blocks(0, 3));
        seed("guppi_reader_fuzz", variant.name, file_bytes(path));
        // This two-entry block list gives the reader a file unlike the contiguous one; it is
        // stored under the variant name with "_damaged" appended.
        writer.write_file(path, {{0, false}, {64, true}});
        seed("guppi_reader_fuzz", std::string(variant.name) + "_damaged", file_bytes(path));
    }
}

void tile_records() {
    // A picture of 4 rows by 8 columns and a mask that is 255 everywhere.
    cv::Mat image(4, 8, CV_8U), mask(4, 8, CV_8U, cv::Scalar(255));
    cv::randu(image, 0, 256);
    std::vector<uint8_t> png, max_png, mask_png;
    encode_tile_png(image, png);
    // 8-bit addition saturates at 255, so every pixel of the max picture is at least the matching
    // pixel of the image.
    encode_tile_png(image + 10, max_png);
    encode_tile_png(mask, mask_png);
    flatbuffers::FlatBufferBuilder builder;
    // The three byte vectors go into the builder before the tile table that refers to them, as
    // FlatBuffers requires.
    const auto a = builder.CreateVector(png);
    const auto b = builder.CreateVector(max_png);
    const auto c = builder.CreateVector(mask_png);
    builder.Finish(build_zls_tile(builder, 0, 3, 5, 0, 0, 5.1f, 51.0f, a, b, c));
    seed("parent_tile_builder_fuzz", "tile",
         std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()));
}

// The pictures of the Explorer's view: a spectrogram tile and an IQ tile of 8 x 4 pixels at index 0.
void view_tiles() {
    // The IQ picture has four 8-bit channels. The spectrogram picture and mask match the ones in
    // tile_records.
    cv::Mat image(4, 8, CV_8U), mask(4, 8, CV_8U, cv::Scalar(255)), iq(4, 8, CV_8UC4);
    cv::randu(image, 0, 256);
    // The upper bound is exclusive, so each channel spans 0 to 255.
    cv::randu(iq, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<uint8_t> image_png, mask_png, iq_png;
    encode_tile_png(image, image_png);
    encode_tile_png(mask, mask_png);
    // The IQ picture goes through plain cv::imencode, not encode_tile_png.
    cv::imencode(".png", iq, iq_png);
    const auto bytes_of = [](const flatbuffers::FlatBufferBuilder &builder) {
        return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    };

    flatbuffers::FlatBufferBuilder zls;
    const auto zls_image = zls.CreateVector(image_png);
    // The image PNG also serves as the max picture, so both pictures decode to the same pixels.
    const auto zls_max = zls.CreateVector(image_png);
    const auto zls_mask = zls.CreateVector(mask_png);
    // The plane target drops any tile whose ti or fi is not 0, so this seed keeps those indices at
    // 0.
    zls.Finish(build_zls_tile(zls, 0, 0, 0, 0, 0, 5.1f, 51.0f, zls_image, zls_max, zls_mask));
    seed("plane_content_fuzz", "tile", bytes_of(zls));

    flatbuffers::FlatBufferBuilder iqs;
    const auto iq_image = iqs.CreateVector(iq_png);
    const auto iq_mask = iqs.CreateVector(mask_png);
    const IQTileOrigin origin(0, 0.0, 0.0);
    iqs.Finish(build_iqs_tile(iqs, 0, 0, 0, 0, 0, origin, 20.0f, -100.0f, iq_image, iq_mask));
    seed("iq_plane_content_fuzz", "tile", bytes_of(iqs));
}

void index_files() {
    std::string bytes;
    // Zero-initialised. Only the first byte changes per record, so the four digests differ.
    TileDigest digest{};
    for (int64_t i = 0; i < 4; ++i) {
        digest[0] = static_cast<uint8_t>(i);
        // i runs from 0 to 3; for example, i = 3 gives the arguments 3, 1, 1, 0, 300 and 100.
        const auto record = metadatum_record(i, i % 2, i / 2, 0, 100 * i, 100, 0, digest);
        bytes.append(record.begin(), record.end());
    }
    seed("tile_index_loaders_fuzz", "four_records", bytes);
    // The first 88 bytes are appended after the four records. 88 is also the stride by which the
    // index target multiplies its first input byte.
    const auto repeated = bytes.substr(0, 88);
    seed("tile_index_loaders_fuzz", "duplicate", bytes + repeated);
}

void descriptions_and_checkpoints(const fs::path &scratch) {
    const auto collection = fuzz::fixed_collection();
    const auto log = fuzz::silent_logger();
    // Encrypting with the key and IV from fixed_collection gives the same bytes the zlc target can
    // decrypt with its own fixed_collection.
    const std::vector<uint8_t> plain = build_zlc_flatbuffer(*collection);
    seed("zlc_file_fuzz", "plain", plain);
    std::vector<uint8_t> encrypted;
    encrypt_buffer(plain, collection->encryption_key.data(), collection->encryption_iv.data(), encrypted, log);
    seed("zlc_file_fuzz", "encrypted", encrypted);

    // The same basename.chk path inside a scratch folder that the checkpoint target writes to and
    // reads back.
    const auto stored = scratch / (collection->basename + ".chk");
    // Each checkpoint gives two seeds: the decrypted buffer, which the target encrypts before
    // reading, and the stored bytes, which the target writes as they are.
    const auto plain_checkpoint = [&](const std::string &name) {
        const std::string bytes = file_bytes(stored);
        std::vector<uint8_t> decrypted;
        aes256cbc_decrypt(std::vector<uint8_t>(bytes.begin(), bytes.end()), collection->encryption_key.data(),
                          collection->encryption_iv.data(), decrypted, log);
        seed("checkpoint_file_fuzz", name, decrypted);
        seed("checkpoint_file_fuzz", name + "_stored", bytes);
    };
    // Each save must come before its read; the finalize save rewrites the same file, so each read
    // sees only the latest checkpoint.
    save_simple_checkpoint(scratch.string(), collection, CHECKPOINT_KEY_CREATED, log);
    plain_checkpoint("key_created");
    save_finalize_checkpoint(scratch.string(), collection, FINALIZE_PUBLISHED, log);
    plain_checkpoint("finalize");
}

void tags() {
    Tag tag("0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f", "local", "ea51b91d64957acc4209c2ebab63faf9",
            zelvane_plugins::PortalBounds(10, 20, 1e9, 1.001e9, -90, -70), 4, 2, "ada", "narrow drifting line",
            1700000000123);
    // All four pictures are filled in, so the tag target's parse with pictures has image data to
    // decode.
    tag.spectrum_image = cv::Mat(6, 8, CV_32FC1, cv::Scalar(-80.0f));
    tag.mask_image = cv::Mat(6, 8, CV_8UC1, cv::Scalar(255));
    tag.candidate_image = cv::Mat::zeros(6, 8, CV_8UC1);
    tag.thumbnail_image = cv::Mat(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    // The single comment carries the tag's own uuid.
    tag.comments = {{"c1", tag.uuid, 1, 1, "seen it too", "bob", 300, 0, 0, 0, 2, 0, 0}};
    seed("tag_fuzz", "tag", tag.tag_to_flatbuffer());
}

void texts(const fs::path &scratch, const std::vector<fs::path> &files) {
    // The defaults as a configuration file would hold them.
    setenv("ZELVANE_SHARE", (scratch / "share").c_str(), 1);
    YAML::Emitter emitter;
    emitter << ConfigStruct().to_yaml();
    // The emitter's text is copied into a string while the emitter is still in scope.
    seed("config_fuzz", "defaults", std::string(emitter.c_str()));

    // One entry for each AttributeValue maker used here; numbers are passed as text, as in the
    // DynamoDB format.
    const AttributeMap item = {{"uuid", AttributeValue::make_s("0f8e2b1c")},
                               {"size", AttributeValue::make_n("12.5")},
                               {"key", AttributeValue::make_b({0x00, 0xff})},
                               {"public", AttributeValue::make_bool(true)},
                               {"none", AttributeValue::make_null()},
                               {"bounds", AttributeValue::make_m({{"low", AttributeValue::make_n("1")}})},
                               {"votes", AttributeValue::make_l({AttributeValue::make_n("1")})},
                               {"names", AttributeValue::make_ss({"a", "b"})},
                               {"ids", AttributeValue::make_ns({"1", "2"})},
                               {"blobs", AttributeValue::make_bs({{0x01}, {0x02}})}};
    // Written with the same module whose parser the dynamodb target calls, so the seed has the
    // shape that parser reads back.
    seed("dynamodb_json_fuzz", "item", attribute_map_to_json_text(item));

    // 32 lowercase hex characters, the length and alphabet that the listing target's pattern and
    // checks demand.
    const std::string basename = "ea51b91d64957acc4209c2ebab63faf9";
    // An index page with one link per listed kind, numbered zls and iqs names, and a parent link;
    // iqs is not among the kinds the target's pattern accepts.
    seed("listing_page_fuzz", "nginx_index",
         "<html><head><title>Index of /</title></head><body><h1>Index of /</h1><hr><pre>"
         "<a href=\"../\">../</a>\n<a href=\"" +
             basename + ".uuid\">" + basename + ".uuid</a> 14-Dec-2026 10:00 36\n<a href=\"" + basename + ".zlc\">" +
             basename + ".zlc</a>\n<a href=\"" + basename + ".zlm\">" + basename + ".zlm</a>\n<a href=\"" + basename +
             "-0.zls\">" + basename + "-0.zls</a>\n<a href=\"" + basename + "-12.iqs\">" + basename +
             "-12.iqs</a>\n</pre><hr></body></html>\n");
    // A bare line of names with extra characters before and after the basename, and no HTML.
    seed("listing_page_fuzz", "plain_list",
         basename + ".zlc " + basename + "0.zlm _" + basename + ".zls " + basename + ".zlsx " + basename + "-.uuid\n");
    // A truncated listing whose token, ETag and prefix hold named, hex and decimal entities for
    // xml_unescape and the listing parser.
    seed("s3_client_fuzz", "listing",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>zelvane</Name><IsTruncated>true"
         "</IsTruncated><NextContinuationToken>abc&amp;def</NextContinuationToken><Contents><Key>a/b.zlc</Key>"
         "<LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>&quot;d41d8&quot;</ETag><Size>1024</Size>"
         "</Contents><CommonPrefixes><Prefix>a/&#x41;&#66;/</Prefix></CommonPrefixes></ListBucketResult>");

    // Files ending in .md go to the Markdown target whole. Any other file is taken as a raw
    // recording, and only its first 16384 bytes are kept. A later file with the same filename
    // replaces the seed of an earlier one.
    for (const auto &file : files) {
        if (file.extension() == ".md")
            seed("markdown_document_fuzz", file.filename().string(), file_bytes(file));
        else
            seed("guppi_header_fuzz", file.filename().string(), file_bytes(file, 16384));
    }
    seed("markdown_document_fuzz", "sample",
         "# Title\n\nSome *emphasis*, **strong**, `code` and a [link](https://example.org).\n\n"
         "1. one\n2. two\n   * nested\n\n> quoted\n\n```\nblock\n```\n\n---\n<https://example.org> &amp;\n");
}

} // namespace

int main(int argc, char **argv) {
    // Without a corpus folder nothing is written, and the exit status is 2.
    if (argc < 2) {
        std::cerr << "usage: make_fuzz_seeds <corpus folder> [<Markdown file or raw recording> ...]\n";
        return 2;
    }
    corpus = argv[1];
    // Called before the writers, which take loggers.
    fuzz::quiet_loggers();
    // The scratch folder is removed at exit, after main returns.
    const fs::path scratch = fuzz::scratch_dir();
    raw_files(scratch);
    tile_records();
    view_tiles();
    index_files();
    descriptions_and_checkpoints(scratch);
    tags();
    // Everything after the corpus folder goes to texts as input files.
    texts(scratch, std::vector<fs::path>(argv + 2, argv + argc));
    return 0;
}
