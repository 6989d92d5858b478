// The DOWNLOAD step for files already in the downloads folder: each file of the job must be there, and its MD5 sum
// must match the catalogue's; a file without a published sum must have the catalogue's size. Nothing is fetched.
#pragma once

#include "zelvane/server/engine/raw_file_fetcher.h"

#include <string>

namespace zelvane {

class LocalRawFiles : public RawFileFetcher {
public:
    int fetch(const FetchContext &context) override;
};

// The file-name part of a download link: the text after its last '/' or '\'. Refuses (std::invalid_argument) a
// name that could leave the downloads folder ("", ".", "..") or that holds control characters.
std::string raw_file_name(const std::string &download_link);

} // namespace zelvane
