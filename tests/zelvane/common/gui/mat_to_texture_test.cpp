// Images become textures on the GUI thread only, and only as 8-bit RGBA.
#include "zelvane/common/gui/mat_to_texture.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <thread>

namespace zelvane {
namespace {

// The texture's level 0 as 8-bit RGBA bytes.
cv::Mat texture_bytes(unsigned int texture, int width, int height) {
    // Sized as rows = height and columns = width with four 8-bit channels, matching the
    // GL_RGBA/GL_UNSIGNED_BYTE read below.
    cv::Mat out(height, width, CV_8UC4);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are read back with no padding, so each row takes exactly width×4 bytes, as in `out`.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
    // The 2D binding is set back to 0 after the read.
    glBindTexture(GL_TEXTURE_2D, 0);
    return out;
}

// Every channel varies with x or y, so a swapped row, column or channel changes the bytes. With
// x*10 and y*20, the values stay within a byte for widths up to 26 and heights up to 13.
cv::Mat pattern(int width, int height) {
    cv::Mat image(height, width, CV_8UC4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uchar>(x * 10), static_cast<uchar>(y * 20),
                                                  static_cast<uchar>(x + y), static_cast<uchar>(255 - x));
        }
    }
    return image;
}

class MatToTexture : public ::testing::Test {
protected:
    test::TempDir share_;
    test::GuiHarness harness_{"client", test::program_font_settings(share_.path())};
};

TEST_F(MatToTexture, UploadsTheBytesInTheImagesOrderAndReplacesTheOldTexture) {
    cv::Mat image = pattern(5, 3);
    unsigned int texture = 0;
    mat_to_texture(image, texture);
    ASSERT_NE(texture, 0u);
    // An infinity norm of 0 means no byte differs between the texture and the image.
    EXPECT_EQ(cv::norm(texture_bytes(texture, 5, 3), image, cv::NORM_INF), 0.0);

    unsigned int first = texture;
    cv::Mat big = pattern(12, 9);
    // The 6×4 view starts at column 2, row 3 of a 12-wide image. Its rows lie 48 bytes apart but
    // hold only 24 bytes each, so the upload must follow the image's row step.
    cv::Mat view = big(cv::Rect(2, 3, 6, 4)); // rows of a view are not packed together
    mat_to_texture(view, texture);
    // Uploading again deletes the old texture name instead of reusing it.
    EXPECT_EQ(glIsTexture(first), GL_FALSE);
    // clone() makes a packed copy that can be compared with the packed read-back.
    EXPECT_EQ(cv::norm(texture_bytes(texture, 6, 4), view.clone(), cv::NORM_INF), 0.0);
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(MatToTexture, UpdatingRefillsATextureOfTheSameSizeAndReplacesAnyOther) {
    unsigned int texture = 0;
    // With `texture` at 0, update_texture creates a texture.
    update_texture(pattern(5, 3), texture);
    const unsigned int first = texture;
    ASSERT_NE(0u, first);
    cv::Mat next = pattern(5, 3);
    next.setTo(cv::Scalar(9, 8, 7, 6));
    update_texture(next, texture);
    EXPECT_EQ(first, texture) << "same size: refilled in place";
    EXPECT_EQ(cv::norm(texture_bytes(texture, 5, 3), next, cv::NORM_INF), 0.0);
    const cv::Mat larger = pattern(6, 4);
    // For the larger size only the content is checked. Whether the name changed is left open.
    update_texture(larger, texture);
    EXPECT_EQ(cv::norm(texture_bytes(texture, 6, 4), larger, cv::NORM_INF), 0.0);
    delete_texture(texture);
    // delete_texture frees the name and sets the variable back to 0.
    EXPECT_EQ(0u, texture);
    EXPECT_EQ(glIsTexture(first), GL_FALSE);
}

TEST_F(MatToTexture, RefusesOtherImageTypesAfterMakingAFreshName) {
    struct Case {
        int type;
    };
    // The cases cover a wrong channel count (3 and 1) and a wrong depth (float and 16-bit).
    const Case cases[] = {{CV_8UC3}, {CV_8UC1}, {CV_32FC4}, {CV_16UC4}};
    for (const Case &c : cases) {
        unsigned int texture = 0;
        mat_to_texture(pattern(2, 2), texture);
        unsigned int old = texture;
        try {
            mat_to_texture(cv::Mat(2, 2, c.type, cv::Scalar::all(1)), texture);
            ADD_FAILURE() << "no error for type " << c.type;
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "image type must be CV_8UC4");
        }
        // Even a refused image costs the old texture: it is deleted and `texture` holds a fresh,
        // nonzero name.
        EXPECT_EQ(glIsTexture(old), GL_FALSE);
        EXPECT_NE(texture, 0u);
    }
}

TEST_F(MatToTexture, RefusesOtherThreadsWithoutTouchingTheTexture) {
    unsigned int texture = 0;
    mat_to_texture(pattern(2, 2), texture);
    unsigned int before = texture;
    std::string message;
    std::thread worker([&] {
        try {
            // The thread check comes before any GL call, so the texture keeps its name and stays
            // valid.
            mat_to_texture(pattern(2, 2), texture);
        } catch (const std::runtime_error &error) {
            message = error.what();
        }
    });
    worker.join();
    EXPECT_EQ(message, "mat_to_texture must be called from the main thread");
    EXPECT_EQ(texture, before);
    EXPECT_EQ(glIsTexture(before), GL_TRUE);
}

} // namespace
} // namespace zelvane
