/*
 * Checks the digest, hex and encryption helpers against published values, against the b3sum and
 * md5sum tools and against each other. File digests are compared for empty, small, one-MiB and
 * larger files, with a byte limit and a progress figure. They must be empty text for missing,
 * unreadable or non-regular files. Encryption of one buffer and encryption in pieces must give the
 * same bytes, and decryption must refuse a wrong key or a cut cipher text without logging the key.
 */
#include "zelvane/common/base/hashing.h"

#include "support/named_pipe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

// Runs a shell command and returns all it prints, or an empty string if the pipe cannot be opened.
std::string run_command(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    pclose(pipe);
    return output;
}

// Returns the text up to the first space, or all of it when there is none.
std::string first_word(const std::string &text) {
    return text.substr(0, text.find(' '));
}

std::shared_ptr<spdlog::logger> capturing_logger(std::ostringstream &out) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto logger = std::make_shared<spdlog::logger>("hashing_test", sink);
    // Trace level lets every message reach the stream, whatever its level.
    logger->set_level(spdlog::level::trace);
    return logger;
}

TEST(Hashing, Blake3PublishedVectors) {
    EXPECT_EQ(blake3_hex("", 0), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(blake3_hex("abc", 3), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Tile digests are made on worker threads; each test runs in a process of its own, so these are the first digests.
TEST(Hashing, Blake3DigestsOnManyThreadsAtOnceAgree) {
    // 65536 plus 17 bytes of one value are digested by eight threads at once, and each result must
    // match a digest made afterwards on this thread.
    const std::vector<uint8_t> data(65536 + 17, 0x5a);
    std::vector<std::string> digests(8);
    {
        std::vector<std::thread> threads;
        for (auto &digest : digests)
            threads.emplace_back([&data, &digest] { digest = blake3_hex(data.data(), data.size()); });
        for (auto &thread : threads)
            thread.join();
    }
    for (const auto &digest : digests)
        EXPECT_EQ(digest, blake3_hex(data.data(), data.size()));
}

TEST(Hashing, FileDigestsMatchB3sumAndLimits) {
    test::TempDir dir;
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"empty", 0}, {"small", 1000}, {"one_mib", 1048576}, {"bigger", 3 * 1048576 + 17}};
    for (const auto &c : cases) {
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        const auto path = dir / c.name;
        test::write_file_bytes(path, bytes);
        // With --no-names, b3sum prints the digest and a line feed with no space, so first_word
        // keeps the line feed and the call side adds one.
        const std::string expected = first_word(run_command("b3sum --no-names " + path.string()));
        double progress = -1.0;
        EXPECT_EQ(blake3_file_hex(path.string(), &progress) + "\n", expected == "" ? "" : expected) << c.name;
        EXPECT_EQ(blake3_file_hex(path.string()), blake3_hex(bytes.data(), bytes.size())) << c.name;
        // progress keeps its start value -1 for an empty file and ends at 100 for the others.
        if (c.size == 0) {
            EXPECT_EQ(progress, -1.0);
        } else {
            EXPECT_DOUBLE_EQ(progress, 100.0);
            // The third argument limits the bytes read: a limit of 1 digests only the first byte,
            // and a limit 100 past the end digests the whole file.
            EXPECT_EQ(blake3_file_hex(path.string(), nullptr, 1), blake3_hex(bytes.data(), 1)) << c.name;
            EXPECT_EQ(blake3_file_hex(path.string(), nullptr, c.size + 100), blake3_hex(bytes.data(), c.size));
        }
    }
    EXPECT_EQ(blake3_file_hex((dir / "missing").string()), "");
}

TEST(Hashing, Md5FileDigestsMatchMd5sumAndLimits) {
    test::TempDir dir;
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"empty", 0}, {"small", 1000}, {"one_mib", 1048576}, {"bigger", 2 * 1048576 + 5}};
    for (const auto &c : cases) {
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        const auto path = dir / c.name;
        test::write_file_bytes(path, bytes);
        double progress = -1.0;
        // md5sum prints the digest, then spaces and the name, so first_word drops the line feed
        // and both sides get one added.
        EXPECT_EQ(md5_file_hex(path.string(), &progress) + "\n",
                  first_word(run_command("md5sum " + path.string())) + "\n")
            << c.name;
        EXPECT_EQ(md5_file_hex(path.string()), md5_hex(bytes)) << c.name;
        EXPECT_DOUBLE_EQ(progress, 100.0) << c.name;
        EXPECT_EQ(md5_file_hex(path.string(), nullptr, 1), md5_hex(bytes.substr(0, 1))) << c.name;
    }
    test::write_file_bytes(dir / "abc", "abc");
    EXPECT_EQ(md5_file_hex((dir / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_file_hex((dir / "missing").string()), "");
    int asked = 0;
    // A callback that answers true at its first call stops the digest and leaves empty text; for
    // the 3-byte file it is asked once.
    EXPECT_EQ(md5_file_hex((dir / "abc").string(), nullptr, 0, [&] { return ++asked > 0; }), "");
    EXPECT_EQ(asked, 1);
}

TEST(Hashing, FileDigestsOfAFileThatFailsToReadAreEmpty) {
    // Reading this process's memory file at offset 0 fails with EIO: a digest of the bytes read so far would
    // pass for the digest of the file.
    EXPECT_EQ(blake3_file_hex("/proc/self/mem"), "");
    EXPECT_EQ(md5_file_hex("/proc/self/mem"), "");
}

// A pipe would block the open until someone writes, a device may never end: neither is opened, and the digest is
// empty.
TEST(Hashing, FileDigestsOfWhatIsNoRegularFileAreEmpty) {
    test::TempDir dir;
    test::NamedPipe pipe(dir / "pipe");
    std::filesystem::create_symlink("/dev/zero", dir / "device");
    for (const auto *name : {"pipe", "device"}) {
        const std::string path = (dir / name).string();
        EXPECT_EQ(pipe.finish([&] { return blake3_file_hex(path) + md5_file_hex(path); }), "") << name;
    }
}

TEST(Hashing, HexRoundTripAndLengthChecks) {
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fa0";
    std::array<uint8_t, 32> out{};
    out.fill(0xee);
    // Hex of 63 and of 65 characters is refused, and out keeps its 0xee fill.
    hex_to_digest(lower.substr(0, 63), out.data());
    EXPECT_EQ(out[0], 0xee);
    hex_to_digest(lower.substr(0, 65), out.data());
    EXPECT_EQ(out[0], 0xee);
    const std::string hex64 = "ab" + lower.substr(2, 62);
    hex_to_digest(hex64, out.data());
    // The round trip gives back the lower-case text, so digest_to_hex writes lower case.
    EXPECT_EQ(digest_to_hex(out.data()), hex64);
    std::string upper = hex64;
    for (auto &ch : upper)
        ch = static_cast<char>(toupper(ch));
    std::array<uint8_t, 32> from_upper{};
    hex_to_digest(upper, from_upper.data());
    // Upper-case hex parses to the same bytes. digest_differs gives 0 for equal digests and 1 once
    // a single bit of the last byte flips.
    EXPECT_EQ(digest_differs(out.data(), from_upper.data()), 0);
    from_upper[31] ^= 1;
    EXPECT_EQ(digest_differs(out.data(), from_upper.data()), 1);
}

TEST(Hashing, Md5MatchesMd5sum) {
    for (const std::string text : {"", "abc", "Zelvane collection"}) {
        // printf '%s' adds no line feed, so md5sum digests the text alone; reading standard input,
        // it prints "-" after the digest.
        const std::string expected = first_word(run_command("printf '%s' '" + text + "' | md5sum"));
        EXPECT_EQ(md5_hex(text), expected.substr(0, 32)) << text;
    }
}

TEST(Hashing, CipherTextInPiecesIsTheGatheredOne) {
    std::ostringstream log;
    auto logger = capturing_logger(log);
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    key.fill(0x21);
    iv.fill(0x43);
    // Parts of odd lengths around the pieces' size of 4 MiB, so that blocks and pieces straddle parts.
    std::vector<uint8_t> bytes((size_t{9} << 20) + 77);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    // The last case's parts total 8 MiB plus 28 bytes, with an empty part in the middle.
    const struct {
        std::vector<size_t> lengths;
    } cases[] = {{{0}}, {{5}}, {{bytes.size()}}, {{3, (size_t{4} << 20) - 1, 0, 17, (size_t{4} << 20) + 9}}};
    for (const auto &c : cases) {
        std::vector<std::span<const uint8_t>> parts;
        size_t at = 0;
        for (const size_t length : c.lengths) {
            parts.emplace_back(bytes.data() + at, length);
            at += length;
        }
        // plain gathers the parts into one buffer: the first at bytes of the pattern.
        const std::vector<uint8_t> plain(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        std::vector<uint8_t> whole;
        ASSERT_TRUE(encrypt_buffer(plain, key.data(), iv.data(), whole, logger));
        std::vector<uint8_t> pieced;
        size_t pieces = 0;
        ASSERT_TRUE(encrypt_pieces(
            parts, key.data(), iv.data(),
            [&](std::span<const uint8_t> piece) {
                // A piece holds at most 4 MiB of plain text plus one 16-byte block of padding.
                EXPECT_LE(piece.size(), (size_t{4} << 20) + 16);
                pieced.insert(pieced.end(), piece.begin(), piece.end());
                ++pieces;
            },
            logger));
        EXPECT_EQ(pieced, whole) << at << " bytes";
        // Each full 4 MiB needs a piece of its own: at >> 22 is 2 for 9 MiB plus 77 bytes and for
        // 8 MiB plus 28, and 0 for the short cases.
        EXPECT_GE(pieces, at >> 22) << at << " bytes";
        std::vector<uint8_t> back;
        ASSERT_TRUE(aes256cbc_decrypt(pieced, key.data(), iv.data(), back, logger));
        EXPECT_EQ(back, plain);
    }
}

TEST(Hashing, AesRoundTripAndWrongKey) {
    std::ostringstream log;
    auto logger = capturing_logger(log);
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    ASSERT_TRUE(generate_key_iv(key.data(), iv.data()));
    for (size_t length : {0u, 1u, 16u, 1000u}) {
        std::vector<uint8_t> plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> cipher, back;
        ASSERT_TRUE(encrypt_buffer(plain, key.data(), iv.data(), cipher, logger));
        // Padding adds 1 to 16 bytes: 0 and 1 bytes give 16, 16 bytes give 32, and 1000 give 1008.
        EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16);
        ASSERT_TRUE(aes256cbc_decrypt(cipher, key.data(), iv.data(), back, logger));
        EXPECT_EQ(back, plain);
    }
    // A wrong key gives valid padding by chance about once in 256 keys, so this part uses fixed ones.
    key.fill(0x5a);
    iv.fill(0x3c);
    std::vector<uint8_t> plain(100, 7), cipher, back;
    ASSERT_TRUE(encrypt_buffer(plain, key.data(), iv.data(), cipher, logger));
    auto wrong_key = key;
    wrong_key[0] ^= 0xff;
    EXPECT_FALSE(aes256cbc_decrypt(cipher, wrong_key.data(), iv.data(), back, logger));
    // The refusal is logged with an error code and the library's own text.
    EXPECT_NE(log.str().find("Error finalizing decryption: 0 - "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("bad decrypt"), std::string::npos) << log.str();
    // Dropping the last byte leaves 111 bytes, not a whole number of 16-byte blocks, so decryption
    // fails even with the right key.
    cipher.pop_back();
    EXPECT_FALSE(aes256cbc_decrypt(cipher, key.data(), iv.data(), back, logger));
    // The key's hex text must not appear anywhere in what was logged.
    EXPECT_EQ(log.str().find(digest_to_hex(key.data())), std::string::npos);
}

} // namespace
} // namespace zelvane
