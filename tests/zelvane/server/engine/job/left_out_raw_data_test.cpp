// The user's message about raw data a job left out: one line per damaged part, each part once.
#include "zelvane/server/engine/job/left_out_raw_data.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace zelvane {
namespace {

using ::testing::HasSubstr;

// Fills the five fields a problem carries so each case below is one call; the caller picks the
// kind, file, block, byte offset and bytes skipped.
GuppiReadProblem problem(GuppiProblemKind kind, const std::string &file, int64_t block, int64_t offset,
                         int64_t skipped) {
    GuppiReadProblem p;
    p.kind = kind;
    p.file_name = file;
    p.block_index = block;
    p.file_offset = offset;
    p.bytes_skipped = skipped;
    return p;
}

// add returns true only the first time a damaged part is seen and false for a repeat, and
// user_text lists each part once with the file, block, byte offset and the bytes left out.
TEST(LeftOutRawData, EachDamagedPartIsToldOnceWithWhatWasLeftOut) {
    LeftOutRawData left_out;
    const GuppiReadProblem header = problem(GuppiProblemKind::BAD_HEADER, "/d/a.raw", 2, 4000, 6000);
    // The first add of this header problem is new, so it returns true and gives the text its first
    // line.
    EXPECT_TRUE(left_out.add(header));
    // Every window of the pass meets the same block again.
    EXPECT_FALSE(left_out.add(header));
    // A second problem in the same file but at another block is a different part, so one file can
    // give two lines.
    EXPECT_TRUE(left_out.add(problem(GuppiProblemKind::TRUNCATED_DATA, "/d/a.raw", 4, 8000, 300)));
    // An open failure carries zeros for block, offset and skipped bytes, and its line names none
    // of them; it says that the later files of its pass were left out instead.
    EXPECT_TRUE(left_out.add(problem(GuppiProblemKind::OPEN_FAILED, "/d/b.raw", 0, 0, 0)));
    const std::string text = left_out.user_text();
    const char *lines[] = {
        "\n- /d/a.raw has a damaged header at block 2 (byte 4000): the rest of the file, 6000 bytes, was left out.",
        "\n- /d/a.raw has samples past the end of the file at block 4 (byte 8000): the rest of the file, 300 bytes, "
        "was left out.",
        "\n- /d/b.raw cannot be opened: it was left out, and so were the files after it in its pass.",
    };
    for (const char *line : lines) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // find and rfind land on the same position only when "block 2" occurs once, so this shows the
    // repeated add left no second line.
    EXPECT_EQ(text.find("block 2"), text.rfind("block 2")) << text;
    EXPECT_THAT(text, HasSubstr("run the job again with Force Clean"));

    // clear forgets every part seen so far, and the same header problem counts as new again.
    left_out.clear();
    EXPECT_TRUE(left_out.add(header)) << "a new job knows nothing of the last one's";
}

// save writes the known parts to a file and load reads them back into another object; a part read
// back counts as already known, and lines load cannot read are passed over.
TEST(LeftOutRawData, ALaterRunReadsTheListBackAndSkipsLinesItCannotRead) {
    test::TempDir dir;
    const std::string path = (dir / "list.leftout").string();
    LeftOutRawData first;
    // The file name holds a space, so the round trip has to keep a name with a space whole.
    const GuppiReadProblem header = problem(GuppiProblemKind::BAD_HEADER, "/d/a b.raw", 2, 4000, 6000);
    first.add(header);
    first.add(problem(GuppiProblemKind::OPEN_FAILED, "/d/c.raw", 0, 0, 0));
    // The list holds two parts here: the header problem and the open failure of /d/c.raw.
    first.save(path);

    LeftOutRawData again;
    again.load(path);
    EXPECT_EQ(again.user_text(), first.user_text());
    EXPECT_FALSE(again.add(header)) << "a part read back is known";

    // Appends four lines the first object never wrote: plain text, a line with a leading 9, a line
    // with no file name, and a line with a letter where a number stands. None of them may add a
    // part.
    std::ofstream(path, std::ios::app) << "not a part\n9 1 2 3 /d/e.raw\n1 1 2 3\n1 x 2 3 /d/f.raw\n";
    // Loading a second time into an object that already holds the parts gives the same text, so
    // the parts are not doubled and the appended lines add nothing.
    again.load(path);
    EXPECT_EQ(again.user_text(), first.user_text());

    // A list file that does not exist is no error: load leaves the object empty.
    again.load((dir / "none.leftout").string());
    EXPECT_TRUE(again.empty());
}

} // namespace
} // namespace zelvane
