// Checkpoints written beside the stage: the caller goes on while one is written, and a failed write is its error.
#include "zelvane/server/level_0/level0_checkpoint_saver.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/level_0/level0_checkpoint.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace zelvane {
namespace {

class Level0CheckpointSaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        collection_ = make_zlc_metadata({{"a.raw", "00112233445566778899aabbccddeeff"}}, false, false, false, 0, 1024,
                                        512, TileSize{64, 32}, 3000.0, 1.5);
        collection_->uuid = "01234567-89ab-cdef-0123-456789abcdef";
        collection_->encryption_key[0] = 9;
    }
    // Clears the hook so that one test's hook cannot stall or fail writes in the next test.
    void TearDown() override { set_checkpoint_write_hook({}); }

    // A checkpoint of the given stage, ready to be written into the test folder.
    std::unique_ptr<PreparedLevel0Checkpoint> prepared(int8_t stage) const {
        auto checkpoint = std::make_unique<PreparedLevel0Checkpoint>();
        checkpoint->description = std::make_shared<ZLCMetadata>(*collection_);
        checkpoint->out_dir = dir_.path().string();
        checkpoint->builder = std::make_unique<flatbuffers::FlatBufferBuilder>(1024);
        // A bare checkpoint holding only its stage, so the tests can tell which write reached
        // disk.
        checkpoint->builder->Finish(fb::CreateCheckpoint(*checkpoint->builder, stage));
        return checkpoint;
    }

    int8_t stage_on_disk() const {
        std::vector<uint8_t> plain;
        const fb::Checkpoint *root = read_checkpoint(dir_.path().string(), collection_, plain, get_logger("Stage1"));
        // -100 stands for no readable checkpoint, so a failed read cannot pass for any stage being
        // checked.
        return root == nullptr ? -100 : root->stage();
    }

    test::TempDir dir_;
    std::shared_ptr<ZLCMetadata> collection_;
};

TEST_F(Level0CheckpointSaverTest, TheCallerGoesOnWhileTheCheckpointIsWrittenAndWaitCollectsIt) {
    Level0CheckpointSaver saver(get_logger("Stage1"));
    EXPECT_FALSE(saver.in_flight());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread::id writer;
    // The hook runs inside the write, records which thread runs it, and holds that thread until
    // release is set.
    set_checkpoint_write_hook([&] {
        writer = std::this_thread::get_id();
        released.wait();
    });
    // start must return while the hook still holds the write, or the test would hang here.
    saver.start(prepared(CHECKPOINT_LEVELN));
    // The write is held in the middle: start has returned all the same.
    EXPECT_TRUE(saver.in_flight());
    EXPECT_FALSE(saver.landed());
    // A second start while a write is in flight throws logic_error instead of queueing.
    EXPECT_THROW(saver.start(prepared(CHECKPOINT_STAGE2)), std::logic_error) << "one write at a time";
    release.set_value();
    saver.wait();
    EXPECT_FALSE(saver.in_flight());
    // The write ran on a thread other than the caller's.
    EXPECT_NE(writer, std::this_thread::get_id());
    EXPECT_EQ(stage_on_disk(), CHECKPOINT_LEVELN);
}

TEST_F(Level0CheckpointSaverTest, AFailedWriteIsRethrownByWaitAndTheCheckpointBeforeStays) {
    Level0CheckpointSaver saver(get_logger("Stage1"));
    saver.start(prepared(CHECKPOINT_LEVELN));
    saver.wait();
    // Only the second write fails; the first has already finished under the default hook.
    set_checkpoint_write_hook([] { throw std::runtime_error("disk full"); });
    saver.start(prepared(CHECKPOINT_STAGE2));
    try {
        saver.wait();
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "disk full");
    }
    EXPECT_FALSE(saver.in_flight());
    // After wait has rethrown the failure once, a second wait has nothing left to report.
    EXPECT_NO_THROW(saver.wait()) << "a failure is reported once";
    // The failed write left the earlier checkpoint in place.
    EXPECT_EQ(stage_on_disk(), CHECKPOINT_LEVELN);
}

TEST_F(Level0CheckpointSaverTest, DestroyingTheSaverLetsTheWriteInFlightFinish) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    set_checkpoint_write_hook([&] { released.wait(); });
    std::thread releaser;
    {
        Level0CheckpointSaver saver(get_logger("Stage1"));
        saver.start(prepared(CHECKPOINT_FINALIZE));
        // The release comes from another thread started just before the saver goes out of scope.
        // The destructor must therefore wait for the held write to finish rather than abandon it.
        releaser = std::thread([&] { release.set_value(); });
    }
    releaser.join();
    // The stage on disk proves the write completed even though the saver went away first.
    EXPECT_EQ(stage_on_disk(), CHECKPOINT_FINALIZE);
}

} // namespace
} // namespace zelvane
