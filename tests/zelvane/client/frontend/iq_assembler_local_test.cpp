// The IQ assembler over a real collection made by the Engine's stages with IQ, read through the local backend: a
// tone extracts at its time, frequency and length.
#include "zelvane/client/frontend/iq_assembler.h"

#include "iq_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/common/config_struct.h"
#include "zelvane/common/zlc_metadata.h"

#include "support/engine_collection.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace zelvane {
namespace {

using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

constexpr double BIN_HZ = 15625.0;

// Only a valid extraction is asserted; the rest prints the grid, front-end settings and sampled IQ
// for inspection.
TEST(IQAssemblerLocalTest, Explore) {
    test::ensure_iq_loggers();
    test::TempDir dir;
    test::ScopedEnv share{"ZELVANE_SHARE", (dir.path() / "share").string()};
    test::EngineCollectionSpec spec;
    // Two raw files: the first holds one tone in channel 1 at 5.3 bins above its centre, and the
    // second holds none.
    spec.file_tones = {{{1, 5.3 * BIN_HZ, 30.0, -1, 0.0}}, {}};
    spec.iq = true;
    const test::EngineCollection engine = test::make_engine_collection(dir.path() / "made", spec);
    const test::PublishedCollection made = test::publish_engine_collection(engine, dir.path() / "data" / "public");
    test::ScopedCentralHashes hashes;
    // The stubbed central hash list is given the published collection's hash before the backend
    // queries its collections.
    hashes.stub->set(made.basename, made.zlc_hash);
    auto backend = test::make_local_backend(dir.path() / "data", true);
    backend->query_zlcs();
    ASSERT_EQ(DONE, test::wait_for_query(*backend));
    ASSERT_TRUE(backend->load_collection(std::make_shared<CollectionROI>(made.basename, PortalBounds())));
    ASSERT_EQ(DONE, test::wait_for_load(*backend));
    // Waits for the load worker to end, so the collection is fully loaded before the assembler
    // reads from it.
    backend->join_load_worker();
    const ZLCMetadata &md = *made.metadata;
    printf("grid %g Hz %g s tile %dx%d fes %zu\n", md.gridHz, md.gridSec, md.tileSize.width, md.tileSize.height,
           md.frontEndSettings.size());
    for (auto &s : md.frontEndSettings) {
        printf("fes t %.9f-%.9f f %.1f-%.1f\n", s.timeSec.min, s.timeSec.max, s.freqHz.min, s.freqHz.max);
        for (auto &c : s.channelsHz)
            printf("  ch %.1f-%.1f\n", c.min, c.max);
    }
    for (double t : engine.file_start_sec)
        printf("file start %.9f\n", t);
    for (double c : engine.channel_centre_hz)
        printf("centre %.1f\n", c);
    // The tone's absolute frequency: channel 1's centre plus 5.3 × 15625 = 82812.5 Hz.
    const double tone = engine.channel_centre_hz[1] + 5.3 * BIN_HZ;
    // The window starts 2 ms into the first file and ends 4 ms into the second, so it spans the
    // boundary where the tone stops.
    const double t0 = engine.file_start_sec[0] + 0.002, t1 = engine.file_start_sec[1] + 0.004;
    // The band reaches 100 kHz below the tone and 60 kHz above it. Its centre is therefore tone −
    // 20 kHz, and the tone should appear at +20 kHz in baseband.
    PortalBounds b(t0, t1, tone - 100e3, tone + 60e3, 0, 1);
    IQAssembler a(backend, made.basename, "proc", std::make_shared<ConfigStruct>());
    a.request_assemble_bounds(b);
    ExtractedIQ out;
    a.extract(b, out, 10000);
    ASSERT_TRUE(out.valid);
    printf("n %zu\n", out.channels[0].size());
    const auto &x = out.channels[0];
    const size_t n = x.size();
    for (size_t k = 0; k < n; k += n / 40) {
        // instantaneous frequency
        double f = 0;
        if (k + 1 < n)
            f = std::arg(x[k + 1] * std::conj(x[k])) / (2 * std::numbers::pi) * out.sample_rate;
        // Time is relative to the second file's start: negative values fall in the first file,
        // where the tone is.
        printf("%6zu t=%.6f |x|=%8.3f f=%9.1f\n", k, k / out.sample_rate + t0 - engine.file_start_sec[1],
               std::abs(x[k]), f);
    }
    printf("expected baseband f %.1f\n", tone - (b.freq.min + b.freq.max) / 2);
}

} // namespace
} // namespace zelvane
