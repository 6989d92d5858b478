// The job's DOWNLOAD step over the network: the raw-file downloader with its remote governance, as the job
// controller's fetcher.
#pragma once

#include "zelvane/server/engine/download_settings.h"
#include "zelvane/server/engine/raw_file_fetcher.h"

#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

class RawFileDownloader;

// Each fetch makes a new RawFileDownloader for the job and keeps it until the next fetch, so that the job panel can
// read the last job's transfer and result lists (under the downloader's list mutex). The switch and the throttle stop
// a download through their own stop reasons, which fetch turns into FETCH_PREVENTED and FETCH_THROTTLED.
class ArchiveDownloader : public RawFileFetcher {
public:
    // `instance_id` names this run of the program in the throttle's messages; empty takes the installed
    // configuration's instance uuid at each fetch.
    explicit ArchiveDownloader(DownloadSettings settings = {}, std::string instance_id = {});
    ~ArchiveDownloader() override;

    int fetch(const FetchContext &context) override;

    // The current or last job's downloader; none before the first fetch.
    std::shared_ptr<RawFileDownloader> downloader() const;

private:
    class Host;

    const DownloadSettings settings_;
    const std::string instance_id_;
    mutable std::mutex mutex_;
    std::unique_ptr<Host> host_;
    std::shared_ptr<RawFileDownloader> downloader_;
};

} // namespace zelvane
