// The application under signals and hostile Messages data, end to end: the
// real binary under its own Xvfb and bus with a temporary home, a person's
// keystrokes through xdotool, agents through the `quorvel` command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class RobustAppTest : public AppFixture {
 protected:
  Json call(const std::string& method, const Json& params = Json::array()) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 0) << method << " " << params.dump() << ": " << result.err;
    Json answer = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << result.out;
    return answer;
  }

  // The main window: named after the open conversation once one is open,
  // while the consent alert is named "Quorvel" alone (and may still be
  // closing on a busy machine).
  std::string mainWindow() {
    std::string id;
    pumpUntil(
        [&] {
          auto found = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel — "}).out);
          if (found.empty())
            found = linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
          if (found.size() == 1) id = found[0];
          return !id.empty();
        },
        30s);
    return id;
  }

  // Waits for the application to end; its wait status.
  std::optional<int> waitForExit() {
    int status = 0;
    const bool ended = pumpUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 30s);
    if (!ended) return std::nullopt;
    app = -1;
    return status;
  }

  // The error text of a call that must fail.
  std::string failure(const std::string& method, const Json& params) {
    ProcessResult result = run({method, params.dump()});
    EXPECT_EQ(result.status, 1) << method << " answered " << result.out.substr(0, 200);
    return result.err;
  }

  // The window still answers `status`: the page is not held up. The faults
  // this guards against held it for minutes and for good, so the bound is
  // generous enough for a loaded machine; speed is a benchmark's business.
  void stillAnswers(const std::string& step) {
    Client client(socketPath());
    ASSERT_TRUE(client.connected()) << step;
    ASSERT_TRUE(client.send(R"({"method":"status"})"
                            "\n"));
    const auto answer = client.readLine(20s);
    ASSERT_TRUE(answer) << step << ": no answer within 20 s";
    EXPECT_NE(answer->find("\"loadedAt\""), std::string::npos) << step << ": " << *answer;
  }

  // The preview has drawn the open conversation. A window in the background
  // under Xvfb may get no frames: it comes to the front with the pointer over it.
  bool drawn() {
    const std::string window = mainWindow();
    const ProcessResult frame = drawnFrame(window);
    if (frame.status == 0) return true;
    ADD_FAILURE() << "window " << (window.empty() ? "(none found)" : window)
                  << ", the last frame answered " << frame.status << ": " << frame.err;
    return false;
  }

  // One request through the socket, allowing the consent alert if it comes.
  // A Return sent to an alert that has only just mapped can be lost, so it is
  // pressed again while the alert is still shown and no answer has come.
  Json askAllowing(const std::string& line) {
    const auto before = windows();
    Client client(socketPath());
    EXPECT_TRUE(client.send(line + "\n"));
    std::optional<std::string> alert;
    std::optional<Clock::time_point> pressedAt;
    pumpUntil(
        [&] {
          if (client.hasData()) return true;
          if (!alert)
            for (const auto& id : windows())
              if (std::find(before.begin(), before.end(), id) == before.end()) alert = id;
          if (!alert || (pressedAt && Clock::now() - *pressedAt < 10s)) return false;
          // Keys go only to the alert while it is on screen, never to the window behind it.
          const auto visible =
              linesOf(xdotool({"search", "--onlyvisible", "--name", "^Quorvel$"}).out);
          if (std::find(visible.begin(), visible.end(), *alert) == visible.end()) return false;
          press(*alert, {"Return"});
          pressedAt = Clock::now();
          return false;
        },
        120s);
    const std::string answer = client.readLine().value_or("");
    Json parsed = Json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer.substr(0, 300);
    return parsed;
  }

  // The texts of a stored conversation's messages.
  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    const Json opened = call("open", {id});
    for (const auto& m : opened["messages"]) out.push_back(m.value("text", ""));
    return out;
  }
};

// A message typed and sent with Return moments before the signal is in the
// conversation after a restart with the same home, and every signal a
// session or terminal sends ends the application the same clean way as the
// menu's Quit (Ctrl+Q, signal 0 here).
TEST_F(RobustAppTest, AnEditMadeJustBeforeASignalSurvivesTheRestart) {
  struct Case {
    int signal;
    std::chrono::milliseconds before;
  } cases[] = {{SIGTERM, 100ms}, {SIGTERM, 200ms}, {SIGINT, 100ms}, {SIGHUP, 100ms}, {0, 0ms}};
  startApp();
  for (const auto& c : cases) {
    const std::string text = "Kept through signal " + std::to_string(c.signal) + " after " +
                             std::to_string(c.before.count()) + " ms";
    SCOPED_TRACE(text);
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty());
    const std::size_t before = call("list").size();
    press(window, {"ctrl+n"});
    ASSERT_TRUE(pumpUntil([&] { return call("list").size() == before + 1; }, 20s));
    const std::string id = call("list")[0].value("id", "");
    ASSERT_EQ(run({"frame"}).status, 0);  // drawn, and the composer has the keyboard
    xdotool({"type", "--delay", "20", text});
    xdotool({"key", "Return"});
    const auto typed = Clock::now();
    // The keystroke has reached the page once the list counts the message.
    ASSERT_TRUE(pumpUntil([&] { return call("list")[0].value("count", 0) == 1; }, 20s));
    std::this_thread::sleep_until(typed + c.before);  // the scenario: a signal this soon after
    if (c.signal)
      ::kill(app, c.signal);
    else
      press(window, {"ctrl+q"});
    auto status = waitForExit();
    ASSERT_TRUE(status) << "the application did not end on signal " << c.signal;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "; app log in " << tmp.path();
    EXPECT_FALSE(std::filesystem::exists(socketPath())) << "the socket file stayed behind";

    startApp();  // the next start works
    EXPECT_EQ(texts(id), std::vector<std::string>{text});
  }
}

std::string repeated(const std::string& piece, std::size_t characters) {
  std::string out;
  while (out.size() < characters) out += piece;
  out.resize(characters);  // ASCII: bytes are characters
  return out;
}

constexpr std::size_t kMega = 1048576;
constexpr double kBase = 1710000000000.0;

// A chat.db a review made hostile: a display name of 1,048,576 characters,
// a 1 MB message and a 100,000-character one. Each chat is imported, opened,
// drawn and exported, and the application started again with it open: the
// window still answers `status` at every step, exports finish
// within their limits or are refused with a sentence, and every start opens
// normally.
TEST_F(RobustAppTest, AHostileMessagesDatabaseNeverHoldsTheWindow) {
  const std::string folder = tmp.path() + "/Library/Messages";
  std::filesystem::create_directories(folder);
  {
    fixtures::ChatDb db(folder + "/chat.db");
    db.begin();
    const auto ada = db.addHandle("+15551234567");
    const auto name = db.addChat(fixtures::ChatSpec{
        "chat-name", repeated("Ada Lovelace ", kMega), "+15551234567", "iMessage", {ada}});
    fixtures::MessageSpec hello;
    hello.text = "Are we still on for tonight?";
    hello.handle = ada;
    hello.date = fixtures::appleNanoseconds(kBase);
    db.addMessage(name, hello);
    const auto mega = db.addChat(
        fixtures::ChatSpec{"chat-mega", std::string("Mega"), "+15551234567", "iMessage", {ada}});
    fixtures::MessageSpec huge = hello;
    huge.text = repeated("lorem ipsum dolor sit amet ", kMega);
    db.addMessage(mega, huge);
    const auto long100k = db.addChat(
        fixtures::ChatSpec{"chat-100k", std::string("Long"), "+15551234567", "iMessage", {ada}});
    fixtures::MessageSpec longText = hello;
    longText.text = repeated("consectetur adipiscing elit ", 100000);
    db.addMessage(long100k, longText);
    db.commit();
  }
  startApp();
  stillAnswers("start");

  // The endless name: imported cut, drawn fitted, rendered, and opened again.
  Json page = askAllowing(R"({"method":"import","params":["chat-name"]})");
  const std::string named = page.value("conversation", "");
  ASSERT_FALSE(named.empty()) << page.dump().substr(0, 300);
  stillAnswers("import of the endless name");
  Json opened = call("open", {named});
  EXPECT_EQ(opened.value("title", "").size(), 1000u);
  stillAnswers("open of the endless name");
  EXPECT_TRUE(drawn()) << "the preview never drew the conversation";
  stillAnswers("drawing the endless name");
  Json picture = call("render", {named});
  EXPECT_EQ(picture.value("width", 0), 1170);
  EXPECT_GT(picture.value("height", 0), 0);
  EXPECT_LE(picture.value("height", 0), 65536);
  stillAnswers("render of the endless name");
  endProcess(app);
  app = -1;
  startApp();
  stillAnswers("restart with the endless name open");
  EXPECT_TRUE(drawn());
  EXPECT_EQ(xdotool({"getwindowname", mainWindow()}).out.rfind("Quorvel — Ada Lovelace Ada", 0),
            0u);

  // The 1 MB and 100,000-character messages come in cut to 65,536 characters;
  // their pictures would be too tall and are refused, and the video finishes.
  for (const std::string chat : {"chat-mega", "chat-100k"}) {
    SCOPED_TRACE(chat);
    page = askAllowing(R"({"method":"import","params":[")" + chat + R"("]})");
    const std::string id = page.value("conversation", "");
    ASSERT_FALSE(id.empty()) << page.dump().substr(0, 300);
    stillAnswers("import");
    opened = call("open", {id});
    stillAnswers("open");
    ASSERT_EQ(opened["messages"].size(), 1u);
    EXPECT_EQ(opened["messages"][0].value("text", "").size(), 65536u);
    EXPECT_TRUE(drawn());
    stillAnswers("drawing");
    EXPECT_NE(failure("render", {id}).find("Quorvel saves pictures up to 65,536 pixels"),
              std::string::npos);
    stillAnswers("refused render");
    Json video = call("video", {id});
    EXPECT_GT(video.value("frames", 0), 0);
    EXPECT_LE(video.value("mp4", "").size() / 4 * 3, 64u * 1024 * 1024);
    stillAnswers("video");
    endProcess(app);
    app = -1;
    startApp();
    stillAnswers("restart");
    EXPECT_TRUE(drawn());
  }

  // A megabyte typed in by an agent rather than imported: nothing cuts it,
  // and the renderer still answers at once and refuses the picture.
  Json made = call("new", {"Pasted"});
  const std::string pasted = made.value("id", "");
  Json added = askAllowing(
      Json{{"method", "add"},
           {"params", {pasted, {{"side", "me"}, {"text", repeated("pasted text ", kMega)}}}}}
          .dump());
  EXPECT_EQ(added.value("count", 0), 1) << added.dump().substr(0, 300);
  call("open", {pasted});
  stillAnswers("open of a megabyte typed in");
  EXPECT_TRUE(drawn());
  stillAnswers("drawing a megabyte typed in");
  EXPECT_NE(failure("render", {pasted}).find("pixels tall"), std::string::npos);
  stillAnswers("refused render of a megabyte");
  endProcess(app);
  app = -1;
  startApp();
  stillAnswers("restart with the megabyte open");
  EXPECT_TRUE(drawn());
}

// A client that hangs up takes its export with it: the page is told, and the
// call ends instead of running on for nobody.
TEST_F(RobustAppTest, AnExportStopsWhenItsClientHangsUp) {
  startApp();
  const std::string id = call("new", {"Long"}).value("id", "");
  for (int i = 0; i < 40; ++i)
    call("add",
         {id, {{"side", i % 2 ? "me" : "them"}, {"text", "Message number " + std::to_string(i)}}});
  {
    Client client(socketPath());
    ASSERT_TRUE(client.send(Json{{"method", "video"}, {"params", {id}}}.dump() + "\n"));
    // Running once status counts itself and the video.
    ASSERT_TRUE(pumpUntil([&] { return call("status").value("calls", 0) >= 2; }, 30s));
  }
  EXPECT_TRUE(pumpUntil(
      [&] {
        const Json state = call("status");
        return state.value("canceled", 0) == 1 && state.value("calls", 0) == 1;
      },
      30s))
      << call("status").dump();
  stillAnswers("after the hang-up");
}

}  // namespace
}  // namespace quorvel::e2e
