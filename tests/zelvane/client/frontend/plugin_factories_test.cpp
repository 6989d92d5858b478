// Finding and probing overlay plug-in libraries: the file-name rules, each way a library can fail, who may own it,
// and the once-per-registry load from the share directory.
#include "zelvane/client/frontend/plugin_factories.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/overlay_fixtures.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Matching names are built as PREFIX + stem + "_rel.so"; the scan skips a name without the prefix
// or without that suffix.
const std::string PREFIX = OVERLAY_PLUGIN_PREFIX;

// Copies a built test library into `folder` under `name`, with the given permission bits.
fs::path place(const fs::path &library, const fs::path &folder, const std::string &name,
               fs::perms perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read) {
    // overwrite_existing lets a test place the same name twice. The default permission bits are
    // 0744, so the writability check does not refuse the copy.
    const fs::path target = folder / name;
    fs::copy_file(library, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, perms);
    return target;
}

bool is_loaded(const fs::path &path) {
    // RTLD_NOLOAD returns a handle only if the library is already mapped; it never loads the
    // library.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle); // drops only the reference RTLD_NOLOAD added
    }
    return handle != nullptr;
}

class PluginFactoriesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path folder = dir / "overlay";
    // Each test gets its own temporary folder, created here, for the files it scans.
    void SetUp() override {
        test::ensure_overlay_loggers();
        fs::create_directories(folder);
    }
};

// Of the nine entries, only good_rel and rel both match the name rules and yield an overlay. The
// null, throwing, unexported, text and directory entries each fail in their own way, which shows
// in the log.
TEST_F(PluginFactoriesTest, LoadsOnlyMatchingLibrariesWhoseFactoryMakesAnOverlay) {
    test::LogCapture log({"PluginFactories"});
    const fs::path good = place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "good_rel.so");
    const fs::path bare = place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "rel.so"); // the prefix's '_' serves
    place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "good.so");
    place(ZELVANE_TEST_OVERLAY_GOOD, folder, "libzelvane_plugin_good_rel.so");
    const fs::path null = place(ZELVANE_TEST_OVERLAY_NULL, folder, PREFIX + "null_rel.so");
    const fs::path unexported = place(ZELVANE_TEST_OVERLAY_UNEXPORTED, folder, PREFIX + "unexported_rel.so");
    const fs::path throwing = place(ZELVANE_TEST_OVERLAY_THROWING, folder, PREFIX + "throwing_rel.so");
    test::write_file_bytes(folder / (PREFIX + "text_rel.so"), "not a library\n");
    fs::create_directory(folder / (PREFIX + "folder_rel.so"));

    PluginFactories registry;
    registry.scan_overlay_dir(folder);

    EXPECT_EQ(registry.factories().size(), 2u);
    EXPECT_TRUE(is_loaded(good));
    EXPECT_TRUE(is_loaded(bare));
    EXPECT_TRUE(is_loaded(null)) << "a library whose factory ran stays loaded";
    EXPECT_TRUE(is_loaded(throwing));
    EXPECT_FALSE(is_loaded(unexported)) << "a library without the export is unloaded again";

    // Log lines name matching files by stem, without the .so.
    EXPECT_EQ(log.count("info", "Attempting to load matching file: " + PREFIX + "good_rel"), 1);
    EXPECT_EQ(log.count("info", "Attempting to load matching file: " + PREFIX + "rel"), 1);
    EXPECT_EQ(log.count("info", PREFIX + "good doesn't match suffix, skip"), 1);
    EXPECT_EQ(log.count("info", "libzelvane_plugin_good_rel doesn't match prefix, skip"), 1);
    EXPECT_EQ(log.count("debug", PREFIX + "folder_rel.so not a file, skip"), 1);
    EXPECT_EQ(log.count("warning", "Failed to load overlay plugin: " + (folder / (PREFIX + "text_rel.so")).string()),
              1);
    EXPECT_EQ(log.count("warning", "Failed to locate module entry point."), 1);
    EXPECT_EQ(log.count("warning", "Failed to create overlay plugin."), 1);
    EXPECT_EQ(log.count("warning", "Failed to create overlay plugin: no licence for this overlay"), 1);
}

// Loading a plug-in probes its factory once. The test library's liveOverlayObjects counter shows
// the probe object was deleted and that overlays made later are counted and destroyed.
TEST_F(PluginFactoriesTest, TheProbeIsDeletedAndTheKeptFactoryMakesOverlays) {
    const fs::path good = place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "probe_rel.so");
    PluginFactories registry;
    auto factory = registry.load_overlay_plugin(good);
    ASSERT_NE(factory, nullptr);

    // RTLD_NOLOAD gives a handle to the copy the registry loaded without mapping it again; the
    // dlclose at the end drops only this reference.
    void *handle = ::dlopen(good.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto live = reinterpret_cast<int (*)()>(::dlsym(handle, "liveOverlayObjects"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live(), 0) << "the probe object must be gone";
    // The factory returns a raw pointer; the unique_ptr owns it, so reset runs the destructor and
    // the count falls back to 0.
    std::unique_ptr<zelvane_plugins::OverlayIface> overlay(factory());
    EXPECT_STREQ(overlay->get_id(), "org.example.good");
    EXPECT_FALSE(overlay->is_tool());
    EXPECT_TRUE(overlay->check_select().empty());
    EXPECT_TRUE(overlay->get_extra_fields().empty());
    EXPECT_EQ(live(), 1);
    overlay.reset();
    EXPECT_EQ(live(), 0);
    ::dlclose(handle);
}

// A copy of a real plug-in cut short (a full disk, an interrupted copy) is refused before the dynamic loader maps
// it: the loader would touch pages past the end of the file and the process would die with SIGBUS.
TEST_F(PluginFactoriesTest, ALibraryCutShortIsSkippedWithAWarningAndTheRestLoad) {
    test::LogCapture log({"PluginFactories"});
    const std::string whole = test::read_file_bytes(ZELVANE_TEST_OVERLAY_GOOD);
    ASSERT_GT(whole.size(), 8192u);
    // The cuts fall within the first pages of the library, plus one byte short of the whole file;
    // the size check keeps every cut shorter than the file.
    const size_t cuts[] = {1024, 2048, 4096, 6000, 8192, whole.size() - 1};
    for (const size_t cut : cuts) {
        const fs::path path = folder / (PREFIX + "cut" + std::to_string(cut) + "_rel.so");
        test::write_file_bytes(path, whole.substr(0, cut));
        // Owner-only permissions keep the writability check from refusing these copies, so the
        // refusal comes from the truncation itself.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path good = place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "whole_rel.so");

    PluginFactories registry;
    registry.scan_overlay_dir(folder);
    EXPECT_EQ(registry.factories().size(), 1u);
    EXPECT_TRUE(is_loaded(good));
    for (const size_t cut : cuts) {
        const fs::path path = folder / (PREFIX + "cut" + std::to_string(cut) + "_rel.so");
        EXPECT_FALSE(is_loaded(path)) << cut;
        // Each cut file gets both the load failure and the reason it was skipped.
        EXPECT_EQ(log.count("warning", "Failed to load overlay plugin: " + path.string()), 1) << cut;
        EXPECT_EQ(log.count("warning", "Overlay plugin " + path.string() + " skipped: "), 1) << cut;
    }
    // Asked for directly, a damaged file is refused the same way.
    EXPECT_EQ(registry.load_overlay_plugin(folder / (PREFIX + "cut4096_rel.so")), nullptr);
}

// One library throws a std::exception and the other throws something else. Each must be logged and
// skipped both when loaded directly and during a scan, hence a count of 2.
TEST_F(PluginFactoriesTest, AFactoryThatThrowsAnythingIsSkippedAndTheScanGoesOn) {
    struct Case {
        const char *library;
        const char *warning;
    };
    const Case cases[] = {
        {ZELVANE_TEST_OVERLAY_THROWING, "Failed to create overlay plugin: no licence for this overlay"},
        {ZELVANE_TEST_OVERLAY_THROWING_OTHER,
         "Failed to create overlay plugin: an exception that is not a std::exception"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        test::LogCapture log({"PluginFactories"});
        // A folder per case makes the scan see only these two libraries.
        const test::TempDir own;
        place(c.library, own.path(), PREFIX + "a_throwing_rel.so");
        place(ZELVANE_TEST_OVERLAY_GOOD, own.path(), PREFIX + "b_good_rel.so");
        PluginFactories registry;
        EXPECT_EQ(registry.load_overlay_plugin(own / (PREFIX + "a_throwing_rel.so")), nullptr);
        registry.scan_overlay_dir(own.path());
        EXPECT_EQ(registry.factories().size(), 1u);
        EXPECT_EQ(log.count("warning", c.warning), 2);
    }
}

// A library built against other plug-in headers would be called through slots and members it does not have: it is
// refused on the version it exports, before its factory runs, and unloaded; the scan goes on without it.
TEST_F(PluginFactoriesTest, ALibraryOfAnotherInterfaceVersionOrNoneIsRefusedBeforeItsFactoryRuns) {
    const std::string current = std::to_string(zelvane_plugins::PLUGIN_INTERFACE_VERSION);
    struct Case {
        const char *library;
        std::string refusal;
    };
    const Case cases[] = {
        {ZELVANE_TEST_OVERLAY_OTHER_VERSION, "refused: built against plug-in interface version " +
                                                 std::to_string(zelvane_plugins::PLUGIN_INTERFACE_VERSION + 1) +
                                                 ", the Explorer's is version " + current},
        {ZELVANE_TEST_OVERLAY_UNVERSIONED, "refused: it exports no plug-in interface version "
                                           "(zelvanePluginInterfaceVersion); rebuild it against interface version " +
                                               current},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        test::LogCapture log({"PluginFactories"});
        const test::TempDir own;
        const fs::path refused = place(c.library, own.path(), PREFIX + "a_refused_rel.so");
        const fs::path good = place(ZELVANE_TEST_OVERLAY_GOOD, own.path(), PREFIX + "b_good_rel.so");
        PluginFactories registry;
        EXPECT_EQ(registry.load_overlay_plugin(refused), nullptr);
        registry.scan_overlay_dir(own.path());
        EXPECT_EQ(registry.factories().size(), 1u);
        EXPECT_FALSE(is_loaded(refused)) << "a refused library is unloaded again";
        EXPECT_TRUE(is_loaded(good));
        // One warning comes from the direct load and one from the scan. The expected text gives
        // the found and the expected version, or says that no version is exported.
        EXPECT_EQ(log.count("warning", "Overlay plugin " + refused.string() + " " + c.refusal), 2) << log.text();
        // No creation message proves the factory was never called.
        EXPECT_EQ(log.count("warning", "Failed to create overlay plugin"), 0) << "the factory must not run";
    }
}

// Anyone may drop a file into the folder: a name with a line feed and terminal escapes must not forge log lines.
TEST_F(PluginFactoriesTest, NamesFromTheFolderAreLoggedEscaped) {
    test::LogCapture log({"PluginFactories"});
    // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
    // without the split it would swallow the '2'.
    const std::string forged = "\n[2030-01-01 00:00:00.000] [PluginFactories] [error] forged\x1b[31m\x9b"
                               "2J";
    place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "a" + forged + "_rel.so");
    test::write_file_bytes(folder / ("b" + forged + ".txt"), "x");
    test::write_file_bytes(folder / (PREFIX + "c" + forged + ".so"), "x");
    fs::create_directory(folder / ("d" + forged));
    // A file named like a plug-in but holding 100 bytes of text is refused as not ELF, and its
    // name is logged escaped too.
    test::write_file_bytes(folder / (PREFIX + "e" + forged + "_rel.so"), std::string(100, 'x'));

    PluginFactories registry;
    registry.scan_overlay_dir(folder);
    EXPECT_EQ(registry.factories().size(), 1u);
    const std::string text = log.text();
    // Each control byte appears in the log as the text \x followed by two hex digits, so no raw
    // escape or line feed reaches the log.
    const std::string escaped = "\\x0a[2030-01-01 00:00:00.000] [PluginFactories] [error] forged\\x1b[31m\\x9b2J";
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x9b'), std::string::npos);
    EXPECT_EQ(text.find("\n[2030"), std::string::npos) << "a forged line: " << text;
    EXPECT_EQ(log.count("info", "Attempting to load matching file: " + PREFIX + "a" + escaped + "_rel"), 1);
    EXPECT_EQ(log.count("info", "b" + escaped + " doesn't match prefix, skip"), 1);
    EXPECT_EQ(log.count("info", PREFIX + "c" + escaped + " doesn't match suffix, skip"), 1);
    EXPECT_EQ(log.count("debug", "d" + escaped + " not a file, skip"), 1);
    EXPECT_EQ(log.count("warning", PREFIX + "e" + escaped + "_rel.so skipped: not an ELF file"), 1);
}

// Base bits are 0644. Adding group or other write access must keep each library unloaded and
// logged once.
TEST_F(PluginFactoriesTest, LibrariesOthersCouldReplaceAreSkipped) {
    test::LogCapture log({"PluginFactories"});
    const auto base = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const fs::path world =
        place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "world_rel.so", base | fs::perms::others_write);
    const fs::path group =
        place(ZELVANE_TEST_OVERLAY_GOOD, folder, PREFIX + "group_rel.so", base | fs::perms::group_write);
    PluginFactories registry;
    registry.scan_overlay_dir(folder);
    EXPECT_TRUE(registry.factories().empty());
    EXPECT_FALSE(is_loaded(world));
    EXPECT_FALSE(is_loaded(group));
    EXPECT_EQ(log.count("warning", "writable by other users"), 2);
}

TEST_F(PluginFactoriesTest, AFolderThatCannotBeListedIsLoggedNotFatal) {
    test::LogCapture log({"PluginFactories"});
    // A regular file given as the folder makes the listing fail; the error is logged and the scan
    // returns with no factories.
    const fs::path not_a_folder = dir / "overlay_file";
    test::write_file_bytes(not_a_folder, "x");
    PluginFactories registry;
    EXPECT_NO_THROW(registry.scan_overlay_dir(not_a_folder));
    EXPECT_TRUE(registry.factories().empty());
    EXPECT_EQ(log.count("error", "Listing the overlay plugins directory"), 1);
}

TEST_F(PluginFactoriesTest, LoadsFromTheShareDirectoryOncePerRegistry) {
    // ZELVANE_SHARE points at a share directory that does not exist yet; the registry looks in its
    // plugins/explorer/overlay folder, as the info line shows.
    const test::ScopedEnv share("ZELVANE_SHARE", (dir / "share").string());
    Config::create_instance();
    test::LogCapture log({"PluginFactories"});
    {
        PluginFactories registry;
        registry.load_overlay_plugins();
        // A missing folder still marks the registry loaded, and it reports 0 plug-ins.
        EXPECT_TRUE(registry.loaded());
        EXPECT_EQ(log.count("info", "Overlay plugins directory (" + (dir / "share/plugins/explorer/overlay").string() +
                                        ") does not exist. Skipping overlay plugin load"),
                  1);
        EXPECT_EQ(log.count("debug", "Loaded 0 overlay plugins"), 1);
    }
    const fs::path plugins = dir / "share" / "plugins" / "explorer" / "overlay";
    fs::create_directories(plugins);
    place(ZELVANE_TEST_OVERLAY_GOOD, plugins, PREFIX + "share_rel.so");
    log.clear();
    // A new registry scans the folder now that it exists. A second call on the same registry
    // returns without scanning or logging.
    PluginFactories registry;
    registry.load_overlay_plugins();
    EXPECT_EQ(registry.factories().size(), 1u);
    EXPECT_EQ(log.count("debug", "Loaded 1 overlay plugins"), 1);
    log.clear();
    registry.load_overlay_plugins();
    EXPECT_EQ(registry.factories().size(), 1u);
    EXPECT_EQ(log.text(), "") << "a second call neither scans nor logs";
    // The Config instance created for this test is released here.
    Config::release_instance();
}

} // namespace
} // namespace zelvane
