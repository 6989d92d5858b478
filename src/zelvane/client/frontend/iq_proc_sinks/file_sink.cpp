// Writing extracted IQ as raw complex-float files and SigMF recordings, and the sink's settings and panels.
#include "zelvane/client/frontend/iq_proc_sinks/file_sink.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>

namespace zelvane {

using zelvane_plugins::IQSamples;
using zelvane_plugins::PortalBounds;

// The position in each list is the stored index. For ENDIANS, 0 is big, 1 is little and 2 is
// system; set_failed_load_defaults relies on index 2.
const std::array<const char *, 3> FileSink::ENDIANS = {"big", "little", "system"};
const std::array<const char *, 2> FileSink::FILETYPES = {"sigmf", "cf32"};
const std::array<const char *, 1> FileSink::LAYOUTS = {"interleaved"};
const std::array<const char *, 2> FileSink::PATTERNS = {"auto", "custom"};

namespace {

// The setters, the browser and the config loader all cut output_dir to this many bytes.
constexpr size_t OUTPUT_DIR_MAX = 3839;
// A file name may hold 255 bytes; the longest suffix is ".255chan.cf32_le", and the safe writer adds ".tmp" while
// it writes (to ".sigmf-data" and ".sigmf-meta" it adds 8 hidden-name bytes, which fit the same room).
constexpr size_t NAME_MAX_BYTES = 255;
// The 16 bytes of ".255chan.cf32_le" plus 4 for ".tmp".
constexpr size_t LONGEST_SUFFIX = 16 + 4;
// Together with the suffix room, this leaves 255 - 20 - 16 = 219 bytes for the object part of an
// automatic name.
constexpr size_t TIME_PART = 16; // "_YYYYmmdd_HHMMSS"
// Used both as the SigMF core version and as the version of the zelvane extension.
const char *const SIGMF_VERSION = "1.0.0";

const char *const CF32_TOOLTIP =
    "32-bit complex float values.\nMulti-channel data will be interleaved.\nExample python "
    "use:\n dat=numpy.fromfile(filename, dtype=np.complex64)\nTo get the n-th sample "
    "from channel chan:\n dat[n*nchans+chan]\nwhere both n and chan are 0-based indices.";
const char *const SIGMF_TOOLTIP = "Produces .sigmf-data and .sigmf-meta files";
const char *const INTERLEAVED_HELP =
    "One .sigmf-data file holds every channel, interleaved sample by sample.\nRead it with the SigMF reader package "
    "(the sigmf Python package):\n data = sigmf.sigmffile.fromfile(filename).read_samples()\nTo get the n-th sample "
    "from channel chan:\n data[n, chan]\nwhere both n and chan are 0-based indices.";
const char *const AUTO_TOOLTIP =
    "The file name will be created with the following pattern.\n<OBJECT>_<DATETIME>.<extention>\nwhere\n  OBJECT is "
    "the name of the object you are looking at\n  DATETIME is the time the file is created in YYYYMMDD_HHMMSS "
    "format\n  extension is the file extension.";
const char *const CUSTOM_CF32_TOOLTIP =
    "A fully custom filename, with extensions based on number of\nchannels, file type, and endianness.\n<custom "
    "portion>.<# channels>chan.<filetype>_<endianness>\nExisting files will be overwritten.\n";
const char *const CUSTOM_TOOLTIP =
    "A fully custom filename, with extensions based on filetype\nExisting files will be overwritten.\n";

// A linear search comparing std::string to each C string; nullopt when no entry matches.
template <size_t N> std::optional<size_t> index_of(const std::array<const char *, N> &list, const std::string &value) {
    for (size_t i = 0; i < N; ++i) {
        if (value == list[i]) {
            return i;
        }
    }
    return std::nullopt;
}

// `value` as the choice of `list`: its position into `index`, the text into `text`; false (nothing changed) for a
// text not in the list.
template <size_t N>
bool select_entry(const std::array<const char *, N> &list, const std::string &value, size_t &index, std::string &text) {
    const auto found = index_of(list, value);
    if (!found) {
        return false;
    }
    index = *found;
    text = value;
    return true;
}

// A combo box over `list` showing `text`; true when an entry was chosen (index and text then hold it). `tooltip`
// gives the hover text of an entry, or null for none.
template <size_t N, typename Tooltip>
bool choice_combo(const char *label, const std::array<const char *, N> &list, size_t &index, std::string &text,
                  Tooltip tooltip) {
    bool chosen = false;
    if (ImGui::BeginCombo(label, text.c_str())) {
        for (size_t i = 0; i < N; ++i) {
            // The entry at `index` is drawn as the selected one.
            if (ImGui::Selectable(list[i], i == index)) {
                index = i;
                text = list[i];
                chosen = true;
            }
            // The tooltip callable is asked for every entry on every frame while the combo is
            // open.
            if (const char *help = tooltip(list[i]); help != nullptr && ImGui::IsItemHovered()) {
                ImGui::SetTooltip("%s", help);
            }
        }
        ImGui::EndCombo();
    }
    return chosen;
}

// "big" maps to 0 and "little" to 1; "system" and any other text map to NATIVE_BYTE_ORDER.
int byte_order_of(const std::string &endian) {
    if (endian == "big") {
        return 0;
    }
    if (endian == "little") {
        return 1;
    }
    return FileSink::NATIVE_BYTE_ORDER;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string &text, size_t bytes) {
    if (text.size() <= bytes) {
        return;
    }
    size_t end = bytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    // "aé" (61 C3 A9) cut to 2 bytes meets A9 at [2] and becomes "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
}

// `name` as a file directly inside `dir`; a name that could leave it is refused.
std::filesystem::path file_in(const std::string &dir, const std::string &name) {
    // Embedded NULs are refused too. The throw is caught by the write methods and becomes
    // write_error.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw std::runtime_error("Unsafe file name: " + name);
    }
    return std::filesystem::path(dir) / name;
}

std::string_view bytes_of(const cv::Mat &image) {
    // The byte count is total() * elemSize(): a 1x1000 image with 4 float channels is 16000 bytes.
    // The view relies on the image's data being continuous, which merge's output is.
    return {reinterpret_cast<const char *>(image.data), image.total() * image.elemSize()};
}

std::string local_time_text(std::time_t now) {
    std::tm tm{};
    // When the local time is unavailable, zeros in the same 15-character shape keep the names
    // uniform.
    if (localtime_r(&now, &tm) == nullptr) {
        return "00000000_000000";
    }
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return std::string(text, n);
}

} // namespace

void change_endianness(cv::Mat *mat) {
    // Works row by row, so the image need not be continuous.
    CV_Assert(CV_MAT_DEPTH(mat->type()) == CV_32F);
    const size_t per_row = static_cast<size_t>(mat->cols) * static_cast<size_t>(mat->channels());
    for (int r = 0; r < mat->rows; ++r) {
        auto *words = mat->ptr<uint32_t>(r);
        for (size_t i = 0; i < per_row; ++i) {
            // Reverses the 4 bytes of each float; the real and imaginary parts are swapped
            // separately and stay in place.
            words[i] = __builtin_bswap32(words[i]);
        }
    }
}

FileSink::FileSink(std::shared_ptr<ZelCollection> collection)
    : logger(get_logger("FileSink")), config(Config::config_struct()), collection(std::move(collection)) {
    // Defaults in effect until reload_config reads a file.
    current.output_dir = get_share_dir().string();
    current.endian_index = 1;
    current.endian = "little";
    current.byte_order = NATIVE_BYTE_ORDER;
}

int FileSink::get_popup_flags() {
    return ImGuiWindowFlags_AlwaysAutoResize;
}

FileSinkSettings FileSink::settings() const {
    // Returns a copy taken under the lock, so a writer on another thread sees one consistent set
    // of settings.
    std::lock_guard lock(settings_mutex);
    return current;
}

bool FileSink::set_filetype(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    // Each setter returns false for text not in its list, and the previous choice then stays.
    return select_entry(FILETYPES, value, current.filetype_index, current.filetype);
}

bool FileSink::set_pattern(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    return select_entry(PATTERNS, value, current.pattern_index, current.pattern);
}

bool FileSink::set_endian(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    if (!select_entry(ENDIANS, value, current.endian_index, current.endian)) {
        return false;
    }
    // byte_order follows the endian text only when that text was accepted.
    current.byte_order = byte_order_of(value);
    return true;
}

bool FileSink::set_layout(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    return select_entry(LAYOUTS, value, current.layout_index, current.layout);
}

void FileSink::set_output_dir(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    current.output_dir = value.substr(0, OUTPUT_DIR_MAX);
}

void FileSink::set_output_stem(const std::string &value) {
    std::lock_guard lock(settings_mutex);
    // One byte less than the edit buffer leaves room for its NUL, so show_settings can copy the
    // stem back without cutting it.
    current.output_stem = value.substr(0, output_stem_edit.size() - 1);
}

std::string FileSink::auto_stem(const std::string &description, std::time_t now) {
    std::string object = description;
    for (char &c : object) {
        const auto byte = static_cast<unsigned char>(c);
        // Slashes, backslashes, control bytes and DEL become '_', so "M31/core" gives "M31_core_"
        // plus the time text.
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) {
            c = '_';
        }
    }
    // "a..b" could only name a file inside the folder, but no part of a description should look like a way up.
    for (size_t at = object.find(".."); at != std::string::npos; at = object.find("..", at)) {
        // Searching again from the same place catches runs: "a...b" becomes "a._.b".
        object[at + 1] = '_';
    }
    // Cut to the 219 bytes left once the time part and suffix are counted.
    cut_utf8(object, NAME_MAX_BYTES - LONGEST_SUFFIX - TIME_PART);
    return object + "_" + local_time_text(now);
}

std::string FileSink::sigmf_datetime(double seconds) {
    // Returns an empty string for an input that cannot be written; the caller then omits
    // core:datetime.
    if (!std::isfinite(seconds)) {
        return {};
    }
    double whole = std::floor(seconds);
    auto micro = static_cast<int64_t>(std::llround((seconds - whole) * 1e6));
    // Rounding can reach a full second: 0.9999996 gives 1000000 microseconds, which carries into
    // `whole` and leaves no fraction.
    if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
    }
    // Checked before the cast to time_t, whose overflow would be undefined.
    if (whole < static_cast<double>(INT64_MIN) || whole > static_cast<double>(INT64_MAX)) {
        return {};
    }
    const auto t = static_cast<std::time_t>(whole);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return {};
    }
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) {
        return {};
    }
    std::string out(text, n);
    if (micro > 0) {
        std::string digits = fmt::format("{:06d}", micro);
        // Trailing zeros are dropped, so 1.25 s ends in ".25Z". Because micro > 0, at least one
        // digit remains.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "Z";
}

std::string FileSink::validate_output_stem() const {
    return validate_output_stem(settings());
}

// Success is the exact text "Valid", which callers compare against. Without '/' the stem cannot
// leave the folder.
std::string FileSink::validate_output_stem(const FileSinkSettings &s) {
    if (s.output_stem.empty()) {
        return "Can't be empty";
    }
    // Compiled once, on the first call.
    static const std::regex disallowed("[^a-zA-Z0-9_\\-\\.]", std::regex::ECMAScript);
    if (std::regex_search(s.output_stem, disallowed)) {
        return "Only a-z A-Z 0-9 _ - . allowed";
    }
    return "Valid";
}

cv::Mat FileSink::to_interleaved(const std::vector<IQSamples> &channels) const {
    return to_interleaved(settings(), channels);
}

// Builds a single row of n pixels with 2 * nchans floats each, sample by sample. Two channels over
// three samples give a 1x3 image whose pixel k is I0 Q0 I1 Q1 of sample k. Every channel is
// assumed as long as the first; ingest checks this.
cv::Mat FileSink::to_interleaved(const FileSinkSettings &s, const std::vector<IQSamples> &channels) const {
    const int nchans = static_cast<int>(channels.size());
    const int n = channels.empty() ? 0 : static_cast<int>(channels[0].size());
    cv::Mat out;
    if (n == 0) {
        // With no samples, the result is an empty row that still has at least one complex channel.
        return cv::Mat(1, 0, CV_32FC(2 * std::max(nchans, 1)));
    }
    std::vector<cv::Mat> rows;
    rows.reserve(channels.size());
    for (const auto &channel : channels) {
        // A view, not a copy: merge reads the samples where they are.
        rows.emplace_back(1, n, CV_32FC2, const_cast<std::complex<float> *>(channel.data()));
    }
    cv::merge(rows, out);
    // Bytes are swapped only when the chosen order differs from the machine's own.
    if (s.byte_order != NATIVE_BYTE_ORDER) {
        change_endianness(&out);
    }
    return out;
}

bool FileSink::write_cf32(const std::vector<IQSamples> &channels) {
    return write_cf32(settings(), channels);
}

bool FileSink::write_cf32(const FileSinkSettings &s, const std::vector<IQSamples> &channels) {
    try {
        const cv::Mat samples = to_interleaved(s, channels);
        // The name carries the channel count and byte order. Two little-endian channels give
        // "stem.2chan.cf32_le"; any byte order other than 1 is marked "be".
        const auto path = file_in(s.output_dir, s.output_stem + fmt::format(".{}chan.cf32_{}", channels.size(),
                                                                            s.byte_order == 1 ? "le" : "be"));
        write_file_atomically(path, bytes_of(samples));
        logger->debug("Wrote cf32 to {}", path.string());
        return true;
    } catch (const std::exception &e) {
        // Every failure, including an unsafe name, comes back as false with its text in
        // write_error.
        logger->error("{}", e.what());
        write_error = e.what();
        return false;
    }
}

bool FileSink::write_sigmf(const std::vector<IQSamples> &channels, const PortalBounds *bounds,
                           const std::string &proc_name) {
    return write_sigmf(settings(), channels, bounds, proc_name);
}

bool FileSink::write_sigmf(const FileSinkSettings &s, const std::vector<IQSamples> &channels,
                           const PortalBounds *bounds, const std::string &proc_name) {
    try {
        nlohmann::json files = nlohmann::json::array();
        nlohmann::json params;
        std::string description;
        // Without collection metadata the recording still writes, with an empty file list and no
        // resolution or channel flags.
        if (collection && collection->metadata) {
            const ZLCMetadata &meta = *collection->metadata;
            for (const auto &file : meta.iqFiles) {
                files.push_back(file.filename);
            }
            description = meta.description;
            // A tile width of 0 gives a resolution of 0.0 rather than a division by zero.
            params["freq_res_hz"] = meta.tileSize.width > 0 ? meta.gridHz / meta.tileSize.width : 0.0;
            params["invert_channel_order"] = meta.invChanOrder;
            params["swap_iq"] = meta.swapIQ;
        }
        params["files"] = files;

        nlohmann::json global;
        global["core:author"] = "Zelvane";
        global["core:datatype"] = s.byte_order == 1 ? "cf32_le" : "cf32_be";
        global["core:num_channels"] = static_cast<uint64_t>(channels.size());
        global["core:version"] = SIGMF_VERSION;
        global["core:extensions"] =
            nlohmann::json::array({{{"name", "zelvane"}, {"version", SIGMF_VERSION}, {"optional", true}}});
        global["zelvane:collection_params"] = params;
        global["zelvane:iq_proc_name"] = proc_name;
        global["zelvane:object"] = description;

        nlohmann::json capture;
        capture["core:global_index"] = 0;
        capture["core:sample_start"] = 0; // every capture segment names the sample it starts at
        // Without the request's extent the recording still holds its samples; rate, frequency and time are unknown.
        if (bounds != nullptr) {
            // The request's frequency span is the sample rate and its centre is the capture
            // frequency; a span of 100 to 110 gives a rate of 10 at 105.
            global["core:sample_rate"] = bounds->freq.max - bounds->freq.min;
            capture["core:frequency"] = (bounds->freq.max + bounds->freq.min) / 2;
            const std::string datetime = sigmf_datetime(bounds->time.min);
            if (!datetime.empty()) {
                capture["core:datetime"] = datetime;
            }
        }

        nlohmann::json meta;
        meta["annotations"] = nlohmann::json::array();
        meta["captures"] = nlohmann::json::array({capture});
        meta["global"] = global;
        // Written with an indent of 2.
        const std::string text = meta.dump(2);

        const cv::Mat samples = to_interleaved(s, channels);
        const auto data_path = file_in(s.output_dir, s.output_stem + ".sigmf-data");
        const auto meta_path = file_in(s.output_dir, s.output_stem + ".sigmf-meta");
        // Replaced as a pair: new samples never lie beside the old recording's metadata, or none.
        write_files_together(meta_path, text + "\n", data_path, bytes_of(samples));
        // Logs the stem path without either extension.
        logger->debug("Wrote sigmf to {}", (std::filesystem::path(s.output_dir) / s.output_stem).string());
        return true;
    } catch (const std::exception &e) {
        logger->error("{}", e.what());
        write_error = e.what();
        return false;
    }
}

void FileSink::ingest(const FileOutput &out, const PortalBounds *bounds, const std::string &proc_name) {
    // The state is raised and the old error cleared before any checks, so a failure below always
    // replaces both.
    state = IN_PROGRESS;
    {
        std::lock_guard lock(error_mutex);
        ingest_error.clear();
    }
    const auto fail = [this](std::string reason) {
        {
            std::lock_guard lock(error_mutex);
            ingest_error = std::move(reason);
        }
        state = FAILED;
    };
    FileSinkSettings s;
    {
        std::lock_guard lock(settings_mutex);
        // The stem is settled under the settings lock. In auto mode the new stem is kept in
        // `current`, so show_output displays it.
        if (current.pattern == "custom") {
            const std::string valid = validate_output_stem(current);
            if (valid != "Valid") {
                logger->debug("Invalid custom output_stem");
                fail("Invalid custom output_stem: " + valid);
                return;
            }
        } else if (current.pattern == "auto") {
            const std::string description =
                collection && collection->metadata ? collection->metadata->description : std::string();
            current.output_stem = auto_stem(description, std::time(nullptr));
        } else {
            logger->error("Developer error: invalid pattern in ingest()");
            fail("Developer error: invalid pattern in ingest()");
            return;
        }
        // The rest of the ingest uses this copy, so settings edited in the panel during a write do
        // not mix in.
        s = current;
    }

    const auto &channels = out.channels;
    if (channels.empty()) {
        logger->debug("No channels");
        fail("No channels");
        return;
    }
    // The limit of 255 channels gives 510 float channels per pixel, within OpenCV's limit of 512,
    // and matches the ".255chan" suffix room.
    if (channels.size() >= 256) {
        logger->debug("Too many channels for OpenCV");
        fail("Too many channels for OpenCV");
        return;
    }
    const size_t nsamps = channels[0].size();
    for (const auto &channel : channels) {
        if (channel.size() != nsamps) {
            logger->debug("nsamps is not consistent");
            fail("nsamps is not consistent");
            return;
        }
    }
    // One image row holds every sample; its width is an int.
    if (nsamps > static_cast<size_t>(INT_MAX)) {
        logger->debug("Too many samples for one file");
        fail("Too many samples for one file");
        return;
    }

    bool written = false;
    // Set in advance, so an unknown file type fails with this text.
    write_error = "Developer error: filetype not supported";
    if (s.filetype == "sigmf") {
        written = write_sigmf(s, channels, bounds, proc_name);
    } else if (s.filetype == "cf32") {
        written = write_cf32(s, channels);
    } else {
        logger->error("Developer error: filetype not supported");
    }
    if (written) {
        logger->debug("Successful ingest");
        state = COMPLETE;
    } else {
        logger->error("Error occurred during generate");
        fail("Error occurred during generate: " + write_error);
    }
}

// Called from reload_config with the settings lock already held. The layout and the stem are left
// as they were.
void FileSink::set_failed_load_defaults() {
    current.filetype_index = 0;
    current.filetype = FILETYPES[0];
    current.pattern_index = 0;
    current.pattern = PATTERNS[0];
    current.endian_index = 2;
    current.endian = ENDIANS[2];
    current.byte_order = NATIVE_BYTE_ORDER;
    current.output_dir = get_share_dir().string();
}

void FileSink::reload_config(const std::string &path) {
    std::lock_guard lock(settings_mutex);
    config_path = path;
    // A value not in its list keeps the previous choice of that key only.
    const auto choose = [this](const std::string &value, const auto &list, size_t &index, std::string &text,
                               const char *warning) {
        if (select_entry(list, value, index, text)) {
            return true;
        }
        logger->warn("{}", warning);
        text = list[index];
        return false;
    };
    try {
        // A missing key makes as<std::string>() throw. The defaults then replace filetype,
        // pattern, endian and output directory, while a layout already read stays.
        const YAML::Node root = load_yaml_file(path);
        choose(root["filetype"].as<std::string>(), FILETYPES, current.filetype_index, current.filetype,
               "Invalid filetype");
        choose(root["pattern"].as<std::string>(), PATTERNS, current.pattern_index, current.pattern, "Invalid pattern");
        choose(root["sigmf_opts"]["layout"].as<std::string>(), LAYOUTS, current.layout_index, current.layout,
               "Invalid sigmf_opts.layout");
        if (choose(root["endian"].as<std::string>(), ENDIANS, current.endian_index, current.endian, "Invalid endian")) {
            current.byte_order = byte_order_of(current.endian);
        }
        current.output_dir = root["output_dir"].as<std::string>().substr(0, OUTPUT_DIR_MAX);
    } catch (const std::exception &e) {
        logger->warn("Failed to reload config: {}", e.what());
        set_failed_load_defaults();
    }
}

// Throws when the write fails; its callers catch the exception.
void FileSink::save_config(const std::string &path) {
    const FileSinkSettings s = settings();
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "filetype" << YAML::Value << s.filetype;
    out << YAML::Key << "pattern" << YAML::Value << s.pattern;
    out << YAML::Key << "sigmf_opts" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "layout" << YAML::Value << s.layout;
    out << YAML::EndMap;
    out << YAML::Key << "endian" << YAML::Value << s.endian;
    out << YAML::Key << "output_dir" << YAML::Value << s.output_dir;
    out << YAML::EndMap;
    write_file_atomically(path, std::string(out.c_str()) + "\n");
}

// The settings lock covers every widget and is released before save_config. save_config calls
// settings(), which takes the same non-recursive mutex.
void FileSink::show_settings() {
    bool save = false;
    {
        std::lock_guard lock(settings_mutex);
        if (choice_combo(
                "File Type##filesink", FILETYPES, current.filetype_index, current.filetype,
                [](const char *entry) { return std::strcmp(entry, "cf32") == 0 ? CF32_TOOLTIP : SIGMF_TOOLTIP; })) {
            save = true;
        }
        if (current.filetype == "sigmf" &&
            choice_combo("Data Layout##filesink_sigmf", LAYOUTS, current.layout_index, current.layout,
                         [](const char *) { return INTERLEAVED_HELP; })) {
            save = true;
        }

        // The buffer is refilled from `current` on every frame, so changes made through the
        // setters show at once.
        std::snprintf(output_dir_edit.data(), output_dir_edit.size(), "%s", current.output_dir.c_str());
        if (ImGui::InputText("Output Directory##file_sink", output_dir_edit.data(), output_dir_edit.size())) {
            // A typed directory marks the settings dirty but does not save the config; choices in
            // the combos and the browser do.
            current.output_dir = output_dir_edit.data();
            // Like any other choice it makes the next request write again, into the folder the panel now shows.
            dirty = true;
        }
        note_item_rect("Output Directory##file_sink");
        ImGui::SameLine();
        if (ImGui::Button("Browse##file_sink")) {
            directory_browser.open();
        }
        directory_browser.display();
        if (directory_browser.has_selected()) {
            // A browsed directory gets the same length cap as the setters.
            current.output_dir = directory_browser.get_selected().string().substr(0, OUTPUT_DIR_MAX);
            directory_browser.clear_selected();
            save = true;
        }

        const bool cf32 = current.filetype == "cf32";
        if (choice_combo("Filename Pattern##filesink", PATTERNS, current.pattern_index, current.pattern,
                         [cf32](const char *entry) {
                             return std::strcmp(entry, "auto") == 0 ? AUTO_TOOLTIP
                                    : cf32                          ? CUSTOM_CF32_TOOLTIP
                                                                    : CUSTOM_TOOLTIP;
                         })) {
            save = true;
        }
        if (current.pattern == "custom") {
            // Refilled on every frame, just like the directory buffer.
            std::snprintf(output_stem_edit.data(), output_stem_edit.size(), "%s", current.output_stem.c_str());
            if (ImGui::InputText("Custom Filename", output_stem_edit.data(), output_stem_edit.size())) {
                current.output_stem = output_stem_edit.data();
                dirty = true;
            }
            const std::string valid = validate_output_stem(current);
            const ImVec4 colour = valid == "Valid" ? ImVec4(0, 1, 0, 1) : ImVec4(1, 0, 0, 1);
            ImGui::TextColored(colour, "%s", valid.c_str());
        }

        // The endianness combo exists only while its header is open.
        if (ImGui::CollapsingHeader("Advanced Options") &&
            choice_combo("Endianness##filesink", ENDIANS, current.endian_index, current.endian,
                         [](const char *) -> const char * { return nullptr; })) {
            current.byte_order = byte_order_of(current.endian);
            save = true;
        }
        // Any change that is saved also marks the settings dirty.
        if (save) {
            dirty = true;
        }
    }
    if (save) {
        std::string path;
        {
            // The path is read under the lock, which was released above, because reload_config can
            // change it.
            std::lock_guard lock(settings_mutex);
            path = config_path;
        }
        try {
            save_config(path);
        } catch (const std::exception &e) {
            logger->error("Failed to save config: {}", e.what());
        }
    }
}

std::string FileSink::get_ingest_error() {
    std::lock_guard lock(error_mutex);
    return ingest_error;
}

void FileSink::show_output() {
    // Works from a copy, so the lock is not held while drawing.
    const FileSinkSettings s = settings();
    ImGui::Text("Saving to directory: %s", s.output_dir.c_str());
    ImGui::Text("File name: %s", s.output_stem.c_str());
    switch (state.load()) {
    case IN_PROGRESS:
        ImGui::Text("In progress %c", spinner_char());
        break;
    case COMPLETE:
        ImGui::TextUnformatted("Complete");
        break;
    case FAILED:
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "Error occurred");
        break;
    // Any other state shows no status line.
    default:
        break;
    }
}

} // namespace zelvane
