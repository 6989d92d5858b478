// The table of the selected object's raw files, with one "Add" control per row to build the next collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class OpenDataArchiveFile;
class ZelCentral;
struct ODAObject;

// Whether a catalogue download link is shown as a link that opens in the browser: a web address (http or https)
// that the safe opener accepts; anything else, mail addresses included, stays plain text.
bool opens_as_catalogue_link(const std::string &link);

class FileTable {
public:
    FileTable();

    // One frame of the "Multisort" switch, the table (only its visible rows are built) and the switch popup. GUI
    // thread; the next-collection operations lock for themselves.
    void draw(ZelCentral &central, const ODAObject &object, float height);

    // Where each visible row's "Add" control was drawn in the last frame: file index and screen rectangle.
    struct Control {
        uint64_t index;
        float x0, y0, x1, y1;
    };
    const std::vector<Control> &last_controls() const { return controls_; }

private:
    void draw_rows(ZelCentral &central, const ODAObject &object);
    void draw_row(ZelCentral &central, const std::shared_ptr<OpenDataArchiveFile> &file);

    std::shared_ptr<spdlog::logger> logger_;
    bool multisort_ = true; // sorting on several columns is on from the start; the check box turns it off
    std::shared_ptr<OpenDataArchiveFile> candidate_;
    std::vector<Control> controls_;
};

} // namespace zelvane
