// What every backend shares: the label, the state counters, the queue of loaded requests and the tag maps.
#include "zelvane/client/backends/base_backend_client.h"

#include "backend_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zelvane {
namespace {

// A backend whose provider, security and hash flag are set by the test; it loads nothing.
class FakeBackend : public BaseBackendClient {
public:
    // build_label runs here in the derived constructor, after ssl and hash are set, so its calls
    // to get_provider, get_ssl_mode and get_check_data_hash reach these overrides. The logger is
    // set before it, as the child "remote" of the "Local" logger, and the capture of
    // "Local_remote" in StatesFlagsAndLookups counts its lines.
    FakeBackend(int provider, int ssl, bool hash)
        : BaseBackendClient(std::make_shared<LocalAuthenticator>("remote"), provider), ssl(ssl), hash(hash) {
        logger = get_child_logger("Local", "remote");
        build_label();
    }
    // Returns the base's provider field, which the constructor forwarded from the argument, so the
    // label cases can feed any number, unknown ones included.
    int get_provider() const override { return provider; }
    bool get_check_data_hash() const override { return hash; }
    int get_ssl_mode() const override { return ssl; }
    void query_zlcs() override {}
    void join_load_worker() override {}
    // Stores through put_tag, so the tag lands in the same per-collection object that get_tags
    // handed out earlier; it never reports a failure.
    bool save_tag(const std::shared_ptr<Tag> &tag) override {
        put_tag(tag);
        return true;
    }

protected:
    // Neither hook does anything, so no load of this backend can change its load state.
    void start_load_worker(std::shared_ptr<CollectionROI>) override {}
    void load_collection_worker(std::shared_ptr<CollectionROI>) override {}

private:
    int ssl;
    bool hash;
};

// The expected label pieces, compared byte for byte with the text of get_label.
const std::string FOLDER = "\xEF\x81\xBB";
const std::string CLOUD = "\xEF\x83\x82";
const std::string SERVER = "\xEF\x88\xB3";
const std::string OPEN_LOCK = "\xEF\x8F\x81";
const std::string LOCK = "\xEF\x80\xA3";
const std::string CERTIFICATE = "\xEF\x82\xA3";
const std::string CHECK = "\xEF\x80\x8C";
const std::string CROSS = "\xEF\x80\x8D";

// A reader that draws every frame copies the tags only after a change.
TEST(CollectionTags, AReaderCopiesOnlyAfterAChange) {
    CollectionTags tags;
    // A version of 0 marks a reader that has never copied, and its first snapshot succeeds even
    // with no tags.
    std::uint64_t version = 0;
    TagMap copy;
    ASSERT_TRUE(tags.snapshot_if_changed(version, copy)) << "a new reader always gets a first copy";
    EXPECT_TRUE(copy.empty());
    const std::string collect_id = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char *what;
        std::function<void()> change;
        bool changed;
        std::size_t size;
    } cases[] = {
        {"nothing happened", [] {}, false, 0},
        {"a tag was saved", [&] { tags.put(test::make_tag("11111111-2222-3333-4444-555555555555", collect_id)); }, true,
         1},
        {"nothing happened since", [] {}, false, 1},
        {"the same tag was saved again",
         [&] { tags.put(test::make_tag("11111111-2222-3333-4444-555555555555", collect_id)); }, true, 1},
        {"the query replaced them all", [&] { tags.replace_all({}); }, true, 0},
    };
    for (const auto &c : cases) {
        const std::uint64_t before = version;
        c.change();
        // A sentinel keyed by the case's name. A snapshot replaces the whole copy and drops it,
        // while an unchanged copy keeps it, so the expected size is one more when nothing changed:
        // for "nothing happened since" that is the one saved tag plus the sentinel, 2.
        copy[c.what] = nullptr; // a copy left alone keeps this entry
        EXPECT_EQ(c.changed, tags.snapshot_if_changed(version, copy)) << c.what;
        // The version moves exactly when a copy is taken, so saving the same tag again counts as a
        // change even though the size stays 1.
        EXPECT_EQ(c.changed, version != before) << c.what;
        EXPECT_EQ(c.changed ? c.size : c.size + 1, copy.size()) << c.what;
        EXPECT_EQ(!c.changed, copy.count(c.what) == 1) << c.what;
        copy.erase(c.what);
    }
}

TEST(BaseBackendClient, LabelsShowProviderSecurityAndHashChecks) {
    test::ensure_backend_loggers();
    struct Case {
        int provider;
        int ssl;
        bool hash;
        std::string expected;
    };
    // Only provider 3 gets a security piece, chosen by ssl: 1, 0 and 2 each give their own piece
    // and 7 gives "?". An unknown provider such as 9 puts "?" in the provider's place and keeps
    // the hash piece.
    const Case cases[] = {
        {1, 0, true, FOLDER + " " + CHECK + " remote"},
        {1, 1, false, FOLDER + " " + CROSS + " remote"}, // no security icon but for HTTP
        {2, 1, true, CLOUD + " " + CHECK + " remote"},
        {3, 1, true, SERVER + " " + LOCK + " " + CHECK + " remote"},
        {3, 0, false, SERVER + " " + OPEN_LOCK + " " + CROSS + " remote"},
        {3, 2, true, SERVER + " " + CERTIFICATE + " " + CHECK + " remote"},
        {3, 7, true, SERVER + " ? " + CHECK + " remote"},
        {9, 0, true, "? " + CHECK + " remote"},
    };
    for (const Case &c : cases) {
        FakeBackend backend(c.provider, c.ssl, c.hash);
        EXPECT_EQ(std::string(backend.get_label()), c.expected) << c.provider << " " << c.ssl;
    }
    // The local backend itself.
    test::TempDir dir;
    // The real local backend, named "disk", is labelled as provider 1 with its hash flag.
    EXPECT_EQ(std::string(test::make_local_backend(dir.path(), true)->get_label()), FOLDER + " " + CHECK + " disk");
    EXPECT_EQ(std::string(test::make_local_backend(dir.path(), false)->get_label()), FOLDER + " " + CROSS + " disk");
}

TEST(BaseBackendClient, StatesFlagsAndLookups) {
    test::ensure_backend_loggers();
    FakeBackend backend(1, 0, true);
    EXPECT_TRUE(backend.is_enabled());
    backend.set_enabled(false);
    EXPECT_FALSE(backend.is_enabled());
    // Starts at -1, so that 0 afterwards shows get_query_state wrote the count.
    int changes = -1;
    EXPECT_EQ(backend.get_query_state(&changes), IDLE);
    EXPECT_EQ(changes, 0);
    backend.mark_query_done();
    EXPECT_EQ(backend.get_query_state(&changes), DONE);
    EXPECT_EQ(changes, 0); // marking done is no change for the poller

    std::shared_ptr<CollectionROI> out;
    EXPECT_FALSE(backend.peek_loaded_collection(out));
    EXPECT_EQ(out, nullptr);

    // The capture starts before iq_enabled, so its warning for an unknown collection is counted
    // exactly once.
    test::LogCapture log({"Local_remote"});
    EXPECT_FALSE(backend.iq_enabled("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(log.count("warning", "iq_enabled: unable to find zlc"), 1);
    // Each lookup of an unknown id throws the map's std::out_of_range rather than returning an
    // empty result; the message is checked exactly.
    for (const auto &lookup : {std::function<void()>([&] { backend.get_loaded_collection("x"); }),
                               std::function<void()>([&] { backend.get_zls_metadata("x"); }),
                               std::function<void()>([&] { backend.get_iq_metadata("x"); })}) {
        try {
            lookup();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "invalid map<K, T> key");
        }
    }

    // The tags of a collection: one object for the backend's life that later saves fill.
    auto tags = backend.get_tags("0123456789abcdef0123456789abcdef");
    // The size is read through the pointer taken before the save, which shows the save filled that
    // object rather than a new one.
    EXPECT_EQ(tags->size(), 0u);
    backend.save_tag(test::make_tag("11111111-2222-3333-4444-555555555555", "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(tags->size(), 1u);
    EXPECT_EQ(backend.get_tags("0123456789abcdef0123456789abcdef"), tags);
    EXPECT_EQ(backend.get_all_tags().size(), 1u);

    // Once a stop is requested, load_collection refuses a request and the load state stays IDLE.
    backend.request_stop();
    EXPECT_TRUE(backend.stop_is_requested());
    auto request = std::make_shared<CollectionROI>("x", zelvane_plugins::PortalBounds());
    EXPECT_FALSE(backend.load_collection(request));
    EXPECT_EQ(backend.get_load_state(), IDLE);
}

} // namespace
} // namespace zelvane
