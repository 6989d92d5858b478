// Uploading images as OpenGL textures, on the GUI thread only.
#pragma once

namespace cv {
class Mat;
}

namespace zelvane {

// Replaces the texture named `texture` (0 for none yet) by a new one holding `image`, which must be 8-bit with four
// channels (uploaded in its own channel order as RGBA). Throws std::runtime_error off the GUI thread ("mat_to_texture
// must be called from the main thread", nothing done) and for any other image type ("image type must be CV_8UC4",
// after the new empty texture was made).
void mat_to_texture(const cv::Mat &image, unsigned int &texture);

// The same for an image shown every frame: a texture of the image's size is refilled in place (so its name stays),
// any other is replaced as mat_to_texture does. Throws as mat_to_texture.
void update_texture(const cv::Mat &image, unsigned int &texture);

// Frees the texture named `texture` (0: nothing to free) and sets the name to 0. Off the GUI thread nothing can be
// freed, and the name is only forgotten.
void delete_texture(unsigned int &texture);

} // namespace zelvane
