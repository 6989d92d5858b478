// The buttons, saving popup and label table of the "Candidate Tags" window.
#include "zelvane/client/frontend/tags/candidate_tags_window.h"

#include "zelvane/client/frontend/tags/accept_tag_handler_iface.h"
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>

namespace zelvane {

namespace {

// Draws the "Candidate Tags" window once per frame. The accept button passes the selected
// candidates to the handler and opens a modal that counts the handler's progress. Edit and reject
// act on the queue's selection. collect_finished then drops saved candidates from the queue once
// nothing is left in work. The table shows a snapshot of the queue, with checkboxes, label combos
// and description boxes that write straight into the shared candidates. The label choosers copy a
// chosen label onto every selected candidate.
const char *const SAVING_POPUP = "Saving tags...";
const char *const EDIT_TOOLTIP =
    "Edit tag allows you to change the bounds of a tag. If multiple tags are selected, only the first tag will be "
    "made editable. The rest of the selected tags will be deselected.";
// This size includes the terminator, so a description longer than 2047 bytes is shown cut, and the
// cut text is stored back once the user edits the box.
constexpr std::size_t DESCRIPTION_BYTES = 2048;

using Candidates = std::vector<std::shared_ptr<CandidateTag>>;

// It applies to the last item drawn and wraps at 35 font sizes.
void wrapped_tooltip(const std::string &text) {
    if (!ImGui::IsItemHovered()) {
        return;
    }
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

std::string unknown_label(int64_t id) {
    return fmt::format("Unknown ({})", id);
}

// The text copied into the edit buffer, cut at a character boundary when it does not fit.
void fill_buffer(std::array<char, DESCRIPTION_BYTES> &buffer, const std::string &text) {
    std::size_t length = std::min(text.size(), buffer.size() - 1);
    // UTF-8 continuation bytes match 10xxxxxx. For example, with a 3-byte character starting at
    // byte 2046, text[2047] is a continuation byte, so length steps back to 2046 and the whole
    // character is left out. Text that fits is never trimmed.
    while (length < text.size() && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    std::memcpy(buffer.data(), text.data(), length);
    buffer[length] = '\0';
}

void accept_selected(CandidateTagQueue &queue, AcceptTagHandlerIface *handler, spdlog::logger &logger) {
    // Critical on purpose: a critical line sends the recent log lines along with the accepted tags.
    logger.critical("Accepting tags");
    // The popup opens whenever the queue is not empty, even if no candidate is selected. With a
    // null handler it shows zeros and closes on its first frame.
    if (!queue.empty()) {
        ImGui::OpenPopup(SAVING_POPUP);
    }
    if (handler == nullptr) {
        return;
    }
    // A snapshot is walked so that queue changes do not disturb the loop. Each accept returns at
    // once.
    for (const auto &candidate : queue.snapshot()) {
        if (candidate->selected) {
            handler->accept(candidate);
        }
    }
}

void show_saving_popup(AcceptTagHandlerIface *handler) {
    if (!ImGui::BeginPopupModal(SAVING_POPUP, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    // `left` is read once, both to show it and to decide whether to close. The popup closes on the
    // first frame this count is zero.
    const int64_t left = handler != nullptr ? handler->count_left() : 0;
    ImGui::Text("Saving tags %c", spinner_char());
    ImGui::Text("Number of tags left to save: %ld", static_cast<long>(left));
    ImGui::Text("Number of tags saved: %ld", static_cast<long>(handler != nullptr ? handler->count_saved() : 0));
    ImGui::Text("Number of tags failed: %ld", static_cast<long>(handler != nullptr ? handler->count_failed() : 0));
    if (left == 0) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Saved candidates leave the queue; failed ones are dropped from the handler's list and stay queued.
void collect_finished(CandidateTagQueue &queue, AcceptTagHandlerIface *handler) {
    if (handler == nullptr) {
        return;
    }
    // Both loops re-check count_left on each pass, so nothing is popped while a candidate is in
    // work. Each saved candidate is removed from the queue by its uuid.
    while (handler->count_left() == 0) {
        const auto saved = handler->pop_saved();
        if (!saved) {
            break;
        }
        queue.remove_uuid(saved->uuid);
    }
    while (handler->count_left() == 0) {
        // A failed candidate is only taken off the handler's list. It stays queued, and its
        // save_error is shown in the table.
        if (!handler->pop_failed()) {
            break;
        }
    }
}

void primary_combo(const Candidates &rows, CandidateTag &row, const Strings &strings) {
    const PrimaryTagLabel *current = strings.primary_label(row.primary_id);
    // An id with no label shows as "Unknown (id)".
    const std::string preview = current != nullptr ? current->name : unknown_label(row.primary_id);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (!ImGui::BeginCombo("##primary_tag_id", preview.c_str())) {
        return;
    }
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    for (const auto &[id, label] : strings.tag_labels) {
        const bool is_current = id == row.primary_id;
        if (ImGui::Selectable(label.name.c_str(), is_current)) {
            // The choice goes to this row and to every selected row.
            choose_primary_label(rows, row, id);
        }
        wrapped_tooltip(label.description);
        if (is_current) {
            ImGui::SetItemDefaultFocus();
        }
    }
    ImGui::EndCombo();
}

void secondary_combo(const Candidates &rows, CandidateTag &row, const Strings &strings) {
    const PrimaryTagLabel *primary = strings.primary_label(row.primary_id);
    // When the primary label has no secondary labels, or is unknown, the cell shows "--" instead
    // of a combo.
    if (primary == nullptr || primary->secondary_labels.empty()) {
        ImGui::TextUnformatted("--");
        return;
    }
    const TagLabel *current = strings.secondary_label(row.primary_id, row.secondary_id);
    const std::string preview = current != nullptr ? current->name : unknown_label(row.secondary_id);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (!ImGui::BeginCombo("##secondary_tag_id", preview.c_str())) {
        return;
    }
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    for (const auto &[id, label] : primary->secondary_labels) {
        const bool is_current = id == row.secondary_id;
        if (ImGui::Selectable(label.name.c_str(), is_current)) {
            choose_secondary_label(rows, row, id);
        }
        wrapped_tooltip(label.description);
        if (is_current) {
            ImGui::SetItemDefaultFocus();
        }
    }
    ImGui::EndCombo();
}

void description_box(CandidateTag &row) {
    // The buffer is rebuilt from the description on every frame, so the string stays the only
    // store. It is written back only on frames where the input reports a change.
    std::array<char, DESCRIPTION_BYTES> buffer{};
    fill_buffer(buffer, row.description);
    const float font = ImGui::GetFontSize();
    // The box wraps at 40 font sizes and is at least 20 wide and 2 high. With a 13 px font that
    // means at least 260 by 26 px.
    ImVec2 size = ImGui::CalcTextSize(row.description.c_str(), nullptr, false, 40.0f * font);
    size.x = std::max(size.x, 20.0f * font);
    size.y = std::max(size.y, 2.0f * font);
    if (ImGui::InputTextMultiline("##tag_description", buffer.data(), buffer.size(), size,
                                  ImGuiInputTextFlags_AllowTabInput)) {
        row.description = buffer.data();
    }
}

// `show_errors`: no candidate is in work, so their save errors are not being written.
void candidate_table(CandidateTagQueue &queue, const Strings &strings, bool show_errors) {
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
                                  ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                  ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
    // The 9 columns must match the TableSetColumnIndex indexes used below, in setup order.
    if (!ImGui::BeginTable("##candidate_tags_table", 9, flags)) {
        return;
    }
    ImGui::TableSetupColumn("Index");
    ImGui::TableSetupColumn("UUID", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Select");
    // The combo columns start wide enough to read the label names (the longest secondary ones are cut).
    float primary_width = 0.0f;
    float secondary_width = 0.0f;
    for (const auto &[id, primary] : strings.tag_labels) {
        primary_width = std::max(primary_width, ImGui::CalcTextSize(primary.name.c_str()).x);
        for (const auto &[sid, secondary] : primary.secondary_labels) {
            secondary_width = std::max(secondary_width, ImGui::CalcTextSize(secondary.name.c_str()).x);
        }
    }
    // This adds the combo's square arrow button plus the frame padding on both sides.
    const float combo_extra = ImGui::GetFrameHeight() + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::TableSetupColumn("Primary ID", ImGuiTableColumnFlags_WidthFixed, primary_width + combo_extra);
    // The width is capped at 16 font sizes, which is 256 px with a 16 px font.
    ImGui::TableSetupColumn("Secondary ID", ImGuiTableColumnFlags_WidthFixed,
                            std::min(secondary_width, 16.0f * ImGui::GetFontSize()) + combo_extra);
    // As wide as the description box, so that a reason for not saving the row wraps within it instead of being cut.
    ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthFixed, 21.0f * ImGui::GetFontSize());
    ImGui::TableSetupColumn("Backend", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Collect ID", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableSetupColumn("Username", ImGuiTableColumnFlags_DefaultHide);
    ImGui::TableHeadersRow();
    // The snapshot keeps every row's candidate alive for this frame. The index shown is the row's
    // position in it.
    const Candidates rows = queue.snapshot();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CandidateTag &row = *rows[i];
        // Every row uses the same widget labels, so the index keeps their ids apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::Text("%d", static_cast<int>(i));
        ImGui::TableSetColumnIndex(1);
        ImGui::Text("Tag UUID: %s", row.uuid.c_str());
        ImGui::TableSetColumnIndex(2);
        ImGui::Checkbox("##select_tag", &row.selected);
        ImGui::TableSetColumnIndex(3);
        primary_combo(rows, row, strings);
        ImGui::TableSetColumnIndex(4);
        secondary_combo(rows, row, strings);
        ImGui::TableSetColumnIndex(5);
        description_box(row);
        // When show_errors is false a candidate may be in work, and the worker may be writing
        // save_error, so it is not read.
        if (show_errors && !row.save_error.empty()) {
            // Wrapped within the column, which is as wide as the description box.
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetColumnWidth());
            if (row.saved_here) {
                // The tag is kept in the view's backend; only the upload is missing.
                ImGui::TextColored(ImVec4(1, 0.75f, 0, 1), "Saved here, not uploaded: %s", row.save_error.c_str());
            } else {
                ImGui::TextColored(ImVec4(1, 0, 0, 1), "Not saved: %s", row.save_error.c_str());
            }
            ImGui::PopTextWrapPos();
        }
        ImGui::TableSetColumnIndex(6);
        ImGui::Text("Backend: %s", row.backend_name.c_str());
        ImGui::TableSetColumnIndex(7);
        ImGui::Text("Collect ID: %s", row.collect_id.c_str());
        ImGui::TableSetColumnIndex(8);
        ImGui::Text("Username: %s", row.username.c_str());
        ImGui::PopID();
    }
    ImGui::EndTable();
}

} // namespace

void choose_primary_label(const std::vector<std::shared_ptr<CandidateTag>> &candidates, CandidateTag &row,
                          int64_t primary_id) {
    // A new primary clears the secondary, since secondary ids belong to one primary. Choosing the
    // same primary again keeps the secondary.
    if (row.primary_id != primary_id) {
        row.primary_id = primary_id;
        row.secondary_id = 0;
    }
    // For example, choosing a label on unselected row B while row A is selected sets both A and B.
    for (const auto &candidate : candidates) {
        if (candidate->selected && candidate->primary_id != primary_id) {
            candidate->primary_id = primary_id;
            candidate->secondary_id = 0;
        }
    }
}

void choose_secondary_label(const std::vector<std::shared_ptr<CandidateTag>> &candidates, CandidateTag &row,
                            int64_t secondary_id) {
    row.secondary_id = secondary_id;
    for (const auto &candidate : candidates) {
        // Only selected candidates that share the row's primary receive the secondary id.
        if (candidate->selected && candidate->primary_id == row.primary_id) {
            candidate->secondary_id = secondary_id;
        }
    }
}

void show_candidate_tags_window(CandidateTagQueue &queue, AcceptTagHandlerIface *handler, const Strings &strings,
                                spdlog::logger &logger, const std::function<void()> &raw_data_controls) {
    if (noted_button("Accept Selected Tags")) {
        accept_selected(queue, handler, logger);
    }
    // This is called every frame, so a popup opened by the button just above begins in the same
    // frame.
    show_saving_popup(handler);

    ImGui::SameLine();
    // A local copy lets the queue flag change only when the checkbox is clicked. Turning it on or
    // off both trim the selection to its first candidate.
    bool edit_mode = queue.edit_mode;
    if (ImGui::Checkbox("Edit Tag", &edit_mode)) {
        queue.edit_mode = edit_mode;
        logger.debug("Edit tags: {}", edit_mode);
        queue.keep_first_selected();
    }
    wrapped_tooltip(EDIT_TOOLTIP);

    ImGui::SameLine();
    if (ImGui::Button("Reject Selected Tags")) {
        queue.remove_selected();
    }

    ImGui::Separator();
    if (raw_data_controls) {
        raw_data_controls();
    }

    // Collecting before the empty check means saved rows vanish this frame, and edit mode ends
    // once the queue empties.
    collect_finished(queue, handler);
    if (queue.empty()) {
        queue.edit_mode = false;
    }
    // Errors are shown when there is no handler or nothing is left to save.
    candidate_table(queue, strings, handler == nullptr || handler->count_left() == 0);
}

} // namespace zelvane
