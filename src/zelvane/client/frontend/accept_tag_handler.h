// Turns accepted candidate tags into stored tags on a worker of its own: the tag record, the picture of the view
// (spectrogram above power profile) in the share directory's "shareable_tags", a thumbnail, the upload through the
// public cloud backend and the save through the view's own backend.
#pragma once

#include "zelvane/client/frontend/tags/accept_tag_handler_iface.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class DisplayArea;
class OverlayRenderer;
class SingleCandidateTagLayer;
class ZelCollection;
class ZLSAssembler;
struct ConfigStruct;
struct Tag;

// Threads: accept, the pops and the counts on the GUI thread; one worker, alive while candidates are pending, that
// alone uses the handler's tile assembler, display areas and renderer. One mutex guards the lists and the running
// flag together, so that a candidate accepted while the worker finds the list empty is never left without a worker.
// A candidate ends in the saved list only when its picture was written and both the upload and the save succeeded;
// otherwise it ends in the failed list, and accepting it again repeats every step (each is keyed by the uuid).
class AcceptTagHandler : public AcceptTagHandlerIface {
public:
    // Must be built on the GUI thread (its renderer reads the overlay settings files here). Throws
    // std::out_of_range when the collection is not loaded in the backend.
    AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection);
    // Finishes or abandons the candidate in work (a view that is still being assembled is abandoned) and joins.
    ~AcceptTagHandler();
    AcceptTagHandler(const AcceptTagHandler &) = delete;
    AcceptTagHandler &operator=(const AcceptTagHandler &) = delete;

    // Why a tag stored in the view's backend was not uploaded (its candidate's save_error, with saved_here set).
    static constexpr const char *NO_PUBLIC_BACKEND =
        "no public backend; sign in to Zelvane Public (Add Backend), then accept the tag again to upload it";
    static constexpr const char *UPLOAD_FAILED = "the upload failed; accept the tag again to retry";

    void accept(std::shared_ptr<CandidateTag> tag) override;
    std::shared_ptr<CandidateTag> pop_saved() override;
    std::shared_ptr<CandidateTag> pop_failed() override;
    int64_t count_left() override;
    int64_t count_saved() override;
    int64_t count_failed() override;

    OverlayRenderer &get_renderer() { return *renderer; }
    cv::Size get_picture_size();

private:
    void accept_worker();
    // The empty text when the candidate became a stored tag, else why it did not.
    std::string save_candidate(const std::shared_ptr<CandidateTag> &candidate);
    // Assembles `bounds` into `area` at `size` in `time_direction`; false when there is no data for them.
    bool extract(const std::shared_ptr<CandidateTag> &candidate, const ConfigStruct &settings, DisplayArea &area,
                 cv::Size size, int time_direction);
    // Files the candidate as saved (empty reason) or failed, with the reason as its save_error.
    void finish(const std::shared_ptr<CandidateTag> &candidate, const std::string &reason);
    // Removes and returns the oldest entry of one of the lists, under the mutex.
    std::shared_ptr<CandidateTag> pop_oldest(std::deque<std::shared_ptr<CandidateTag>> &list);

    std::shared_ptr<spdlog::logger> logger;
    std::mutex mutex;
    bool running = false;
    bool stop = false;
    // Raised with `stop`; aborts an upload under way (the worker runs in a CancelScope of it).
    std::atomic<bool> closing{false};
    cv::Size picture_size{1024, 512};
    const cv::Size thumbnail_size{256, 256};
    std::shared_ptr<DisplayArea> picture_area;
    std::shared_ptr<DisplayArea> thumbnail_area;
    std::shared_ptr<std::thread> worker;
    std::deque<std::shared_ptr<CandidateTag>> pending;
    std::deque<std::shared_ptr<CandidateTag>> saved;
    std::deque<std::shared_ptr<CandidateTag>> failed;
    std::shared_ptr<BaseBackendClient> backend;
    std::string collect_id;
    std::string assembler_name;
    std::unique_ptr<ZLSAssembler> assembler;
    std::unique_ptr<OverlayRenderer> renderer;
    std::shared_ptr<SingleCandidateTagLayer> single_candidate_layer;
};

} // namespace zelvane
