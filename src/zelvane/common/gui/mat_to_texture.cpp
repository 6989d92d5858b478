// Uploading images as OpenGL textures, on the GUI thread only.
#include "zelvane/common/gui/mat_to_texture.h"

#include "zelvane/common/gui/gui_thread.h"

#include <GL/gl.h>
#include <opencv2/core.hpp>

#include <stdexcept>

namespace zelvane {

void mat_to_texture(const cv::Mat &image, unsigned int &texture) {
    // OpenGL calls are only valid on the thread whose context is current.
    if (!on_gui_thread()) {
        throw std::runtime_error("mat_to_texture must be called from the main thread");
    }
    GLuint name = texture;
    glDeleteTextures(1, &name);
    glGenTextures(1, &name);
    texture = name;
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (image.type() != CV_8UC4) {
        throw std::runtime_error("image type must be CV_8UC4");
    }
    // Rows are read as tightly packed; a view into a larger image has gaps between its rows.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, packed.cols, packed.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, packed.data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void update_texture(const cv::Mat &image, unsigned int &texture) {
    if (texture == 0 || image.type() != CV_8UC4 || !on_gui_thread() || glIsTexture(texture) != GL_TRUE) {
        mat_to_texture(image, texture);
        return;
    }
    GLint width = 0;
    GLint height = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    if (width != image.cols || height != image.rows) {
        glBindTexture(GL_TEXTURE_2D, 0);
        mat_to_texture(image, texture);
        return;
    }
    // Refilling keeps the storage, which is cheaper than making a texture every frame.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, packed.cols, packed.rows, GL_RGBA, GL_UNSIGNED_BYTE, packed.data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void delete_texture(unsigned int &texture) {
    if (texture != 0 && on_gui_thread()) {
        GLuint name = texture;
        glDeleteTextures(1, &name);
    }
    texture = 0;
}

} // namespace zelvane
