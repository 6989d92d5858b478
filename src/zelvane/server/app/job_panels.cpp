// The panels of the Engine's main table.
#include "zelvane/server/app/job_panels.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/markdown_renderer.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/job_status_text.h"
#include "zelvane/server/engine/raw_file_downloader.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zelvane {

namespace {

// PanelColor is read as red, green, blue, alpha at indices 0 to 3.
ImVec4 imvec(const PanelColor &c) {
    return ImVec4(c[0], c[1], c[2], c[3]);
}

void colored_line(const PanelColor &color, const std::string &text) {
    ImGui::PushStyleColor(ImGuiCol_Text, imvec(color));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

// A modal popup of two lines and "OK".
void refusal_popup(const char *name, const char *first, const char *second) {
    // Drawn every frame, it only appears after OpenPopup with the same name in the same ID scope,
    // as show_job_controls does right before.
    if (ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_None)) {
        ImGui::TextUnformatted(first);
        ImGui::TextUnformatted(second);
        if (noted_button("OK")) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// Keeps a running stage's elapsed seconds up to date, as the panel is the only clock the stage has.
void update_elapsed(const Engine &engine, JobStage stage, const std::atomic<int64_t> &start,
                    std::atomic<int64_t> &elapsed) {
    // Only a running stage is updated; a finished or stopped one keeps the last stored value
    // (start 1000, now 1075: 75 seconds).
    if (engine.stage_status(stage) == JobState::RUNNING) {
        elapsed.store(unix_time_now() - start.load());
    }
}

} // namespace

JobPanels::JobPanels() : logger(get_logger("ZelCentral")) {}

// selected_name follows the current selection each frame and keeps the last name when nothing is
// selected.
void JobPanels::object_table(ZelCentral &central) {
    if (const auto selected = central.selection().selected()) {
        selected_name = selected->name;
    }
    std::shared_ptr<ODAObject> clicked;
    {
        // The inner block ends, dropping this handle on the object list, before select_object is
        // called below.
        const auto objects = central.objects();
        if (ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) {
            if (!objects) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // A null list shows a single error row instead of objects.
                ImGui::TextColored(imvec(RED), "Open Data Archive object failed to populated");
            } else {
                for (const auto &object : *objects) {
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    if (ImGui::RadioButton(object->name.c_str(), object->name == selected_name)) {
                        clicked = object;
                    }
                    note_item_rect("object:" + object->name);
                }
            }
            ImGui::EndTable();
        }
    }
    // The click is applied after the table is finished, so the selection does not change halfway
    // through drawing the rows.
    if (clicked) {
        logger->debug("selected_object = {}", clicked->name);
        central.select_object(clicked);
        selected_name = clicked->name;
        logger->debug("selected_object radio button done");
    }
}

void JobPanels::object_info_table(ZelCentral &central) {
    // The picked object stays alive for this frame even when another is picked meanwhile.
    const auto selected = central.selection().selected();
    if (!selected) {
        return;
    }
    const ODAObject &object = *selected;
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;
    // Nothing is drawn, not even the plot or the file table, when the outer table is not visible.
    if (!ImGui::BeginTable("object_info_table", 1, flags)) {
        return;
    }
    ImGui::TableSetupColumn("Info Column");
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (ImGui::BeginTable("controls_progress", 3, flags)) {
        ImGui::TableSetupColumn("Controls");
        ImGui::TableSetupColumn("System Info");
        ImGui::TableSetupColumn("Status");
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The controls' height is measured so the status panel can be at least as tall.
        const float controls_top = ImGui::GetCursorPosY();
        show_job_controls(central);
        const float controls_height = ImGui::GetCursorPosY() - controls_top;
        ImGui::TableNextColumn();
        ImGui::Text("Object: %s", object.name.c_str());
        ImGui::Text("Description: %s", object.description.c_str());
        ImGui::Text("Total number of files: %ld", static_cast<long>(object.file_count));
        ImGui::Text("Download size: %1.3f GB", static_cast<double>(object.total_bytes) / 1e9);
        const LocalStorage &storage = central.storage();
        const NextCollection &next = central.next_collection();
        ImGui::TextColored(imvec(LIGHT_BLUE), "Total disk capacity: %1.3f GB", storage.disk_capacity_gb());
        ImGui::Text("Total disk space: %1.3f GB", storage.disk_free_gb());
        // The size lines turn red once the estimate passes 90% of free space: 95 GB estimated
        // against 100 GB free is red, 85 GB is green.
        const bool fits = next.estimated_size_gb() <= 0.9 * storage.disk_free_gb();
        const ImVec4 fit_color = imvec(fits ? GREEN : RED);
        ImGui::TextColored(fit_color, "Total download size: %1.3f GB", next.download_size_gb());
        ImGui::TextColored(fit_color, "Estimated collection size: %1.3f GB", next.estimated_size_gb());
        ImGui::TableNextColumn();
        // Paths and stage lines are wider than the column at the usual window sizes: they scroll sideways rather than
        // being cut. The panel is as tall as its lines were in the last frame (at least as the controls, at most half
        // the window); beyond that it scrolls down too.
        const float wanted = std::max(controls_height, status_height_);
        // Example: controls 200, last status 600, window height 800: limit is 400, so the panel is
        // 400 tall and scrolls.
        const float limit = std::max(controls_height, ImGui::GetMainViewport()->WorkSize.y * 0.5f);
        if (ImGui::BeginChild("##job_status", ImVec2(0.0f, std::min(wanted, limit)), false,
                              ImGuiWindowFlags_HorizontalScrollbar)) {
            show_job_progress(central);
            // The scrollbar size is added so a sideways scrollbar does not push the last line out
            // and force vertical scrolling.
            status_height_ = ImGui::GetCursorPosY() + ImGui::GetStyle().ScrollbarSize;
        }
        // EndChild is called whether BeginChild returned true or not, as ImGui requires.
        ImGui::EndChild();
        ImGui::EndTable();
    }
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float plot_height = ImGui::GetMainViewport()->WorkSize.y + ImGui::GetMainViewport()->WorkPos.y -
                              ImGui::GetCursorScreenPos().y - 10.0f * line;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // At least four lines, the least height at which the plot draws instead of skipping.
    plot_.draw(central, object, plot_height > 4.0f * line ? plot_height : 4.0f * line);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    table_.draw(central, object, 10.0f * line);
    ImGui::EndTable();
}

void JobPanels::show_job_controls(ZelCentral &central) {
    // A reference: every widget below edits the job parameters held by central in place.
    JobParams &params = central.job_params();
    ImGui::TextUnformatted("Frequency Resolution (Hz): ");
    ImGui::SameLine();
    help_marker("Zelvane generates spectrograms from this data. These are pictures, and are made up of individual "
                "pixels just like normal pictures. Each pixel has a certain width (frequency resolution) and height "
                "(time resolution).\n\nThe frequency resolution used will make radio signals of similar bandwidth "
                "easier to see in the spectrum. Signals that have much much smaller bandwidth or much much wider "
                "bandwidth may be harder to see. The leading hypothesis is that SETI candidates will be narrowband "
                "signals, so the default value is 10 Hz.");
    // Nine digits and the field's own padding: "20000.000" stays whole.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("000000000").x + 2.0f * ImGui::GetStyle().FramePadding.x);
    // Step 0 hides ImGui's plus and minus buttons.
    ImGui::InputFloat("##desired_bin_size", &params.desired_bin_size, 0.0f, 0.0f, "%.3f");

    // The button label changes only when this box is toggled; both toggles re-estimate the
    // collection size, swap and channel order do not.
    if (ImGui::Checkbox("Download only", &params.download_only)) {
        start_label_ = params.download_only ? "Start Download" : "Start Download & Process";
        central.estimate_collection_size();
    }
    note_item_rect("Download only");
    if (ImGui::Checkbox("Enable Raw Data Processing", &params.enable_iq)) {
        central.estimate_collection_size();
    }
    ImGui::SameLine();
    help_marker("This will generate data that can be used in Zelvane Explorer to extract raw IQ data. Zelvane "
                "Explorer includes analog audio demodulation, so that you can listen to that extracted data, just "
                "like in Contact.\n\nNOTE: This will increase storage usage considerably. You just might need that "
                "drive on 16.");
    ImGui::Checkbox("Swap I/Q Input", &params.swap_iq);
    ImGui::SameLine();
    help_marker("Radio receivers such as GBT capture data samples that are comprised of two voltage measurements: I "
                "(in-phase) and Q (quadrature). Sometimes people make mistakes and accidentally introduce bugs that "
                "cause these measurements to get swapped. The net effect is that the spectrum of each channel appears "
                "to be flipped in frequency, kind of like a mirror image. The fix is to swap them back. However, "
                "without having relatively deep understanding of the particular data you're looking at, it's next to "
                "impossible to tell that the spectrum is flipped. In general, you can leave this unchecked. The good "
                "thing is that you can still detect and characterize signals in flipped spectrum, just like you can "
                "detect and characterize objects in mirror images.");
    ImGui::Checkbox("Invert Channel Order", &params.inv_chan_order);
    ImGui::SameLine();
    help_marker("GBT uses a particularly complex radio receiver. In order to capture 187.5 MHz of data per receiver, "
                "it breaks that bandwidth into 64 chunks that we call channels. Sometimes people make mistakes and "
                "accidentally introduce bugs that cause the order of these channels to go from 64 to 1 instead of 1 "
                "to 64. Just like with Swap I/Q, it's next to impossible to tell that this is true for the given data "
                "that you're looking at without having a relatively deep understanding of the data. In general, you "
                "can leave this unchecked.");
    ImGui::TextUnformatted("Limit Number of FFTs: ");
    ImGui::SameLine();
    help_marker("If set to 0, this sets no limit to the number of FFTs generated. If positive, this will limit the "
                "number of FFTs (the number of time windows) processed for the data. If you set this to a small "
                "value, e.g. 5, then you'll get a 'quick look' at the data.");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("00000").x);
    // Only decimal characters can be typed; after each edit the text is rewritten from the parsed
    // limit, so the field always shows what limit_num_ffts holds.
    if (ImGui::InputText("##limit_num_ffts", fft_limit_text, sizeof(fft_limit_text),
                         ImGuiInputTextFlags_CharsDecimal)) {
        params.limit_num_ffts = parse_fft_limit(fft_limit_text);
        std::snprintf(fft_limit_text, sizeof(fft_limit_text), "%zu", static_cast<size_t>(params.limit_num_ffts));
    }
    ImGui::Checkbox("Force Clean", &params.force_clean);
    ImGui::SameLine();
    help_marker("Force clean will delete any existing data that was previously generated for the given job. This is "
                "useful if you want to reprocess the data, ignoring/deleting files that may be in a failing/corrupt "
                "state. This will not delete any files that were downloaded.");

    // The checks run in order and open at most one popup: no enabled backend, then an empty
    // collection, then a job refused by start_job.
    if (noted_button(start_label_.c_str())) {
        if (!central.storage().backend_enabled()) {
            logger->info("Local backend not enabled");
            ImGui::OpenPopup("Local backend missing");
        } else {
            if (central.next_collection().empty()) {
                logger->info("No files selected");
                ImGui::OpenPopup("No files selected");
            } else if (!central.start_job()) {
                logger->info("Other job in progress");
                ImGui::OpenPopup("Cannot start.");
            }
        }
    }
    // The three popups are drawn every frame after the button, in the ID scope where they were
    // opened.
    refusal_popup("Local backend missing", "The active local backend is missing.",
                  "Please open the settings, and select an available backend.");
    refusal_popup("No files selected", "You did not select any files to process.",
                  "Please select at least one file to process.");
    refusal_popup("Cannot start.", "Another job is in progress.", "Please wait for it to finish.");
}

void JobPanels::show_job_progress(ZelCentral &central) {
    Engine &engine = central.engine();
    EngineStatus &status = engine.status();
    const JobState state = engine.state();
    // Before any job only the output directory is shown and the function returns early, so no
    // abort button appears.
    if (state == JobState::NOT_STARTED) {
        ImGui::Text("Output Directory: %s", central.storage().data_directory().c_str());
        ImGui::TextUnformatted("No job started");
        return;
    }
    ImGui::Text("Prep Directory: %s", status.prep_dir_text().c_str());
    ImGui::Text("Public Directory: %s", status.public_dir_text().c_str());
    ImGui::Text("Collection ID: %s", status.collection_id_text().c_str());

    // One spinner character per frame, shared by all status lines.
    const char spinner = spinner_char();
    std::vector<std::pair<PanelColor, std::string>> download_lines;
    VerifyLine verify = verify_line({}, 0, spinner); // the text without results, kept when there is no download
    const StatusGlyph download_glyph = status_glyph(engine.stage_status(JobStage::DOWNLOAD), spinner);
    // Without a downloader source or downloader, the job is shown as working on local files.
    std::shared_ptr<RawFileDownloader> downloader = downloader_source ? downloader_source() : nullptr;
    if (downloader) {
        // Held while the file count, transfers and results are read, so all three come from the
        // same moment.
        std::lock_guard lock(downloader->list_mutex());
        const int64_t file_count = downloader->file_count();
        // With no transfer under way one summary line is shown, e.g. "3 of 10 files downloaded";
        // otherwise one line per transfer.
        if (downloader->transfers().empty()) {
            download_lines.emplace_back(download_glyph.color,
                                        fmt::format(" {} Download: {} of {} files downloaded", download_glyph.glyph,
                                                    downloader->results().size(), file_count));
        }
        for (const auto &transfer : downloader->transfers()) {
            // Rates are updated right before percent, rate and ETA are read for the line.
            transfer->update_rates();
            download_lines.emplace_back(download_glyph.color,
                                        fmt::format(" {} Download: {:1.3f}% (file {} of {}) {} ETA {}",
                                                    download_glyph.glyph, transfer->percent.load(), transfer->index,
                                                    file_count, format_bit_rate(transfer->rate.load()),
                                                    format_duration(transfer->eta.load())));
        }
        verify = verify_line(downloader->results(), file_count, spinner);
    } else {
        download_lines.emplace_back(download_glyph.color,
                                    fmt::format(" {} Download: local files", download_glyph.glyph));
        if (engine.stage() >= JobStage::ONE) {
            // The files in the downloads folder passed their check before stage one began.
            verify = {fmt::format(" {} Verify MD5: local files checked", GLYPH_MINUS), LIGHT_BLUE};
        }
    }
    // Rebuilt each frame with the plain text of every drawn download line, the verify line last.
    download_texts_.clear();
    for (const auto &[color, text] : download_lines) {
        colored_line(color, text);
        download_texts_.push_back(text);
    }
    colored_line(verify.color, verify.text);
    download_texts_.push_back(verify.text);

    show_stage_lines(central);

    // The total time is only advanced while running; otherwise the stored duration is shown as it
    // stands.
    if (state == JobState::RUNNING) {
        status.duration.store(unix_time_now() - status.start_time.load());
    }
    ImGui::Text("Total Time: %s", format_hms(status.duration.load()).c_str());
    switch (state) {
    case JobState::RUNNING:
        ImGui::TextUnformatted("Job running!");
        break;
    case JobState::FAILED: {
        ImGui::TextUnformatted("Job failed!");
        const std::string error = status.error_text();
        if (!error.empty()) {
            render_markdown(error);
        }
        break;
    }
    case JobState::STOPPED:
        ImGui::TextUnformatted("Job stopped!");
        break;
    case JobState::COMPLETED:
        ImGui::TextUnformatted("Job complete!");
        break;
    case JobState::PREVENT_BTL_DOWNLOADS:
        ImGui::TextWrapped("Bad news... no more downloads! Zelvane had to hit the stop button. Please watch the "
                           "project's announcements for news on when downloads can resume.");
        break;
    case JobState::THROTTLE_BTL_DOWNLOADS:
        ImGui::TextWrapped("Sorry, we're at the maximum number of concurrent downloads. Please try again later.");
        break;
    case JobState::LOW_DISK_SPACE:
        ImGui::TextWrapped("Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration "
                           "to check the status of your active local backend, and the Min Disk Space setting.");
        break;
    default:
        break;
    }
    if (state != JobState::FAILED) {
        // A job that runs on or completes may still have left damaged raw data out: the user must see which.
        const std::string notice = status.error_text();
        if (!notice.empty()) {
            render_markdown(notice);
        }
    }
    // The popup below is drawn outside this check, so it stays open even when the job stops while
    // it is showing.
    if (engine.is_running()) {
        if (noted_button("Abort")) {
            ImGui::OpenPopup("Abort?");
        }
    }
    if (ImGui::BeginPopupModal("Abort?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("How do you want to abort?");
        if (noted_button("Request Stop")) {
            // Asks the engine to stop and closes the popup; the job state then changes on its own.
            engine.request_stop(StopReason::USER_REQUEST);
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (noted_button("Force Exit")) {
            // At once, without teardown: the job resumes from its last checkpoint at the next start.
            std::_Exit(0);
        }
        ImGui::SameLine();
        if (noted_button("Don't Abort")) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// Stages are compared by their integer values, so JobStage must list them in running order.
void JobPanels::show_stage_lines(ZelCentral &central) {
    Engine &engine = central.engine();
    EngineStatus &status = engine.status();
    const char spinner = spinner_char();
    const auto reached = static_cast<int32_t>(engine.stage());
    size_t job_files = 0;
    {
        // The file count is read under the status mutex, as the job parameters are a shared
        // structure.
        std::lock_guard lock(status.mutex);
        job_files = status.job_params.files.size();
    }
    struct Line {
        const char *title;
        JobStage stage;
    };
    // Five lines, in the same order as the indices of stage_texts_.
    static const Line lines[] = {{"Prep", JobStage::PREP},
                                 {"Stage 1", JobStage::ONE},
                                 {"Stage 2", JobStage::TWO},
                                 {"Stage 3", JobStage::THREE},
                                 {"Finalize", JobStage::FINALIZE}};
    // Prep has no elapsed clock; the other four stages are updated before their lines are built.
    update_elapsed(engine, JobStage::ONE, status.one.start_time, status.one.elapsed);
    update_elapsed(engine, JobStage::TWO, status.two.start_time, status.two.elapsed);
    update_elapsed(engine, JobStage::THREE, status.three.start_time, status.three.elapsed);
    update_elapsed(engine, JobStage::FINALIZE, status.finalize.start_time, status.finalize.elapsed);
    for (size_t i = 0; i < 5; ++i) {
        const Line &line = lines[i];
        // A stage not reached yet keeps whatever text stage_texts_ last held for it.
        if (reached >= static_cast<int32_t>(line.stage)) {
            switch (line.stage) {
            case JobStage::PREP:
                // file_index counts from zero: index 0 of 12 files shows "file 1 of 12".
                stage_texts_[i] = fmt::format("file {} of {}", status.prep.file_index.load() + 1, job_files);
                break;
            case JobStage::ONE: {
                const double total = status.prep.total_area.load();
                // The area is counted per written row, so a finished stage can fall short of the total.
                const bool finished = reached > static_cast<int32_t>(JobStage::ONE) ||
                                      engine.stage_status(JobStage::ONE) == JobState::COMPLETED;
                // Example: value 250 of a total area of 1000 gives 25%; a total of 0 gives 0%
                // instead of dividing by zero.
                const double percent = finished ? 100.0 : (total > 0.0 ? status.one.value.load() * 100.0 / total : 0.0);
                stage_texts_[i] = stage_detail(percent, status.one.checkpoints.load(), status.one.elapsed.load());
                break;
            }
            case JobStage::TWO:
                // Stages two and three pass their own value unscaled, unlike stage one.
                stage_texts_[i] =
                    stage_detail(status.two.value.load(), status.two.checkpoints.load(), status.two.elapsed.load());
                break;
            case JobStage::THREE:
                stage_texts_[i] = stage_detail(status.three.value.load(), status.three.checkpoints.load(),
                                               status.three.elapsed.load());
                break;
            default:
                // The finalize line counts files from one, like prep, and adds its elapsed time.
                stage_texts_[i] =
                    fmt::format("file {} of {}. {}", status.finalize.file_index.load() + 1,
                                status.finalize.file_count.load(), format_hms(status.finalize.elapsed.load()));
                break;
            }
        }
        const StatusGlyph glyph = status_glyph(engine.stage_status(line.stage), spinner);
        // Each line is coloured and marked by its stage's state, e.g. " {glyph} Prep: file 1 of
        // 12".
        colored_line(glyph.color, fmt::format(" {} {}: {}", glyph.glyph, line.title, stage_texts_[i]));
    }
}

} // namespace zelvane
