// The real save panel and share picker under a private X server, driven by
// key presses as a person would: a window stands in for the application's,
// with a plain widget in the web view's place. Without a desktop portal,
// GtkFileChooserNative shows GTK's own file chooser dialog in this process,
// which is what these tests press keys into.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "core/Base64.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/core/ReadOnlyFolder.h"
#include "tests/fixtures/OwnDisplay.h"
#include "web/GtkSavePanel.h"
#include "web/GtkSharePicker.h"
#include "web/SaveShareHandler.h"
#include "tests/support/Files.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: last.
#include <gdk/x11/gdkx.h>

namespace quorvel::web {
namespace {

using agent::testing::pumpUntil;
using agent::testing::runProcess;
using agent::testing::TempDir;
using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The macro has to expand to a string literal, because it is joined to the suffix at compile time.
const std::string kArtifacts = QUORVEL_BINARY_DIR "/test-artifacts";

struct Answer {
  int count = 0;
  std::optional<Json> value;
  std::optional<std::string> error;
};

// Lends the handler the widget that its panels and popovers attach to. The pointer is borrowed:
// the widget belongs to the window and is gone once the window is destroyed.
struct ViewContext : BridgeContext {
  GtkWidget* view;
  explicit ViewContext(GtkWidget* v) : view(v) {}
  void setOverControl(bool) override {}
  void* nativeWebView() override { return view; }
};

using quorvel::testsupport::entryNames;
using quorvel::testsupport::fileContents;

// The fixed seed gives the same bytes in every run, so a failure can be repeated. The cast keeps
// the low eight bits of each number, and any byte value may occur, zero included.
std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Joins a live window, a dispatcher and the real save and share handler. A test sends a message,
// pumps the main loop until a dialog or popover is on screen, presses keys and then waits for the
// answer.
class GtkSaveShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip the test body does not run, but TearDown does, with window still null.
    if (!gui::startOwnDisplay()) GTEST_SKIP() << "no X server or GTK here";
    window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, "Quorvel test");
    gtk_window_set_default_size(window, 800, 600);
    view = gtk_drawing_area_new();
    gtk_window_set_child(window, view);
    gtk_window_present(window);
    // The share popover is placed by the view's size, and xdotool needs a window that is really on
    // screen, so nothing starts before the view is mapped and has a width.
    ASSERT_TRUE(
        pumpUntil([&] { return gtk_widget_get_mapped(view) && gtk_widget_get_width(view) > 0; }));
    context = std::make_unique<ViewContext>(view);

    GtkSharePicker::Options pickerOptions;
    // The picker's addresses are only noted here, so no mail program or browser starts.
    pickerOptions.launch = [this](const std::string& uri) { launched.push_back(uri); };
    handler = SaveShareHandler::create(
        {std::make_shared<GtkSavePanel>(GtkSavePanel::Options{folder.path()}),
         std::make_shared<GtkSharePicker>(pickerOptions), nullptr});
    handler->registerWith(dispatcher);
  }
  void TearDown() override {
    // A test that destroys the window itself has to set this pointer to null, or the window would
    // be destroyed twice.
    if (window) gtk_window_destroy(window);
    // A window left over from this test could be taken for the next test's dialog, so its going is
    // waited for.
    pumpUntil([] { return gui::toplevels().empty(); }, 10s);
  }

  // Returns without waiting for an answer. The reply shares ownership of the answer, so one that
  // comes late still has somewhere to go, even if the test has ended early.
  std::shared_ptr<Answer> send(const Json& message) {
    auto answer = std::make_shared<Answer>();
    dispatcher.dispatch(message,
                        core::Reply([answer](std::optional<Json> v, std::optional<std::string> e) {
                          ++answer->count;
                          answer->value = std::move(v);
                          answer->error = std::move(e);
                        }),
                        *context);
    return answer;
  }

  // The next mapped toplevel that is not among the known ones.
  GtkWindow* newWindow(const std::vector<GtkWindow*>& known) {
    // Stays null when no window comes within the time limit, so callers check it before use. If
    // several windows qualify, the last one in the list is returned.
    GtkWindow* found = nullptr;
    pumpUntil([&] {
      for (GtkWindow* candidate : gui::toplevels())
        if (std::find(known.begin(), known.end(), candidate) == known.end() &&
            gtk_widget_get_mapped(GTK_WIDGET(candidate)))
          found = candidate;
      return found != nullptr;
    });
    return found;
  }

  // Focuses the window and presses the keys, as xdotool does for a person.
  void press(GtkWindow* target, const std::vector<std::string>& keys) {
    // xdotool knows windows by their X id, which exists only once the GTK window has its surface;
    // the callers pass windows that are already mapped.
    const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(target)));
    auto focused =
        runProcess({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(xid)}, {});
    // A failed ASSERT in a helper leaves only the helper: the failure is recorded, and the calling
    // test goes on.
    ASSERT_EQ(focused.status, 0) << focused.err;
    // The key command takes key names, joined with a plus sign for combinations such as ctrl+a,
    // and sends them with 80 ms between them.
    std::vector<std::string> args{"/usr/bin/xdotool", "key", "--delay", "80"};
    args.insert(args.end(), keys.begin(), keys.end());
    auto pressed = runProcess(args, {});
    ASSERT_EQ(pressed.status, 0) << pressed.err;
  }

  // Types text into the window's focused field, as a person would.
  void type(GtkWindow* target, const std::string& text) {
    const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(target)));
    auto focused =
        runProcess({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(xid)}, {});
    ASSERT_EQ(focused.status, 0) << focused.err;
    // Unlike the key command, this one takes the text literally and presses a key for each
    // character.
    auto typed = runProcess({"/usr/bin/xdotool", "type", "--delay", "80", text}, {});
    ASSERT_EQ(typed.status, 0) << typed.err;
  }

  // The message dialog on screen, whichever window it is: a new window may
  // take the memory of one just gone, so identity says nothing here.
  GtkWindow* messageDialog() {
    GtkWindow* found = nullptr;
    pumpUntil([&] {
      for (GtkWindow* candidate : gui::toplevels())
        if (GTK_IS_MESSAGE_DIALOG(candidate) && gtk_widget_get_mapped(GTK_WIDGET(candidate)))
          found = candidate;
      return found != nullptr;
    });
    return found;
  }

  // Looks at the count because an answer may carry an error, or nothing, in place of a value.
  bool waitForAnswer(const std::shared_ptr<Answer>& answer) {
    return pumpUntil([&] { return answer->count > 0; });
  }

  // The order of the two checks matters: a closed dialog may already be freed, so it is first
  // looked up by address among the open windows, and only one still listed is asked whether it is
  // mapped.
  bool gone(GtkWindow* dialog) {
    return pumpUntil([&] {
      auto all = gui::toplevels();
      return std::find(all.begin(), all.end(), dialog) == all.end() ||
             !gtk_widget_get_mapped(GTK_WIDGET(dialog));
    });
  }

  // A picture of the display once the widget has drawn a frame.
  void screenshot(GtkWidget* shown, const std::string& name) {
    bool painted = false;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(shown);
    // The swapped form passes the flag's address as the callback's first argument. The flag lives
    // on this function's stack, so the handler has to be disconnected before the function returns.
    const gulong handler = g_signal_connect_swapped(
        clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    // An idle widget may have no reason to paint again; without this request the wait could run
    // its full ten seconds.
    gtk_widget_queue_draw(shown);
    pumpUntil([&] { return painted; }, 10s);
    g_signal_handler_disconnect(clock, handler);
    fs::create_directories(kArtifacts);
    // The exit status is not looked at, so a capture that exits with an error does not fail the
    // test.
    runProcess({"/usr/bin/import", "-window", "root", kArtifacts + "/" + name}, {});
  }

  // Members are destroyed in reverse order, so the folder goes after the dispatcher and the
  // handler that save into it.
  TempDir folder;
  GtkWindow* window = nullptr;
  GtkWidget* view = nullptr;
  std::unique_ptr<ViewContext> context;
  std::shared_ptr<SaveShareHandler> handler;
  Dispatcher dispatcher;
  std::vector<std::string> launched;
};

TEST_F(GtkSaveShareTest, ASaveConfirmedWithReturnWritesTheExactBytes) {
  // This makes 307,200 bytes, enough to show a picture that is cut short or changed on its way
  // through Base64 and the file.
  const std::string bytes = randomBytes(300 * 1024);
  auto answer =
      send(Json{{"type", "save"}, {"png", core::encodeBase64(bytes)}, {"name", "Trip/day 1.png"}});
  GtkWindow* dialog = newWindow({window});
  ASSERT_TRUE(dialog) << "no save panel";
  // Modal on the window, one file type, the cleaned name filled in.
  EXPECT_EQ(gtk_window_get_transient_for(dialog), window);
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
  GListModel* filters = gtk_file_chooser_get_filters(GTK_FILE_CHOOSER(dialog));
  EXPECT_EQ(g_list_model_get_n_items(filters), 1u);
  // The list of filters and the current name are handed to the caller and have to be released; the
  // single filter below is only borrowed.
  g_object_unref(filters);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
  ASSERT_TRUE(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "PNG image");
  char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  // The slash is dropped from the name that was sent, so "Trip/day 1.png" stays one file name and
  // does not point into a folder called Trip.
  EXPECT_STREQ(name, "Tripday 1.png");
  g_free(name);
  screenshot(GTK_WIDGET(dialog), "save-panel.png");

  // The request stays open for as long as the panel does.
  EXPECT_EQ(answer->count, 0);
  press(dialog, {"Return"});
  ASSERT_TRUE(waitForAnswer(answer));
  EXPECT_EQ(answer->value, Json(kDownloaded)) << answer->error.value_or("");
  EXPECT_EQ(fileContents(folder.path() + "/Tripday 1.png"), bytes);
  // Comparing the whole set of names also shows that no temporary file is left beside the saved
  // one.
  EXPECT_EQ(entryNames(folder.path()), std::set<std::string>{"Tripday 1.png"});
  EXPECT_TRUE(gone(dialog));
}

TEST_F(GtkSaveShareTest, EscapeAnswersCanceledAndWritesNothing) {
  auto answer = send(Json{{"type", "saveVideo"}, {"mp4", core::encodeBase64("ftyp")}});
  GtkWindow* dialog = newWindow({window});
  ASSERT_TRUE(dialog);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
  ASSERT_TRUE(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "MPEG-4 video");
  press(dialog, {"Escape"});
  ASSERT_TRUE(waitForAnswer(answer));
  // Dismissing the panel is answered with a value, not with an error.
  EXPECT_EQ(answer->value, Json(kCanceled));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Here the panel holds the full name Chat.png, so the question about replacing comes up while the
// panel is still open.
TEST_F(GtkSaveShareTest, AnExistingFileIsReplacedOnlyAfterTheConfirmation) {
  const std::string target = folder.path() + "/Chat.png";
  std::ofstream(target) << "the older picture";
  const std::string bytes = randomBytes(4096);
  auto answer = send(Json{{"type", "save"}, {"png", core::encodeBase64(bytes)}, {"name", "Chat"}});
  GtkWindow* dialog = newWindow({window});
  ASSERT_TRUE(dialog);

  press(dialog, {"Return"});
  // The panel is passed as known too, so only the question can count as the new window.
  GtkWindow* confirm = newWindow({window, dialog});
  ASSERT_TRUE(confirm) << "no question about replacing";
  screenshot(GTK_WIDGET(confirm), "save-replace-question.png");
  EXPECT_EQ(fileContents(target), "the older picture");
  press(confirm, {"Escape"});  // not replacing: back in the panel
  ASSERT_TRUE(gone(confirm));
  // Declining the question does not end the request: nothing is answered yet, and the same panel
  // takes Return again.
  EXPECT_EQ(answer->count, 0);
  EXPECT_EQ(fileContents(target), "the older picture");

  press(dialog, {"Return"});
  // The closed question was never added to the known windows, so the new one is found even if it
  // has the same address.
  confirm = newWindow({window, dialog});
  ASSERT_TRUE(confirm);
  press(confirm, {"Return"});  // Replace is the default
  ASSERT_TRUE(waitForAnswer(answer));
  EXPECT_EQ(answer->value, Json(kDownloaded)) << answer->error.value_or("");
  EXPECT_EQ(fileContents(target), bytes);
  EXPECT_EQ(entryNames(folder.path()), std::set<std::string>{"Chat.png"});
}

TEST_F(GtkSaveShareTest, ANameTypedWithoutItsExtensionGetsItAndAQuestionForThatName) {
  const std::string bytes = randomBytes(4096);
  // Types the name without its extension over the offered one, and saves.
  auto saveAs = [&](const std::string& typed) {
    auto answer = send(Json{{"type", "save"}, {"png", core::encodeBase64(bytes)}, {"name", typed}});
    GtkWindow* dialog = newWindow({window});
    EXPECT_TRUE(dialog) << "no save panel";
    // ASSERT cannot be used in a lambda that returns a value, so a missing panel goes back as null
    // for the caller to assert on.
    if (!dialog) return std::make_pair(answer, dialog);
    char* offered = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    EXPECT_EQ(std::string(offered ? offered : ""), typed + ".png");
    g_free(offered);
    // Selects the whole offered name, extension included, so that the typed text replaces all of
    // it.
    press(dialog, {"ctrl+a"});
    type(dialog, typed);
    press(dialog, {"Return"});
    return std::make_pair(answer, dialog);
  };

  // Nothing of that name yet: saved as Trip.png, never as Trip.
  auto [trip, tripPanel] = saveAs("Trip");
  ASSERT_TRUE(tripPanel);
  ASSERT_TRUE(waitForAnswer(trip));
  EXPECT_EQ(trip->value, Json(kDownloaded)) << trip->error.value_or("");
  EXPECT_EQ(entryNames(folder.path()), std::set<std::string>{"Trip.png"});
  EXPECT_EQ(fileContents(folder.path() + "/Trip.png"), bytes);

  // Chat.png exists; the panel saw only "Chat", so the question is ours.
  const std::string target = folder.path() + "/Chat.png";
  std::ofstream(target) << "the older picture";
  auto [kept, keptPanel] = saveAs("Chat");
  ASSERT_TRUE(keptPanel);
  GtkWindow* question = messageDialog();
  ASSERT_TRUE(question) << "no question about replacing Chat.png";
  // This question belongs to the application's window and not to the panel, unlike the one the
  // panel asks itself.
  EXPECT_EQ(gtk_window_get_transient_for(question), window);
  EXPECT_TRUE(gtk_window_get_modal(question));
  char* text = nullptr;
  // Reading a string property this way gives a copy, which the caller frees.
  g_object_get(question, "text", &text, nullptr);
  EXPECT_NE(std::string(text ? text : "").find("“Chat.png” already exists"), std::string::npos)
      << (text ? text : "");
  g_free(text);
  screenshot(GTK_WIDGET(question), "save-extension-replace-question.png");
  EXPECT_EQ(kept->count, 0);
  // Return means the opposite of what it does in the panel's own question, where it replaces the
  // file.
  press(question, {"Return"});  // Cancel is the default
  ASSERT_TRUE(waitForAnswer(kept));
  // Cancelling here ends the whole request, so the next attempt has to send a new message and open
  // a new panel.
  EXPECT_EQ(kept->value, Json(kCanceled));
  EXPECT_EQ(fileContents(target), "the older picture");
  EXPECT_TRUE(gone(question));

  auto [replaced, replacedPanel] = saveAs("Chat");
  ASSERT_TRUE(replacedPanel);
  question = messageDialog();
  ASSERT_TRUE(question);
  // Return would cancel, so Replace is reached by its keyboard shortcut.
  press(question, {"alt+r"});  // Replace
  ASSERT_TRUE(waitForAnswer(replaced));
  EXPECT_EQ(replaced->value, Json(kDownloaded)) << replaced->error.value_or("");
  EXPECT_EQ(fileContents(target), bytes);
  EXPECT_EQ(entryNames(folder.path()), (std::set<std::string>{"Chat.png", "Trip.png"}));
}

TEST_F(GtkSaveShareTest, AFolderThatTakesNoFileAnswersTheErrorAndKeepsNothing) {
  // The folder is closed to writing before the panel opens, so the save can fail only after the
  // person has confirmed it.
  testsupport::ReadOnlyFolder readOnly(folder.path());
  if (!readOnly.works()) GTEST_SKIP() << "no way here to make a folder read-only for root";
  auto answer = send(Json{{"type", "save"}, {"png", core::encodeBase64(randomBytes(1000))}});
  GtkWindow* dialog = newWindow({window});
  ASSERT_TRUE(dialog);
  press(dialog, {"Return"});
  ASSERT_TRUE(waitForAnswer(answer));
  // A failed write is answered as an error, apart from kCanceled, and the empty folder shows that
  // no partial file stays.
  EXPECT_EQ(answer->error, std::optional<std::string>(kFileNotSaved));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(GtkSaveShareTest, TheWindowClosingUnderTheOpenPanelAnswersCanceled) {
  auto answer = send(Json{{"type", "save"}, {"png", core::encodeBase64("png")}});
  ASSERT_TRUE(newWindow({window}));
  gtk_window_destroy(window);
  // TearDown must not destroy the window again. The context's view is gone with it, so this test
  // sends nothing more.
  window = nullptr;
  ASSERT_TRUE(waitForAnswer(answer));
  EXPECT_EQ(answer->value, Json(kCanceled));
  EXPECT_TRUE(pumpUntil([] { return gui::toplevels().empty(); }));
}

// The popover over the view, once it is on screen.
GtkPopover* popoverOf(GtkWidget* view) {
  // In GTK 4 a popover is a child of the widget it is attached to and not a toplevel window, so
  // the search for new windows would not find it.
  for (GtkWidget* child = gtk_widget_get_first_child(view); child;
       child = gtk_widget_get_next_sibling(child))
    if (GTK_IS_POPOVER(child) && gtk_widget_get_mapped(child)) return GTK_POPOVER(child);
  return nullptr;
}

GtkPopover* waitForPopover(GtkWidget* view) {
  GtkPopover* popover = nullptr;
  // The condition stores what it finds, so the pointer is already set when the wait ends, and
  // stays null if the time runs out.
  pumpUntil([&] { return (popover = popoverOf(view)) != nullptr; });
  return popover;
}

std::string clipboardText(GtkWidget* widget) {
  std::optional<std::string> text;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // A failed read gives null, which is stored as an empty string so that the wait ends.
        // "(nothing)" is returned only when no result came at all.
        char* read = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        *static_cast<std::optional<std::string>*>(data) = read ? read : "";
        g_free(read);
      },
      &text);
  pumpUntil([&] { return text.has_value(); });
  return text.value_or("(nothing)");
}

TEST_F(GtkSaveShareTest, ASharePopoverDismissedWithEscapeAnswersCanceled) {
  auto answer = send(Json{{"type", "share"}, {"url", "https://example.org/chat/1"}});
  GtkPopover* popover = waitForPopover(view);
  ASSERT_TRUE(popover) << "no share popover";
  GdkRectangle spot{};
  ASSERT_TRUE(gtk_popover_get_pointing_to(popover, &spot));
  // The popover points at a spot 40 pixels from the right edge and 30 from the bottom: for a view
  // of 800 by 600 that is (760, 570).
  EXPECT_EQ(spot.x, gtk_widget_get_width(view) - 40);
  EXPECT_EQ(spot.y, gtk_widget_get_height(view) - 30);
  screenshot(GTK_WIDGET(popover), "share-popover.png");
  EXPECT_EQ(answer->count, 0);
  // The keys go to the application's window, which passes them on to the focused widget in the
  // popover.
  press(window, {"Escape"});
  ASSERT_TRUE(waitForAnswer(answer));
  EXPECT_EQ(answer->value, Json(kCanceled));
  EXPECT_TRUE(pumpUntil([&] { return popoverOf(view) == nullptr; }));
  EXPECT_TRUE(launched.empty());
}

TEST_F(GtkSaveShareTest, SharingTwiceCancelsTheFirstAndTheChoiceOfTheSecondIsShared) {
  auto first = send(Json{{"type", "share"}, {"url", "https://example.org/first"}});
  ASSERT_TRUE(waitForPopover(view));
  auto second = send(Json{{"type", "share"}, {"url", "https://example.org/second"}});
  // Nothing is pumped between the second send and this check, so the first request has to be
  // answered as canceled before that send returns.
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(first->value, Json(kCanceled));
  // One popover left on screen, the second one.
  ASSERT_TRUE(pumpUntil([&] {
    // The first popover may take a moment to leave the screen, so the mapped ones are counted
    // until a single one remains.
    int mapped = 0;
    for (GtkWidget* c = gtk_widget_get_first_child(view); c; c = gtk_widget_get_next_sibling(c))
      mapped += GTK_IS_POPOVER(c) && gtk_widget_get_mapped(c);
    return mapped == 1;
  }));
  EXPECT_EQ(second->count, 0);

  press(window, {"Return"});  // the first service has the focus: Copy Link
  ASSERT_TRUE(waitForAnswer(second));
  EXPECT_EQ(second->value, Json(kShared));
  // Choosing in the second popover must not answer the first request again.
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(clipboardText(view), "https://example.org/second");
  EXPECT_TRUE(pumpUntil([&] { return popoverOf(view) == nullptr; }));
}

// One Down moves from Copy Link to the mail service, two move to the browser. In the mail address
// the link is percent-encoded as a whole: its & becomes %26, so b=2 stays part of the body and is
// not read as a separate mailto field.
TEST_F(GtkSaveShareTest, EmailAndBrowserOpenTheirAddressesInTheDefaultHandlers) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Down", "Return"}, "mailto:?body=https%3A%2F%2Fexample.org%2Fc%3Fa%3D1%26b%3D2"},
      {{"Down", "Down", "Return"}, "https://example.org/c?a=1&b=2"},
  };
  for (const auto& [keys, uri] : cases) {
    SCOPED_TRACE(uri);
    // The fixture's list is shared by both cases, so it is emptied to leave just this case's
    // address.
    launched.clear();
    auto answer = send(Json{{"type", "share"}, {"url", "https://example.org/c?a=1&b=2"}});
    ASSERT_TRUE(waitForPopover(view));
    press(window, keys);
    ASSERT_TRUE(waitForAnswer(answer));
    EXPECT_EQ(answer->value, Json(kShared));
    EXPECT_EQ(launched, std::vector<std::string>{uri});
    // The next round looks for a mapped popover straight after sending, and could take this one
    // for its own if it were still there.
    ASSERT_TRUE(pumpUntil([&] { return popoverOf(view) == nullptr; }));
  }
}

}  // namespace
}  // namespace quorvel::web
