// Small widgets shared by the windows of both programs.
#include "zelvane/common/gui/widgets.h"

#include <imgui.h>

#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace zelvane {

// Each step is 50 ms of GUI time, and the double modulo keeps the index in 0..3 even for negative
// times, where % gives a negative result. At 0.17 s the step is 3, giving '\\'. At -0.07 s the
// step truncates to -1 and ((-1 % 4) + 4) % 4 = 3, giving '\\' as well.
char spinner_char_at(double seconds) {
    constexpr char frames[] = {'|', '/', '-', '\\'};
    auto step = static_cast<long long>(seconds / 0.05);
    return frames[((step % 4) + 4) % 4];
}

char spinner_char() {
    return spinner_char_at(ImGui::GetTime());
}

void center_text_cursor(const char *text) {
    float width = ImGui::GetColumnsCount() > 1 ? ImGui::GetColumnWidth() : ImGui::GetContentRegionAvail().x;
    float cursor_x = ImGui::GetCursorPosX();
    // The text starts half the free width in, less half its own width, the scroll and the item
    // spacing. With width 200, text 50, cursor 8, no scroll and spacing 8, x = 8 + 100 - 25 - 8 =
    // 75. A text wider than the column gives x below the cursor, and the cursor does not move.
    float x = cursor_x + width * 0.5f - ImGui::CalcTextSize(text).x * 0.5f - ImGui::GetScrollX() -
              ImGui::GetStyle().ItemSpacing.x;
    if (x > cursor_x) {
        ImGui::SetCursorPosX(x);
    }
}

void help_marker(const char *text, const char *label) {
    ImGui::TextDisabled("%s", label != nullptr ? label : "(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool slider_double(const char *label, double &value, double minimum, double maximum, const char *format, int flags) {
    return ImGui::SliderScalar(label, ImGuiDataType_Double, &value, &minimum, &maximum, format, flags);
}

std::string format_slider_time(double seconds, const char *time_format) {
    // Out-of-range seconds are turned away before the cast to time_t.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
        return "invalid time";
    }
    // Whole seconds toward minus infinity, so that the thousandths of a time before 1970 stay positive.
    double whole = std::floor(seconds);
    // For -0.25 s the floor is -1 and the thousandths are 750, shown as 1969-12-31 23:59:59.750. A
    // fraction of 0.9996 truncates to 999 instead of rounding up.
    auto millis = static_cast<int>((seconds - whole) * 1000.0);
    std::time_t time = static_cast<std::time_t>(whole);
    std::tm utc{};
    char text[80] = {0};
    if (gmtime_r(&time, &utc) == nullptr || std::strftime(text, sizeof(text), time_format, &utc) == 0) {
        text[0] = '\0';
    }
    return fmt::format("{}.{:03d}", text, millis);
}

bool slider_time(const char *label, double &seconds, double minimum, double maximum, const char *time_format,
                 int flags) {
    // The slider prints its format with printf, so a '%' of the time text must be doubled.
    std::string shown;
    for (char c : format_slider_time(seconds, time_format)) {
        shown += c;
        if (c == '%') {
            shown += '%';
        }
    }
    return ImGui::SliderScalar(label, ImGuiDataType_Double, &seconds, &minimum, &maximum, shown.c_str(), flags);
}

} // namespace zelvane
