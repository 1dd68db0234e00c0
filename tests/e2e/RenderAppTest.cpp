// Pictures and videos end to end: the real application under its own Xvfb and
// session bus, driven through the `quorvel` command as an agent drives it.
// PNGs are read with gdk-pixbuf and videos with ffprobe, never with the
// page's own code.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"
#include "tests/fixtures/ChatDb.h"
#include "tests/fixtures/ImageFixtures.h"
#include "tests/support/Files.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;

// Builds conversations in the running application, by adding messages one at a time or by
// importing a chat database, then asks for a picture or video and checks its size, colours and
// length. Requests go through the fixture's call(), which runs the command and parses its JSON
// answer; the id taken from one answer is the key for the add, render and video calls that follow.
// The base64 payloads are decoded and measured by free helpers that share no state. The
// application must be running before the first call, and the import test has its database on disk
// before that.
constexpr double kBase = 1710000000000.0;  // ms since 1970

// The decoded bytes can include zeros, so the string is built from the reported length instead of
// stopping at a terminator. GLib allocates the buffer, hence g_free once it has been copied.
std::string decodeBase64(const std::string& text) {
  gsize length = 0;
  guchar* raw = g_base64_decode(text.c_str(), &length);
  std::string bytes(reinterpret_cast<const char*>(raw), length);
  g_free(raw);
  return bytes;
}

using quorvel::testsupport::writeFile;

// Width and height from the PNG's IHDR chunk.
std::pair<unsigned, unsigned> pngHeaderSize(const std::string& png) {
  // PNG integers are big-endian. Going through unsigned char keeps bytes above 0x7f from being
  // sign-extended: 1170 is stored as 00 00 04 92, and 0x92 in a signed char would be -110 and
  // spoil the sum.
  auto be32 = [&](size_t at) {
    return (unsigned(static_cast<unsigned char>(png[at])) << 24) |
           (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) |
           unsigned(static_cast<unsigned char>(png[at + 3]));
  };
  // 24 bytes cover the 8-byte signature, the chunk's length and type, and the two sizes read
  // below. Anything shorter or different gives {0, 0}, which fails the caller's size check without
  // reading past the end.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR"))
    return {0, 0};
  return {be32(16), be32(20)};
}

// The picture decoded by gdk-pixbuf (which checks every chunk and the stream).
GdkPixbuf* decodePng(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // Closing is tried after a successful write, and it is the step that reports data ending too
  // early. Either call may fill in the error.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (error) {
    ADD_FAILURE() << "gdk-pixbuf: " << error->message;
    g_error_free(error);
  }
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf, so a reference is taken before the loader is released. It passes
  // to the caller, who must unref it; null means that decoding failed.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

struct Rgb {
  int r, g, b;
};

Rgb pixelAt(GdkPixbuf* pixbuf, int x, int y) {
  // Rows may be padded, so the row offset uses the rowstride and not width times channels. The
  // channel count steps over an alpha byte if there is one.
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

// How many pixels of the picture are close to a colour.
int countNear(GdkPixbuf* pixbuf, Rgb colour, int tolerance = 6) {
  // Samples every third pixel in both directions, so the result is about a ninth of the matching
  // area. A 1170 × 2532 picture has 390 × 844 = 329160 samples, and the callers' thresholds are in
  // samples, not pixels.
  int n = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 3)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 3) {
      Rgb p = pixelAt(pixbuf, x, y);
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++n;
    }
  return n;
}

// The video's frames by the timing the export documents: half a second
// first, a second of typing before each of the other side's messages, the
// person's own messages typed into the input bar (4 frames a character, at
// most 90, then 6), each message held for 30 frames plus one for every
// character (at most 90), a second at the end.
int expectedFrames(const std::vector<std::pair<std::string, std::string>>& messages) {
  int frames = 15 + 30;
  for (const auto& [side, text] : messages) {
    const int n = static_cast<int>(text.size());
    const int typed = side == "me" ? static_cast<int>(std::lround(n * std::min(4.0, 90.0 / n))) + 6 : 0;
    frames += (side == "them" ? 30 : 0) + typed + std::min(90, 30 + n);
  }
  return frames;
}

// ffprobe's view of a file's streams.
Json probeStreams(const std::string& file, const std::vector<std::string>& env) {
  ProcessResult probe = runProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
       "stream=codec_type,codec_name,width,height,nb_read_frames,duration,sample_rate", "-of", "json", file},
      env);
  EXPECT_EQ(probe.status, 0) << probe.err;
  return Json::parse(probe.out, nullptr, false);
}

// The frame at index `n` of a video as a picture.
GdkPixbuf* frameAt(const std::string& file, int n, const std::string& png, const std::vector<std::string>& env) {
  ProcessResult extracted = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vf",
                                        "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1",
                                        "-y", png},
                                       env);
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  std::ifstream in(png, std::ios::binary);
  return decodePng(std::string(std::istreambuf_iterator<char>(in), {}));
}

class RenderAppTest : public AppFixture {
 protected:
  Json call(const std::vector<std::string>& args) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    // With exceptions turned off, output that isn't JSON becomes a discarded value, so the test
    // can report the start of what was printed.
    Json answer = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << r.out.substr(0, 400);
    return answer;
  }

  std::string newConversation(const std::string& title,
                              const std::vector<std::pair<std::string, std::string>>& messages) {
    Json made = call({"new", Json::array({title}).dump()});
    const std::string id = made.value("id", "");
    EXPECT_FALSE(id.empty()) << made.dump();
    for (const auto& [side, text] : messages)
      call({"add", Json::array({id, {{"side", side}, {"text", text}}}).dump()});
    return id;
  }

  // Sends "chats", allows it in the consent alert, and returns the answer.
  std::optional<std::string> chatsWithConsent() {
    // Taken before the request is sent, so that newWindow can tell the alert from windows already
    // open.
    auto before = windows();
    // The answer comes after the alert is allowed, so the request goes over the socket directly,
    // leaving this thread free to press the key while it is pending.
    Client client(socketPath());
    if (!client.send(R"({"method":"chats","params":[]})"
                     "\n"))
      return std::nullopt;
    auto alert = newWindow(before);
    EXPECT_TRUE(alert) << "no consent alert appeared";
    if (!alert) return std::nullopt;
    press(*alert, {"Return"});  // Allow
    auto line = client.readLine();
    // Waits for the alert to go away before the next step. The result isn't checked: after 30
    // seconds the answer is returned anyway.
    pumpUntil([&] { return windows().size() == before.size(); }, 30s);
    return line;
  }
};

TEST_F(RenderAppTest, NewAddAndRenderGiveAPngThreeTimesTheLayout) {
  startApp();
  const std::string id = newConversation(
      "Ada", {{"them", "Are we still on for tonight?"}, {"me", "Yes! 7:30 at the usual place."}});

  // A short conversation is one screen: 390 × 844 points at 3×.
  Json answer = call({"render", Json::array({id}).dump()});
  const std::string png = decodeBase64(answer.value("png", ""));
  EXPECT_EQ(pngHeaderSize(png), std::make_pair(1170u, 2532u));
  // Guards the read of byte 25, the colour type: 8 bytes of signature, 8 of chunk header, 8 of
  // sizes and 1 of bit depth come before it.
  ASSERT_GT(png.size(), 25u);
  EXPECT_EQ(png[25], 2) << "an opaque screenshot is stored as RGB, without alpha";
  EXPECT_EQ(answer["width"], 1170);
  EXPECT_EQ(answer["height"], 2532);
  GdkPixbuf* picture = decodePng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 1170);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 2532);
  // A light screen with the own blue bubble and the other side's grey one.
  EXPECT_GT(countNear(picture, {255, 255, 255}), 100000);
  EXPECT_GT(countNear(picture, {11, 132, 254}), 2000);
  EXPECT_GT(countNear(picture, {233, 233, 235}), 2000);
  g_object_unref(picture);

  // Longer than a screen: the picture grows with the layout, the same layout
  // at every scale.
  std::vector<std::pair<std::string, std::string>> more;
  // The two periods differ so that both sides get short and wrapped messages: 0, 12 and 24 are
  // long and own, while 4 and 8 are long and from the other side.
  for (int i = 0; i < 30; ++i)
    call({"add", Json::array({id,
                              {{"side", i % 3 ? "them" : "me"},
                               {"text", "Message " + std::to_string(i) +
                                            (i % 4 ? ""
                                                   : " with a few more words to wrap "
                                                     "onto a second line")}}})
                     .dump()});
  Json tall = call({"render", Json::array({id}).dump()});
  // Nothing is added between the two renders, so both heights come from the same conversation.
  Json small = call({"render", Json::array({id, {{"scale", 2}}}).dump()});
  const std::string tallPng = decodeBase64(tall.value("png", ""));
  const auto [w3, h3] = pngHeaderSize(tallPng);
  const auto [w2, h2] = pngHeaderSize(decodeBase64(small.value("png", "")));
  EXPECT_EQ(w3, 1170u);
  EXPECT_EQ(w2, 780u);
  EXPECT_GT(h3, 2532u);
  // A whole number of points must divide by 3. Without this check the integer division below would
  // hide a remainder: 3000 and 3001 both give 2000.
  EXPECT_EQ(h3 % 3, 0u);
  EXPECT_EQ(h2, h3 / 3 * 2);
  EXPECT_EQ(tall["height"], h3);
  GdkPixbuf* tallPicture = decodePng(tallPng);
  ASSERT_TRUE(tallPicture);
  EXPECT_EQ(gdk_pixbuf_get_height(tallPicture), static_cast<int>(h3));
  g_object_unref(tallPicture);
  writeFile(kArtifacts + "/render-export.png", tallPng);
}

TEST_F(RenderAppTest, AnImportedChatRenders) {
  const std::string folder = tmp.path() + "/Library/Messages";
  std::filesystem::create_directories(folder + "/Attachments/ab/01");
  fixtures::writePhotoLikeJpeg(folder + "/Attachments/ab/01/IMG_0001.jpeg", 800, 600);
  {
    // The inner block ends the database object's life before the application starts and reads the
    // file.
    fixtures::ChatDb db(folder + "/chat.db");
    db.begin();
    const auto ada = db.addHandle("+15551234567");
    const auto chat =
        db.addChat(fixtures::ChatSpec{"chat-ada", std::nullopt, "+15551234567", "iMessage", {ada}});
    const char* texts[] = {"Are we still on for tonight?", "Yes! 7:30 at the usual place.",
                           "Perfect, see you there."};
    for (int i = 0; i < 3; ++i) {
      fixtures::MessageSpec m;
      m.guid = "m" + std::to_string(i);
      m.text = texts[i];
      m.handle = ada;
      m.fromMe = i == 1;
      // One minute apart; the photo's date, four minutes after the base, puts it after all three
      // texts.
      m.date = fixtures::appleNanoseconds(kBase + i * 60000.0);
      db.addMessage(chat, m);
    }
    fixtures::MessageSpec photo;
    photo.guid = "photo";
    photo.text = "\xef\xbf\xbc";  // the attachment placeholder character
    photo.fromMe = true;
    photo.date = fixtures::appleNanoseconds(kBase + 240000.0);
    const auto row = db.addMessage(chat, photo);
    db.addAttachment(row,
                     fixtures::AttachmentSpec{"~/Library/Messages/Attachments/ab/01/IMG_0001.jpeg",
                                              "image/jpeg", "public.jpeg", false});
    db.commit();
  }
  startApp();
  // Consent comes before the import, since nothing later in this test answers an alert.
  ASSERT_TRUE(chatsWithConsent());

  Json imported = call({"import", R"(["chat-ada"])"});
  const std::string id = imported.value("conversation", "");
  ASSERT_FALSE(id.empty()) << imported.dump().substr(0, 400);
  Json answer = call({"render", Json::array({id}).dump()});
  const std::string png = decodeBase64(answer.value("png", ""));
  const auto [width, height] = pngHeaderSize(png);
  EXPECT_EQ(width, 1170u);
  // At least one screen, not exactly one, because the photo can make the conversation taller.
  EXPECT_GE(height, 2532u);
  EXPECT_EQ(answer["height"], height);
  GdkPixbuf* picture = decodePng(png);
  ASSERT_TRUE(picture);
  EXPECT_GT(countNear(picture, {11, 132, 254}), 2000);  // the own message
  g_object_unref(picture);
  writeFile(kArtifacts + "/render-import.png", png);
}

TEST_F(RenderAppTest, AVideoOfSixMessagesHasTheFramesOfItsTimeline) {
  startApp();
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"them", "Hi!"},         {"me", "Hello there"}, {"them", "How are you?"},
      {"me", "Great, thanks"}, {"them", "Lunch?"},    {"me", "Sure, at noon"}};
  const std::string id = newConversation("Lunch", messages);
  // Here 45 + 63 + 41 + 72 + 43 + 66 + 43 = 373 frames, about 12.4 seconds.
  const int frames = expectedFrames(messages);

  Json answer = call({"video", Json::array({id}).dump()});
  EXPECT_EQ(answer["frames"], frames);
  EXPECT_NEAR(answer.value("seconds", 0.0), frames / 30.0, 1e-9);
  const std::string file = tmp.path() + "/lunch.mp4";
  writeFile(file, decodeBase64(answer.value("mp4", "")));

  // -count_frames makes ffprobe decode the stream, so nb_read_frames is a real count and not the
  // container's claim. It arrives as a string, hence the stoi below.
  ProcessResult probe =
      runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                  "-show_entries", "stream=codec_name,width,height,nb_read_frames,duration", "-of",
                  "json", file},
                 env);
  ASSERT_EQ(probe.status, 0) << probe.err;
  Json streams = Json::parse(probe.out, nullptr, false);
  ASSERT_TRUE(streams.contains("streams") && streams["streams"].size() == 1) << probe.out;
  const Json& video = streams["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 1080);
  EXPECT_EQ(video["height"], 1920);
  EXPECT_NEAR(std::stoi(video.value("nb_read_frames", "0")), frames, 1) << probe.out;
  EXPECT_NEAR(std::stod(video.value("duration", "0")), frames / 30.0, 1.0 / 30) << probe.out;

  // The last frame shows every message in the page's colours (the frames
  // are converted to YUV by the page, so a wrong matrix shows here).
  const std::string still = kArtifacts + "/render-video-end.png";
  // Seeking to half a second before the end lands near frame 358 of 373, inside the closing
  // second, when the last message is already shown. -y replaces the still of an earlier run.
  ProcessResult extracted = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-sseof", "-0.5", "-i",
                                        file, "-frames:v", "1", "-y", still},
                                       env);
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  std::ifstream in(still, std::ios::binary);
  GdkPixbuf* frame = decodePng(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(frame);
  EXPECT_GT(countNear(frame, {255, 255, 255}), 100000);
  // The tolerance is wider than for the PNGs because lossy H.264 and the YUV conversion shift
  // colours slightly.
  EXPECT_GT(countNear(frame, {11, 132, 254}, 8), 3000);  // three own bubbles
  EXPECT_GT(countNear(frame, {233, 233, 235}, 8), 3000);
  g_object_unref(frame);
}

TEST_F(RenderAppTest, AVideoSoundsItsMessagesTypesTheOwnOnesAndKeepsItsPace) {
  startApp();
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"them", "Are you coming?"}, {"me", "On my way now"}, {"them", "Great"}, {"me", "See you"}};
  const std::string id = newConversation("Pace", messages);
  const int frames = expectedFrames(messages);

  Json answer = call({"video", Json::array({id}).dump()});
  ASSERT_EQ(answer["frames"], frames) << answer.dump().substr(0, 300);
  EXPECT_EQ(answer["sound"], "aac");  // the setup's GStreamer has an AAC encoder
  const std::string file = tmp.path() + "/pace.mp4";
  writeFile(file, decodeBase64(answer.value("mp4", "")));
  Json streams = probeStreams(file, env);
  ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
  std::map<std::string, Json> byType;
  for (const Json& s : streams["streams"]) byType[s.value("codec_type", "")] = s;
  EXPECT_EQ(byType["video"]["codec_name"], "h264");
  EXPECT_EQ(byType["audio"]["codec_name"], "aac");
  const double videoSeconds = std::stod(byType["video"].value("duration", "0"));
  const double audioSeconds = std::stod(byType["audio"].value("duration", "0"));
  EXPECT_NEAR(videoSeconds, frames / 30.0, 1.0 / 30);
  EXPECT_NEAR(audioSeconds, videoSeconds, 1.0 / 30) << streams.dump();

  // The loud moments: each 1/30 s of the decoded sound whose peak rises past
  // a threshold the key clicks never reach. They are the frames where a
  // message arrives, and every arrival has one.
  const std::string raw = tmp.path() + "/pace.f32";
  ProcessResult decoded = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1",
                                      "-ar", "48000", "-f", "f32le", "-y", raw},
                                     env);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::vector<int> loud;
  bool above = false;
  for (std::size_t f = 0; f * 1600 < samples.size(); ++f) {
    float peak = 0;
    for (std::size_t i = f * 1600; i < std::min(samples.size(), (f + 1) * 1600); ++i)
      peak = std::max(peak, std::fabs(samples[i]));
    if (peak > 0.2f && !above) loud.push_back(static_cast<int>(f));
    above = peak > 0.1f;
  }
  std::vector<int> arrivals, keys;
  for (const Json& e : answer["events"]) {
    if (e["kind"] == "send" || e["kind"] == "receive") arrivals.push_back(e["frame"]);
    if (e["kind"] == "key") keys.push_back(e["frame"]);
  }
  ASSERT_EQ(arrivals.size(), messages.size());
  EXPECT_EQ(keys.size(), std::string("On my way now").size() + std::string("See you").size());
  ASSERT_EQ(loud.size(), arrivals.size()) << ::testing::PrintToString(loud) << " vs "
                                          << ::testing::PrintToString(arrivals);
  for (std::size_t i = 0; i < loud.size(); ++i) EXPECT_NEAR(loud[i], arrivals[i], 1) << i;

  // Typing: the input bar's dark text grows from one key press to the next
  // (the draft's characters are black on the white field).
  auto inkInBar = [&](int n) {
    GdkPixbuf* picture = frameAt(file, n, tmp.path() + "/typing.png", env);
    EXPECT_TRUE(picture);
    if (!picture) return 0;
    int ink = 0;
    for (int y = 1690; y < 1820; ++y)
      for (int x = 150; x < 960; ++x) {
        const Rgb p = pixelAt(picture, x, y);
        if (p.r < 90 && p.g < 90 && p.b < 90) ++ink;
      }
    g_object_unref(picture);
    return ink;
  };
  const int before = inkInBar(keys[0] - 1);
  const int one = inkInBar(keys[0] + 1);
  const int four = inkInBar(keys[3] + 1);
  const int all = inkInBar(keys[12] + 2);
  EXPECT_EQ(before, 0);
  EXPECT_GT(one, 0);
  EXPECT_GT(four, one);
  EXPECT_GT(all, four);
  EXPECT_EQ(inkInBar(arrivals[1] + 2), 0);  // sent: the bar is empty again
  std::filesystem::create_directories(kArtifacts);
  if (GdkPixbuf* typing = frameAt(file, keys[8], kArtifacts + "/video-typing.png", env))
    g_object_unref(typing);

  // Twice the speed: half the frames, within one, and sound still as long.
  Json fast = call({"video", Json::array({id, {{"speed", 2}}}).dump()});
  EXPECT_LE(std::abs(fast.value("frames", 0) * 2 - frames), 1) << fast.value("frames", 0);
  const std::string fastFile = tmp.path() + "/fast.mp4";
  writeFile(fastFile, decodeBase64(fast.value("mp4", "")));
  Json fastStreams = probeStreams(fastFile, env);
  ASSERT_EQ(fastStreams["streams"].size(), 2u);
  for (const Json& s : fastStreams["streams"])
    EXPECT_NEAR(std::stod(s.value("duration", "0")), videoSeconds / 2, 1.0 / 30) << s.dump();

  // No sound: the video alone.
  Json silent = call({"video", Json::array({id, {{"sound", false}}}).dump()});
  EXPECT_TRUE(silent["sound"].is_null());
  const std::string silentFile = tmp.path() + "/silent.mp4";
  writeFile(silentFile, decodeBase64(silent.value("mp4", "")));
  Json silentStreams = probeStreams(silentFile, env);
  ASSERT_EQ(silentStreams["streams"].size(), 1u);
  EXPECT_EQ(silentStreams["streams"][0]["codec_type"], "video");
  EXPECT_EQ(silent["frames"], frames);
}

TEST_F(RenderAppTest, SquareAndWideVideosCentreThePhone) {
  startApp();
  const std::string id = newConversation("Framing", {{"them", "Hi!"}, {"me", "Hello"}});
  struct Case {
    const char* framing;
    int width, height;
  };
  for (const Case& c : {Case{"square", 1080, 1080}, Case{"landscape", 1920, 1080}}) {
    Json answer = call({"video", Json::array({id, {{"framing", c.framing}, {"sound", false}}}).dump()});
    EXPECT_EQ(answer["width"], c.width);
    EXPECT_EQ(answer["height"], c.height);
    const std::string file = tmp.path() + "/" + c.framing + ".mp4";
    writeFile(file, decodeBase64(answer.value("mp4", "")));
    Json streams = probeStreams(file, env);
    ASSERT_EQ(streams["streams"].size(), 1u);
    EXPECT_EQ(streams["streams"][0]["width"], c.width);
    EXPECT_EQ(streams["streams"][0]["height"], c.height);
    const std::string still = kArtifacts + "/video-" + c.framing + ".png";
    GdkPixbuf* frame = frameAt(file, answer.value("frames", 1) - 1, still, env);
    ASSERT_TRUE(frame);
    // A 608-pixel-wide screen in the middle, the backdrop on both sides.
    const int left = (c.width - 608) / 2;
    for (int y : {100, 540, 1000}) {
      const Rgb side = pixelAt(frame, left / 2, y), other = pixelAt(frame, c.width - left / 2, y);
      EXPECT_NEAR(side.r, 0xD9, 6) << c.framing << " y " << y;
      EXPECT_NEAR(other.b, 0xDF, 6) << c.framing << " y " << y;
    }
    const Rgb inside = pixelAt(frame, c.width / 2, 300);
    EXPECT_GT(inside.r + inside.g + inside.b, 3 * 240) << c.framing;  // the white screen
    EXPECT_GT(countNear(frame, {11, 132, 254}, 8), 300) << c.framing;  // the own bubble
    g_object_unref(frame);
  }
}

// Pixels of a region that differ between two pictures of the same size.
int differingPixels(GdkPixbuf* a, GdkPixbuf* b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const Rgb p = pixelAt(a, x, y), q = pixelAt(b, x, y);
      if (p.r != q.r || p.g != q.g || p.b != q.b) ++n;
    }
  return n;
}

TEST_F(RenderAppTest, TheHeaderNamesTheOtherPersonAndACarrierKeepsTheSignalIcons) {
  startApp();
  // A new conversation's other person is "Alex"; its title is "Chat".
  const std::string id = newConversation("Chat", {{"them", "Hi!"}, {"me", "Hello"}});
  auto render = [&](const Json& look, const std::string& name) {
    Json changed = call({"look", Json::array({id, look}).dump()});
    EXPECT_TRUE(changed.is_object()) << changed.dump();
    Json answer = call({"render", Json::array({id, {{"scale", 1}}}).dump()});
    const std::string png = decodeBase64(answer.value("png", ""));
    writeFile(kArtifacts + "/" + name, png);
    return std::shared_ptr<GdkPixbuf>(decodePng(png), [](GdkPixbuf* p) { if (p) g_object_unref(p); });
  };
  auto plain = render(Json::object(), "look-plain.png");
  auto named = render({{"header", "Alex"}}, "look-header-alex.png");
  auto titled = render({{"header", "Chat"}}, "look-header-title.png");
  auto carrier = render({{"header", ""}, {"carrier", "Vodafone"}}, "look-carrier.png");
  ASSERT_TRUE(plain && named && titled && carrier);
  const int width = gdk_pixbuf_get_width(plain.get()), height = gdk_pixbuf_get_height(plain.get());
  ASSERT_EQ(width, 390);
  // Unset, the header already shows the person's name: the same picture.
  EXPECT_EQ(differingPixels(plain.get(), named.get(), 0, 0, width, height), 0);
  EXPECT_GT(differingPixels(plain.get(), titled.get(), 0, 47, width, 125), 50);
  // With a carrier the signal bars and Wi-Fi stay where they were; the name
  // sits before them.
  EXPECT_EQ(differingPixels(plain.get(), carrier.get(), 290, 8, 337, 38), 0);
  EXPECT_GT(differingPixels(plain.get(), carrier.get(), 120, 12, 288, 38), 100);
}

// A WAV file: `seconds` of a sine at `hz`, mono, 16-bit, 44.1 kHz (the page
// resamples it to the track's 48 kHz).
std::string sineWav(double hz, double seconds) {
  const int rate = 44100;
  const int n = static_cast<int>(rate * seconds);
  std::string data;
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(std::lround(0.8 * 32767 * std::sin(2 * M_PI * hz * i / rate)));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  return "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
         le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(data.size(), 4) + data;
}

TEST_F(RenderAppTest, MusicPlaysUnderTheSoundsAtItsVolume) {
  startApp();
  const std::string id = newConversation("Music", {{"them", "Hi!"}, {"me", "Hello"}});
  const std::string wav = sineWav(440, 1.0);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(wav.data()), wav.size());
  const std::string music(encoded);
  g_free(encoded);
  // Between 0.35 s and 0.45 s nothing of the page's own sounds plays (the
  // first message arrives after the lead and the typing indicator).
  auto quietPart = [&](double volume) {
    Json answer = call({"video", Json::array({id, {{"music", music}, {"musicVolume", volume}}}).dump()});
    const std::string file = tmp.path() + "/music.mp4";
    writeFile(file, decodeBase64(answer.value("mp4", "")));
    const std::string raw = tmp.path() + "/music.f32";
    ProcessResult decoded = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1",
                                        "-ar", "48000", "-f", "f32le", "-y", raw},
                                       env);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    double sum = 0;
    int crossings = 0;
    const std::size_t from = 48000 * 35 / 100, to = 48000 * 45 / 100;
    EXPECT_GT(samples.size(), to);
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
      sum += samples[i] * samples[i];
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    return std::make_pair(std::sqrt(sum / (to - from)), crossings);
  };
  const auto [loud, crossings] = quietPart(1.0);
  EXPECT_GT(loud, 0.05);
  // 440 Hz: 88 zero crossings in a tenth of a second, give or take.
  EXPECT_NEAR(crossings, 88, 6);
  EXPECT_NEAR(quietPart(0.25).first, loud / 4, loud / 10);
  EXPECT_LT(quietPart(0.0).first, 0.003);
}

}  // namespace
}  // namespace quorvel::e2e
