// The colours of the primary tag labels, read from the tag box layer's colour file by every layer that draws tags.
// Threads: read by the layer that owns the colours, under that layer's own mutex.
#pragma once

#include <opencv2/core/types.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace spdlog {
class logger;
}
namespace YAML {
class Node;
}

namespace zelvane {

struct Strings;

using LabelColor = std::array<float, 3>;   // red, green, blue within 0..1, as the colour file holds them
using DrawingColor = std::array<float, 4>; // red, green, blue within 0..255 and 0, as drawn on a canvas

// Whether every component lies within 0..1, as colour files must give them.
bool is_unit_color(const LabelColor &color);

// Two tables keyed by label id: the label colours of the file and the colours drawn with (alpha 0, so that a box
// changes only the colour channels of the view). Not locked: each layer guards its own copy.
class TagLabelColors {
public:
    // Drawn for a label that has no colour at all (an id outside the taxonomy, say from other software), so that
    // such tags stay visible.
    static constexpr DrawingColor UNKNOWN_LABEL_COLOR{255.0f, 255.0f, 255.0f, 0.0f};

    void clear();
    // OpenCV's rainbow colour map over the primary labels in id order: grey values i * (255 / n), n labels.
    // Entries of other ids are kept.
    void set_defaults(const Strings &strings);
    // The `colors` sequence of a colour file (entries `id`, `red`, `green`, `blue`), then a drawing colour for every
    // primary label, black (nothing drawn) for a label the file does not list. A component outside 0..1 logs its id
    // at debug level and throws std::runtime_error("Invalid color"); YAML errors propagate. A file that throws
    // leaves the tables as they were.
    void load(const YAML::Node &colors, const Strings &strings, spdlog::logger &logger);
    // Sets one label's colour in both tables.
    void set(int64_t id, const LabelColor &color);

    // The colour a box of this label is drawn in; UNKNOWN_LABEL_COLOR for an id without one.
    cv::Scalar drawing_color(int64_t id) const;
    // The label colour, black for an id without one.
    LabelColor label_color(int64_t id) const;

    const std::map<int64_t, LabelColor> &label_colors() const { return label_; }
    const std::map<int64_t, DrawingColor> &drawing_colors() const { return drawing_; }

private:
    std::map<int64_t, LabelColor> label_;
    std::map<int64_t, DrawingColor> drawing_;
};

// The line width that goes with the default colours.
inline constexpr int DEFAULT_TAG_LINEWIDTH = 2;

// The colours of the candidate layers, which share the tag box layer's colour file "com.zelvane.tag_bbox.yaml" in
// the folder of their own `settings_path`. A missing file gives the default colours with an info line; a faulty one
// the default colours with an error line. With `linewidth`, the file's `linewidth` is read too; a missing or faulty
// file sets it to DEFAULT_TAG_LINEWIDTH with the default colours. A file-system error other than a missing file
// throws.
void load_shared_tag_colors(const std::string &settings_path, const Strings &strings, spdlog::logger &logger,
                            TagLabelColors &colors, int *linewidth = nullptr);

} // namespace zelvane
