// The update window on a real X server: what the screen shows, how the window reacts to the
// pointer and to the window system, and what the reports and buttons ask of the job and the host.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/image.h>
#include <wx/toplevel.h>
#include <wx/xrc/xmlres.h>

#include "service/update_controller.h"
#include "testing/testhost/test_host.h"
#include "ui/tests/gui_fixture.h"
#include "ui/update_frame.h"
#include "ui/update_panel.h"
#include "ui/update_ui.h"
#include "update/artifact_downloader.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/event.h"
#include "zko/strings.h"

namespace {

// Initialising this at namespace scope registers the environment before main runs, early enough
// for its SetUp to come before the first test. GoogleTest takes ownership of the object, so
// nothing here deletes it, and the constant is not read again.
const ::testing::Environment* const kGui =
    ::testing::AddGlobalTestEnvironment(new uitest::GuiEnvironment);

// The layout of the example installation, used as a source to read from. SetUp copies it into the
// skin directory of the test, so a test can edit or remove the copy without touching the source
// tree.
const std::string kLayout =
    std::string(ZK_SOURCE_DIR) + "/examples/install/resources/updateservice/update.xrc";
const char* const kTitle = "Update window under test";

using uitest::rgb;
// The colours differ from one another in at least one channel by a wide margin, so an exact pixel
// comparison tells which picture was drawn at a place. kMagenta marks what must not reach the
// screen or a button.
const uint32_t kBack = rgb(200, 210, 220);
const uint32_t kLeft = rgb(250, 10, 10);
const uint32_t kMid = rgb(10, 200, 10);
const uint32_t kRight = rgb(10, 10, 250);
const uint32_t kMagenta = rgb(255, 0, 255);

// Splits 0xRRGGBB back into the three channels SetRGB takes, the inverse of rgb(): 0xC8D2DC gives
// 200, 210, 220.
void fill(wxImage& image, const wxRect& rect, uint32_t colour) {
    image.SetRGB(rect, (colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff);
}

// Writes a picture of one colour (with magenta squares of `cut` pixels in its four corners).
void writePicture(const std::string& path, int w, int h, uint32_t colour, int cut = 0) {
    wxImage image(w, h);
    fill(image, wxRect(0, 0, w, h), colour);
    if (cut > 0) {
        // For the default skin of 430 x 210 with a cut of 6 the squares start at (0,0), (424,0),
        // (0,204) and (424,204), so each one ends exactly at the picture's edge.
        for (wxPoint corner :
             {wxPoint(0, 0), wxPoint(w - cut, 0), wxPoint(0, h - cut), wxPoint(w - cut, h - cut)})
            fill(image, wxRect(corner, wxSize(cut, cut)), kMagenta);
    }
    // BMP keeps the colours without loss, which the exact comparisons depend on. A failed save is
    // recorded as a failure but returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(image.SaveFile(zko::toUnicode(path), wxBITMAP_TYPE_BMP));
}

// A button strip of four pictures of `w` x `h`, each in its own colour, plus `extra` columns.
void writeStrip(const std::string& path, int w, int h, int extra = 0) {
    // The surplus columns stand at the right end, after the fourth picture. With w = 50 and extra
    // = 3 the strip is 203 wide, and 203 / 4 still gives 50, so columns 200 to 202 belong to no
    // picture.
    wxImage image(4 * w + extra, h);
    const uint32_t colours[] = {rgb(1, 2, 3), rgb(40, 50, 60), rgb(70, 80, 90), rgb(100, 110, 120)};
    for (int i = 0; i < 4; ++i)
        fill(image, wxRect(i * w, 0, w, h), colours[i]);
    if (extra)
        fill(image, wxRect(4 * w, 0, extra, h), kMagenta);
    ASSERT_TRUE(image.SaveFile(zko::toUnicode(path), wxBITMAP_TYPE_BMP));
}

// Each test gets its own host, skin directory and controller. The skin starts with the layout but
// no pictures; a test adds those with writeSkin(), changes files as it needs, and then calls
// build() or open(). Files have to be in place by then, because the layout is loaded while the job
// is built.
class UpdateWindowTest : public ::testing::Test {
protected:
    // Texts 1 to 6 are the endings of the six report messages, 10 is the window title and 11 is
    // shown while the status is empty. kTitle doubles as the name by which viewableWindowsNamed()
    // finds the window on the X server.
    void SetUp() override {
        skin = host.root + "/skin";
        auto& resources = host.resourceRegistry.resourcesOf("updateservice");
        resources.directory = skin;
        resources.texts = {{1, wxT("downloaded")}, {2, wxT("download failed")},
                           {3, wxT("unpacked")},   {4, wxT("unpacking failed")},
                           {5, wxT("updated")},    {6, wxT("update failed")},
                           {10, wxString(kTitle)}, {11, wxT("Waiting for the first file")}};
        testhost::writeFile(skin + "/update.xrc", testhost::readFile(kLayout));
        // Where an earlier test clicked, a new window would have a button under the pointer.
        uitest::parkPointer();
    }

    // The order matters: the controller takes the job and its windows with it, the short pump
    // gives the toolkit idle time for deletions still waiting, and then the layout store is
    // emptied. Unload is repeated until it finds no further entry, so a file loaded more than once
    // does not reach the next test.
    void TearDown() override {
        controller.reset();
        uitest::pump(20);
        // What a failing test left in the toolkit's store.
        while (wxXmlResource::Get()->Unload(zko::toUnicode(skin + "/update.xrc"))) {
        }
    }

    // The background's size becomes the window's size, and its magenta corners of 6 pixels are cut
    // out of the window's shape. The bar's ends are 3 pixels wide and its middle piece is 1 pixel
    // wide, so one copy of the middle piece is one step of progress.
    void writeSkin(int width = 430, int height = 210) {
        writePicture(skin + "/update_bak.bmp", width, height, kBack, 6);
        writePicture(skin + "/progress_left.bmp", 3, 10, kLeft);
        writePicture(skin + "/progress_mid.bmp", 1, 10, kMid);
        writePicture(skin + "/progress_right.bmp", 3, 10, kRight);
        writeStrip(skin + "/globalclose1.bmp", 18, 18);
        writeStrip(skin + "/update_cancel.bmp", 84, 26);
        writeStrip(skin + "/update_homepage.bmp", 84, 26);
    }

    // Builds the controller, its job and the job's window holder (which loads the layout), as
    // the module does at load.
    void build() {
        // The job belongs to the controller and `job` is a plain pointer to it. After
        // controller.reset() it dangles until the next build() sets it again.
        controller = std::make_unique<UpdateController>(nullptr);
        job = controller->job;
    }
    // Builds everything and opens the window.
    void open() {
        // Being mapped does not yet mean being drawn. The wait ends when the X server reports the
        // window viewable, and the further 100 ms let the first paint events run, so that pixel
        // reads find the finished picture.
        build();
        ui()->showWindow();
        ASSERT_NE(ui()->frame, nullptr);
        ASSERT_TRUE(uitest::pumpUntil([&] { return geometry().viewable; }));
        uitest::pump(100);
    }

    // The cast is unchecked and fits a job whose holder came from the linked window code. The test
    // that builds without the window library goes through the base type UpdateWindow instead.
    UpdateUI* ui() { return static_cast<UpdateUI*>(job->ui); }

    // Every report the window takes, once each (seven calls).
    void reportEverything() {
        ui()->refreshProgress();
        ui()->reportArtifactDownloaded("a.rar");
        ui()->reportArtifactDownloadFailed("a.rar");
        ui()->reportArtifactExtracted("a.rar");
        ui()->reportArtifactExtractFailed("a.rar");
        ui()->reportComponentUpdated(wxT("Viewer"));
        ui()->reportComponentFailed(wxT("Viewer"));
    }

    // Gives the job one download of 100 bytes of which `percent` are counted, so that its
    // percentage is `percent`.
    void setPercent(int percent) {
        // Clearing first leaves one download to count, and with a total of 100 the bytes counted
        // equal the percentage. The window does not change here; it takes the new value with the
        // next report or refreshProgress().
        job->downloads.clear();
        auto* downloader = new ArtifactDownloader(job, new zko::Artifact, wxT("a.rar"));
        downloader->setProgress(100, percent);
        job->downloads["a.rar"] = downloader;
        ASSERT_EQ(job->progressPercent(), percent);
    }
    // Puts the job in the middle of a run: one updater, of a component with nothing to fetch.
    void startRun() {
        // An entry in job->updaters is enough for isUpdating() to be true, so the button tests can
        // see whether a click ended the run. The component lists no artifacts, so no download has
        // to be set up.
        zko::ref_ptr<zko::Component> component(new zko::Component);
        component->id = "viewer";
        component->name = wxT("Viewer");
        job->updaters["viewer"] = new ComponentUpdater(job, component.get());
        ASSERT_TRUE(job->isUpdating());
    }
    // The button tests take this event as the sign of a cancelled run. The host keeps events until
    // they are cleared, so a test that cancels several times has to clear them between its passes.
    int cancelEvents() {
        int n = 0;
        for (const std::string& e : host.eventSummary())
            n += e == "component code=2";
        return n;
    }
    // Asks the X server anew on each call, so onScreen() and the pixel helpers follow a window
    // that has been dragged or reopened.
    uitest::XGeometry geometry() { return uitest::xGeometry(uitest::xWindowOf(ui()->frame)); }
    wxPoint onScreen(int x, int y) { return geometry().rect.GetTopLeft() + wxPoint(x, y); }

    // The screen row through the middle of the progress bar, from x = 0 to 409 of the window.
    std::vector<uint32_t> barRow() {
        wxPoint at = onScreen(0, 137);
        return uitest::screenPixels(wxRect(at.x, at.y, 410, 1));
    }
    // Waits until the screen shows `expected` (the X server gets the drawing when the toolkit
    // flushes), then compares.
    void expectBarRow(const std::vector<uint32_t>& expected, const std::string& what) {
        // The result of the wait is dropped on purpose: the row is read once more and compared
        // column by column, so that a failure names the first wrong x and not just a mismatch.
        uitest::pumpUntil([&] { return barRow() == expected; }, 2000);
        std::vector<uint32_t> row = barRow();
        ASSERT_EQ(row.size(), expected.size());
        for (size_t x = 0; x < row.size(); ++x)
            ASSERT_EQ(row[x], expected[x]) << what << " at x = " << x;
    }
    // A rectangle within the status line. How text looks depends on the fonts of the machine, so
    // tests compare two of these readings with each other, or with plain background, and not with
    // fixed pixels.
    std::vector<uint32_t> statusArea() {
        wxPoint at = onScreen(16, 114);
        return uitest::screenPixels(wxRect(at.x, at.y, 200, 14));
    }

    // Declared before the controller, so it is destroyed after it: the controller and its job use
    // the host's services while they live.
    testhost::TestHost host;
    std::string skin;
    std::unique_ptr<UpdateController> controller;
    UpdateJob* job = nullptr;  // the controller's
};

// ---- painting ----

TEST_F(UpdateWindowTest, BarShowsPercentTimes380Over100StepsAndTheRightEndOnlyAt100) {
    writeSkin();
    open();
    struct Case {
        int percent;
        int steps;
    };
    // The number of steps is percent * 380 / 100, rounded down: 1 % is 3.8 and gives 3, 50 % gives
    // 190, 99 % is 376.2 and gives 376, 100 % gives 380.
    for (Case c : {Case{0, 0}, Case{1, 3}, Case{50, 190}, Case{99, 376}, Case{100, 380}}) {
        setPercent(c.percent);
        ui()->refreshProgress();
        EXPECT_EQ(ui()->frame->panel->percent, c.percent);
        // The left end, columns 13 to 15, is expected at 0 % too; the middle steps follow from
        // column 16.
        std::vector<uint32_t> expected(410, kBack);
        for (int x = 13; x < 16; ++x)
            expected[x] = kLeft;
        for (int i = 0; i < c.steps; ++i)
            expected[16 + i] = kMid;
        // At 100 % the steps fill columns 16 to 395 and the right end covers 395 to 397, so the
        // two overlap in column 395. The right end is put into the expectation last because it is
        // drawn over the last step.
        if (c.percent == 100)
            for (int x = 395; x < 398; ++x)
                expected[x] = kRight;
        expectBarRow(expected, std::to_string(c.percent) + " %");
    }
}

// Text 11 is recognised by drawing it a second time. The area is read with an empty status, then
// the same words are set as an explicit status and the pixels must be identical. The check against
// plain background comes first, since two blank areas would be equal as well.
TEST_F(UpdateWindowTest, EmptyStatusShowsText11AndAReportTextReplacesIt) {
    writeSkin();
    open();
    ui()->refreshProgress();
    uitest::pump(100);
    const std::vector<uint32_t> fallback = statusArea();
    EXPECT_NE(fallback, std::vector<uint32_t>(fallback.size(), kBack)) << "nothing was drawn";

    ui()->frame->setProgress(0, wxT("Waiting for the first file"));
    uitest::pump(100);
    EXPECT_EQ(statusArea(), fallback) << "the empty status must look like text 11";

    ui()->reportComponentUpdated(wxT("Viewer"));
    uitest::pump(100);
    EXPECT_NE(statusArea(), fallback);
    ui()->refreshProgress();
    uitest::pumpUntil([&] { return statusArea() == fallback; }, 2000);
    EXPECT_EQ(statusArea(), fallback) << "refreshProgress clears the report text";
}

// ---- the frame: size, shape, dragging, close requests ----

TEST_F(UpdateWindowTest, TakesItsSizeFromTheBackgroundAndItsMagentaIsNotPartOfTheWindow) {
    writeSkin(300, 120);
    // The layout's frame and panel are smaller than the picture.
    std::string layout = testhost::readFile(kLayout);
    // The same size stands in the file twice, for the frame and for the panel. Each find() returns
    // the first one left, as the previous pass has already changed the one before it; 20 is the
    // length of the searched text.
    for (int i = 0; i < 2; ++i)
        layout.replace(layout.find("<size>430,210</size>"), 20, "<size>200,100</size>");
    testhost::writeFile(skin + "/update.xrc", layout);
    open();
    const wxRect r = geometry().rect;
    EXPECT_EQ(r.GetSize(), wxSize(300, 120));
    EXPECT_EQ(ui()->frame->GetTitle(), wxString(kTitle));
    EXPECT_TRUE(ui()->frame->HasFlag(wxFRAME_SHAPED));
    EXPECT_TRUE(ui()->frame->HasFlag(wxBORDER_NONE));
    // Inside the outline the face is drawn; the magenta corners show what lies under the window.
    EXPECT_EQ(uitest::screenPixel(r.x + 6, r.y + 6), kBack);
    EXPECT_EQ(uitest::screenPixel(r.x + 150, r.y + 60), kBack);
    // These points lie on the edges of the cut squares: with a 300 x 120 picture and a cut of 6,
    // the right squares start at x = 294 and the lower ones at y = 114. (5,5) is the last magenta
    // pixel of the first square, and (6,6), checked above, is the first one of the face.
    for (wxPoint corner :
         {wxPoint(0, 0), wxPoint(5, 5), wxPoint(294, 0), wxPoint(299, 119), wxPoint(0, 114)}) {
        EXPECT_NE(uitest::screenPixel(r.x + corner.x, r.y + corner.y), kMagenta)
            << corner.x << "," << corner.y;
    }
}

TEST_F(UpdateWindowTest, ADragStartsOnlyInsideThe410By190Area) {
    writeSkin();
    open();
    struct Case {
        wxPoint press;
        bool drags;
    };
    const wxPoint move(37, 23);
    // The area covers x 0 to 409 and y 0 to 189. (409,189) is its last pixel, while (410,0) and
    // (0,190) are the first ones beyond it. Both outer points are still clear of the cut corners,
    // which begin at 424 and 204, so the press does land on the window.
    for (Case c : {Case{{409, 189}, true}, Case{{100, 100}, true}, Case{{410, 0}, false},
                   Case{{0, 190}, false}}) {
        // Read again for each case, because a drag that worked has left the window 37 pixels
        // further right and 23 further down.
        const wxPoint before = geometry().rect.GetTopLeft();
        const wxPoint from = before + c.press;
        uitest::dragOnScreen(from, from + move);
        // A drag that should work may take up to 2 seconds to show. Where none is expected the
        // wait runs its full 300 ms, which gives an unwanted move time to appear before the
        // position is compared.
        uitest::pumpUntil([&] { return geometry().rect.GetTopLeft() != before; },
                          c.drags ? 2000 : 300);
        const wxPoint after = geometry().rect.GetTopLeft();
        EXPECT_EQ(after, c.drags ? before + move : before) << c.press.x << "," << c.press.y;
        EXPECT_FALSE(ui()->frame->HasCapture());
    }
}

TEST_F(UpdateWindowTest, APressOutsideTheDragAreaThatMovesIntoItMovesNothing) {
    writeSkin();
    open();
    const wxPoint before = geometry().rect.GetTopLeft();
    // The press at x = 420 is beyond column 409 while the path ends at x = 300, well inside. Where
    // the button went down decides: a frame that looked at the moves alone would follow the
    // pointer to the left.
    uitest::dragOnScreen(before + wxPoint(420, 100), before + wxPoint(300, 100));
    uitest::pumpUntil([&] { return geometry().rect.GetTopLeft() != before; }, 300);
    EXPECT_EQ(geometry().rect.GetTopLeft(), before);
    EXPECT_FALSE(ui()->frame->HasCapture());
}

TEST_F(UpdateWindowTest, ACloseRequestFromTheWindowSystemLeavesTheWindowOpen) {
    writeSkin();
    open();
    ZKUpdateFrame* frame = ui()->frame;
    uitest::sendCloseRequest(uitest::xWindowOf(frame));
    // The wait covers both the handling of the request and the idle time in which a closed window
    // would be deleted, so a late close would be noticed too.
    uitest::pump(300);
    EXPECT_EQ(ui()->frame, frame);
    EXPECT_TRUE(geometry().viewable);
    EXPECT_EQ(uitest::viewableWindowsNamed(kTitle), 1);
}

TEST_F(UpdateWindowTest, ShowingTwiceLeavesOneWindow) {
    writeSkin();
    open();
    ZKUpdateFrame* first = ui()->frame;
    ui()->showWindow();
    // The old frame is compared by address and not used. Deletion waits for the toolkit's idle
    // time, so its memory is still taken while the second frame is created and the two addresses
    // cannot be the same.
    EXPECT_NE(ui()->frame, first);
    uitest::pumpUntil([] { return uitest::viewableWindowsNamed(kTitle) == 1; }, 2000);
    EXPECT_EQ(uitest::viewableWindowsNamed(kTitle), 1);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u) << "the first window is deleted";

    ui()->closeWindow();
    EXPECT_EQ(ui()->frame, nullptr);
    uitest::pumpUntil([] { return uitest::viewableWindowsNamed(kTitle) == 0; }, 2000);
    EXPECT_EQ(uitest::viewableWindowsNamed(kTitle), 0);
    // closeWindow() and deleteWindow() must accept being called when there is no window any more,
    // and must leave the frame pointer null.
    ui()->closeWindow();
    ui()->deleteWindow();
    EXPECT_EQ(ui()->frame, nullptr);
}

// ---- buttons ----

TEST_F(UpdateWindowTest, ExitAndCancelEachCancelTheJobOnce) {
    writeSkin();
    for (const char* name : {"ID_UPDATE_EXIT", "ID_UPDATE_CANCEL"}) {
        open();
        startRun();
        wxWindow* button = ui()->frame->FindWindow(wxXmlResource::GetXRCID(name));
        ASSERT_NE(button, nullptr) << name;
        // The button's rectangle is relative to its parent, the panel. Using it as a position in
        // the window works because the panel starts at the frame's top left corner and the frame
        // has no border.
        wxRect r = button->GetRect();
        uitest::clickOnScreen(onScreen(r.x + r.width / 2, r.y + r.height / 2));
        EXPECT_EQ(cancelEvents(), 1) << name;
        EXPECT_FALSE(job->isUpdating()) << name;
        EXPECT_EQ(ui()->frame, nullptr) << name << ": the job closes the window";
        // Prepares the second pass: without the clearing, the event of the first button would be
        // counted again and the result would be 2. The controller has to go before open() builds
        // the next one.
        host.eventBus.events.clear();
        controller.reset();
        uitest::pump(50);
    }
}

TEST_F(UpdateWindowTest, ExitWithoutAJobDoesNothing) {
    writeSkin();
    open();
    startRun();
    // Detaches the frame while the job itself lives on, so the test can still ask the job whether
    // the click reached it.
    ui()->frame->setJob(nullptr);
    wxRect r = ui()->frame->panel->exitButton->GetRect();
    uitest::clickOnScreen(onScreen(r.x + r.width / 2, r.y + r.height / 2));
    EXPECT_EQ(cancelEvents(), 0);
    EXPECT_TRUE(job->isUpdating());
    EXPECT_NE(ui()->frame, nullptr);
}

TEST_F(UpdateWindowTest, HomepageAsksTheHostForZelkoraWeb) {
    writeSkin();
    open();
    startRun();
    wxRect r = ui()->frame->panel->homepageButton->GetRect();
    uitest::clickOnScreen(onScreen(r.x + r.width / 2, r.y + r.height / 2));
    ASSERT_EQ(host.globalUI->openedPages.size(), 1u);
    EXPECT_EQ(host.globalUI->openedPages[0], wxT("ZelkoraWeb"));
    EXPECT_EQ(cancelEvents(), 0);
    EXPECT_TRUE(job->isUpdating());

    // Without the host's "GlobalUI" service the click is dropped.
    host.setInfoServiceRegistered("GlobalUI", false);
    // Pressing the same button again must leave the list at the one page from before. The size
    // shows that no second request was made, and the frame check that the window survived the
    // missing service.
    uitest::clickOnScreen(onScreen(r.x + r.width / 2, r.y + r.height / 2));
    EXPECT_EQ(host.globalUI->openedPages.size(), 1u);
    EXPECT_NE(ui()->frame, nullptr);
}

TEST_F(UpdateWindowTest, ButtonStripsAreCutIntoFourPicturesOfAQuarterOfTheWidth) {
    writeSkin();
    // Replaces the strip that writeSkin() wrote, with a width that four does not divide: 203 / 4
    // gives pictures of 50 columns, and the 3 magenta columns left over must not appear in any of
    // them.
    writeStrip(skin + "/update_cancel.bmp", 50, 30, 3);  // 203 x 30
    open();
    struct Case {
        wxBitmapButton* button;
        wxSize size;
    };
    ZKUpdatePanel* panel = ui()->frame->panel;
    for (Case c : {Case{panel->exitButton, {18, 18}}, Case{panel->cancelButton, {50, 30}},
                   Case{panel->homepageButton, {84, 26}}}) {
        ASSERT_NE(c.button, nullptr);
        // The strip's order from left to right is normal, under the pointer, pressed, disabled.
        // The colours below are those of writeStrip() in the same order.
        const wxBitmap pictures[] = {c.button->GetBitmapLabel(), c.button->GetBitmapCurrent(),
                                     c.button->GetBitmapPressed(), c.button->GetBitmapDisabled()};
        const uint32_t colours[] = {rgb(1, 2, 3), rgb(40, 50, 60), rgb(70, 80, 90),
                                    rgb(100, 110, 120)};
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(pictures[i].IsOk());
            EXPECT_EQ(pictures[i].GetSize(), c.size);
            wxImage image = pictures[i].ConvertToImage();
            // The first and the last pixel of each picture are checked. A cut that was off by one
            // column would bring the neighbour's colour, or magenta, into one of the two corners.
            const int w = c.size.x - 1, h = c.size.y - 1;
            EXPECT_EQ(rgb(image.GetRed(0, 0), image.GetGreen(0, 0), image.GetBlue(0, 0)),
                      colours[i]);
            EXPECT_EQ(rgb(image.GetRed(w, h), image.GetGreen(w, h), image.GetBlue(w, h)),
                      colours[i]);
        }
    }
}

TEST_F(UpdateWindowTest, TheExampleInstallationsSkinIsComplete) {
    host.resourceRegistry.resourcesOf("updateservice").directory =
        std::string(ZK_SOURCE_DIR) + "/examples/install/resources/updateservice";
    // TearDown unloads the layout found under `skin`. The layout now comes from the example
    // directory, so `skin` has to name it, or the layout could stay in the toolkit's store for
    // later tests.
    skin = host.resourceRegistry.resourcesOf("updateservice").directory;
    open();
    EXPECT_EQ(host.logMessagesAt(1), std::vector<std::string>());
    const wxRect r = geometry().rect;
    EXPECT_EQ(r.GetSize(), wxSize(430, 210));
    EXPECT_NE(uitest::screenPixel(r.x, r.y), kMagenta);
    ZKUpdatePanel* panel = ui()->frame->panel;
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->exitButton->GetBitmapLabel().GetSize(), wxSize(18, 18));
    EXPECT_EQ(panel->cancelButton->GetBitmapLabel().GetSize(), wxSize(84, 26));
    EXPECT_EQ(panel->homepageButton->GetBitmapLabel().GetSize(), wxSize(84, 26));
    EXPECT_EQ(panel->progressLeft.GetWidth(), 3);
    EXPECT_EQ(panel->progressMid.GetWidth(), 1);
}

// ---- missing resources ----

TEST_F(UpdateWindowTest, MissingPicturesAreLoggedAndTheWindowStillOpens) {
    // No writeSkin() here, so the directory holds the layout alone. The lists are compared as a
    // whole, which fixes the order of loading as well: the background is asked for at the start
    // and once more at the end, and therefore appears twice.
    open();
    const std::vector<std::string> expected = {
        "Cannot find update_bak.bmp!",      "Cannot find progress_left.bmp!",
        "Cannot find progress_right.bmp!",  "Cannot find progress_mid.bmp!",
        "Cannot find globalclose1.bmp!",    "Cannot find update_cancel.bmp!",
        "Cannot find update_homepage.bmp!", "Cannot find update_bak.bmp!",
    };
    EXPECT_EQ(host.logMessagesAt(1), expected);
    EXPECT_TRUE(geometry().viewable);
    setPercent(50);
    ui()->reportComponentUpdated(wxT("Viewer"));
    EXPECT_EQ(ui()->frame->panel->statusText, wxT("Viewer  updated"));
}

TEST_F(UpdateWindowTest, UnreadablePicturesAreLoggedAndTheWindowStillOpens) {
    // The files exist, so the search succeeds and it is the decoding that fails. The button strips
    // are reported with their full path, while the background and the progress pictures are
    // reported by file name.
    for (const char* file :
         {"update_bak.bmp", "progress_left.bmp", "progress_right.bmp", "progress_mid.bmp",
          "globalclose1.bmp", "update_cancel.bmp", "update_homepage.bmp"})
        testhost::writeFile(skin + "/" + file, "not a picture");
    open();
    const std::vector<std::string> expected = {
        "Cannot load update_bak.bmp!",
        "Cannot load progress_left.bmp!",
        "Cannot load progress_right.bmp!",
        "Cannot load progress_mid.bmp!",
        "Cannot load " + skin + "/globalclose1.bmp",
        "Cannot load " + skin + "/update_cancel.bmp",
        "Cannot load " + skin + "/update_homepage.bmp",
        "Cannot load update_bak.bmp!",
    };
    EXPECT_EQ(host.logMessagesAt(1), expected);
    EXPECT_TRUE(geometry().viewable);
}

TEST_F(UpdateWindowTest, AMissingLayoutIsReportedAndAnEmptyWindowOpens) {
    writeSkin(300, 120);
    testhost::removeTree(skin + "/update.xrc");
    // A layout in the current directory is not picked up in its place.
    testhost::TempDir cwd;
    testhost::writeFile(cwd.file("other.xrc"), testhost::readFile(kLayout));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before `cwd` removes its directory. This also holds when open() gives up early, as its
    // assertions return from open() and not from this test.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    uitest::ToolkitLogRecorder toolkitLog;
    open();
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_NE(std::find(toolkitLog.messages.begin(), toolkitLog.messages.end(),
                        "Missing wxXmlResource::Get()->Load() in OnInit()?"),
              toolkitLog.messages.end());
    // Without a layout there is still a frame, but it has no panel. Its size can then come from
    // the background picture alone, which is why the skin is written with 300 x 120 and not with
    // the layout's 430 x 210.
    EXPECT_EQ(ui()->frame->panel, nullptr);
    EXPECT_EQ(geometry().rect.GetSize(), wxSize(300, 120));
    ui()->reportComponentUpdated(wxT("Viewer"));  // no panel: nothing to update, no crash
    ui()->frame->setJob(nullptr);
}

// The example layout with the text between `from` and the end of the line holding `to` cut out
// (both included), or with `from` replaced by `by` when `to` is empty.
std::string editedLayout(const std::string& from, const std::string& to, const std::string& by) {
    // An empty result means that one of the two texts was not found. Callers check for it, so a
    // change to the example layout fails loudly and does not quietly test an unedited file.
    std::string layout = testhost::readFile(kLayout);
    const size_t start = layout.find(from);
    if (start == std::string::npos)
        return std::string();
    if (to.empty())
        return layout.replace(start, from.size(), by);
    const size_t end = layout.find(to, start);
    if (end == std::string::npos)
        return std::string();
    // The cut runs through the first line break after the start of `to`. When `to` spans two
    // lines, the second one merely helps to find the place and stays: removing the panel takes its
    // closing tag but keeps the frame's. Without a further line break the sum wraps to 0 and the
    // rest of the text goes.
    return layout.erase(start, layout.find('\n', end) + 1 - start);
}

TEST_F(UpdateWindowTest, ALayoutWithoutThePanelOpensAnEmptyFrame) {
    writeSkin();
    // In the first case the panel is gone. In the second it is there under its name but as an
    // ordinary wxPanel, because the subclass attribute was removed, and the frame must not take it
    // for its own panel type.
    const struct {
        const char* name;
        std::string layout;
    } cases[] = {
        {"no panel",
         editedLayout("    <object class=\"wxPanel\"", "    </object>\n  </object>", "")},
        {"a plain panel of that name", editedLayout(" subclass=\"ZKUpdatePanel\"", "", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.layout, "");
        ASSERT_EQ(c.layout.find("ZKUpdatePanel"), std::string::npos);
        testhost::writeFile(skin + "/update.xrc", c.layout);
        host.clearLog();
        uitest::ToolkitLogRecorder toolkitLog;
        open();
        // The frame was found: no layout error; the panel's pictures and buttons are not looked
        // for, and the frame's background is there.
        EXPECT_EQ(std::find(toolkitLog.messages.begin(), toolkitLog.messages.end(),
                            "Missing wxXmlResource::Get()->Load() in OnInit()?"),
                  toolkitLog.messages.end());
        EXPECT_EQ(host.logMessagesAt(1), std::vector<std::string>());
        EXPECT_EQ(ui()->frame->panel, nullptr);
        EXPECT_EQ(ui()->frame->GetTitle(), wxString(kTitle));
        EXPECT_EQ(geometry().rect.GetSize(), wxSize(430, 210));
        // Reports and the job have nothing to reach: no crash, and closing still works.
        startRun();
        setPercent(40);
        ui()->reportComponentUpdated(wxT("Viewer"));
        ui()->refreshProgress();
        ui()->closeWindow();
        EXPECT_TRUE(uitest::pumpUntil([&] { return ui()->frame == nullptr; }));
        controller.reset();
        uitest::pump(20);
        // Both cases use the same file name. The store must not hold the earlier layout any more
        // when the next pass loads the new one.
        while (wxXmlResource::Get()->Unload(zko::toUnicode(skin + "/update.xrc"))) {
        }
    }
}

TEST_F(UpdateWindowTest, AButtonMissingFromTheLayoutIsLeftOut) {
    writeSkin();
    const struct {
        const char* name;
        std::string layout;
        const char* kept;  // a button still there, which still cancels the run
    } cases[] = {
        {"no exit",
         editedLayout("      <object class=\"wxBitmapButton\" name=\"ID_UPDATE_EXIT\">",
                      "      </object>", ""),
         "ID_UPDATE_CANCEL"},
        {"no cancel",
         editedLayout("      <object class=\"wxBitmapButton\" name=\"ID_UPDATE_CANCEL\">",
                      "      </object>", ""),
         "ID_UPDATE_EXIT"},
        {"no homepage",
         editedLayout("      <object class=\"wxBitmapButton\" name=\"ID_UPDATE_HOMEPAGE\">",
                      "      </object>", ""),
         "ID_UPDATE_EXIT"},
        {"an exit that is no bitmap button",
         editedLayout("<object class=\"wxBitmapButton\" name=\"ID_UPDATE_EXIT\">", "",
                      "<object class=\"wxButton\" name=\"ID_UPDATE_EXIT\">"),
         "ID_UPDATE_CANCEL"},
    };
    // Each pass is a complete run of its own: new layout, cleared log and events, new controller.
    // That way the expected counts of one hold for each case, whatever the cases before it have
    // done.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.layout, "");
        testhost::writeFile(skin + "/update.xrc", c.layout);
        host.clearLog();
        host.eventBus.events.clear();
        open();
        EXPECT_EQ(host.logMessagesAt(1), std::vector<std::string>());
        ZKUpdatePanel* panel = ui()->frame->panel;
        ASSERT_NE(panel, nullptr);
        const struct {
            const char* name;
            wxBitmapButton* button;
            wxSize size;
        } buttons[] = {{"ID_UPDATE_EXIT", panel->exitButton, {18, 18}},
                       {"ID_UPDATE_CANCEL", panel->cancelButton, {84, 26}},
                       {"ID_UPDATE_HOMEPAGE", panel->homepageButton, {84, 26}}};
        int unset = 0;
        for (const auto& b : buttons) {
            // Whether a button is present is read from the window tree and not from the case
            // table. The cast matters for the last case: there a window with the exit's ID exists,
            // but as a plain wxButton, and so the panel's pointer has to be null for it as well.
            const bool inLayout = dynamic_cast<wxBitmapButton*>(ui()->frame->FindWindow(
                                      wxXmlResource::GetXRCID(b.name))) != nullptr;
            if (!inLayout) {
                EXPECT_EQ(b.button, nullptr) << b.name;
                ++unset;
                continue;
            }
            ASSERT_NE(b.button, nullptr) << b.name;
            EXPECT_EQ(b.button->GetBitmapLabel().GetSize(), b.size) << b.name;
        }
        // Guards the loop above: had the edit removed nothing, all three buttons would pass their
        // checks and the case would prove nothing.
        EXPECT_EQ(unset, 1);
        // The window works on with the buttons it has.
        startRun();
        wxWindow* kept = ui()->frame->FindWindow(wxXmlResource::GetXRCID(c.kept));
        ASSERT_NE(kept, nullptr);
        const wxRect r = kept->GetRect();
        uitest::clickOnScreen(onScreen(r.x + r.width / 2, r.y + r.height / 2));
        EXPECT_EQ(cancelEvents(), 1);
        EXPECT_FALSE(job->isUpdating());
        controller.reset();
        uitest::pump(20);
        while (wxXmlResource::Get()->Unload(zko::toUnicode(skin + "/update.xrc"))) {
        }
    }
}

// ---- reports ----

TEST_F(UpdateWindowTest, ReportsSetTheirStatusTextsExactly) {
    writeSkin();
    open();
    const std::string longName = "share/zkapp/a-very-long-artifact-location-name.rar";
    // The name has 50 characters and the limit is 40. The expected text is made with the same
    // function the expectation relies on, so the assertion that follows makes sure that something
    // really was cut off.
    const wxString shortened = zko::toUnicode(zko::limitStringSize(longName, 40));
    ASSERT_LT(shortened.length(), longName.size());
    struct Case {
        std::function<void(UpdateUI*)> report;
        wxString text;
    };
    const Case cases[] = {
        {[](UpdateUI* u) { u->reportArtifactDownloaded("bin/zkapp.rar"); },
         wxT("bin/zkapp.rar  downloaded")},
        {[](UpdateUI* u) { u->reportArtifactDownloadFailed("bin/zkapp.rar"); },
         wxT("bin/zkapp.rar  download failed")},
        {[](UpdateUI* u) { u->reportArtifactExtracted("bin/zkapp.rar"); },
         wxT("bin/zkapp.rar  unpacked")},
        {[&](UpdateUI* u) { u->reportArtifactExtractFailed(longName); },
         shortened + wxT("  unpacking failed")},
        {[](UpdateUI* u) { u->reportComponentUpdated(wxT("Viewer")); }, wxT("Viewer  updated")},
        {[](UpdateUI* u) { u->reportComponentFailed(wxT("Viewer")); },
         wxT("Viewer  update failed")},
        {[](UpdateUI* u) { u->refreshProgress(); }, wxString()},
    };
    int percent = 10;
    for (const Case& c : cases) {
        // The percentage rises with each case, from 11 to 17, so a report that kept the panel's
        // old value would be noticed.
        setPercent(++percent);
        c.report(ui());
        EXPECT_EQ(ui()->frame->panel->statusText, c.text);
        EXPECT_EQ(ui()->frame->panel->percent, percent) << "the job's percentage is shown";
    }
    // An empty text from the host still leaves the name and the two spaces.
    host.resourceRegistry.resourcesOf("updateservice").texts.erase(5);
    ui()->reportComponentUpdated(wxT("Viewer"));
    EXPECT_EQ(ui()->frame->panel->statusText, wxT("Viewer  "));
}

// Sets ZKUpdateFrame::paintInterval for one scope.
struct PaintIntervalForTest {
    explicit PaintIntervalForTest(std::chrono::steady_clock::duration interval) {
        ZKUpdateFrame::paintInterval = interval;
    }
    ~PaintIntervalForTest() { ZKUpdateFrame::paintInterval = saved; }
    // This initialiser runs before the constructor's body, so it holds the old interval although
    // it is written after the assignment. The interval is static and shared by all frames, hence
    // the restoring in the destructor.
    std::chrono::steady_clock::duration saved = ZKUpdateFrame::paintInterval;
};

TEST_F(UpdateWindowTest, EveryReportRepaintsInsideOneEnterLeaveBracket) {
    writeSkin();
    open();
    PaintIntervalForTest everyTime(std::chrono::steady_clock::duration::zero());
    std::vector<int> depthWhilePainting;
    // A handler added with Bind runs ahead of the panel's own. Skip() passes the event on, and
    // without it the panel would not be drawn. A depth of 1 means that the paint ran between an
    // enter and its leave.
    ui()->frame->panel->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        depthWhilePainting.push_back(host.eventBus.depth);
        event.Skip();
    });
    // Paints still waiting from the opening are run first and then forgotten, so that the two
    // records hold nothing but what the seven reports cause.
    uitest::pump(50);
    depthWhilePainting.clear();
    host.eventBus.calls.clear();
    reportEverything();
    std::vector<std::string> pairs;
    for (int i = 0; i < 7; ++i) {
        pairs.push_back("enter");
        pairs.push_back("leave");
    }
    EXPECT_EQ(host.eventBus.calls, pairs);
    EXPECT_EQ(depthWhilePainting, std::vector<int>(7, 1)) << "each report repaints at once";

    // Without an event bus the window is updated all the same.
    host.hasEventBus = false;
    ui()->reportComponentFailed(wxT("Other"));
    EXPECT_EQ(ui()->frame->panel->statusText, wxT("Other  update failed"));
    // Still the 7 * 2 = 14 calls from before: the report made without a bus has added none.
    EXPECT_EQ(host.eventBus.calls.size(), 14u);
}

// Reports in a burst (a run of many small artifacts) paint once, when the loop is next free,
// and show the last report.
TEST_F(UpdateWindowTest, ABurstOfReportsPaintsOnceWithTheLastReport) {
    writeSkin();
    open();
    int paints = 0;
    ui()->frame->panel->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        ++paints;
        event.Skip();
    });
    ui()->reportArtifactDownloaded("first.rar");  // paints at once: nothing painted since open
    EXPECT_EQ(paints, 1);
    // Set after the first report, which still ran with the usual interval. With an hour to wait,
    // no report of the burst is due to paint by itself, and what gets drawn is left to the event
    // loop.
    PaintIntervalForTest never(std::chrono::hours(1));
    const std::vector<uint32_t> before = statusArea();
    for (int i = 0; i < 300; ++i) {
        // 300 reports divided by 3 run through 0 to 99 percent, three reports for each value, so
        // both the text and the bar keep changing.
        setPercent(i / 3);
        ui()->reportArtifactExtracted("a" + std::to_string(i) + ".rar");
    }
    EXPECT_EQ(paints, 1) << "no report of the burst painted at once";
    EXPECT_EQ(ui()->frame->panel->statusText, wxT("a299.rar  unpacked"));
    EXPECT_TRUE(uitest::pumpUntil([&] { return statusArea() != before; }, 2000))
        << "the toolkit paints the last report";
    uitest::pump(50);
    // One paint came before the burst, so at least one more must follow. The upper limit leaves
    // room for a few paints the window system may ask for, yet stays far below 300.
    EXPECT_GE(paints, 2);
    EXPECT_LE(paints, 4) << "one paint for the burst, not one per report";
}

TEST_F(UpdateWindowTest, AClosedWindowDoesNotOutliveItsJob) {
    writeSkin();
    open();
    ui()->closeWindow();
    ui()->showWindow();
    ui()->closeWindow();
    // Nothing may pump between open() and this line. Idle time would delete the closed windows,
    // and the test could no longer show that the job removes them itself.
    ASSERT_EQ(wxTopLevelWindows.GetCount(), 2u) << "deleted only when the toolkit is idle";
    // The module may be unloaded before the toolkit's next idle time.
    controller.reset();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    // Gives the toolkit its idle time after the windows are gone, so a deletion still noted for
    // one of them would come to light here.
    uitest::pump(50);
}

TEST_F(UpdateWindowTest, TheLayoutLeavesTheToolkitsStoreWithItsJob) {
    writeSkin();
    // A host that loads the module again and again builds a job each time.
    for (int round = 0; round < 3; ++round) {
        build();
        ui()->showWindow();
        ui()->closeWindow();
        controller.reset();
    }
    // False means that the store holds no entry for the file. It is asked before TearDown, whose
    // own unloading would hide a layout left behind by one of the three rounds.
    EXPECT_FALSE(wxXmlResource::Get()->Unload(zko::toUnicode(skin + "/update.xrc")));
    uitest::pump(50);
}

TEST_F(UpdateWindowTest, ReportsWithoutAWindowCallNothing) {
    writeSkin();
    build();
    for (int round = 0; round < 2; ++round) {
        reportEverything();
        // The list is not cleared between the rounds, so the second check also covers the opening
        // and closing in between: these must not enter the event bus either.
        EXPECT_TRUE(host.eventBus.calls.empty());
        // After a window has come and gone, reports are dropped again.
        ui()->showWindow();
        ui()->closeWindow();
    }
    uitest::pump(50);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

// A GUI host whose module finds no window library next to it (here: next to this program) updates
// without a window, and says why.
TEST_F(UpdateWindowTest, WithoutTheWindowLibraryTheRunHasNoWindowAndTheLogSaysWhy) {
    writeSkin();
    useLinkedUpdateWindow(nullptr);
    build();
    // The choice is made while the job is being built, so the linked window is put back straight
    // afterwards. A later failure in this test then cannot leave the following tests without a
    // window.
    useLinkedUpdateWindow(&zkui::makeUpdateUI);
    EXPECT_EQ(dynamic_cast<UpdateUI*>(job->ui), nullptr);
    UpdateWindow* holder = job->ui;
    holder->showWindow();
    holder->refreshProgress();
    holder->reportArtifactDownloaded("a.rar");
    holder->reportComponentFailed(wxT("Viewer"));
    holder->closeWindow();
    uitest::pump(50);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    const auto lines = host.logMessagesAt(5);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match at the start alone, which makes this a test for the
    // beginning of the line. The reason after it varies, so just the library's name is looked for
    // in it.
    EXPECT_EQ(
        lines[0].rfind("Warning!!! The update window cannot be shown, updating without it: ", 0),
        0u)
        << lines[0];
    EXPECT_NE(lines[0].find(kUpdateWindowLibrary), std::string::npos) << lines[0];
}

// Three ways to have no text give the same empty string: a number the component lacks, a component
// without resources, and a host without a resource registry. Callers need not tell them apart.
TEST(ComponentText, ComesFromTheComponentsResourcesAndIsEmptyWithoutThem) {
    testhost::TestHost host;
    host.resourceRegistry.resourcesOf("updateservice").texts[10] = wxT("Title");
    EXPECT_EQ(componentText("updateservice", 10), wxT("Title"));
    EXPECT_EQ(componentText("updateservice", 11), wxString());
    EXPECT_EQ(componentText("nosuchcomponent", 10), wxString());
    host.hasResourceRegistry = false;
    EXPECT_EQ(componentText("updateservice", 10), wxString());
}

// The pointer must be the host's own object. Null is the answer when the service is not registered
// and also when the host has no registry to ask, so callers have one case to check.
TEST(GlobalUIAccess, IsTheHostsServiceOrNull) {
    testhost::TestHost host;
    EXPECT_EQ(globalUI(), host.globalUI.get());
    host.setInfoServiceRegistered("GlobalUI", false);
    EXPECT_EQ(globalUI(), nullptr);
    host.hasInfoRegistry = false;
    EXPECT_EQ(globalUI(), nullptr);
}

}  // namespace
