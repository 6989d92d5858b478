// The file table of the selected object.
#include "zelvane/server/app/file_table.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/gui/link_opener.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/server/app/catalogue/zel_central.h"
#include "zelvane/server/app/switch_object_popup.h"

#include <imgui.h>

#include <cctype>
#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

constexpr const char *CHECK_MARK = "\xef\x80\x8c"; // U+F00C of the icon font

// ScrollY with the frozen header row keeps the headers visible; SortMulti is added per frame from
// the check box.
constexpr ImGuiTableFlags BASE_FLAGS = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                       ImGuiTableFlags_Hideable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg |
                                       ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersV |
                                       ImGuiTableFlags_NoBordersInBody | ImGuiTableFlags_ScrollY;

struct Column {
    const char *header;
    ImGuiTableColumnFlags flags;
};

constexpr ImGuiTableColumnFlags FIXED = ImGuiTableColumnFlags_WidthFixed;
constexpr ImGuiTableColumnFlags HIDDEN = ImGuiTableColumnFlags_DefaultHide;

// The position in this array is both the column's user ID and the index draw_row sets, so all
// fourteen entries must stay in this order; only ID is the default sort.
const Column COLUMNS[] = {
    {"ID", FIXED | ImGuiTableColumnFlags_DefaultSort},
    {"Object", FIXED},
    {"Action", FIXED | ImGuiTableColumnFlags_NoSort},
    {"Prev Job", FIXED | HIDDEN},
    {"Downloaded", FIXED | HIDDEN},
    {"Center Freq (MHz)", FIXED | ImGuiTableColumnFlags_PreferSortAscending},
    {"Date/Time (UTC)", FIXED | ImGuiTableColumnFlags_PreferSortAscending},
    {"Start Timestamp", FIXED | HIDDEN},
    {"Size (GB)", FIXED},
    {"Download Link", FIXED | HIDDEN},
    {"File Type", FIXED | HIDDEN},
    {"Telescope", FIXED | HIDDEN},
    {"Declination", FIXED | HIDDEN},
    {"Right Ascension", ImGuiTableColumnFlags_WidthStretch | HIDDEN},
};

} // namespace

bool opens_as_catalogue_link(const std::string &link) {
    if (!is_openable_link(link)) {
        return false;
    }
    std::string scheme = link.substr(0, link.find(':'));
    for (char &c : scheme) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme == "http" || scheme == "https";
}

namespace {

// A web address as a link that opens in the desktop's browser; anything else as plain text.
void link_cell(const std::string &link) {
    if (!opens_as_catalogue_link(link)) {
        ImGui::TextUnformatted(link.c_str());
        return;
    }
    // Web links get a blue colour, a hand cursor on hover, and open on a left click.
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.4f, 0.7f, 1.0f, 1.0f));
    ImGui::TextUnformatted(link.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
        open_link(link);
    }
}

} // namespace

FileTable::FileTable() : logger_(get_logger("ZelCentral")) {}

// The table height is fixed by the caller; rows beyond it scroll.
void FileTable::draw(ZelCentral &central, const ODAObject &object, float height) {
    ImGui::Checkbox("Multisort", &multisort_);
    ImGui::SameLine();
    help_marker("Hold shift when clicking headers to sort on multiple column. TableGetSortSpecs() may return specs "
                "where (SpecsCount > 1).");
    const ImGuiTableFlags flags = BASE_FLAGS | (multisort_ ? ImGuiTableFlags_SortMulti : 0);
    // Cleared before BeginTable so that a table that is not shown leaves last_controls empty
    // rather than stale.
    controls_.clear();
    if (ImGui::BeginTable("table_sorting", 14, flags, ImVec2(0.0f, height))) {
        for (int i = 0; i < 14; ++i) {
            // A stable user ID per column keeps saved width, order and visibility attached to the
            // same column.
            ImGui::TableSetupColumn(COLUMNS[i].header, COLUMNS[i].flags, 0.0f, static_cast<ImGuiID>(i));
        }
        // Freezes no columns and one row: the headers.
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableHeadersRow();
        if (ImGuiTableSortSpecs *specs = ImGui::TableGetSortSpecs(); specs != nullptr && specs->SpecsDirty) {
            // Rows stay in catalogue order; the arrows only show what was asked.
            logger_->trace("Implement sorting");
            specs->SpecsDirty = false;
        }
        draw_rows(central, object);
        ImGui::EndTable();
    }
    // Runs even when the table is not shown, so a candidate chosen earlier keeps its popup.
    switch_object_modal(central, candidate_);
}

// The clipper asks only for visible rows: with 5000 files and 20 rows on screen, about 20 draw_row
// calls are made.
void FileTable::draw_rows(ZelCentral &central, const ODAObject &object) {
    const auto &rows = object.file_list;
    const int n = static_cast<int>(rows.size());
    ImGuiListClipper clipper;
    clipper.Begin(n);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            if (i >= n) {
                logger_->debug("n >= selected_object->files->size()");
                return;
            }
            draw_row(central, rows[static_cast<size_t>(i)]);
        }
    }
}

void FileTable::draw_row(ZelCentral &central, const std::shared_ptr<OpenDataArchiveFile> &file) {
    const OpenDataArchiveFile &f = *file;
    // Every row's radio button has the same label "Add", so the file index gives each row its own
    // ID.
    ImGui::PushID(static_cast<int>(f.index));
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Zero-padded to six digits: index 42 shows as "000042".
    ImGui::Text("%06lu", static_cast<unsigned long>(f.index));
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(f.object.c_str());
    ImGui::TableSetColumnIndex(2);
    // A row with an unsafe link gets no control and so no entry in last_controls.
    if (!has_safe_download_link(f)) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextDisabled("invalid");
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("The download link does not name a plain raw file on a web server.");
        }
    } else {
        // The button shows on while the file is in the next collection; pressing it removes the
        // file, adds it when allowed, or only logs.
        const bool pressed = ImGui::RadioButton("Add", f.in_next_collection);
        const ImVec2 a = ImGui::GetItemRectMin();
        const ImVec2 b = ImGui::GetItemRectMax();
        controls_.push_back({f.index, a.x, a.y, b.x, b.y});
        if (pressed) {
            if (f.in_next_collection) {
                logger_->trace("remove from next collection");
                central.remove_from_next_collection(file);
            } else if (f.allowed) {
                logger_->trace("add to next collection");
                candidate_ = central.add_to_next_collection(file);
            } else {
                logger_->debug("file not a neighbor");
            }
        }
    }
    // TableSetColumnIndex returns false for a hidden or clipped column, so hidden columns build no
    // content.
    if (ImGui::TableSetColumnIndex(3) && f.previous_job) {
        ImGui::TextUnformatted(CHECK_MARK);
    }
    if (ImGui::TableSetColumnIndex(4) && f.downloaded) {
        ImGui::TextUnformatted(CHECK_MARK);
    }
    ImGui::TableSetColumnIndex(5);
    ImGui::Text("%1.3f", f.center_frequency);
    ImGui::TableSetColumnIndex(6);
    ImGui::TextUnformatted(f.utc_time.c_str());
    if (ImGui::TableSetColumnIndex(7)) {
        ImGui::Text("%f", f.start_utc);
    }
    ImGui::TableSetColumnIndex(8);
    // Decimal gigabytes: 2,500,000,000 bytes shows as "2.500".
    ImGui::Text("%1.3f", static_cast<double>(f.size_bytes) / 1e9);
    if (ImGui::TableSetColumnIndex(9)) {
        link_cell(f.download_link);
    }
    if (ImGui::TableSetColumnIndex(10)) {
        ImGui::TextUnformatted(f.file_type.c_str());
    }
    if (ImGui::TableSetColumnIndex(11)) {
        ImGui::TextUnformatted(f.telescope.c_str());
    }
    if (ImGui::TableSetColumnIndex(12)) {
        ImGui::Text("%1.3f", f.declination);
    }
    if (ImGui::TableSetColumnIndex(13)) {
        ImGui::Text("%1.3f", f.right_ascension);
    }
    ImGui::PopID();
}

} // namespace zelvane
