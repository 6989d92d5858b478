// Names of the files a job writes into its prep folder, builders that also make the folder, and the loaders of the
// per-pass (fragmented) index files.
#pragma once

#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zelvane {

// "{id}.chk" / "{id}.zlc" in the directory; nothing is created. An id that is not a collection basename (32 lowercase
// hex digits) raises std::invalid_argument, as every collection file name does.
std::string chk_path(const std::string &directory, const std::string &id);
std::string zlc_path(const std::string &directory, const std::string &id);
// "{id}.leftout": the raw data a job left out, kept beside its checkpoint for a later run of the same job.
std::string leftout_path(const std::string &directory, const std::string &id);

// The same names, after creating the folder that will hold the file (with every missing parent). A folder that
// cannot be made raises std::filesystem::filesystem_error.
std::string chk_path_with_dir(const std::string &directory, const std::string &id);
std::string zlc_path_with_dir(const std::string &directory, const std::string &id);
std::string zlm_path_with_dir(const std::string &directory, const std::string &basename, bool fragmented);
std::string zls_path_with_dir(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented);
std::string iqm_path_with_dir(const std::string &directory, const std::string &basename, bool fragmented);
std::string iqs_path_with_dir(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented);

// Every record of a per-pass index, equal keys included and kept in file order, so that the merge sees each pass's
// tile. A non-empty expected hash (64 hex digits) is checked against the whole file before anything is read; a
// trailing partial record is ignored. Failures raise std::runtime_error.
std::shared_ptr<ZelMetadatumMultiset> loadFragmentedZLM(const std::string &path, const std::string &expected_hash);
std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(const std::string &path, const std::string &expected_hash);

} // namespace zelvane
