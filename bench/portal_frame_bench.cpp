// Frame times of the Explorer's spectral portal under Xvfb while the user pans a real collection: a collection made
// by the Engine's stages (32 channels of 1 MHz in 256 x 256 tiles), published in a data directory and read through
// the local backend with digest checks, shown in a portal of 1024 x 600 pixels inside a 1280 x 900 window. Each
// iteration is one whole GUI frame (controls, both panes, texture uploads, rendering and the buffer swap), measured
// warm: the first view is assembled before timing starts. The pan moves the view by a fiftieth of its span every
// frame, so every frame asks the assembler for new bounds. Baselines in the same program: a frame that draws nothing,
// and the same portal standing still. The goal is a warm pan frame under 16 ms.
#include <benchmark/benchmark.h>

#include "support/engine_collection.h"
#include "support/gui_harness.h"
#include "support/local_published_backend.h"
#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/frontend/spectral_portal.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zelvane_plugins::PortalBounds;

const cv::Size kPortal(1024, 600);

struct Setup {
    zelvane::test::TempDir dir;
    zelvane::test::PublishedCollection published;
    std::shared_ptr<zelvane::LocalBackendClient> backend;
    std::unique_ptr<zelvane::test::GuiHarness> harness;
    std::unique_ptr<zelvane::SpectralPortal> portal;
    zelvane::MouseState mouse;

    Setup() {
        auto names = zelvane::logger_names();
        if (std::find(names.begin(), names.end(), "Client") == names.end()) {
            zelvane::add_explorer_logger_names();
        }
        zelvane::test::ensure_engine_loggers();
        zelvane::set_sink_level(0, 6); // keep the console quiet
        zelvane::test::shared_xvfb();
        zelvane::test::EngineCollectionSpec spec;
        spec.channels = 32;
        spec.tile = 256;
        spec.blocks_per_file = 48;
        zelvane::test::GuppiTone tone;
        tone.channel = 9;
        tone.offset_hz = 12 * 15625.0;
        tone.amplitude = 30.0;
        spec.file_tones = {{tone}, {}};
        spec.iq = false;
        const auto made = zelvane::test::make_engine_collection(dir / "engine", spec);
        published = zelvane::test::publish_engine_collection(made, dir / "data" / "public");
        backend = zelvane::test::open_local_backend(dir / "data", published);

        setenv("ZELVANE_SHARE", (dir.path() / "share").c_str(), 1);
        zelvane::Config::create_instance();
        auto settings = zelvane::test::program_font_settings(dir / "share");
        settings.client_width = 1280;
        settings.client_height = 900;
        harness = std::make_unique<zelvane::test::GuiHarness>("client", settings);
        // Frames run back to back: no waiting for input between them.
        harness->shell().set_idle_wait(0.0);
        portal = std::make_unique<zelvane::SpectralPortal>(backend->get_loaded_collection(published.basename), backend,
                                                           kPortal, kPortal, published.metadata->bounds);
        // Warm: the first view is assembled and shown.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (portal->get_assembler().status().completed == 0 && std::chrono::steady_clock::now() < deadline) {
            frame(true);
        }
        for (int i = 0; i < 10; ++i) {
            frame(true);
        }
    }
    ~Setup() {
        portal.reset();
        harness.reset();
        backend.reset();
        zelvane::Config::release_instance();
    }

    void frame(bool draw_portal) {
        harness->frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 900));
            ImGui::Begin("portal", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
            if (draw_portal) {
                portal->render(&mouse);
            }
            ImGui::End();
        });
    }
};

Setup &setup() {
    static Setup made;
    return made;
}

std::map<std::string, std::vector<double>> frame_ms;

void run_frames(benchmark::State &state, const std::string &name, bool draw_portal, bool pan) {
    Setup &s = setup();
    const PortalBounds full = s.published.metadata->bounds;
    PortalBounds view = full;
    const double span = (full.time.max - full.time.min) / 4.0;
    view.time.max = view.time.min + span;
    s.portal->request_bounds(view);
    for (int i = 0; i < 5; ++i) {
        s.frame(draw_portal);
    }
    auto &times = frame_ms[name];
    double step = span / 50.0;
    for (auto _ : state) {
        if (pan) {
            // Back and forth across the collection, a fiftieth of the view per frame.
            if (view.time.max + step > full.time.max || view.time.min + step < full.time.min) {
                step = -step;
            }
            view.time.min += step;
            view.time.max += step;
            s.portal->request_bounds(view);
        }
        const auto start = std::chrono::steady_clock::now();
        s.frame(draw_portal);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_EmptyFrameBaseline(benchmark::State &state) {
    run_frames(state, "baseline: empty frame", false, false);
}
BENCHMARK(BM_EmptyFrameBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_PortalStillBaseline(benchmark::State &state) {
    run_frames(state, "baseline: portal standing still", true, false);
}
BENCHMARK(BM_PortalStillBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_PortalPanWarm(benchmark::State &state) {
    run_frames(state, "portal panning (warm)", true, true);
}
BENCHMARK(BM_PortalPanWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double mean(const std::vector<double> &values) {
    double sum = 0.0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double still = mean(frame_ms["baseline: portal standing still"]);
    std::printf("\n%-36s %10s %10s %10s %14s\n", "1024 x 600 portal frame", "mean ms", "p95 ms", "max ms", "vs still");
    for (const auto &[name, times] : frame_ms) {
        const double m = mean(times);
        std::printf("%-36s %10.2f %10.2f %10.2f %14.2f\n", name.c_str(), m, percentile(times, 0.95),
                    percentile(times, 1.0), still > 0 ? m / still : 0.0);
    }
    const auto pan = frame_ms.find("portal panning (warm)");
    if (pan != frame_ms.end()) {
        const double p95 = percentile(pan->second, 0.95);
        std::printf("goal: warm pan frame under 16 ms: p95 %.2f ms, mean %.2f ms -> %s\n", p95, mean(pan->second),
                    p95 < 16.0 ? "met" : "not met");
    }
    return 0;
}
