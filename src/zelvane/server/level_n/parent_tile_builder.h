// Parent tiles of the zoom pyramid: decoding a stored tile into linear power, and one parent from its two children.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>

namespace zelvane {

struct ZLSTile;

// One decoded or generated tile, in linear power.
struct InflatedZLS {
    cv::Mat mask;      // 8-bit coverage, 255 = fully covered
    cv::Mat power;     // float32 linear power
    cv::Mat max_power; // float32 linear power of the maximum image
    // The tile's quantisation, dB = (pixel - offset) / scale; its dB range is [-offset / scale, (255 - offset) /
    // scale].
    double scale = 1.0;
    double offset = 0.0;
};

// Decodes a stored tile of `rows` x `cols` pixels into `out`, reusing its images. Throws std::runtime_error
// "tile sizes are different!" when an image is not of that size, and other texts for an image that does not decode or
// a scale that is not a finite positive number.
void inflate_tile(const ZLSTile &tile, int64_t rows, int64_t cols, InflatedZLS &out);

// Makes parent tiles from their children with work images allocated once. Along the zoomed axis each pair of child
// pixels gives one parent pixel: the mean of their power, the larger of their maxima and the mean of their masks.
// The parent's dB range is the union of its children's ranges, widened to reach at least 0 dB from below.
class ParentTileBuilder {
public:
    ParentTileBuilder(int64_t rows, int64_t cols);

    // The children in order (earlier time, or lower frequency, first); either may be null. `along_time` stacks them
    // in time (a parent with tz >= 1), otherwise in frequency. False, with nothing made, when both are null.
    // Otherwise fills `parent` with the linear images and the quantisation, and the 8-bit image, max image and mask
    // that the stored tile holds (image() ...). Pixels without power (no child there) are 0 in both 8-bit images.
    bool build(bool along_time, const InflatedZLS *child0, const InflatedZLS *child1, InflatedZLS &parent);

    const cv::Mat &image() const { return image_; }
    const cv::Mat &max_image() const { return max_image_; }
    const cv::Mat &mask() const { return mask_; }

private:
    // The parent's linear power, maximum and mask into power_, max_ and mask_.
    void halve_each(bool along_time, const InflatedZLS *const children[2]);
    void halve_stacked(bool along_time, const InflatedZLS *const children[2]);
    // The 8-bit dB image of a linear power image with the parent's quantisation, through `work`.
    void quantise(const cv::Mat &power, double scale, double offset, cv::Mat &work, cv::Mat &image);

    int rows_;
    int cols_;
    cv::Mat stacked_power_;
    cv::Mat stacked_max_;
    cv::Mat stacked_mask_;
    cv::Mat power_;
    cv::Mat max_;
    cv::Mat mask_;
    cv::Mat image_;
    cv::Mat max_image_;
    cv::Mat no_power_;
};

} // namespace zelvane
