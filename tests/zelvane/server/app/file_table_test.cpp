// The file table under Xvfb: rows of a few hundred files, "Add" controls and the switch popup.
#include "zelvane/server/app/file_table.h"

#include "zelvane/server/app/catalogue_view_fixture.h"

#include <imgui_internal.h>

namespace zelvane {
namespace {

// Each test draws one FileTable for a chosen object and reads the controls it noted in the last
// frame to know where to click.
class FileTableTest : public test::CatalogueViewFixture {
protected:
    void draw(const std::shared_ptr<ODAObject> &object) {
        host([&] { table.draw(*central, *object, 400.0f); });
    }
    void show(const std::shared_ptr<ODAObject> &object) {
        harness.frame([&] { draw(object); });
    }
    // Clicks the "Add" control of the file, once the columns have settled on their widths.
    void click_add(const std::shared_ptr<ODAObject> &object, uint64_t index) {
        show(object);
        show(object);
        // The rectangles come from the latest frame, so the click lands where that frame drew the
        // control; the click's own frames redraw the same object.
        for (const auto &c : table.last_controls()) {
            if (c.index == index) {
                harness.click((c.x0 + c.x1) / 2.0f, (c.y0 + c.y1) / 2.0f, [&] { draw(object); });
                return;
            }
        }
        // ADD_FAILURE records the failure but lets the test go on with its state unchanged.
        ADD_FAILURE() << "no control shown for file " << index;
    }

    FileTable table;
};

TEST_F(FileTableTest, BuildsOnlyTheVisibleRowsInCatalogueOrder) {
    show(voyager);
    show(voyager);
    // Two frames are drawn first because the columns settle on their widths only after the first
    // one.
    const auto &controls = table.last_controls();
    ASSERT_GT(controls.size(), 5u);
    // With about 300 files, fewer than 40 controls shows that only visible rows get one.
    EXPECT_LT(controls.size(), 40u) << "a list clipper, not 300 rows";
    for (size_t i = 0; i < controls.size(); ++i) {
        // Control i holding file index i also shows that the first visible row is file 0.
        EXPECT_EQ(controls[i].index, i) << "set order";
    }
    // Two frames drew the table, yet the trace is logged once.
    EXPECT_EQ(log.count("trace", "Implement sorting"), 1) << "the first sort specification, rows unchanged";
    const auto image = harness.capture([&] { draw(voyager); });
    test::GuiHarness::save_screenshot(image, "file_table");
}

TEST_F(FileTableTest, AddTogglesAndRefusesFilesThatAreNoNeighbours) {
    show(voyager);
    click_add(voyager, 3);
    EXPECT_TRUE(voyager_file(3)->in_next_collection) << log.text();
    // File 9 is not next to file 3, so it is refused and logged.
    click_add(voyager, 9);
    EXPECT_FALSE(voyager_file(9)->in_next_collection);
    EXPECT_TRUE(log.contains("file not a neighbor"));
    // File 4 is next to file 3, so it joins.
    click_add(voyager, 4);
    EXPECT_TRUE(voyager_file(4)->in_next_collection);
    click_add(voyager, 3);
    EXPECT_FALSE(voyager_file(3)->in_next_collection) << "Add on a chosen row removes it";
    // Removing file 3 leaves only file 4.
    EXPECT_EQ(central->next_collection().size(), 1u);
}

TEST_F(FileTableTest, AFileOfAnotherObjectAsksBeforeSwitching) {
    show(voyager);
    click_add(voyager, 0);
    // File 0 of voyager stays chosen while the table switches to hip, so the file of hip belongs
    // to another object.
    central->select_object(hip);
    show(hip);
    click_add(hip, 1000);
    // One more frame so the popup opened by the click is drawn and can be found.
    show(hip);
    EXPECT_TRUE(ImGui::IsPopupOpen("Switch Object?", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    EXPECT_TRUE(voyager_file(0)->in_next_collection) << "nothing changes before the answer";
    const auto image = harness.capture([&] { draw(hip); });
    test::GuiHarness::save_screenshot(image, "file_table_switch_object");

    // "Yes", the first button on the popup's last line.
    const ImGuiWindow *popup = ImGui::FindWindowByName("Switch Object?");
    ASSERT_NE(popup, nullptr);
    // The click point is half a frame height in from the popup's left padding and up from its
    // bottom padding, which is the centre of the first button on the last line.
    const float line = ImGui::GetFrameHeight();
    harness.click(popup->Pos.x + ImGui::GetStyle().WindowPadding.x + line / 2.0f,
                  popup->Pos.y + popup->Size.y - ImGui::GetStyle().WindowPadding.y - line / 2.0f, [&] { draw(hip); });
    show(hip);
    // After Yes the collection belongs to HIP99 and holds file 1000 alone.
    EXPECT_EQ(central->next_collection().object(), "HIP99") << log.text();
    ASSERT_EQ(central->next_collection().size(), 1u);
    EXPECT_EQ((*central->next_collection().files().begin())->index, 1000u);
    EXPECT_FALSE(voyager_file(0)->in_next_collection);
    EXPECT_TRUE(log.contains("switch_object_modal popup: Yes"));
}

TEST_F(FileTableTest, MultisortIsOnFromTheStartSoAShiftClickAddsASortColumn) {
    ImGuiTable *sorting = nullptr;
    // The table is looked up inside host after table.draw, because GetID hashes the name in the ID
    // scope that host sets up.
    const auto draw_and_find = [&] {
        host([&] {
            table.draw(*central, *voyager, 400.0f);
            sorting = ImGui::TableFindByID(ImGui::GetID("table_sorting"));
        });
    };
    // Two frames so the table exists and its columns have their places before their positions are
    // read.
    harness.frame(draw_and_find);
    harness.frame(draw_and_find);
    ASSERT_NE(sorting, nullptr);
    // SortOrder 0 is the first sort key and -1 means the column is not sorted.
    EXPECT_EQ(static_cast<int>(sorting->Columns[0].SortOrder), 0) << "sorted on ID at first";
    EXPECT_EQ(static_cast<int>(sorting->Columns[5].SortOrder), -1);

    // Shift + click on the header of "Center Freq (MHz)" adds it behind ID instead of replacing ID.
    const ImGuiTableColumn &frequency = sorting->Columns[5];
    const float x = (frequency.MinX + frequency.MaxX) * 0.5f;
    // The header row is at the top of the outer rect: cell padding plus half a font height reaches
    // its middle line.
    const float y = sorting->OuterRect.Min.y + ImGui::GetStyle().CellPadding.y + ImGui::GetFontSize() * 0.5f;
    // Shift is held through every frame of the click and released afterwards, so later frames see
    // no Shift.
    ImGui::GetIO().KeyShift = true;
    harness.click(x, y, draw_and_find);
    ImGui::GetIO().KeyShift = false;
    // One more frame so the table's sort specs show the change.
    harness.frame(draw_and_find);
    EXPECT_EQ(static_cast<int>(sorting->Columns[0].SortOrder), 0);
    EXPECT_EQ(static_cast<int>(sorting->Columns[5].SortOrder), 1) << "a second sort column";
    EXPECT_EQ(static_cast<int>(sorting->SortSpecsCount), 2);
}

TEST_F(FileTableTest, UnsafeLinksShowAsInvalidWithoutControl) {
    // A link whose path ends in ".." makes row 2 show as invalid, so no control may carry index 2.
    voyager_file(2)->download_link = "http://archive.test/data/..";
    central->select_object(voyager);
    show(voyager);
    show(voyager);
    for (const auto &c : table.last_controls()) {
        EXPECT_NE(c.index, 2u);
    }
    const auto image = harness.capture([&] { draw(voyager); });
    test::GuiHarness::save_screenshot(image, "file_table_invalid_link");
}

TEST(FileTableLinks, OnlyWebAddressesOpen) {
    const struct {
        const char *link;
        bool opens;
    } cases[] = {
        {"http://archive.test/data/a.raw", true},
        {"HTTPS://archive.test/data/a.raw", true},
        {"mailto:someone@archive.test", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://archive.test/a b.raw", false},
        {"http://archive.test/a\x1b]0;.raw", false},
        {"--help", false},
        {"", false},
    };
    // The cases accept only http and https in either case and refuse other schemes, spaces,
    // control characters, a leading dash and an empty string.
    for (const auto &c : cases) {
        EXPECT_EQ(opens_as_catalogue_link(c.link), c.opens) << c.link;
    }
}

} // namespace
} // namespace zelvane
