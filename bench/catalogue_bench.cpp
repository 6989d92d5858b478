// The archive catalogue at 100,000 raw files: reading and checking the catalogue file, grouping it into objects,
// the whole local-file query on the controller's thread, and one GUI frame of the file-bounds plot and the file table
// for an object of 90,000 files (goal: no frame over 50 ms). The baseline frame draws every file as the two generic
// items of a plotting library (a filled polygon and a closed polyline), without culling.
#include "zelvane/common/config/config.h"
#include "zelvane/server/app/catalogue/catalogue_file.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/file_bounds_plot.h"
#include "zelvane/server/app/file_table.h"

#include "support/catalogue_writer.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>

namespace zelvane {
namespace {

constexpr uint64_t FILES = 100000;
constexpr uint64_t BIG_OBJECT_FILES = 90000;

// One object of 90,000 files (30 bands of 3000 five-minute recordings), and 100 objects of 100 files.
const std::vector<uint8_t> &catalogue_bytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
        files.reserve(FILES);
        for (uint64_t i = 0; i < FILES; ++i) {
            const bool big = i < BIG_OBJECT_FILES;
            const std::string object = big ? "Voyager1" : "HIP" + std::to_string(i % 100);
            const double band = static_cast<double>(big ? i % 30 : i % 3);
            const double slot = static_cast<double>(big ? i / 30 : i / 100);
            files.push_back(test::catalogue_file(object, 1100.0 + 187.5 * band, 187.5, 1.6e9 + 300.0 * slot, 290.0, i));
        }
        return test::catalogue_buffer(files);
    }();
    return bytes;
}

void BM_LoadCatalogue(benchmark::State &state) {
    test::TempDir dir;
    const auto &bytes = catalogue_bytes();
    test::write_file_bytes(dir / "oda_files_valid.fb", std::string(bytes.begin(), bytes.end()));
    for (auto _ : state) {
        const auto read = read_catalogue_bytes(dir / "oda_files_valid.fb");
        if (!read || !verify_catalogue_buffer(*read)) {
            state.SkipWithError("catalogue did not verify");
            return;
        }
        benchmark::DoNotOptimize(catalogue_files_from_buffer(*read));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(FILES));
}
BENCHMARK(BM_LoadCatalogue)->Unit(benchmark::kMillisecond);

void BM_GroupCatalogue(benchmark::State &state) {
    const auto files = catalogue_files_from_buffer(catalogue_bytes());
    for (auto _ : state) {
        benchmark::DoNotOptimize(group_oda_objects(*files, {}, {}));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(FILES));
}
BENCHMARK(BM_GroupCatalogue)->Unit(benchmark::kMillisecond);

// A configuration in a share directory of its own, with the catalogue file in it.
struct Share {
    test::TempDir dir;
    test::ScopedEnv env{"ZELVANE_SHARE", dir.path().string()};
    Share() {
        test::ensure_engine_loggers();
        Config::create_instance();
        Config::update([](ConfigStruct &c) { c.loglevel = 0; });
        apply_log_level(0);
        const auto &bytes = catalogue_bytes();
        test::write_file_bytes(dir / "oda_files_valid.fb", std::string(bytes.begin(), bytes.end()));
    }
    ~Share() { Config::release_instance(); }
};

void BM_LocalCatalogueQuery(benchmark::State &state) {
    Share share;
    ZelCentral central(nullptr);
    for (auto _ : state) {
        central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
        if (!central.wait_for_idle(std::chrono::minutes(1)) || !central.objects() || central.objects()->size() != 101) {
            state.SkipWithError("query did not publish the objects");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(FILES));
}
BENCHMARK(BM_LocalCatalogueQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// An ImGui context without a window: frames build their draw lists exactly as on screen.
struct HeadlessGui {
    HeadlessGui() {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1600, 1000);
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessGui() { ImGui::DestroyContext(); }
    template <class Draw> void frame(Draw draw) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar);
        draw();
        ImGui::End();
        ImGui::Render();
    }
};

// The first frame (which fits the axes and lays out the table) and the slowest of the others.
struct FrameClock {
    double first_ms = -1.0;
    double worst_ms = 0.0;
    template <class Run> void time(Run run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (first_ms < 0.0) {
            first_ms = took.count();
        } else {
            worst_ms = std::max(worst_ms, took.count());
        }
    }
    void report(benchmark::State &state) const {
        state.counters["first_frame_ms"] = first_ms;
        state.counters["worst_frame_ms"] = worst_ms;
    }
};

// One frame of the plot (height 600) and the table (height 300) of the 90,000-file object; with argument 1 every
// frame also adds or removes a file of the next collection, as a click does, so its colours change every frame.
void BM_PlotAndTableFrame(benchmark::State &state) {
    const bool changing = state.range(0) == 1;
    Share share;
    ZelCentral central(nullptr);
    central.queue_queries({ZelCentral::QUERY_ODA_LOCAL_FILE});
    central.wait_for_idle(std::chrono::minutes(1));
    auto objects = central.objects();
    const auto big = *std::max_element(objects->begin(), objects->end(),
                                       [](const auto &a, const auto &b) { return a->file_count < b->file_count; });
    central.select_object(big);
    const auto chosen = *std::next(big->files->begin(), 1000);
    const auto toggled = *std::next(big->files->begin(), 1001);
    central.add_to_next_collection(chosen);
    HeadlessGui gui;
    FileBoundsPlot plot;
    FileTable table;
    FrameClock clock;
    size_t vertices = 0;
    for (auto _ : state) {
        clock.time([&] {
            gui.frame([&] {
                if (changing && toggled->in_next_collection) {
                    central.remove_from_next_collection(toggled);
                } else if (changing) {
                    central.add_to_next_collection(toggled);
                }
                plot.draw(central, *big, 600.0f);
                table.draw(central, *big, 300.0f);
            });
        });
        vertices = static_cast<size_t>(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["files"] = static_cast<double>(big->file_count);
    state.counters["vertices"] = static_cast<double>(vertices);
    clock.report(state);
}
BENCHMARK(BM_PlotAndTableFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline: every file as a filled polygon plus a five-point closed line, whether in view or not.
void BM_GenericPlotItemsFrame(benchmark::State &state) {
    const auto files = catalogue_files_from_buffer(catalogue_bytes());
    const auto objects = group_oda_objects(*files, {}, {});
    const auto big = objects->back();
    FileBoundsView view;
    view.set_size(1400, 560);
    view.fit(*big->files);
    HeadlessGui gui;
    FrameClock clock;
    for (auto _ : state) {
        clock.time([&] {
            gui.frame([&] {
                ImDrawList *draw = ImGui::GetWindowDrawList();
                for (const auto &f : *big->files) {
                    ImVec2 points[5];
                    for (int i = 0; i < 5; ++i) {
                        points[i] = ImVec2(150.0f + static_cast<float>(view.x_of(f->outline_freqs[i])),
                                           40.0f + static_cast<float>(view.y_of(f->outline_times[i])));
                    }
                    draw->AddConvexPolyFilled(points, 4, IM_COL32(0, 0, 255, 128));
                    draw->AddPolyline(points, 5, IM_COL32(255, 0, 0, 255), ImDrawFlags_None, 1.0f);
                }
            });
        });
    }
    clock.report(state);
}
BENCHMARK(BM_GenericPlotItemsFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
} // namespace zelvane

BENCHMARK_MAIN();
