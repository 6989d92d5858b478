// The collections one listing rejected: the first names and how many there were in all.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>

namespace zelvane {

// A folder or a server may name millions of invalid collections; only the first MAX_KEPT names (in the order the
// listing met them, kept sorted) are held, so that the backend's memory and the popup that lists them stay bounded.
// A value type: the owner guards it.
class RejectedNames {
public:
    static constexpr std::size_t MAX_KEPT = 100;

    RejectedNames() = default;
    RejectedNames(std::initializer_list<std::string> names);

    // Counts one rejected collection; its name is kept while fewer than MAX_KEPT are. A name already kept is not
    // counted twice (a listing names each collection once; this only guards a repeat).
    void add(const std::string &name);

    const std::set<std::string> &kept() const { return names_; }
    // Every rejected collection, kept or not.
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    std::set<std::string> names_;
    std::size_t count_ = 0;
};

} // namespace zelvane
