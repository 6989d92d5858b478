// A request to open a view of one collection at given bounds, carrying back the reason when loading it failed.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <string>

namespace zelvane {

class CollectionROI {
public:
    std::string collect_id;               // the collection's basename
    zelvane_plugins::PortalBounds bounds; // all zero (or otherwise empty): the whole collection

    CollectionROI(const std::string &collect_id, const zelvane_plugins::PortalBounds &bounds)
        : collect_id(collect_id), bounds(bounds) {}

    // Empty unless the backend's load failed; then the message for the user. No lock: the backend sets it before
    // it hands the request on to another thread.
    std::string error_text() const { return error_text_; }
    void set_error_text(const std::string &text) { error_text_ = text; }

private:
    std::string error_text_;
};

} // namespace zelvane
