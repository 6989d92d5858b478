// Stage one's resume record: written from a resume point, checked before a resume trusts it.
#include "zelvane/server/level_0/stage1_resume_point.h"

#include "zelvane/stage1_resume_generated.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelvane {
namespace {

// The first `samples` complex samples of every row of `pending`, row after row, as a byte vector of the builder.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> pending_bytes(flatbuffers::FlatBufferBuilder &builder,
                                                                const cv::Mat &pending, int64_t samples) {
    // Bytes per row, for example 8 bytes per cv::Vec2f sample and 512 samples giving 4096; an
    // empty matrix gives 0, and so does zero samples.
    const size_t row_bytes = pending.empty() ? 0 : static_cast<size_t>(samples) * pending.elemSize();
    // With no bytes per row, no rows are copied, so the vector is empty.
    const size_t rows = row_bytes == 0 ? 0 : static_cast<size_t>(pending.rows);
    uint8_t *bytes = nullptr;
    const auto vector = builder.CreateUninitializedVector(rows * row_bytes, 1, &bytes);
    for (size_t r = 0; r < rows; ++r) {
        // Each row is copied from its own row pointer, so only the first `samples` samples of each
        // row are kept, even when rows are strided or wider.
        std::memcpy(bytes + r * row_bytes, pending.ptr(static_cast<int>(r)), row_bytes);
    }
    return flatbuffers::Offset<flatbuffers::Vector<uint8_t>>(vector);
}

} // namespace

std::vector<uint8_t> Stage1ResumePoint::encode(const std::array<cv::Mat, 2> &pending_samples, int64_t channels,
                                               bool replace_spectrogram, int64_t written_time_index) const {
    // Sized for the pending samples, so that the builder never grows (each growth copies them).
    const size_t pending_size =
        2 * static_cast<size_t>(channels) * static_cast<size_t>(std::max<int64_t>(fft_samp, 0)) * sizeof(cv::Vec2f);
    // The extra 1024 bytes hold the table's scalar fields.
    flatbuffers::FlatBufferBuilder builder(pending_size + 1024);
    // Both vectors are made before the table builder starts, since a FlatBuffers table cannot be
    // open while a vector is created.
    const auto pending0 = pending_bytes(builder, pending_samples[0], fft_samp);
    const auto pending1 = pending_bytes(builder, pending_samples[1], fft_samp);
    fb::Stage1ResumeBuilder resume(builder);
    resume.add_kind(kind);
    resume.add_block_file_index(block_file_index);
    resume.add_block_count(block_count);
    resume.add_sample_offset(sample_offset);
    resume.add_fft_samp(fft_samp);
    resume.add_pending_pol0(pending0);
    resume.add_pending_pol1(pending1);
    resume.add_sample_shift(sample_shift);
    resume.add_header_file_index(header_file_index);
    resume.add_time_index(time_index);
    resume.add_num_ffts(num_ffts);
    resume.add_progress(progress);
    resume.add_iq_time_index(iq_time_index);
    resume.add_iq_front_end(iq_front_end);
    resume.add_replace_rows(replace_rows);
    // This field and written_time_index come from the arguments, not from the point.
    resume.add_replace_spectrogram(replace_spectrogram);
    resume.add_replace_iq(replace_iq);
    resume.add_replace_unix_start_sec(replace_unix_start_sec);
    resume.add_replace_start_sample(replace_start_sample);
    resume.add_replace_sample_rate(replace_sample_rate);
    resume.add_replace_sample_shift(replace_sample_shift);
    resume.add_written_time_index(written_time_index);
    builder.Finish(resume.Finish());
    // The finished bytes are copied out, so the record outlives the builder.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

const fb::Stage1Resume &checked_stage1_resume(const std::vector<uint8_t> &bytes, uint64_t pass_files,
                                              uint64_t rows_per_batch) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    // The record is verified before any field is read.
    if (!fb::VerifyStage1ResumeBuffer(verifier)) {
        throw std::runtime_error("Checkpoint resume record is damaged");
    }
    const fb::Stage1Resume &r = *fb::GetStage1Resume(bytes.data());
    if (r.kind() < RESUME_WINDOW_START || r.kind() > RESUME_BLOCK_PENDING) {
        throw std::runtime_error(fmt::format("Checkpoint resume record of unknown kind {}", r.kind()));
    }
    // A window-start record has no block, so only the other kinds are checked: with 3 pass files,
    // file index 3 or a block count of 0 is rejected.
    if (r.kind() != RESUME_WINDOW_START && (r.block_file_index() >= pass_files || r.block_count() < 1)) {
        throw std::runtime_error(fmt::format("Checkpoint block {} of file {} lies outside the pass's {} files",
                                             r.block_count(), r.block_file_index(), pass_files));
    }
    // A negative count becomes a huge unsigned value, so it fails the check below against
    // rows_per_batch.
    const auto rows = static_cast<uint64_t>(r.replace_rows());
    if ((r.replace_spectrogram() || r.replace_iq()) && (rows == 0 || rows > rows_per_batch)) {
        throw std::runtime_error(fmt::format("Checkpoint names a batch of {} rows", rows));
    }
    // The reference points into `bytes` and is valid only while that vector lives unchanged.
    return r;
}

} // namespace zelvane
