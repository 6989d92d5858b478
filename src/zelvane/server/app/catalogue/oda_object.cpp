// Grouping catalogue files into observed objects.
#include "zelvane/server/app/catalogue/oda_object.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace zelvane {
namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string raw_file_name_of_link(std::string_view link) {
    const size_t slash = link.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

bool has_safe_download_link(const OpenDataArchiveFile &file) {
    const std::string_view link = file.download_link;
    size_t host_start = 0;
    if (starts_with_no_case(link, "https://")) {
        host_start = 8;
    } else if (starts_with_no_case(link, "http://")) {
        host_start = 7;
    } else {
        return false;
    }
    // The whole link is scanned, scheme included, so a control character, DEL or space anywhere
    // refuses the file.
    for (const char c : link) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ') {
            return false;
        }
    }
    const size_t path_start = link.find('/', host_start);
    if (path_start == std::string_view::npos || path_start == host_start) {
        return false; // no host or no file name
    }
    // This uses the same last slash-or-backslash rule as raw_file_name_of_link, so the name
    // checked is the local name a download would use.
    const size_t slash = link.find_last_of("/\\");
    const std::string_view name = link.substr(slash + 1);
    return !name.empty() && name != "." && name != ".." && name.front() != '-' && name.size() <= 255;
}

// Objects enter the list in the order of their first file in `files`. by_name holds raw pointers
// into the list's objects; these stay valid as the vector grows because the objects are owned
// through shared pointers.
std::shared_ptr<ODAObjectList> group_oda_objects(const ODAFileSet &files, const std::set<std::string> &prepared,
                                                 const std::set<std::string> &downloaded) {
    auto objects = std::make_shared<ODAObjectList>();
    std::unordered_map<std::string, ODAObject *> by_name;
    for (const auto &file : files) {
        // For example, center 1500 with bandwidth 187.5 gives the band 1406.25 to 1593.75.
        const double start = file->start_utc;
        const double end = file->start_utc + file->duration;
        const double low = file->center_frequency - file->bandwidth / 2.0;
        const double high = file->center_frequency + file->bandwidth / 2.0;
        // try_emplace inserts only the first time a name is seen. `added` marks a new object whose
        // pointer is still to be filled.
        auto [found, added] = by_name.try_emplace(file->object, nullptr);
        if (added) {
            auto object = std::make_shared<ODAObject>();
            object->name = file->object;
            // The first file seeds the bounds, so the min and max comparisons below never start
            // from 0.
            object->start_min = start;
            object->end_max = end;
            object->freq_min = low;
            object->freq_max = high;
            found->second = object.get();
            objects->push_back(std::move(object));
        }
        ODAObject &object = *found->second;
        object.file_list.push_back(file);
        // The set is ordered by object first, so every file of an object lands at its end.
        object.files->insert(object.files->end(), file);
        // The count follows the set's size, not file_list's.
        object.file_count = object.files->size();
        object.total_bytes += file->size_bytes;
        object.start_min = std::min(object.start_min, start);
        object.end_max = std::max(object.end_max, end);
        object.freq_min = std::min(object.freq_min, low);
        object.freq_max = std::max(object.freq_max, high);
        // Files are matched by their local name. The flags are only ever set to true here, so a
        // flag set before this call stays set.
        const std::string name = raw_file_name_of_link(file->download_link);
        if (prepared.count(name) != 0) {
            file->previous_job = true;
        }
        if (downloaded.count(name) != 0) {
            file->downloaded = true;
        }
    }
    return objects;
}

} // namespace zelvane
