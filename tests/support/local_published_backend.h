// A local backend over a published collection, loaded and ready for readers' benchmarks and tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace zelvane {
class LocalBackendClient;
}

namespace zelvane::test {

struct PublishedCollection;

// Makes `hash` the public backend's central hash of every collection, so that backends check digests without a
// cloud table.
void use_known_central_hash(std::string hash);

// Serves `data_directory` (whose "public" folder holds `published`) through a local backend that checks tile
// digests against the collection's own hash (installed as the central hash source), and waits until the collection
// is listed and loaded. Throws std::runtime_error when the listing or the load fails.
std::shared_ptr<LocalBackendClient> open_local_backend(const std::filesystem::path &data_directory,
                                                       const PublishedCollection &published,
                                                       const std::string &name = "bench");

} // namespace zelvane::test
