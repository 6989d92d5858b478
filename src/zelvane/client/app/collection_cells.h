// The texts of the Explorer's collections and tags tables, computed from a collection's description and a tag.
// Functions of their arguments only: any thread may call them (the tables call them on the GUI thread).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelvane {

struct Strings;
struct ZLCMetadata;

// The cells of one collections-table row after the "ID" column, in column order: object, centre frequency,
// bandwidth, date, time, duration, audio enabled, IQ swapped, channels inverted, frequency and time resolution.
using CollectionCells = std::array<std::string, 11>;
CollectionCells collection_cells(const ZLCMetadata &metadata);

// The names of a tag's labels in the taxonomy; a label id outside it shows as "Unknown ({id})" rather than failing.
std::string primary_label_text(const Strings &strings, std::int64_t primary_id);
std::string secondary_label_text(const Strings &strings, std::int64_t primary_id, std::int64_t secondary_id);

} // namespace zelvane
