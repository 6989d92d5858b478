// The file sink: raw complex-float bytes, SigMF recordings, file names and their safety, settings files.
#include "zelvane/client/frontend/iq_proc_sinks/file_sink.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/noted_click.h"
#include "support/share_dir_fixture.h"
#include "support/temp_dir.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstring>
#include <fstream>
#include <set>

namespace zelvane {
namespace {

using zelvane_plugins::FileOutput;
using zelvane_plugins::IQSamples;
using zelvane_plugins::PortalBounds;

// Every sink in these tests is built over this collection, and only the description changes. The
// description reaches the automatic stem and the zelvane:object key of the SigMF metadata. The
// SigMF test below expects this collection's two file names, freq_res_hz 64, swap_iq true and
// invert_channel_order false.
std::shared_ptr<ZelCollection> make_collection(const std::string &description) {
    auto meta = make_zlc_metadata({{"blc00_guppi_a.0000.raw", "00"}, {"blc00_guppi_a.0001.raw", "11"}}, true, true,
                                  false, 0, 1024, 0, {32, 16}, 2048.0, 0.5);
    meta->description = description;
    return std::make_shared<ZelCollection>(meta);
}

// nchans channels of n samples; value k of the interleaved file (sample k / nchans of channel k % nchans) is k + 0.5j.
std::vector<IQSamples> numbered_channels(size_t nchans, size_t n) {
    std::vector<IQSamples> channels(nchans, IQSamples(n));
    for (size_t s = 0; s < n; ++s) {
        for (size_t c = 0; c < nchans; ++c) {
            // With nchans 2, channel 1 sample 3 gets k = 3 x 2 + 1 = 7, that is 7 + 7.5j, the
            // eighth complex value of the interleaved file.
            const auto k = static_cast<float>(s * nchans + c);
            channels[c][s] = {k, k + 0.5f};
        }
    }
    return channels;
}

// The bytes a reader expects: value k as two 32-bit floats, in the given byte order.
std::string expected_bytes(size_t values, bool big) {
    std::string bytes;
    for (size_t k = 0; k < values; ++k) {
        // The real part comes first, then the imaginary part, which is the memory layout of
        // std::complex<float>.
        for (const float part : {static_cast<float>(k), static_cast<float>(k) + 0.5f}) {
            char word[4];
            std::memcpy(word, &part, 4);
            // For big-endian, the four bytes of each float are reversed on their own, never the
            // eight bytes of the whole complex value. The unswapped bytes are in the host's order,
            // so the "little" expectations match little-endian hosts.
            if (big) {
                std::swap(word[0], word[3]);
                std::swap(word[1], word[2]);
            }
            bytes.append(word, 4);
        }
    }
    return bytes;
}

class FileSinkTest : public test::ShareDirFixture {
protected:
    // Each test gets a freshly written Config and an empty out folder under the fixture's share
    // directory.
    void SetUp() override {
        test::ensure_engine_loggers();
        test::ensure_loggers({"FileSink"});
        Config::create_instance();
        Config::write_instance();
        out_dir = dir / "out";
        std::filesystem::create_directories(out_dir);
    }
    // The Config is released so the next test creates its own.
    void TearDown() override { Config::release_instance(); }

    // The sink is pointed at out_dir, so every file a test writes lands in the temporary tree,
    // where the tests list and read it.
    std::unique_ptr<FileSink> make_sink(const std::string &description = "Voyager 1") {
        auto sink = std::make_unique<FileSink>(make_collection(description));
        sink->set_output_dir(out_dir.string());
        return sink;
    }

    std::filesystem::path out_dir;
};

TEST_F(FileSinkTest, Cf32FileHoldsTheInterleavedSamplesByteForByteInEitherOrder) {
    const struct {
        const char *endian;
        const char *name;
        bool big;
    } cases[] = {{"little", "obs_1.2chan.cf32_le", false}, {"big", "obs_1.2chan.cf32_be", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.endian);
        auto sink = make_sink();
        ASSERT_TRUE(sink->set_filetype("cf32"));
        // With the custom pattern, the file name is the stem, the channel count, and the type with
        // its byte order, as obs_1.2chan.cf32_le here.
        ASSERT_TRUE(sink->set_pattern("custom"));
        ASSERT_TRUE(sink->set_endian(c.endian));
        sink->set_output_stem("obs_1");
        // No portal bounds are given, and a cf32 file still completes without them.
        sink->ingest(FileOutput{numbered_channels(2, 1000)}, nullptr, "com.zelvane.iq_proc.noop_file");
        EXPECT_EQ(sink->get_state(), FileSink::COMPLETE);
        const std::string bytes = test::read_file_bytes(out_dir / c.name);
        // 2 channels x 1000 samples x 8 bytes per complex float gives 16000 bytes, that is 2000
        // interleaved values.
        ASSERT_EQ(bytes.size(), 16000u);
        EXPECT_TRUE(bytes == expected_bytes(2000, c.big));
        if (!c.big) {
            // numpy.fromfile(..., complex64)[n * nchans + chan]: sample 3 of channel 1 is value 7.
            std::complex<float> value;
            // Value 7 begins at byte 7 x 8 = 56.
            std::memcpy(&value, bytes.data() + 7 * 8, 8);
            EXPECT_EQ(value, std::complex<float>(7.0f, 7.5f));
        }
    }
}

TEST_F(FileSinkTest, SigmfRecordingHasValidMetadataAndTheSameSamples) {
    auto sink = make_sink("Voyager 1");
    // No filetype is set, so this recording uses the default, sigmf, which writes a .sigmf-data
    // file and a .sigmf-meta file under the same stem.
    ASSERT_TRUE(sink->set_pattern("custom"));
    sink->set_output_stem("rec");
    PortalBounds bounds(1700000000.75, 1700000001.75, 100.0, 300.0, -10.0, 10.0);
    sink->ingest(FileOutput{numbered_channels(2, 50)}, &bounds, "com.zelvane.iq_proc.noop_file");
    ASSERT_EQ(sink->get_state(), FileSink::COMPLETE);

    // 2 channels x 50 samples give 100 interleaved values, in little-endian order, since no endian
    // was set.
    EXPECT_TRUE(test::read_file_bytes(out_dir / "rec.sigmf-data") == expected_bytes(100, false));
    const std::string text = test::read_file_bytes(out_dir / "rec.sigmf-meta");
    const auto meta = nlohmann::json::parse(text);
    // SigMF 1.x: the three top-level objects, the required global keys, one capture at sample 0.
    ASSERT_TRUE(meta.contains("annotations") && meta["annotations"].is_array());
    const auto &global = meta["global"];
    EXPECT_EQ(global["core:datatype"], "cf32_le");
    EXPECT_EQ(global["core:version"].get<std::string>().rfind("1.", 0), 0u);
    EXPECT_EQ(global["core:num_channels"], 2);
    EXPECT_DOUBLE_EQ(global["core:sample_rate"].get<double>(), 200.0);
    EXPECT_EQ(global["core:author"], "Zelvane");
    EXPECT_EQ(global["zelvane:object"], "Voyager 1");
    EXPECT_EQ(global["zelvane:iq_proc_name"], "com.zelvane.iq_proc.noop_file");
    EXPECT_EQ(global["zelvane:collection_params"]["files"],
              nlohmann::json::array({"blc00_guppi_a.0000.raw", "blc00_guppi_a.0001.raw"}));
    EXPECT_DOUBLE_EQ(global["zelvane:collection_params"]["freq_res_hz"].get<double>(), 64.0);
    EXPECT_EQ(global["zelvane:collection_params"]["swap_iq"], true);
    EXPECT_EQ(global["zelvane:collection_params"]["invert_channel_order"], false);
    // The "zelvane" namespace is declared as an optional extension.
    ASSERT_EQ(global["core:extensions"].size(), 1u);
    EXPECT_EQ(global["core:extensions"][0]["name"], "zelvane");
    ASSERT_EQ(meta["captures"].size(), 1u);
    const auto &capture = meta["captures"][0];
    EXPECT_EQ(capture["core:global_index"], 0);
    EXPECT_EQ(capture["core:sample_start"], 0);
    EXPECT_DOUBLE_EQ(capture["core:frequency"].get<double>(), 200.0);
    // This is the same text that sigmf_datetime gives for the bounds' first value, 1700000000.75,
    // with its fraction kept.
    EXPECT_EQ(capture["core:datetime"], "2023-11-14T22:13:20.75Z");
    // Written with an indent of two and sorted keys.
    EXPECT_NE(text.find("{\n  \"annotations\": [],\n  \"captures\": ["), std::string::npos) << text;
}

// A recording is replaced as a pair: when either of its two files cannot take the new version (here a folder in its
// place), the old data and the old metadata both stay as they were, and no temporary file is left; when both can,
// both are new.
TEST_F(FileSinkTest, ASigmfRecordingIsReplacedWholeOrNotAtAll) {
    const PortalBounds bounds(1700000000.0, 1700000001.0, 100.0, 300.0, 0.0, 0.0);
    // Each call builds a new sink, so every recording starts from default settings apart from the
    // custom stem.
    const auto record = [&](const std::string &stem) {
        auto sink = make_sink();
        EXPECT_TRUE(sink->set_pattern("custom"));
        sink->set_output_stem(stem);
        sink->ingest(FileOutput{numbered_channels(2, 50)}, &bounds, "com.zelvane.iq_proc.noop_file");
        return sink->get_state();
    };
    // The names directly inside a folder are collected to prove that no temporary file is left
    // beside the recording.
    const auto files_in = [](const std::filesystem::path &folder) {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const struct {
        const char *blocked; // the file that a folder stands in for
        const char *kept;    // the old file beside it that must stay
    } cases[] = {{"rec.sigmf-meta", "rec.sigmf-data"}, {"rec.sigmf-data", "rec.sigmf-meta"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocked);
        std::filesystem::remove_all(out_dir);
        // A folder with something inside stands where one file of the pair would go, so that file
        // cannot be written over.
        std::filesystem::create_directories(out_dir / c.blocked / "inside");
        test::write_file_bytes(out_dir / c.kept, "old");
        // The blocked file fails the whole ingest, and the other file of the pair keeps its "old"
        // content.
        EXPECT_EQ(FileSink::FAILED, record("rec"));
        EXPECT_EQ("old", test::read_file_bytes(out_dir / c.kept));
        EXPECT_TRUE(std::filesystem::is_directory(out_dir / c.blocked / "inside"));
        // Exactly two names are present: the kept file and the blocked folder. Any leftover
        // temporary file would add a third.
        EXPECT_EQ((std::set<std::string>{"rec.sigmf-data", "rec.sigmf-meta"}), files_in(out_dir));
    }
    std::filesystem::remove_all(out_dir);
    std::filesystem::create_directories(out_dir);
    // This time both files are present as plain files with old content, so both are replaced: the
    // data with the new bytes and the metadata with valid JSON.
    test::write_file_bytes(out_dir / "rec.sigmf-data", "old");
    test::write_file_bytes(out_dir / "rec.sigmf-meta", "old");
    ASSERT_EQ(FileSink::COMPLETE, record("rec"));
    EXPECT_TRUE(test::read_file_bytes(out_dir / "rec.sigmf-data") == expected_bytes(100, false));
    EXPECT_EQ(2,
              nlohmann::json::parse(test::read_file_bytes(out_dir / "rec.sigmf-meta"))["global"]["core:num_channels"]);
    EXPECT_EQ((std::set<std::string>{"rec.sigmf-data", "rec.sigmf-meta"}), files_in(out_dir));
}

// The recording's declared data type is the byte order its samples were written in; the sink writes 32-bit floats
// only, so every recording is "cf32" in one order or the other.
TEST_F(FileSinkTest, SigmfDatatypeNamesTheByteOrderOfItsSamples) {
    const struct {
        const char *endian;
        const char *datatype;
        bool big;
    } cases[] = {{"big", "cf32_be", true}, {"little", "cf32_le", false}, {"system", "cf32_le", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.endian);
        auto sink = make_sink();
        ASSERT_TRUE(sink->set_pattern("custom"));
        ASSERT_TRUE(sink->set_endian(c.endian));
        sink->set_output_stem(std::string("rec_") + c.endian);
        PortalBounds bounds(1700000000.0, 1700000001.0, 100.0, 300.0, 0.0, 0.0);
        // 3 channels x 40 samples give 120 interleaved values.
        sink->ingest(FileOutput{numbered_channels(3, 40)}, &bounds, "com.zelvane.iq_proc.noop_file");
        ASSERT_EQ(sink->get_state(), FileSink::COMPLETE);
        const auto meta =
            nlohmann::json::parse(test::read_file_bytes(out_dir / (std::string("rec_") + c.endian + ".sigmf-meta")));
        EXPECT_EQ(meta["global"]["core:datatype"], c.datatype);
        EXPECT_EQ(meta["global"]["core:num_channels"], 3);
        EXPECT_TRUE(test::read_file_bytes(out_dir / (std::string("rec_") + c.endian + ".sigmf-data")) ==
                    expected_bytes(120, c.big));
    }
}

TEST_F(FileSinkTest, SigmfDateTimeKeepsTheFraction) {
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{1700000000.0, "2023-11-14T22:13:20Z"},
                 {1700000000.75, "2023-11-14T22:13:20.75Z"},
                 {1700000000.123456, "2023-11-14T22:13:20.123456Z"},
                 {1700000000.9999999, "2023-11-14T22:13:21Z"},
                 {0.5, "1970-01-01T00:00:00.5Z"},
                 {NAN, ""}};
    for (const auto &c : cases) {
        // The fraction is printed without trailing zeros and kept to six digits, as .123456 shows,
        // while .9999999 carries into the seconds. A whole second prints no fraction, and NaN
        // gives an empty string.
        EXPECT_EQ(FileSink::sigmf_datetime(c.seconds), c.text) << c.seconds;
    }
}

TEST_F(FileSinkTest, CustomStemValidation) {
    const struct {
        const char *stem;
        const char *result;
    } cases[] = {{"", "Can't be empty"},
                 {"a b", "Only a-z A-Z 0-9 _ - . allowed"},
                 {"x/y", "Only a-z A-Z 0-9 _ - . allowed"},
                 {"run-2.alpha", "Valid"}};
    auto sink = make_sink();
    for (const auto &c : cases) {
        // validate_output_stem checks the stem last set and returns a message, "Valid" when it
        // passes. Empty stems are refused, and so is anything but letters, digits, underscore,
        // hyphen and dot, which keeps spaces and slashes out.
        sink->set_output_stem(c.stem);
        EXPECT_EQ(sink->validate_output_stem(), c.result) << c.stem;
    }
    test::LogCapture log({"FileSink"});
    // The pattern is made custom so that the refused stem is the one ingest uses. The refusal then
    // becomes the ingest error, is logged once at debug, and no file is made.
    sink->set_pattern("custom");
    sink->set_output_stem("x/y");
    sink->ingest(FileOutput{numbered_channels(1, 4)}, nullptr, "p");
    EXPECT_EQ(sink->get_state(), FileSink::FAILED);
    EXPECT_EQ(sink->get_ingest_error(), "Invalid custom output_stem: Only a-z A-Z 0-9 _ - . allowed");
    EXPECT_EQ(log.count("debug", "Invalid custom output_stem"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(out_dir));
}

TEST_F(FileSinkTest, AutomaticStemIsTheDescriptionAndLocalTimeMadeSafe) {
    // TZ is set to UTC so that local time equals the UTC fields below, and it is restored at the
    // end. The old value is copied first because setenv may overwrite the text that getenv
    // returned.
    const char *old_tz = std::getenv("TZ");
    const std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // tm_year counts from 1900 and tm_mon from zero, and timegm reads the fields as UTC.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    const std::time_t when = timegm(&tm);
    const struct {
        std::string description;
        std::string stem;
    } cases[] = {{"Voyager 1", "Voyager 1_20240305_140709"},
                 {"../../etc/passwd", ".__.__etc_passwd_20240305_140709"},
                 {"a\\b..c\nd", "a_b._c_d_20240305_140709"},
                 {"...", "._._20240305_140709"},
                 {std::string(300, 'x'), std::string(219, 'x') + "_20240305_140709"},
                 // A cut never splits a character: 110 two-byte characters fill 220 bytes, one byte too many.
                 {[] {
                      std::string s;
                      for (int i = 0; i < 110; ++i) {
                          s += "\xc3\xa9";
                      }
                      return s;
                  }(),
                  [] {
                      std::string s;
                      for (int i = 0; i < 109; ++i) {
                          s += "\xc3\xa9";
                      }
                      return s + "_20240305_140709";
                  }()}};
    for (const auto &c : cases) {
        // Slashes, backslashes and newlines become underscores, and each ".." becomes "._", so
        // "../../etc/passwd" gives ".__.__etc_passwd" and "..." gives "._.". The description is
        // cut to 219 bytes before the 16-byte time suffix is added, 235 bytes in all.
        const std::string stem = FileSink::auto_stem(c.description, when);
        EXPECT_EQ(stem, c.stem);
        // None of these stems can name a subfolder or climb out of the output folder.
        EXPECT_EQ(stem.find('/'), std::string::npos);
        EXPECT_EQ(stem.find(".."), std::string::npos);
    }
    if (old_tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(FileSinkTest, AutomaticNamesStayInsideTheOutputDirectory) {
    for (const char *filetype : {"sigmf", "cf32"}) {
        SCOPED_TRACE(filetype);
        std::filesystem::remove_all(out_dir);
        std::filesystem::create_directories(out_dir / "sub");
        // The description starts with "../" and is 303 bytes long, so both the escaping and the
        // cut apply. The output goes to a subfolder, so anything written beside it would show up
        // in out_dir.
        auto sink = make_sink("../" + std::string(300, 'y'));
        sink->set_output_dir((out_dir / "sub").string());
        ASSERT_TRUE(sink->set_filetype(filetype));
        // 255 channels are accepted here, while RefusedChannelLayouts refuses 256.
        sink->ingest(FileOutput{numbered_channels(255, 2)}, nullptr, "p");
        ASSERT_EQ(sink->get_state(), FileSink::COMPLETE);
        // Everything went into the chosen folder, nothing beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir), {}), 1);
        const auto written = std::distance(std::filesystem::directory_iterator(out_dir / "sub"), {});
        // SigMF writes a data file and a metadata file, while cf32 writes one file.
        EXPECT_EQ(written, std::string(filetype) == "sigmf" ? 2 : 1);
        const std::string stem = sink->settings().output_stem;
        // The leading "../" became "._" followed by "_", and the y's follow.
        EXPECT_EQ(stem.rfind(".__yyy", 0), 0u) << stem;
    }
}

TEST_F(FileSinkTest, RefusedChannelLayouts) {
    const struct {
        std::vector<IQSamples> channels;
        const char *message;
    } cases[] = {{{}, "No channels"},
                 {numbered_channels(256, 2), "Too many channels for OpenCV"},
                 {{IQSamples(10), IQSamples(11)}, "nsamps is not consistent"}};
    // Each case fails before anything is written: no channels, 256 channels, or channels of 10 and
    // 11 samples. The message becomes the ingest error and is logged once at debug.
    for (const auto &c : cases) {
        test::LogCapture log({"FileSink"});
        auto sink = make_sink();
        sink->ingest(FileOutput{c.channels}, nullptr, "p");
        EXPECT_EQ(sink->get_state(), FileSink::FAILED);
        EXPECT_EQ(sink->get_ingest_error(), c.message);
        EXPECT_EQ(log.count("debug", c.message), 1) << c.message;
        EXPECT_TRUE(std::filesystem::is_empty(out_dir)) << c.message;
        // A good ingest afterwards clears the reason.
        sink->ingest(FileOutput{numbered_channels(1, 2)}, nullptr, "p");
        EXPECT_EQ(sink->get_state(), FileSink::COMPLETE);
        EXPECT_EQ(sink->get_ingest_error(), "");
        // That good ingest wrote a file, so the folder is emptied for the next case's check that
        // nothing was written.
        std::filesystem::remove_all(out_dir);
        std::filesystem::create_directories(out_dir);
    }
}

TEST_F(FileSinkTest, MissingOutputDirectoryEndsInError) {
    test::LogCapture log({"FileSink"});
    auto sink = make_sink();
    // The output folder does not exist, and the sink does not create it.
    sink->set_output_dir((out_dir / "missing").string());
    for (const char *filetype : {"sigmf", "cf32"}) {
        sink->set_filetype(filetype);
        sink->ingest(FileOutput{numbered_channels(2, 8)}, nullptr, "p");
        EXPECT_EQ(sink->get_state(), FileSink::FAILED);
        // The reason names the file that could not be written.
        const std::string reason = sink->get_ingest_error();
        // The message starts with this prefix and contains the path the sink tried, which holds
        // "missing".
        EXPECT_EQ(reason.find("Error occurred during generate: Unable to write "), 0u) << reason;
        EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
    }
    // One error line is logged per filetype, two in all.
    EXPECT_EQ(log.count("error", "Error occurred during generate"), 2);
    EXPECT_FALSE(std::filesystem::exists(out_dir / "missing"));
}

TEST_F(FileSinkTest, SettingsFileRoundTripAndItsRefusals) {
    const auto path = (dir / "com.zelvane.iq_sink.file_sink.yaml").string();
    auto sink = make_sink();
    sink->set_filetype("cf32");
    sink->set_pattern("custom");
    sink->set_endian("big");
    // The YAML keeps a fixed key order and writes sigmf_opts.layout and output_dir even for cf32.
    sink->save_config(path);
    EXPECT_EQ(test::read_file_bytes(path), "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\n"
                                           "endian: big\noutput_dir: " +
                                               out_dir.string() + "\n");

    auto fresh = make_sink();
    // The loaded output_dir replaces this one.
    fresh->set_output_dir("/elsewhere");
    fresh->reload_config(path);
    auto s = fresh->settings();
    EXPECT_EQ(s.filetype, "cf32");
    EXPECT_EQ(s.pattern, "custom");
    // byte_order is 0 for "big" here and 1 for "little" below.
    EXPECT_EQ(s.byte_order, 0);
    EXPECT_EQ(s.output_dir, out_dir.string());
    fresh->set_output_stem("obs_1");
    // The file is written with the loaded big-endian setting, as the _be suffix shows.
    fresh->ingest(FileOutput{numbered_channels(1, 3)}, nullptr, "p");
    EXPECT_TRUE(std::filesystem::exists(out_dir / "obs_1.1chan.cf32_be"));

    // A value not in its list keeps the previous choice of that key, with its own warning.
    test::write_file_bytes(path, "filetype: sigmf\npattern: fancy\nsigmf_opts:\n  layout: interleaved\n"
                                 "endian: little\noutput_dir: /tmp\n");
    {
        test::LogCapture log({"FileSink"});
        // The pattern "fancy" is refused and warned about once, and the previous "custom" stays.
        // The other keys of the same file are still taken.
        fresh->reload_config(path);
        EXPECT_EQ(log.count("warning", "Invalid pattern"), 1);
    }
    s = fresh->settings();
    EXPECT_EQ(s.pattern, "custom");
    EXPECT_EQ(s.filetype, "sigmf");
    EXPECT_EQ(s.byte_order, 1);

    // No file: the defaults of a failed load.
    {
        test::LogCapture log({"FileSink"});
        // A missing file resets every setting to its default, including those loaded before:
        // sigmf, auto, system with the native byte order, and the share directory as the output
        // folder.
        fresh->reload_config((dir / "none.yaml").string());
        EXPECT_EQ(log.count("warning", "Failed to reload config: "), 1);
    }
    s = fresh->settings();
    EXPECT_EQ(s.filetype, "sigmf");
    EXPECT_EQ(s.pattern, "auto");
    EXPECT_EQ(s.endian, "system");
    EXPECT_EQ(s.byte_order, FileSink::NATIVE_BYTE_ORDER);
    EXPECT_EQ(s.output_dir, get_share_dir().string());
}

TEST_F(FileSinkTest, ByteSwapRefusesAnythingButFloats) {
    cv::Mat words(1, 2, CV_32FC1);
    words.at<float>(0) = 1.0f;
    // 1.0f has the bits 0x3f800000. After its four bytes are reversed, they read back as
    // 0x0000803f on a little-endian host.
    change_endianness(&words);
    uint32_t bits;
    std::memcpy(&bits, words.ptr(), 4);
    EXPECT_EQ(bits, 0x0000803fu);
    cv::Mat bytes(1, 2, CV_8UC1);
    // An 8-bit matrix is refused with a cv::Exception.
    EXPECT_THROW(change_endianness(&bytes), cv::Exception);
}

// The settings and output panels in a real window: a custom stem that cannot name a file is refused in red, and the
// panel reports the state of the last write.
TEST_F(FileSinkTest, PanelsShowTheStemCheckAndTheState) {
    test::TempDir gui_share;
    // The harness draws into a real window, with its font settings under a temporary share
    // directory.
    test::GuiHarness harness{"client", test::program_font_settings(gui_share.path())};
    auto sink = make_sink();
    sink->set_pattern("custom");
    sink->set_filetype("cf32");
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("file sink", nullptr, ImGuiWindowFlags_NoDecoration);
        sink->show_settings();
        ImGui::Separator();
        sink->show_output();
        ImGui::End();
    };
    // This counts the pixels whose every channel lies between low and high. The names below take
    // the third channel high with the others low as red.
    const auto count_colour = [](const cv::Mat &shot, const cv::Scalar &low, const cv::Scalar &high) {
        cv::Mat hits;
        cv::inRange(shot, low, high, hits);
        return cv::countNonZero(hits);
    };
    const cv::Scalar red_low(0, 0, 200), red_high(40, 40, 255);
    const cv::Scalar green_low(0, 200, 0), green_high(40, 255, 40);

    sink->set_output_stem("x/y");
    // The invalid stem fails the ingest, so both panels have a refusal to show.
    sink->ingest(FileOutput{numbered_channels(1, 4)}, nullptr, "p");
    harness.frame(draw);
    const cv::Mat refused = harness.capture(draw);
    test::GuiHarness::save_screenshot(refused, "file_sink_refused_stem");
    // The check's message and "Error occurred", both red; nothing green.
    EXPECT_GT(count_colour(refused, red_low, red_high), 300);
    EXPECT_EQ(count_colour(refused, green_low, green_high), 0);

    sink->set_output_stem("obs_1");
    sink->ingest(FileOutput{numbered_channels(1, 4)}, nullptr, "p");
    ASSERT_EQ(sink->get_state(), FileSink::COMPLETE);
    harness.frame(draw);
    const cv::Mat written = harness.capture(draw);
    test::GuiHarness::save_screenshot(written, "file_sink_written");
    EXPECT_GT(count_colour(written, green_low, green_high), 50);
    EXPECT_EQ(count_colour(written, red_low, red_high), 0);
}

// A folder typed into the panel is a change of settings like a chosen one: without it the handler would keep the
// last run for the same request and write nothing into the folder the panel now shows.
TEST_F(FileSinkTest, TypedOutputFolderCountsAsAChange) {
    test::TempDir gui_share;
    test::GuiHarness harness{"client", test::program_font_settings(gui_share.path())};
    auto sink = make_sink();
    // The folder starts empty, so the typed text becomes the whole value.
    sink->set_output_dir("");
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("file sink", nullptr, ImGuiWindowFlags_NoDecoration);
        sink->show_settings();
        ImGui::End();
    };
    // Two frames drawn without input leave dirty false, since drawing alone is no change.
    harness.frame(draw);
    harness.frame(draw);
    ASSERT_FALSE(sink->dirty);

    const std::string typed = (dir / "elsewhere").string();
    // The click focuses the text field, and the characters added afterwards are taken in over the
    // next frames.
    test::click_noted_in(harness, "Output Directory##file_sink", draw);
    ImGui::GetIO().AddInputCharactersUTF8(typed.c_str());
    harness.frame(draw);
    harness.frame(draw);
    // The typed path becomes the output folder and marks the settings dirty.
    EXPECT_EQ(sink->settings().output_dir, typed);
    EXPECT_TRUE(sink->dirty);
}

} // namespace
} // namespace zelvane
