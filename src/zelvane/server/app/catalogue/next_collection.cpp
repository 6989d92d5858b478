// The next collection's files, its object and its size estimate.
#include "zelvane/server/app/catalogue/next_collection.h"

#include "zelvane/server/app/catalogue/neighbor_rule.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelvane {

// Only checks and claims the object; it inserts nothing. When no object is set, the file's object
// becomes the collection's and the file is admitted. After that, only files of that object are
// admitted.
bool NextCollection::admits(const OpenDataArchiveFile &file, spdlog::logger &logger) {
    std::lock_guard lock(mutex);
    if (!object_name.empty()) {
        logger.debug("next collection object is {}", object_name);
        return file.object == object_name;
    }
    logger.debug("next collection object is empty. Setting to {}", file.object);
    object_name = file.object;
    return true;
}

// Throws when the file's object differs from the current one, so admits or switch_to must have set
// the object first.
void NextCollection::add(const std::shared_ptr<OpenDataArchiveFile> &file) {
    std::lock_guard lock(mutex);
    if (file->object != object_name) {
        throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
    }
    file->in_next_collection = true;
    chosen.insert(file);
}

// Removing the last file clears the object, so the next admits accepts any object. A file that was
// not chosen only has its flag cleared.
void NextCollection::remove(const std::shared_ptr<OpenDataArchiveFile> &file) {
    std::lock_guard lock(mutex);
    file->in_next_collection = false;
    chosen.erase(file);
    if (chosen.empty()) {
        object_name.clear();
    }
}

// Clears the flag on every chosen file before emptying the set, so none stays marked; the
// candidate becomes the sole file and sets the object.
void NextCollection::switch_to(const std::shared_ptr<OpenDataArchiveFile> &candidate) {
    std::lock_guard lock(mutex);
    for (const auto &f : chosen) {
        f->in_next_collection = false;
    }
    chosen.clear();
    object_name = candidate->object;
    candidate->in_next_collection = true;
    chosen.insert(candidate);
}

// Runs under the lock so the chosen set cannot change mid-pass. The zelvane:: qualifier calls the
// free function, not this member.
void NextCollection::apply_neighbor_rule(const ODAObject &object, spdlog::logger &logger) {
    std::lock_guard lock(mutex);
    zelvane::apply_neighbor_rule(*object.files, chosen, logger);
}

// Caches both figures; the size getters return these until estimate runs again after add, remove
// or switch_to.
void NextCollection::estimate(const JobParams &params) {
    std::lock_guard lock(mutex);
    const auto estimate = estimate_next_collection(chosen, params.download_only, params.enable_iq);
    download_gb = estimate.download_gb;
    needed_gb = estimate.needed_gb;
}

// Returned by value, so the caller's set does not follow later changes.
ODAFileSet NextCollection::files() const {
    std::lock_guard lock(mutex);
    return chosen;
}

std::string NextCollection::object() const {
    std::lock_guard lock(mutex);
    return object_name;
}

bool NextCollection::empty() const {
    std::lock_guard lock(mutex);
    return chosen.empty();
}

size_t NextCollection::size() const {
    std::lock_guard lock(mutex);
    return chosen.size();
}

double NextCollection::download_size_gb() const {
    std::lock_guard lock(mutex);
    return download_gb;
}

double NextCollection::estimated_size_gb() const {
    std::lock_guard lock(mutex);
    return needed_gb;
}

} // namespace zelvane
