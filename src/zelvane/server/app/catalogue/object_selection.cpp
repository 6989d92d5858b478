// The picked object and the plot's fit request.
#include "zelvane/server/app/catalogue/object_selection.h"

#include "zelvane/server/app/catalogue/oda_object.h"

namespace zelvane {

// Locks because a shared_ptr is not atomic; the caller gets its own copy, which keeps the object
// alive after another is picked.
std::shared_ptr<ODAObject> ObjectSelection::selected() const {
    std::lock_guard lock(mutex);
    return object;
}

// The generation rises and the fit request is set even when `picked` is null, which clears the
// selection. Each file's `allowed` is rewritten from its link alone, without looking at the next
// collection.
void ObjectSelection::select(const std::shared_ptr<ODAObject> &picked) {
    std::lock_guard lock(mutex);
    object = picked;
    plot_axis_flags = PLOT_AXIS_AUTO_FIT;
    ++file_flags_generation;
    if (picked) {
        for (const auto &f : *picked->files) {
            f->allowed = has_safe_download_link(*f);
        }
    }
}

int32_t ObjectSelection::take_axis_flags() {
    // Reading and clearing in one atomic exchange means a single fit request is seen by one caller
    // only. Later calls get 0 until the next select.
    return plot_axis_flags.exchange(0);
}

} // namespace zelvane
