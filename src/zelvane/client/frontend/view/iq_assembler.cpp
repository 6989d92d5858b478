// Assembly of IQ tiles into planes, and the extraction of baseband IQ from a plane.
#include "zelvane/client/frontend/view/iq_assembler.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/view/pfb_resampler.h"
#include "zelvane/common/base/cancel_scope.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/system_memory.h"
#include "zelvane/common/base/window_functions.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/iqs_tile_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>

namespace zelvane {

using zelvane_plugins::ExtractedIQ;
using zelvane_plugins::PortalBounds;

namespace {

constexpr int64_t RESAMPLER_PHASES = 32;
// A count of samples a row image can hold; larger extractions are refused before anything is allocated.
constexpr double MAX_SAMPLES = 2147483647.0;

// Spectrum bins kept beyond each edge of the band. Under the Engine's Hann window a tone spreads over the bins
// around its own; a tone near the band's edge is only rebuilt cleanly when those bins are there too, and the
// resampler's transition then lies in real data rather than at a cut.
constexpr int64_t GUARD_BINS = 8;

int64_t floor_index(double v) {
    return static_cast<int64_t>(std::floor(v));
}

// Output samples the resampler's filter reaches to either side of the one it makes (about 41 with the extraction's
// filter, at any ratio of the rates), with a margin.
constexpr double FILTER_REACH_SAMPLES = 48.0;

// The bounds widened in frequency by the guard bins and in time by the filter's reach and the two rows that rebuild
// a sample: the tiles an extraction of the bounds reads.
PortalBounds with_guard(const PortalBounds &bounds, const ZLCMetadata &md) {
    PortalBounds guarded = bounds;
    if (md.tileSize.width > 0) {
        const double guard = static_cast<double>(GUARD_BINS) * md.gridHz / md.tileSize.width;
        guarded.freq.min -= guard;
        guarded.freq.max += guard;
    }
    const double band = bounds.freq.max - bounds.freq.min;
    if (md.tileSize.height > 0 && band > 0.0) {
        const double guard = FILTER_REACH_SAMPLES / band + 2.0 * md.gridSec / md.tileSize.height;
        guarded.time.min -= guard;
        guarded.time.max += guard;
    }
    return guarded;
}

} // namespace

IQAssembler::IQAssembler(std::shared_ptr<BaseBackendClient> backend, const std::string &id, const std::string &name,
                         std::shared_ptr<const ConfigStruct> config_struct)
    : logger(get_child_logger("IQAssembler", name)), backend_client(std::move(backend)),
      collection(backend_client->get_loaded_collection(id)), iq_metadata(backend_client->get_iq_metadata(id)),
      plane_buffer(std::make_shared<IQPlaneBuffer>(collection->metadata->tileSize.width,
                                                   collection->metadata->tileSize.height, name)),
      config(config_struct ? std::move(config_struct) : std::make_shared<const ConfigStruct>()), collect_id(id) {
    logger->debug("constructor");
    worker = std::thread([this] { assemble_plane_worker(); });
}

IQAssembler::~IQAssembler() {
    logger->debug("~IQAssembler");
    {
        std::lock_guard lock(request_mutex);
        stop = true;
        plane_buffer->abort_in_progress_plane();
        request_cv.notify_all();
    }
    if (worker.joinable()) {
        worker.join();
    }
    logger->debug("~IQAssembler: Assemble plane thread joined!");
    plane_buffer.reset();
    logger->debug("~IQAssembler: plane_buffer released");
    iq_metadata.reset();
    collection.reset();
    backend_client.reset();
    logger->debug("~IQAssembler: backend_client released");
}

PortalBounds IQAssembler::request_assemble_bounds(const PortalBounds &bounds) {
    logger->debug("request_assemble_bounds {}", bounds.to_string());
    std::lock_guard lock(request_mutex);
    pending = std::make_shared<PortalBounds>(bounds);
    set_state(REQUESTED);
    request_cv.notify_all();
    return bounds;
}

void IQAssembler::set_state(int value) {
    {
        std::lock_guard lock(state_mutex);
        state = value;
    }
    state_cv.notify_all();
}

int IQAssembler::wait_for_assembly(const std::function<bool()> &give_up, int64_t timeout_ms) {
    std::unique_lock lock(state_mutex);
    state_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state != REQUESTED || give_up(); });
    return state;
}

void IQAssembler::wake_waiters() {
    // Taken so that a waiter between its check and its sleep cannot miss the wake-up.
    { std::lock_guard lock(state_mutex); }
    state_cv.notify_all();
}

void IQAssembler::request_stop() {
    logger->debug("request_stop");
    std::lock_guard lock(request_mutex);
    stop = true;
    plane_buffer->abort_in_progress_plane();
    request_cv.notify_all();
}

void IQAssembler::join() {
    logger->debug("join");
    if (worker.joinable()) {
        worker.join();
    }
}

void IQAssembler::assemble_plane_worker() {
    logger->debug("assemble_plane_worker");
    // A tile read waiting on a server gives up once the view closes.
    const CancelScope closing(stop);
    while (!stop) {
        try {
            if (wait_for_request()) {
                logger->debug("assemble_plane_worker: Assembling plane for bounds {}", current.to_string());
                assemble_plane();
            }
        } catch (const std::exception &e) {
            // Nothing may end the worker but a stop; a failure fails the assembly.
            logger->error("assemble_plane_worker: {}", e.what());
            set_state(FAILED);
            wake_plane_waiters();
        }
    }
}

bool IQAssembler::wait_for_request() {
    std::unique_lock lock(request_mutex);
    if (!pending) {
        logger->trace("wait_for_request: Waiting for request");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!pending && !stop) {
            if (request_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                logger->trace("wait_for_request: Timed out waiting for request");
                break;
            }
            if (!pending) {
                logger->trace("wait_for_request: Waiting for request");
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        }
    }
    if (stop || !pending) {
        logger->trace("wait_for_request: No new request");
        return false;
    }
    if (current.contains(*pending)) {
        logger->debug("wait_for_request: Request is satisfied by current bounds");
        pending.reset();
        set_state(DONE);
        return false;
    }
    current = *pending;
    pending.reset();
    return true;
}

std::vector<Slice> IQAssembler::calc_slices(const PortalBounds &bounds, const ZLCMetadata &md) {
    std::vector<Slice> slices;
    if (!(md.gridSec > 0.0) || !(md.gridHz > 0.0)) {
        return slices;
    }
    for (size_t fes = 0; fes < md.frontEndSettings.size() && fes < 256; ++fes) {
        const FrontEndSetting &s = md.frontEndSettings[fes];
        const IQPlaneContent::TimeGrid grid = IQPlaneContent::time_grid(md, fes);
        if (bounds.time.min > grid.end || s.timeSec.min > bounds.time.max || bounds.freq.min > s.freqHz.max ||
            s.freqHz.min > bounds.freq.max) {
            continue;
        }
        const int64_t ti_min =
            std::max({floor_index((bounds.time.min - grid.origin) / md.gridSec),
                      floor_index((s.timeSec.min - grid.origin) / md.gridSec), static_cast<int64_t>(0)});
        const int64_t ti_max =
            std::min<int64_t>(floor_index((bounds.time.max - grid.origin) / md.gridSec),
                              static_cast<int64_t>(std::trunc((s.timeSec.max - grid.origin) / md.gridSec)));
        for (size_t ci = 0; ci < s.channelsHz.size() && ci < 256; ++ci) {
            const auto &k = s.channelsHz[ci];
            if (k.max < bounds.freq.min || k.min > bounds.freq.max) {
                continue;
            }
            const int64_t fi_min = std::max<int64_t>(floor_index((bounds.freq.min - k.min) / md.gridHz), 0);
            const int64_t fi_max = std::min<int64_t>(floor_index((bounds.freq.max - k.min) / md.gridHz),
                                                     static_cast<int64_t>(std::trunc((k.max - k.min) / md.gridHz)));
            slices.emplace_back(std::pair{ti_min, ti_max}, std::pair{fi_min, fi_max}, static_cast<uint8_t>(fes),
                                static_cast<uint8_t>(ci));
        }
    }
    return slices;
}

void IQAssembler::assemble_plane() {
    logger->debug("assemble_plane");
    PortalBounds bounds;
    {
        std::lock_guard lock(request_mutex);
        bounds = current;
    }
    const ZLCMetadata &md = *collection->metadata;
    const std::vector<Slice> slices = calc_slices(with_guard(bounds, md), md);
    logger->debug("Bounds = {}. Tile={}x{}. Grid={} Hz x {} Sec. ", bounds.to_string(), md.tileSize.width,
                  md.tileSize.height, md.gridHz, md.gridSec);

    const std::shared_ptr<IQPlane> plane = plane_buffer->get_in_progress_plane();
    if (!plane) {
        logger->warn("assemble_plane: Unable to get in progress buffer");
        wake_plane_waiters();
        set_state(FAILED);
        return;
    }
    IQPlaneContent *content = plane->lock_and_get_mutable_content();
    if (content == nullptr) {
        plane_buffer->commit_in_progress_plane();
        set_state(FAILED);
        wake_plane_waiters();
        return;
    }
    try {
        content->set_slices(slices, md);
    } catch (const std::exception &e) {
        logger->error("assemble_plane: {}", e.what());
        plane->unlock_content();
        plane_buffer->commit_in_progress_plane();
        wake_plane_waiters();
        request_cv.notify_all();
        set_state(FAILED);
        return;
    }
    for (size_t j = 0; j < slices.size() && !stop; ++j) {
        const Slice &s = slices[j];
        logger->debug("Slice: {}", s.to_iq_string());
        for (int64_t ti = s.ti_min; ti <= s.ti_max && !stop; ++ti) {
            for (int64_t fi = s.fi_min; fi <= s.fi_max && !stop; ++fi) {
                place_tile(*content, s, j, ti, fi);
            }
        }
    }
    plane->unlock_content();
    plane_buffer->commit_in_progress_plane();
    set_state(DONE);
    wake_plane_waiters();
    request_cv.notify_all();
}

void IQAssembler::place_tile(IQPlaneContent &content, const Slice &s, size_t j, int64_t ti, int64_t fi) {
    const auto key = std::make_shared<IQMetadatum>(ti, fi, static_cast<int64_t>(s.tz), static_cast<int64_t>(s.fz));
    const auto found = iq_metadata->lower_bound(key);
    if (found == iq_metadata->end() || IQMetadatumPtrComp()(key, *found)) {
        logger->debug("Could not find iq metadatum for index {}", key->key_text());
        return;
    }
    logger->debug("Found metadatum for index {}", (*found)->to_string());
    try {
        // The backend may have forgotten the collection meanwhile; that is a missing tile, never a crash.
        backend_client->get_iq(collect_id, *found, buffer);
    } catch (const std::exception &e) {
        logger->error("assemble_plane: Reading tile {} failed: {}", key->key_text(), e.what());
        buffer.clear();
    }
    if (buffer.empty()) {
        logger->debug("assemble_plane: Unable to obtain data for tile {}", key->key_text());
        return;
    }
    logger->debug("Got iq buffer of size {}", buffer.size());
    // The backend hands out only bytes that passed its record and key checks.
    const IQSTile *tile = GetIQSTile(buffer.data());
    if (tile->image() == nullptr) {
        logger->error("assemble_plane: IQ buffer is null");
        return;
    }
    if (tile->mask() == nullptr) {
        logger->error("assemble_plane: Mask buffer is null");
        return;
    }
    try {
        content.set_iq_data(*tile, j);
    } catch (const std::exception &e) {
        logger->error("{}", e.what());
    }
}

bool IQAssembler::usable_bounds(const PortalBounds &b) {
    for (const double v : {b.time.min, b.time.max, b.freq.min, b.freq.max}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return b.time.min < b.time.max && b.freq.min < b.freq.max;
}

void IQAssembler::round_bins(int64_t &fb0, int64_t &fb1, int64_t cols) {
    fb0 = std::max<int64_t>(fb0 - fb0 % 4, 0);
    fb1 = std::min<int64_t>(fb1 - fb1 % 4 + 4, cols);
}

void IQAssembler::set_extract_state(int value) {
    std::lock_guard lock(extract_mutex);
    extract_state = value;
    extract_cv.notify_all();
}

void IQAssembler::extract(const PortalBounds &bounds, ExtractedIQ &out, int64_t timeout_ms) {
    extract_generic(bounds, out, 0.0, 1.0, timeout_ms);
    if (extract_state != FAILED) {
        out.valid = true;
        set_extract_state(DONE);
    }
}

void IQAssembler::wake_plane_waiters() {
    // Taken so that an extraction between its look at the planes and its sleep cannot miss the wake-up.
    { std::lock_guard lock(plane_mutex); }
    plane_cv.notify_all();
}

void IQAssembler::release_completed_plane() {
    std::lock_guard lock(plane_mutex);
    plane_buffer->get_active_plane();
}

void IQAssembler::extract_generic(const PortalBounds &bounds, ExtractedIQ &out, double shift_hz, double scale,
                                  int64_t timeout_ms) {
    out.valid = false;
    extract_state = NONE;
    const double samples = (bounds.freq.max - bounds.freq.min) * (bounds.time.max - bounds.time.min) * scale;
    // Refused before anything is allocated: such bounds would make a count that wraps or means nothing.
    if (!usable_bounds(bounds) || !(scale > 0.0) || !std::isfinite(samples) || samples >= MAX_SAMPLES) {
        logger->error("extract_generic: Unusable bounds {}", bounds.to_string());
        // The assembly of these bounds was committed all the same; a plane nobody takes in would hold every later
        // assembly back.
        release_completed_plane();
        set_extract_state(FAILED);
        return;
    }
    const auto n = static_cast<uint64_t>(samples);
    logger->debug("Freq scale: {}, shift: {}", scale, shift_hz);
    logger->debug("Num samples: {}", n);

    const auto started = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(plane_mutex);
    std::shared_ptr<IQPlane> plane;
    const IQPlaneContent *content = nullptr;
    while (content == nullptr) {
        if (std::chrono::steady_clock::now() - started >= timeout) {
            logger->warn("extract_generic: Timed out waiting for plane");
            set_extract_state(FAILED);
            return;
        }
        plane = plane_buffer->get_active_plane();
        if (!plane) {
            logger->debug("extract_generic: Unable to get active plane");
            plane_cv.wait_for(lock, timeout);
            continue;
        }
        content = plane->lock_and_get_immutable_content();
        if (content == nullptr) {
            logger->debug("extract_generic: Unable to lock plane buffer");
            plane_cv.wait_for(lock, timeout);
        }
    }
    if (!content->covers(bounds)) {
        logger->warn("extract_generic: buffer is not for requested bounds.");
        logger->debug("Requested: {}, Content freq: {}-{} time: {}-{}", bounds.to_string(), content->freq_min,
                      content->freq_max, content->time_min, content->time_max);
        plane->unlock_content();
        set_extract_state(FAILED);
        return;
    }
    logger->debug("extract_generic: Plane buffer locked. {} slices", content->slices.size());
    logger->debug("Bounds = {}", bounds.to_string());
    out.channels.assign(2, zelvane_plugins::IQSamples(n));
    out.freq_min = bounds.freq.min;
    out.freq_max = bounds.freq.max;
    out.time_min = bounds.time.min;
    out.time_max = bounds.time.max;
    out.centre_freq = (out.freq_min + out.freq_max) * 0.5;
    out.sample_rate = out.freq_max - out.freq_min;
    out.start_time = PrecTime(out.time_min);

    for (size_t j = 0; j < content->slices.size(); ++j) {
        std::string error;
        bool ok = false;
        try {
            ok = extract_slice(*content, j, bounds, out, shift_hz, scale, n, error);
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (!ok) {
            logger->error("{}", error);
            plane->unlock_content();
            set_extract_state(FAILED);
            return;
        }
    }
    plane->unlock_content();
    logger->debug("done");
}

// False with `error` set when the slice makes the extraction fail; a slice outside the bounds is skipped (true).
bool IQAssembler::extract_slice(const IQPlaneContent &content, size_t j, const PortalBounds &bounds, ExtractedIQ &out,
                                double shift, double scale, uint64_t n, std::string &error) {
    const ZLCMetadata &md = *collection->metadata;
    const Slice &s = content.slices[j];
    const IQPlaneContent::Extent e = IQPlaneContent::slice_extent(s, md);
    const double dt = md.gridSec / content.tile_height;
    const double df = md.gridHz / content.tile_width;
    logger->debug("Slice: {}", s.to_iq_string());
    logger->debug("Slice time: {} to {} secs", e.t0, e.t1);
    logger->debug("Slice freq: {} to {} Hz", e.f0, e.f1);
    if (e.t1 < bounds.time.min) {
        logger->debug("Bounds time.min > slice time.max");
        return true;
    }
    if (e.t0 > bounds.time.max) {
        logger->debug("Bounds time.max < slice time.min");
        return true;
    }
    if (e.f1 < bounds.freq.min) {
        logger->debug("Bounds freq.min > slice freq.max");
        return true;
    }
    if (e.f0 > bounds.freq.max) {
        logger->debug("Bounds freq.max < slice freq.min");
        return true;
    }
    logger->debug("Bounds overlap slice");
    const std::array<cv::Mat, 2> &images = content.iq[j];
    const int64_t image_rows = images[0].rows;
    // The band's bins and the guard bins either side, as far as the slice reaches.
    int64_t fb0 = floor_index((bounds.freq.min - e.f0) / df);
    int64_t fb1 = floor_index((bounds.freq.max - e.f0) / df);
    logger->debug("Bounds fbin pre round: {} to {}", fb0, fb1);
    fb0 -= GUARD_BINS;
    fb1 += GUARD_BINS;
    round_bins(fb0, fb1, images[0].cols);
    const double f_lo = static_cast<double>(fb0) * df + e.f0;
    const double f_hi = static_cast<double>(fb1) * df + e.f0;
    logger->debug("Bounds fbin post round: {} to {} --> {} to {} Hz", fb0, fb1, f_lo, f_hi);
    const int64_t cols = fb1 - fb0;
    if (cols < 1 || image_rows < 1) {
        logger->debug("Bounds size is zero");
        return true;
    }
    // Bin k lies at e.f0 + k df. The inverse transform is centred on a bin next to the band's centre (which may lie
    // outside this slice when the band spans several), and is wide enough to hold the selection with empty bins at
    // each end: then the small shift that remains, and the resampler's low-pass, are both centred on the band, and
    // nothing of the selection wraps around. The rows start half a spectrum apart, so a tone in bin k turns by k
    // half-turns from one row to the next: with an even centre bin every row's transform starts in phase.
    const double centre = (bounds.freq.min + bounds.freq.max) * 0.5;
    const int64_t kc = 2 * std::llround((centre - e.f0) / df * 0.5);
    const int64_t reach = std::max(kc - fb0 + 2, fb1 - kc + 1);
    if (reach > INT32_MAX / 4) {
        error = fmt::format("Slice too large to transform: {} bins", 2 * reach);
        return false;
    }
    const int64_t width = (2 * reach + 3) / 4 * 4;
    const double in_rate = static_cast<double>(width) * df;
    const double out_rate = (bounds.freq.max - bounds.freq.min) * scale;
    logger->debug("Resampling: {} to {}", in_rate, out_rate);
    const PfbResampler resampler(in_rate, out_rate, 0, RESAMPLER_PHASES, 0.5, 2, 90.0, 0.05);

    // Row r is the spectrum of the samples from r dt to (r + 2) dt, and every sample is rebuilt from the two rows
    // that hold it. The rows taken reach the filter's length beyond the bounds at each end, so that the resampler
    // sees whole rebuilt samples wherever its taps lie.
    const double filter_reach =
        static_cast<double>(std::max(resampler.get_taps_before(), resampler.get_taps_after()) + 1) / in_rate;
    const int64_t tb0 =
        std::clamp<int64_t>(floor_index((bounds.time.min - filter_reach - e.t0) / dt) - 1, 0, image_rows);
    const int64_t tb1 =
        std::clamp<int64_t>(floor_index((bounds.time.max + filter_reach - e.t0) / dt) + 1, 0, image_rows);
    logger->debug("Bounds tbin: {} to {}", tb0, tb1);
    const int64_t rows = tb1 - tb0;
    logger->debug("Bounds size: {}x{}", rows, cols);
    if (rows < 1) {
        logger->debug("Bounds size is zero");
        return true;
    }
    const int64_t hop = width / 2;
    if (rows > (INT32_MAX - width) / hop || rows * width > INT32_MAX / 2) {
        error = fmt::format("Slice too large to transform: {} x {}", rows, width);
        return false;
    }
    const double t_in = static_cast<double>(tb0) * dt + e.t0;

    // Weighted overlap-add: each row's inverse transform (the samples times the Engine's Hann window w) is weighted
    // by s = w / (w^2 + w'^2), w' being w half a row on, so that w s of two rows half a row apart sum to 1. Cutting
    // each row to its middle half instead leaves a step at every row boundary for whatever the selection holds only
    // in part (the skirt of a strong tone beyond the guard bins), and those steps sound as a comb of lines at the row
    // rate. Where fewer than two rows with samples overlap the sum of their w s divides instead.
    // The gain: the transform of a tone of amplitude A holds A nfft / 2 in its bin under the Hann window, the inverse
    // transform gives back A nfft w, and the resampler's phases each sum to 1 / L; the weights undo nfft and L, so
    // that a tone keeps its raw amplitude.
    const auto &channel_hz = md.frontEndSettings[s.tz].channelsHz[s.fz];
    const double nfft = std::max(1.0, std::round((channel_hz.max - channel_hz.min) / df));
    const float gain = static_cast<float>(static_cast<double>(RESAMPLER_PHASES) / nfft);
    logger->debug("fft_window: {} x {}", rows, width);
    const cv::Mat window = make_window(width, 1, WindowType::HANN, false);
    std::vector<float> synthesis(static_cast<size_t>(width));
    std::vector<float> overlap_sum(static_cast<size_t>((rows + 1) * hop), 0.0f);
    {
        const auto *w = window.ptr<cv::Vec2f>(0);
        for (int64_t c = 0; c < width; ++c) {
            const double a = w[c][0];
            const double b = w[(c + hop) % width][0];
            synthesis[c] = static_cast<float>(a / (a * a + b * b));
        }
        // Only rows that hold samples count: beside a row that no tile filled (before a recording starts, after it
        // ends) a sample is rebuilt from the one row that holds it.
        const cv::Mat &mask = content.masks[j];
        const bool masked = mask.rows == image_rows && mask.cols == images[0].cols;
        for (int64_t r = 0; r < rows; ++r) {
            if (masked && cv::countNonZero(mask(cv::Rect(static_cast<int>(fb0), static_cast<int>(tb0 + r),
                                                         static_cast<int>(cols), 1))) == 0) {
                continue;
            }
            for (int64_t c = 0; c < width; ++c) {
                overlap_sum[r * hop + c] += w[c][0] * synthesis[c];
            }
        }
    }
    // Where the sum is small only the first or last samples of one row lie; below this it is not divided by, so that
    // the skirts there are not raised without bound.
    constexpr float MIN_OVERLAP_SUM = 0.25f;
    std::vector<float> joining(overlap_sum.size());
    for (size_t k = 0; k < joining.size(); ++k) {
        joining[k] = gain / std::max(overlap_sum[k], MIN_OVERLAP_SUM);
    }

    const double shift_hz = (static_cast<double>(kc) * df + e.f0) - centre + shift;
    logger->debug("slice shift = {} + {} - ({} + {})*0.5 + {} = {} Hz", static_cast<double>(kc) * df, e.f0,
                  bounds.freq.min, bounds.freq.max, shift, shift_hz);
    // Where the selection's first bin goes in the transform's row, and how many bins fit before the row's end.
    const int64_t first_column = ((fb0 - kc) % width + width) % width;
    const int64_t first_part = std::min(cols, width - first_column);
    cv::Mat m, spectra, joined, resampled;
    std::vector<std::complex<float>> oscillator;
    for (int i = 0; i < 2; ++i) {
        m = cv::Mat::zeros(static_cast<int>(rows), static_cast<int>(width), CV_32FC2);
        const auto bins = [&](int64_t from, int64_t count) {
            return images[i](cv::Rect(static_cast<int>(fb0 + from), static_cast<int>(tb0), static_cast<int>(count),
                                      static_cast<int>(rows)));
        };
        bins(0, first_part)
            .copyTo(m.colRange(static_cast<int>(first_column), static_cast<int>(first_column + first_part)));
        if (first_part < cols) {
            bins(first_part, cols - first_part).copyTo(m.colRange(0, static_cast<int>(cols - first_part)));
        }
        cv::dft(m, spectra, cv::DFT_INVERSE | cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
        logger->debug("windowed {}: {} x {}", i, rows, width);
        joined = cv::Mat::zeros(1, static_cast<int>((rows + 1) * hop), CV_32FC2);
        auto *x = joined.ptr<std::complex<float>>(0);
        for (int64_t r = 0; r < rows; ++r) {
            const auto *row = spectra.ptr<std::complex<float>>(static_cast<int>(r));
            std::complex<float> *to = x + r * hop;
            for (int64_t c = 0; c < width; ++c) {
                to[c] += row[c] * synthesis[c];
            }
        }
        for (size_t k = 0; k < joining.size(); ++k) {
            x[k] *= joining[k];
        }
        logger->trace("overlap-add {}: {} x {}", i, 1, joined.cols);
        // The shift that puts the band's centre at frequency 0, with its phase counted from the band's start time.
        if (i == 0) {
            oscillator.resize(static_cast<size_t>(joined.cols));
            const double start = t_in - bounds.time.min;
            for (size_t k = 0; k < oscillator.size(); ++k) {
                const double phase = 2.0 * std::numbers::pi * shift_hz * (start + static_cast<double>(k) / in_rate);
                oscillator[k] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
            }
        }
        for (size_t k = 0; k < oscillator.size(); ++k) {
            x[k] *= oscillator[k];
        }
        const int result = resampler.resample(resampled, joined, t_in, bounds.time.min, bounds.time.max);
        if (result != 0) {
            error = fmt::format("Resampling failed: {}", result);
            return false;
        }
        logger->debug("baseband_iq: {} x {}", resampled.rows, resampled.cols);
        if (resampled.rows != 1) {
            error = "Resampled audio is not a row vector";
            return false;
        }
        const auto length = static_cast<uint64_t>(resampled.cols);
        logger->debug("analytic_iq[{}]: {} x {}", i, 1, length);
        if (length != n) {
            error = fmt::format("Resampled audio is not the expected length: {} != {}", length, n);
            return false;
        }
        const auto *y = resampled.ptr<std::complex<float>>(0);
        auto &channel = out.channels[i];
        for (uint64_t k = 0; k < n; ++k) {
            channel[k] += y[k];
        }
    }
    return true;
}

double IQAssembler::get_memory_required(const PortalBounds &bounds) {
    logger->debug("get_memory_required {}", bounds.to_string());
    return memory_required_gb(bounds, *collection->metadata, config->client_portal_audible_range_min,
                              config->client_portal_audible_range_max, logger.get());
}

double IQAssembler::memory_required_gb(const PortalBounds &bounds, const ZLCMetadata &md, float audible_min,
                                       float audible_max, spdlog::logger *log) {
    // Counted from the tiles the assembly would really place (at least one each way, as for a region inside one
    // tile), so that the estimate never falls short of what is allocated.
    int64_t num_tiles_time = 1;
    int64_t num_tiles_freq = 1;
    if (usable_bounds(bounds)) {
        int64_t longest = 0;
        int64_t widths = 0;
        for (const Slice &s : calc_slices(with_guard(bounds, md), md)) {
            longest = std::max(longest, s.ti_max - s.ti_min + 1);
            widths += s.fi_max - s.fi_min + 1;
        }
        num_tiles_time = std::max<int64_t>(longest, 1);
        num_tiles_freq = std::max<int64_t>(widths, 1);
    }
    if (log != nullptr) {
        log->debug("num_tiles_time = {}, num_tiles_freq = {}", num_tiles_time, num_tiles_freq);
    }
    const double factor = 48000.0 / static_cast<double>(audible_max - audible_min) * 3.5 + 2.25;
    const double num_pixels = factor * static_cast<double>(static_cast<int64_t>(md.tileSize.width) *
                                                           md.tileSize.height * num_tiles_freq * num_tiles_time);
    const double num_bytes = num_pixels * 2 * 2 * 4;
    if (log != nullptr) {
        log->debug("num_pixels = {}, num_bytes = {}", num_pixels, num_bytes);
    }
    return num_bytes * std::pow(2.0, -30) * 5;
}

double IQAssembler::played_duration_sec(const PortalBounds &bounds, float audible_min, float audible_max) {
    return (bounds.time.max - bounds.time.min) * (bounds.freq.max - bounds.freq.min) /
           static_cast<double>(audible_max - audible_min);
}

bool IQAssembler::enough_memory(const PortalBounds &bounds) {
    if (!usable_bounds(bounds)) {
        return false;
    }
    const double required = get_memory_required(bounds);
    const double available = available_ram_gb();
    logger->debug("enough_memory: Required: {} GB, Available: {} GB", required, available);
    // The two are in different units (2^30 and 1e9 bytes): compared in bytes so that the 7% between them never
    // lets a region through that does not fit.
    return required * std::pow(2.0, 30) < available * 1e9;
}

bool IQAssembler::short_enough(const PortalBounds &bounds) {
    const double duration =
        played_duration_sec(bounds, config->client_portal_audible_range_min, config->client_portal_audible_range_max);
    logger->debug("short_enough: Duration: {}, Limit: {}", duration, MAX_PLAYED_SEC);
    return usable_bounds(bounds) && duration < MAX_PLAYED_SEC;
}

} // namespace zelvane
