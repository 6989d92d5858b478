// The files the user chose for the next collection: all of one object, with what they need on disk.
#pragma once

#include "zelvane/server/app/catalogue/oda_object.h"
#include "zelvane/server/engine/job_params.h"

#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// Threads: the GUI thread changes it; the readers (files, object, sizes) may run on any thread. One lock of its own,
// never held while another lock is taken or a caller's code runs. A file's `in_next_collection` flag follows its
// membership.
class NextCollection {
public:
    // Whether `file` may join: true when its object is the collection's, or names the collection's object when the
    // collection has none yet; false for a file of another object.
    bool admits(const OpenDataArchiveFile &file, spdlog::logger &logger);
    // Adds the file; std::runtime_error "DEVELOPER ERROR. next_collection_object != item->object" for a file of
    // another object (admits was not asked).
    void add(const std::shared_ptr<OpenDataArchiveFile> &file);
    // Removes the file; the collection has no object any more when it becomes empty.
    void remove(const std::shared_ptr<OpenDataArchiveFile> &file);
    // The collection becomes the candidate alone, of the candidate's object.
    void switch_to(const std::shared_ptr<OpenDataArchiveFile> &candidate);
    // Recomputes `allowed` of the object's files from the chosen ones (apply_neighbor_rule).
    void apply_neighbor_rule(const ODAObject &object, spdlog::logger &logger);
    // Recomputes the download size and the estimated size for the job's settings.
    void estimate(const JobParams &params);

    ODAFileSet files() const;
    std::string object() const;
    bool empty() const;
    size_t size() const;
    double download_size_gb() const;
    double estimated_size_gb() const;

private:
    mutable std::mutex mutex;
    ODAFileSet chosen;
    std::string object_name;
    double download_gb = 0.0;
    double needed_gb = 0.0;
};

} // namespace zelvane
