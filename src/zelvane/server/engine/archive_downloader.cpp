// The network fetcher of the job controller.
#include "zelvane/server/engine/archive_downloader.h"

#include "zelvane/common/config/config.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/server/engine/download_stage_host.h"
#include "zelvane/server/engine/raw_file_downloader.h"

#include <atomic>

namespace zelvane {

// The job controller as the download stage sees it, for the length of one fetch.
class ArchiveDownloader::Host : public DownloadStageHost {
public:
    explicit Host(const FetchContext &context) : context_(context) {}

    StopReason stop_reason() const override {
        const StopReason governed = governed_.load();
        return governed != StopReason::CONTINUE ? governed : context_.stop();
    }
    // Only the heartbeat asks for stops here; the job's own stops come through the context.
    void request_stop(StopReason reason) override { governed_ = reason; }
    void set_stage(JobStage stage) override { context_.set_stage(stage); }
    void set_error_message(const std::string &text) override { context_.set_error_message(text); }
    // The job controller ends the job itself after a fetch that did not complete.
    void clear_running() override {}

private:
    const FetchContext &context_;
    std::atomic<StopReason> governed_{StopReason::CONTINUE};
};

ArchiveDownloader::ArchiveDownloader(DownloadSettings settings, std::string instance_id)
    : settings_(std::move(settings)), instance_id_(std::move(instance_id)) {}

ArchiveDownloader::~ArchiveDownloader() = default;

int ArchiveDownloader::fetch(const FetchContext &context) {
    auto host = std::make_unique<Host>(context);
    const std::string instance_id = instance_id_.empty() ? Config::snapshot()->instance_uuid : instance_id_;
    auto downloader = std::make_shared<RawFileDownloader>(*host, context.login, instance_id, settings_, context.logger);
    downloader->set_downloads_dir(context.downloads_dir);
    {
        std::lock_guard lock(mutex_);
        downloader_ = downloader;
        host_ = std::move(host);
    }
    const int result = downloader->download_files(context.params.files);
    switch (result) {
    case RawFileDownloader::ALL_VERIFIED:
        return FETCH_COMPLETE;
    case RawFileDownloader::STOPPED:
        return FETCH_STOPPED;
    case RawFileDownloader::PREVENTED:
        return FETCH_PREVENTED;
    case RawFileDownloader::THROTTLED:
        return FETCH_THROTTLED;
    default:
        return FETCH_FAILED;
    }
}

std::shared_ptr<RawFileDownloader> ArchiveDownloader::downloader() const {
    std::lock_guard lock(mutex_);
    return downloader_;
}

} // namespace zelvane
