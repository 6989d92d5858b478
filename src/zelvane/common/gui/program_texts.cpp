// The fixed texts both programs show.
#include "zelvane/common/gui/program_texts.h"

#include <fmt/format.h>

namespace zelvane {

// The view points at a static constexpr string, so it stays valid for the whole program. The md
// delimiter of the raw string lets the text hold quotes and parentheses without escapes. Its line
// feeds are kept as written.
std::string_view eula_text() {
    // The text is Markdown: # and ## start headings, and * starts list items. A line indented by
    // two spaces continues the list item above it instead of starting a paragraph. The opening
    // R"md( is directly followed by the heading, so the text does not begin with an empty line.
    static constexpr std::string_view text = R"md(# End-User License Agreement

Zelvane Engine and Zelvane Explorer ("the programs") help people turn radio-telescope recordings into spectrogram
collections, browse them and label the signals they find. The labels are gathered to train and check
machine-learning systems that look for signals in radio data. Please read this agreement before you go on.

## You will

* Use the programs and the data they make for lawful research, teaching or personal interest.
* Respect the terms of the data archives that the programs read from, including their download limits.
* Label signals honestly, to the best of your knowledge; "I don't know" is always a good answer.
* Keep the programs' files in your share directory intact while the programs run.

## You will not

* Try to break, overload or get around the limits of the cloud services that the programs use.
* Upload tags, pictures or descriptions that hold personal data, secrets or content you have no right to share.
* Present the programs' results as confirmed detections without independent checks.

## You understand

* When you log in to the public backend, the tags you accept (their boxes, labels, description, a picture of the
  spectrogram and your anonymous user name) are stored in the maker's cloud account and may be shared with others
  for research and for training and validating machine-learning systems.
* When you allow alpha logs, recent error lines of the programs are uploaded to help the maintainers fix faults.
  They never hold keys, passwords or tokens.
* Descriptions of the collections you make, and the progress of your jobs, may be recorded in the cloud when you
  log in; nothing is recorded when you work with local resources only.
* Processing raw recordings needs a lot of disk space, memory and time; the programs stop jobs before the disk is
  full, but you remain responsible for your computer and your data.
* The programs come without any warranty, to the extent permitted by law. The makers are not liable for lost data,
  lost time or any damage arising from their use.

Declining this agreement closes the program; you will be asked again the next time it starts.
)md";
    // Every call returns a view of the same static text; nothing is copied.
    return text;
}

// The same pattern as eula_text: one heading with the list of libraries, then a second-level
// section per licence text.
std::string_view licenses_text() {
    // The <package> in the Debian path looks like an HTML tag. parse_markdown keeps raw HTML as
    // literal text, so it is shown as written.
    static constexpr std::string_view text = R"md(# Open Source Licenses

The programs are built with these libraries, each under its own licence:

* Dear ImGui: MIT License
* GLFW: zlib/libpng License
* OpenCV: Apache License 2.0
* FreeType: FreeType License (BSD-style)
* yaml-cpp: MIT License
* nlohmann json: MIT License
* FlatBuffers: Apache License 2.0
* spdlog: MIT License
* fmt: MIT License
* cxxopts: MIT License
* libcurl: curl License (MIT-style)
* OpenSSL: Apache License 2.0
* BLAKE3: CC0 1.0 / Apache License 2.0
* md4c: MIT License
* SDL2: zlib License
* libvpx: BSD 3-Clause License
* Opus: BSD 3-Clause License
* FFmpeg (libavformat): LGPL 2.1 or later
* libuuid: BSD 3-Clause License
* Cousine font: Apache License 2.0
* Font Awesome Free: SIL Open Font License 1.1 (fonts), MIT License (code)

## MIT License

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated
documentation files (the "Software"), to deal in the Software without restriction, including without limitation the
rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit
persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the
Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR
COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR
OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

## zlib License

This software is provided 'as-is', without any express or implied warranty. In no event will the authors be held
liable for any damages arising from the use of this software. Permission is granted to anyone to use this software for
any purpose, including commercial applications, and to alter it and redistribute it freely, subject to the following
restrictions: the origin of this software must not be misrepresented; altered source versions must be plainly marked
as such; this notice may not be removed or altered from any source distribution.

## BSD 3-Clause License

Redistribution and use in source and binary forms, with or without modification, are permitted provided that the
following conditions are met: redistributions of source code must retain the copyright notice, this list of
conditions and the following disclaimer; redistributions in binary form must reproduce the copyright notice, this list
of conditions and the following disclaimer in the documentation and/or other materials provided with the
distribution; neither the name of the copyright holder nor the names of its contributors may be used to endorse or
promote products derived from this software without specific prior written permission.

## Apache License 2.0, SIL Open Font License 1.1, LGPL 2.1, CC0 1.0

The full texts of these licences are published by the Apache Software Foundation, SIL International, the Free
Software Foundation and Creative Commons, and are installed with the libraries on most systems (for Debian, in
/usr/share/doc/<package>/copyright).
)md";
    return text;
}

// The text holds only list items and has no heading of its own.
std::string_view contact_text() {
    static constexpr std::string_view text = R"md(* Support: open an issue in the project's repository.
* General inquiries: write to the maintainers through the project's repository.
* Web site: the project's repository holds the guide, the releases and the news.
)md";
    return text;
}

// The result is a level-1 heading with the title, two lines that follow as one paragraph, and a
// blank line. The blank line ends that paragraph, so any text appended after it starts a new
// block. The title is passed as an argument and not as the format string, so braces in it are
// printed as they are. For a title of Viewer, the text begins with "# Viewer" and a line feed.
std::string about_header(std::string_view program_title) {
    return fmt::format("# {}\nVersion: {}\nDate: {}\n\n", program_title, PROGRAM_VERSION, PROGRAM_DATE);
}

} // namespace zelvane
