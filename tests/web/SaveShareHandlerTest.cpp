// The "save", "saveVideo" and "share" handlers on a GLib main loop, with a
// fake panel and picker standing in for the desktop's, writing real files in
// a temporary folder.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/Base64.h"
#include "tests/agent/AgentTestSupport.h"
#include "web/SaveShareHandler.h"
#include "tests/support/Files.h"

namespace quorvel::web {
namespace {

using agent::testing::pumpUntil;
using agent::testing::TempDir;
using core::Json;
namespace fs = std::filesystem;

// Filled in by the reply callback and read by the test. A count of 0 means the request is still
// pending, and a count above 1 means it was answered twice.
struct Answer {
  int count = 0;
  std::optional<Json> value;
  std::optional<std::string> error;
};

// The callback owns a share of the answer, so a reply that comes after the test has dropped its
// own pointer still writes to live memory. A second reply overwrites value and error, which leaves
// count as the only trace of it.
core::Reply recorder(std::shared_ptr<Answer> answer) {
  return core::Reply([answer](std::optional<Json> v, std::optional<std::string> e) {
    ++answer->count;
    answer->value = std::move(v);
    answer->error = std::move(e);
  });
}

// The view is passed in so that a test can also build a context with a null view, or one with a
// different view for a second bridge.
struct FakeContext : BridgeContext {
  void* view;
  explicit FakeContext(void* v) : view(v) {}
  void setOverControl(bool) override {}
  void* nativeWebView() override { return view; }
};

// Plays the desktop's panel by storing each request with its callback and returning at once.
// Nothing is chosen or confirmed until a test calls done, so a test can look at the state while
// the user would still be deciding.
struct FakePanel : SavePanel {
  struct Shown {
    void* view;
    // Points at the caller's own object, not a copy. Tests read it after dispatch has returned, so
    // the handler has to pass a kind that outlives the call.
    const SaveKind* kind;
    std::string fileName;
    std::function<void(std::optional<std::string>)> done;
  };
  struct Asked {
    void* view;
    std::string path;
    std::function<void(bool)> done;
  };
  std::vector<Shown> shown;
  std::vector<Asked> asked;
  void choose(void* view, const SaveKind& kind, const std::string& fileName,
              std::function<void(std::optional<std::string>)> done) override {
    shown.push_back({view, &kind, fileName, std::move(done)});
  }
  void confirmReplace(void* view, const std::string& path,
                      std::function<void(bool)> done) override {
    asked.push_back({view, path, std::move(done)});
  }
};

// Each show is kept as a shared entry, held both by this list and by the sheet handed to the
// handler. A test can therefore still read closed, or report a choice late, after the handler has
// dropped its sheet.
struct FakePicker : SharePicker {
  struct Shown {
    void* view;
    std::string url;
    std::function<void(bool)> chosen;
    bool closed = false;
  };
  struct Sheet : ShareSheet {
    std::shared_ptr<Shown> shown;
    void close() override { shown->closed = true; }
  };
  std::vector<std::shared_ptr<Shown>> shown;
  bool refuse = false;
  std::unique_ptr<ShareSheet> show(void* view, const std::string& url,
                                   std::function<void(bool)> chosen) override {
    // Returns before recording anything, so a refused request leaves shown empty.
    if (refuse) return nullptr;
    auto entry = std::make_shared<Shown>(Shown{view, url, std::move(chosen)});
    shown.push_back(entry);
    auto sheet = std::make_unique<Sheet>();
    sheet->shown = entry;
    return sheet;
  }
};

using quorvel::testsupport::fileContents;

// Only its address is used, to check that the view reaching the panel or picker is the one from
// the context.
int viewToken;  // what the fake context hands out as its web view

class SaveShareHandlerTest : public ::testing::Test {
 protected:
  // Without an explicit context the message goes out on the fixture's own. The returned answer may
  // already be filled in, since refusals are given during dispatch itself.
  std::shared_ptr<Answer> send(const Json& message, BridgeContext* on = nullptr) {
    auto answer = std::make_shared<Answer>();
    dispatcher.dispatch(message, recorder(answer), on ? *on : context);
    return answer;
  }
  void SetUp() override {
    handler = SaveShareHandler::create({panel, picker, nullptr});
    handler->registerWith(dispatcher);
  }

  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
  std::shared_ptr<SaveShareHandler> handler;
  Dispatcher dispatcher;
  FakeContext context{&viewToken};
  TempDir tmp;
};

// The length is given because the bytes contain NULs: built from the bare literal, the string
// would end after the first 8 of its 16 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(SaveShareHandlerTest, ABadPayloadIsRefusedWithoutAPanel) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"type", "save"}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", 5}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", nullptr}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", ""}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", "data:image/png;base64,iVBORw0KGgo="}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", "iVBO Rw0KGgo="}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", "iVBORw0K\nGgo="}}, kImageNotSaved},
      {Json{{"type", "save"}, {"png", "iVBORw0KGgo"}}, kImageNotSaved},
      {Json{{"type", "save"}, {"mp4", "AAAA"}}, kImageNotSaved},
      {Json{{"type", "saveVideo"}}, kVideoNotSaved},
      {Json{{"type", "saveVideo"}, {"png", "AAAA"}}, kVideoNotSaved},
      {Json{{"type", "saveVideo"}, {"mp4", "AAAA===="}}, kVideoNotSaved},
  };
  for (const auto& [message, error] : cases) {
    SCOPED_TRACE(message.dump());
    auto answer = send(message);
    // Checked without turning the main loop, so the refusal has to arrive before dispatch returns.
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->error, std::optional<std::string>(error));
  }
  EXPECT_TRUE(panel->shown.empty());
}

TEST_F(SaveShareHandlerTest, AConfirmedSaveWritesTheExactBytesAndAnswersDownloaded) {
  struct Case {
    Json message;
    const char* mime;
    std::string fileName;
    std::string bytes;
  };
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the f of ftyp would become part of \x18. The length, 4 + 8 = 12, keeps the leading NULs.
  const std::string mp4 = std::string(
      "\0\0\0\x18"
      "ftypmp42",
      12);
  // The first case loses its colon and does not get a second .png. The second sends no name and
  // falls back to the default one with the video's extension.
  const Case cases[] = {
      {Json{{"type", "save"}, {"png", core::encodeBase64(kPng)}, {"name", "Trip: day 1.png"}},
       "image/png", "Trip day 1.png", kPng},
      {Json{{"type", "saveVideo"}, {"mp4", core::encodeBase64(mp4)}}, "video/mp4", "Quorvel.mp4",
       mp4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    panel->shown.clear();
    auto answer = send(c.message);
    ASSERT_EQ(panel->shown.size(), 1u);
    const auto& shown = panel->shown[0];
    EXPECT_EQ(shown.view, &viewToken);
    EXPECT_STREQ(shown.kind->mimeType, c.mime);
    EXPECT_EQ(shown.fileName, c.fileName);
    EXPECT_EQ(answer->count, 0);  // pending while the panel is open

    const std::string path = tmp.path() + "/" + c.fileName;
    // The old text is 35 bytes, longer than either payload, so a write that failed to truncate
    // would leave a tail behind. The temporary stream closes at the end of the statement, so the
    // text is on disk before done runs.
    std::ofstream(path) << "an older file the panel asked about";
    shown.done(path);
    ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; }));
    EXPECT_EQ(answer->value, Json(kDownloaded));
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(fileContents(path), c.bytes);
  }
}

TEST(SaveShare, AChosenNameAlwaysEndsInTheKindsExtension) {
  // Only the last path component counts, and the match ignores case. A trailing dot is reused and
  // not doubled, a leading dot does not start an extension, and a foreign ending such as .jpg or
  // .5 is kept with the right one added after it.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/d/Vacation", "png", "/d/Vacation.png"},
      {"/d/Vacation.png", "png", "/d/Vacation.png"},
      {"/d/Vacation.PNG", "png", "/d/Vacation.PNG"},
      {"/d/Vacation.jpg", "png", "/d/Vacation.jpg.png"},  // a PNG never named as a JPEG
      {"/d/Trip 2.5", "png", "/d/Trip 2.5.png"},
      {"/d/Trip.", "png", "/d/Trip.png"},
      {"/d/.png", "png", "/d/.png.png"},
      {"/d.png/Vacation", "png", "/d.png/Vacation.png"},
      {"/d/clip", "mp4", "/d/clip.mp4"},
      {"/d/clip.MP4", "mp4", "/d/clip.MP4"},
      {"/d/clip.png", "mp4", "/d/clip.png.mp4"},
  };
  for (const auto& [path, extension, expected] : cases)
    EXPECT_EQ(withExtension(path, extension), expected) << path;
}

TEST_F(SaveShareHandlerTest, ANameWithoutItsExtensionGetsItAndAnExistingFileOfThatNameIsAsked) {
  const std::string older = "an older picture";
  const std::string picture = tmp.path() + "/Vacation.png";
  // Sends the message and answers the panel with the typed name. ASSERT macros return void and
  // can't be used in a lambda that returns a value, so an EXPECT and an explicit check guard the
  // indexing.
  auto save = [&](const std::string& typed, const Json& message) {
    panel->shown.clear();
    panel->asked.clear();
    auto answer = send(message);
    EXPECT_EQ(panel->shown.size(), 1u);
    if (!panel->shown.empty()) panel->shown[0].done(tmp.path() + "/" + typed);
    return answer;
  };
  const Json image{{"type", "save"}, {"png", core::encodeBase64(kPng)}, {"name", "Vacation"}};

  // Nothing of the new name: written under it without a question.
  auto answer = save("Vacation", image);
  ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; }));
  EXPECT_EQ(answer->value, Json(kDownloaded));
  EXPECT_TRUE(panel->asked.empty());
  EXPECT_EQ(fileContents(picture), kPng);
  EXPECT_FALSE(fs::exists(tmp.path() + "/Vacation"));

  // Now it exists: asked about, for that name, before anything is written.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "keep");
    // Restores the old bytes on each pass; before the first one the file still holds the picture
    // saved above.
    std::ofstream(picture) << older;
    answer = save("Vacation", image);
    ASSERT_EQ(panel->asked.size(), 1u);
    EXPECT_EQ(panel->asked[0].view, &viewToken);
    EXPECT_EQ(panel->asked[0].path, picture);
    // There is no event to wait for when nothing should happen, so a few non-blocking turns of the
    // loop give an early write or answer the chance to show itself.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(answer->count, 0);
    EXPECT_EQ(fileContents(picture), older);
    panel->asked[0].done(replace);
    ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; }));
    EXPECT_EQ(answer->count, 1);
    // Declining the replacement is answered just like cancelling the panel, as a value and not an
    // error.
    EXPECT_EQ(answer->value, Json(replace ? kDownloaded : kCanceled));
    EXPECT_EQ(fileContents(picture), replace ? kPng : older);
  }

  // A file of the typed name itself is the panel's business and stays.
  std::ofstream(tmp.path() + "/clip") << "not a video";
  answer = save("clip", Json{{"type", "saveVideo"}, {"mp4", core::encodeBase64("ftyp")}});
  ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; }));
  EXPECT_EQ(answer->value, Json(kDownloaded));
  EXPECT_TRUE(panel->asked.empty());
  EXPECT_EQ(fileContents(tmp.path() + "/clip.mp4"), "ftyp");
  EXPECT_EQ(fileContents(tmp.path() + "/clip"), "not a video");
}

TEST_F(SaveShareHandlerTest, CancelAndAFailedWriteAreAnsweredAndLeaveNoFile) {
  const Json message{{"type", "save"}, {"png", core::encodeBase64(kPng)}, {"name", "x"}};
  // A null Json as the second element stands for an expected error. No path at all is a cancel,
  // while an empty path is a choice that can't be written and so fails.
  const std::pair<std::optional<std::string>, Json> cases[] = {
      {std::nullopt, Json(kCanceled)},
      {tmp.path() + "/missing/x.png", Json()},
      {std::string(), Json()},  // a location with no local path
  };
  for (const auto& [path, value] : cases) {
    SCOPED_TRACE(path.value_or("(cancelled)"));
    panel->shown.clear();
    auto answer = send(message);
    ASSERT_EQ(panel->shown.size(), 1u);
    panel->shown[0].done(path);
    ASSERT_TRUE(pumpUntil([&] { return answer->count > 0; }));
    EXPECT_EQ(answer->count, 1);
    if (value.is_null()) {
      EXPECT_EQ(answer->error, std::optional<std::string>(kFileNotSaved));
    } else {
      EXPECT_EQ(answer->value, value);
    }
  }
  // Looks at the whole folder, so a partial file or a newly created "missing" directory would fail
  // it too.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(SaveShareHandlerTest, OnlyHttpsLinksReachThePicker) {
  const Json refused[] = {
      Json(),
      Json(5),
      Json("http://example.org/chat"),
      Json("HTTPS://example.org/chat"),  // the scheme exactly as written
      Json("ftp://example.org/chat"),
      Json("javascript:alert(1)"),
      Json("not a link"),
      Json("https://"),
      Json("https:relative"),
      Json("https://exa mple.org/"),
      Json("https://example.org/a b"),
      Json("https://example.org/\n"),
      Json("https://example.org/<script>"),
      Json("https://example.org/%zz"),
      Json(""),
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url.dump());
    Json message{{"type", "share"}, {"title", "Chat"}};
    // The null entry stands for a message with no url key at all.
    if (!url.is_null()) message["url"] = url;
    auto answer = send(message);
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->error, std::optional<std::string>(kLinkNotShared));
  }
  // The link is valid from here on, so these refusals come from the missing view and then from a
  // picker that returns no sheet.
  FakeContext noView(nullptr);
  auto answer = send(Json{{"type", "share"}, {"url", "https://example.org/a"}}, &noView);
  EXPECT_EQ(answer->error, std::optional<std::string>(kLinkNotShared));
  picker->refuse = true;
  answer = send(Json{{"type", "share"}, {"url", "https://example.org/a"}});
  EXPECT_EQ(answer->error, std::optional<std::string>(kLinkNotShared));
  EXPECT_TRUE(picker->shown.empty());
}

TEST_F(SaveShareHandlerTest, AChoiceIsSharedAndADismissalCanceled) {
  for (bool chosen : {true, false}) {
    picker->shown.clear();
    auto answer = send(Json{{"type", "share"}, {"url", "https://example.org/c?id=1"}});
    ASSERT_EQ(picker->shown.size(), 1u);
    EXPECT_EQ(picker->shown[0]->view, &viewToken);
    EXPECT_EQ(picker->shown[0]->url, "https://example.org/c?id=1");
    EXPECT_EQ(answer->count, 0);
    picker->shown[0]->chosen(chosen);
    // Reports the opposite choice, so a handler that took the second report would show it in both
    // count and value.
    picker->shown[0]->chosen(!chosen);  // a late second report changes nothing
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(answer->value, Json(chosen ? kShared : kCanceled));
  }
}

TEST_F(SaveShareHandlerTest, ANewerShareAnswersTheOlderCanceledAndClosesIt) {
  auto first = send(Json{{"type", "share"}, {"url", "https://example.org/1"}});
  auto second = send(Json{{"type", "share"}, {"url", "https://example.org/2"}});
  ASSERT_EQ(picker->shown.size(), 2u);
  // The older share is answered while the second is being dispatched, without a turn of the loop.
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(first->value, Json(kCanceled));
  EXPECT_TRUE(picker->shown[0]->closed);
  EXPECT_FALSE(picker->shown[1]->closed);
  EXPECT_EQ(second->count, 0);

  // The entry outlives its sheet, so the old callback can still be called. It must reach neither
  // the answer already given nor the share that took its place.
  picker->shown[0]->chosen(false);  // the closed picker reports late
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(second->count, 0);

  // Another bridge's share is its own.
  int otherView;
  FakeContext other(&otherView);
  auto elsewhere = send(Json{{"type", "share"}, {"url", "https://example.org/3"}}, &other);
  EXPECT_EQ(second->count, 0);
  EXPECT_FALSE(picker->shown[1]->closed);

  picker->shown[1]->chosen(true);
  EXPECT_EQ(second->value, Json(kShared));
  picker->shown[2]->chosen(false);
  EXPECT_EQ(elsewhere->value, Json(kCanceled));

  // Once answered, the next share replaces nothing.
  auto third = send(Json{{"type", "share"}, {"url", "https://example.org/4"}});
  // Entry 1 was answered by a choice, so the new share on the same context has nothing pending to
  // close.
  EXPECT_FALSE(picker->shown[1]->closed);
  EXPECT_EQ(third->count, 0);
}

// The percent sign is encoded as well, so %20 becomes %2520 and decoding the body once gives back
// the exact link. A bare & would end the body field, and a bare # would start a fragment.
TEST(SaveShare, TheMailBodyIsTheWholeLinkPercentEncoded) {
  EXPECT_EQ(mailtoUri("https://example.org/p?q=1&r=a%20b#top"),
            "mailto:?body=https%3A%2F%2Fexample.org%2Fp%3Fq%3D1%26r%3Da%2520b%23top");
}

}  // namespace
}  // namespace quorvel::web
