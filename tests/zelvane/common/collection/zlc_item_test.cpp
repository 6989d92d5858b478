/*
 * Checks how zlc_metadata_from_item turns a stored attribute map into ZLCMetadata, and how
 * zlc_item_from_json and the ZelCollection constructor read the top-level item that wraps that
 * map. sample_metadata builds one complete, readable map. Each test or table row copies it,
 * changes one part, and then expects either particular field values or a std::out_of_range or
 * std::invalid_argument. The exception kind matters, because callers can tell an absent or
 * oversized value apart from text that cannot be accepted.
 */
#include "zelvane/common/collection/zlc_item.h"

#include "zelvane/common/base/identifiers.h"
#include "zelvane/common/collection/zel_collection.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelvane {
namespace {

using AV = AttributeValue;

// Builds the {min, max} map that every range attribute uses, with both ends given as decimal text
// in number attributes.
AV range(const char *min, const char *max) {
    return AV::make_m({{"min", AV::make_n(min)}, {"max", AV::make_n(max)}});
}

const std::string MD5 = "0123456789abcdef0123456789abcdef";
const std::string STORED_BASENAME = "ffffffffffffffffffffffffffffffff";
// Has the 8-4-4-4-12 hex form, so it passes the uuid check that applies once the item carries a
// version.
const std::string UUID = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";

// Returned by value, so each case edits its own copy. The map holds a version, which makes uuid
// required, and its freq bounds span 8402500000 − 8400000000 = 2500000 Hz.
AttributeMap sample_metadata() {
    return {
        {"iqFiles", AV::make_l({AV::make_m({{"filename", AV::make_s("a.raw")}, {"md5Sum", AV::make_s(MD5)}})})},
        {"limitNumFFTs", AV::make_n("5000")},
        {"gridSec", AV::make_n("0.500000")},
        {"gridHz", AV::make_n("2929.687500")},
        {"tileHeight", AV::make_n("256")},
        {"tileWidth", AV::make_n("512")},
        {"overlap", AV::make_n("512")},
        {"nfft", AV::make_n("1024")},
        {"invChanOrder", AV::make_bool(true)},
        {"swapIQ", AV::make_bool(false)},
        {"enableIQ", AV::make_bool(true)},
        {"provider", AV::make_s("AWS")},
        {"basename", AV::make_s(STORED_BASENAME)},
        {"description", AV::make_s("Voyager 1")},
        {"descriptionImage",
         AV::make_m({{"provider", AV::make_s("LOCAL")}, {"bucket", AV::make_s("b")}, {"key", AV::make_s("k")}})},
        {"timestamp", AV::make_n("1700000000")},
        {"bounds", AV::make_m({{"time", range("1700000000.0", "1700003725.5")},
                               {"freq", range("8400000000", "8402500000")},
                               {"power", range("-20.5", "41")}})},
        {"maxTimeZoom", AV::make_n("5")},
        {"maxFreqZoom", AV::make_n("3")},
        {"uiFreqSpanHz", range("1000", "2500000")},
        {"uiTimeSpanSec", range("1", "3725.5")},
        {"status", AV::make_s("done")},
        {"frontEndSettings",
         AV::make_l({AV::make_m({{"timeSec", range("1", "2")},
                                 {"freqHz", range("3", "4")},
                                 {"channelsHz", AV::make_l({range("3", "3.5"), range("3.5", "4")})}})})},
        {"version", AV::make_s("2.3.0")},
        {"uuid", AV::make_s(UUID)},
        {"zlmHash", AV::make_s(std::string(64, 'a'))},
        {"iqmHash", AV::make_s(std::string(64, 'b'))},
    };
}

// The exact double comparisons hold because 2929.6875, 1700003725.5 and -20.5 are exact binary
// fractions.
TEST(CatalogueItem, ReadsEveryAttribute) {
    const auto d = zlc_metadata_from_item(sample_metadata());
    EXPECT_EQ(d->iqFiles.size(), 1u);
    EXPECT_EQ(d->limitNumFFTs, 5000u);
    EXPECT_EQ(d->tileSize.width, 512);
    EXPECT_EQ(d->tileSize.height, 256);
    EXPECT_EQ(d->gridHz, 2929.6875);
    EXPECT_TRUE(d->invChanOrder);
    EXPECT_TRUE(d->enableIQ);
    EXPECT_EQ(d->provider, Provider::AWS);
    EXPECT_EQ(d->basename, STORED_BASENAME); // kept even though it disagrees with the inputs
    EXPECT_EQ(d->descriptionImage.provider, Provider::LOCAL);
    EXPECT_EQ(d->bounds.time.max, 1700003725.5);
    EXPECT_EQ(d->bounds.power.min, -20.5);
    // Neither text is a key of the item; both are computed while reading. The bandwidth is the
    // 2500000 Hz freq span shown in MHz with three decimals.
    EXPECT_EQ(d->startDateTimeText, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(d->bandwidthText, "2.500 MHz");
    EXPECT_EQ(d->uiFreqSpanHz.max, 2.5e6);
    ASSERT_EQ(d->frontEndSettings.size(), 1u);
    EXPECT_EQ(d->frontEndSettings[0].freqHz.min, 3);
    ASSERT_EQ(d->frontEndSettings[0].channelsHz.size(), 2u);
    EXPECT_EQ(d->frontEndSettings[0].channelsHz[1].min, 3.5);
    EXPECT_EQ(d->version, "2.3.0");
    EXPECT_EQ(d->uuid, UUID);
    EXPECT_EQ(d->zlmHash, std::string(64, 'a'));
    // The item supplies no encryption key, so the field stays value-initialised.
    EXPECT_EQ(d->encryption_key, CollectionKey{});
}

enum class Outcome { READS, OUT_OF_RANGE, INVALID_ARGUMENT };

// One table row: what labels failures, change edits a fresh sample map, and check runs only when
// outcome is READS, so the throwing rows pass nullptr.
struct ItemCase {
    const char *what;
    std::function<void(AttributeMap &)> change;
    Outcome outcome;
    std::function<void(const ZLCMetadata &)> check;
};

TEST(CatalogueItem, ConversionsDefaultsAndFaults) {
    // Number parsing as the rows require it: a leading blank is skipped and trailing text ignored,
    // so " 42abc" reads 42. Text with no leading digits gives invalid_argument. Values past the
    // field's range give out_of_range, for example 1e400 for a double, " -1" for an unsigned
    // field, and 3000000000 (above 2147483647) for the tile height. A number held as a string
    // attribute gives invalid_argument, a flag of another type reads as false, and provider names
    // match case-sensitively.
    const ItemCase cases[] = {
        {"no limitNumFFTs", [](AttributeMap &m) { m.erase("limitNumFFTs"); }, Outcome::READS,
         [](const ZLCMetadata &d) { EXPECT_EQ(d.limitNumFFTs, 0u); }},
        {"no tileWidth", [](AttributeMap &m) { m.erase("tileWidth"); }, Outcome::OUT_OF_RANGE, nullptr},
        {"Engine-shaped map",
         [](AttributeMap &m) {
             // The nested tileSize map and the encryption fields do not stand in for the flat
             // tileWidth and tileHeight, so the read fails with out_of_range.
             m.erase("tileWidth");
             m.erase("tileHeight");
             m["tileSize"] = AV::make_m({{"width", AV::make_n("512")}, {"height", AV::make_n("256")}});
             m["encryption_key"] = AV::make_s(std::string(64, '0'));
             m["encryption_iv"] = AV::make_s(std::string(32, '0'));
         },
         Outcome::OUT_OF_RANGE, nullptr},
        {"number with a blank and trailing text", [](AttributeMap &m) { m["timestamp"] = AV::make_n(" 42abc"); },
         Outcome::READS, [](const ZLCMetadata &d) { EXPECT_EQ(d.timestamp, 42); }},
        {"number that is text", [](AttributeMap &m) { m["timestamp"] = AV::make_n("abc"); }, Outcome::INVALID_ARGUMENT,
         nullptr},
        {"number stored as S", [](AttributeMap &m) { m["nfft"] = AV::make_s("1024"); }, Outcome::INVALID_ARGUMENT,
         nullptr},
        {"tile height beyond 32 bits", [](AttributeMap &m) { m["tileHeight"] = AV::make_n("3000000000"); },
         Outcome::OUT_OF_RANGE, nullptr},
        {"double beyond range", [](AttributeMap &m) { m["gridSec"] = AV::make_n("1e400"); }, Outcome::OUT_OF_RANGE,
         nullptr},
        {"negative unsigned", [](AttributeMap &m) { m["nfft"] = AV::make_n(" -1"); }, Outcome::OUT_OF_RANGE, nullptr},
        {"bounds not a map", [](AttributeMap &m) { m["bounds"] = AV::make_s("x"); }, Outcome::OUT_OF_RANGE, nullptr},
        {"range without min",
         [](AttributeMap &m) {
             // A range needs both ends; a lone max is rejected.
             m["uiTimeSpanSec"] = AV::make_m({{"max", AV::make_n("1")}});
         },
         Outcome::OUT_OF_RANGE, nullptr},
        {"flag of another type", [](AttributeMap &m) { m["enableIQ"] = AV::make_s("true"); }, Outcome::READS,
         [](const ZLCMetadata &d) { EXPECT_FALSE(d.enableIQ); }},
        {"provider HTTP", [](AttributeMap &m) { m["provider"] = AV::make_s("HTTP"); }, Outcome::READS,
         [](const ZLCMetadata &d) { EXPECT_EQ(d.provider, Provider::HTTP); }},
        {"provider in lower case", [](AttributeMap &m) { m["provider"] = AV::make_s("http"); }, Outcome::READS,
         [](const ZLCMetadata &d) { EXPECT_EQ(d.provider, Provider::UNKNOWN); }},
        {"no version", [](AttributeMap &m) { m.erase("version"); }, Outcome::READS,
         [](const ZLCMetadata &d) {
             // Without a version, uuid and both hashes are not taken from the item. A fresh uuid
             // text is generated and the hashes stay empty.
             EXPECT_EQ(d.version, "undefined");
             EXPECT_NE(d.uuid, UUID);
             EXPECT_TRUE(is_uuid_text(d.uuid));
             EXPECT_EQ(d.zlmHash, "");
             EXPECT_EQ(d.iqmHash, "");
         }},
        {"version undefined and a bad uuid",
         [](AttributeMap &m) {
             // The version text "undefined" counts as no version, so the bad uuid is replaced
             // instead of rejected.
             m["version"] = AV::make_s("undefined");
             m["uuid"] = AV::make_s("not read");
         },
         Outcome::READS, [](const ZLCMetadata &d) { EXPECT_TRUE(is_uuid_text(d.uuid)); }},
        {"versioned without uuid", [](AttributeMap &m) { m.erase("uuid"); }, Outcome::OUT_OF_RANGE, nullptr},
        {"basename that walks paths", [](AttributeMap &m) { m["basename"] = AV::make_s("../../../../etc"); },
         Outcome::INVALID_ARGUMENT, nullptr},
        {"malformed uuid", [](AttributeMap &m) { m["uuid"] = AV::make_s("../x"); }, Outcome::INVALID_ARGUMENT, nullptr},
        // A view of a NaN extent would be requested again and again: numbers that are not finite are refused.
        {"NaN time bound",
         [](AttributeMap &m) {
             // The nested bounds map is copied out, edited and stored back whole.
             AttributeMap bounds = m.at("bounds").as_map();
             bounds["time"] = range("nan", "1700003725.5");
             m["bounds"] = AV::make_m(bounds);
         },
         Outcome::INVALID_ARGUMENT, nullptr},
        {"infinite grid", [](AttributeMap &m) { m["gridHz"] = AV::make_n("inf"); }, Outcome::INVALID_ARGUMENT, nullptr},
        {"NaN UI span", [](AttributeMap &m) { m["uiFreqSpanHz"] = range("1", "NaN"); }, Outcome::INVALID_ARGUMENT,
         nullptr},
    };
    // Each row starts from a fresh sample_metadata, so no change leaks into the next row.
    for (const auto &c : cases) {
        AttributeMap item = sample_metadata();
        c.change(item);
        switch (c.outcome) {
        case Outcome::READS: {
            std::shared_ptr<ZLCMetadata> d;
            // ASSERT_NO_THROW ends the whole test at the first unexpected throw, which skips the
            // remaining rows.
            ASSERT_NO_THROW(d = zlc_metadata_from_item(item)) << c.what;
            c.check(*d);
            break;
        }
        case Outcome::OUT_OF_RANGE:
            EXPECT_THROW(zlc_metadata_from_item(item), std::out_of_range) << c.what;
            break;
        case Outcome::INVALID_ARGUMENT:
            EXPECT_THROW(zlc_metadata_from_item(item), std::invalid_argument) << c.what;
            break;
        }
    }
}

TEST(CatalogueItem, TopLevelItem) {
    // The top-level version is a number attribute, unlike the metadata's version text.
    const AttributeMap item = {
        {"uuid", AV::make_s(UUID)}, {"version", AV::make_n("3")}, {"metadata", AV::make_m(sample_metadata())}};
    const auto collection = zlc_item_from_json(item);
    EXPECT_EQ(collection->uuid, UUID);
    EXPECT_EQ(collection->version, 3);
    // basename() gives the metadata's stored name, not a recomputed one.
    EXPECT_EQ(collection->basename(), STORED_BASENAME);

    AttributeMap too_big = item;
    // 3000000000 exceeds 2147483647 and is rejected instead of wrapping.
    too_big["version"] = AV::make_n("3000000000");
    EXPECT_THROW(ZelCollection{too_big}, std::out_of_range);
    AttributeMap no_metadata = item;
    no_metadata.erase("metadata");
    EXPECT_THROW(ZelCollection{no_metadata}, std::out_of_range);
}

} // namespace
} // namespace zelvane
