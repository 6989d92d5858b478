// A window with a catalogue of a few hundred raw files of two objects, for the file table and plot tests.
#pragma once

#include "support/catalogue_writer.h"
#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/app/catalogue/zel_central.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace zelvane::test {

class CatalogueViewFixture : public ::testing::Test {
protected:
    // Voyager1: three 80 MHz bands at 8300, 8400 and 8500 MHz, each recorded in 100 back-to-back minutes
    // (index = band * 100 + minute), files 220 to 239 downloaded, 260 to 269 prepared before; HIP99: 20 files. File 7
    // holds 2.5 GB.
    static constexpr double T0 = 1600041600.0; // 2020-09-14 00:00:00 UTC

    void SetUp() override {
        ensure_engine_loggers();
        Config::create_instance();
        central = std::make_unique<ZelCentral>(nullptr);
        auto files = std::make_shared<ODAFileSet>();
        for (uint64_t band = 0; band < 3; ++band) {
            for (uint64_t minute = 0; minute < 100; ++minute) {
                const uint64_t index = band * 100 + minute;
                auto f = catalogue_file("Voyager1", 8300.0 + 100.0 * static_cast<double>(band), 80,
                                        T0 + 60.0 * static_cast<double>(minute), 60, index,
                                        index == 7 ? 2500000000ull : 1000000000ull);
                f->utc_time = "2020-09-14 00:" + std::to_string(minute % 60);
                files->insert(f);
            }
        }
        for (uint64_t i = 0; i < 20; ++i) {
            files->insert(catalogue_file("HIP99", 1400, 100, T0 + 300.0 * static_cast<double>(i), 300, 1000 + i));
        }
        for (const auto &f : *files) {
            // Some of the third band lies on disk, some went into an earlier collection.
            f->downloaded = f->index >= 220 && f->index < 240;
            f->previous_job = f->index >= 260 && f->index < 270;
        }
        central->populate_oda_objects(files);
        hip = central->objects()->at(0);
        voyager = central->objects()->at(1);
        central->select_object(voyager);
    }
    void TearDown() override {
        central.reset();
        Config::release_instance();
    }

    std::shared_ptr<OpenDataArchiveFile> voyager_file(uint64_t index) const {
        for (const auto &f : *voyager->files) {
            if (f->index == index) {
                return f;
            }
        }
        return nullptr;
    }

    // A full-window host at (0, 0) for one frame of `draw`, as the object panel gives it.
    void host(const std::function<void()> &draw) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        draw();
        ImGui::End();
    }

    TempDir dir;
    ScopedEnv env{"ZELVANE_SHARE", (dir / "share").string()};
    LogCapture log{{"ZelCentral"}};
    GuiHarness harness{"server", program_font_settings(dir.path())};
    std::unique_ptr<ZelCentral> central;
    std::shared_ptr<ODAObject> voyager;
    std::shared_ptr<ODAObject> hip;
};

} // namespace zelvane::test
