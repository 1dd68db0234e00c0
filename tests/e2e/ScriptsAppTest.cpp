// Text of every major script drawn by the real application: each line is
// rendered alone and compared with the same number of code points that no
// font has, which the renderer can only draw as its missing-glyph box. A line
// drawn in boxes would match that picture; a line drawn with real glyphs does
// not. Right-to-left paragraphs must end at the bubble's right padding. PNGs
// are read with gdk-pixbuf, never with the page's own code.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/agent/AgentTestSupport.h"
#include "tests/e2e/AppFixture.h"

namespace quorvel::e2e {
namespace {

using namespace quorvel::agent::testing;
using Json = nlohmann::json;

constexpr int kScale = 2;
constexpr int kPadX = 12 * kScale;  // the iPhone look's bubble padding
constexpr int kPadY = 7 * kScale;
constexpr int kLine = 22 * kScale;

struct Script {
  const char* name;
  const char* text;
};

const Script kScripts[] = {
    {"Latin", "Grüße aus Köln, ça va?"},    {"Cyrillic", "Привет, как дела?"},
    {"Greek", "Καλημέρα σε όλους"},         {"Arabic", "مرحبا، كيف حالك؟"},
    {"Hebrew", "שלום, מה שלומך?"},          {"Devanagari", "नमस्ते, आप कैसे हैं?"},
    {"Bengali", "নমস্কার, কেমন আছেন?"},      {"Thai", "สวัสดีครับ สบายดีไหม"},
    {"Chinese", "你好，最近怎么样？"},      {"Japanese", "こんにちは、お元気ですか？"},
    {"Korean", "안녕하세요, 잘 지내세요?"},
};

// The text with every code point but spaces replaced by one no font has.
std::string twin(const std::string& text, gunichar missing) {
  std::string out;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    char buffer[8];
    const int n = g_unichar_to_utf8(c == ' ' ? c : missing, buffer);
    out.append(buffer, n);
  }
  return out;
}

struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < left; }
  void add(int x, int y) {
    left = std::min(left, x), right = std::max(right, x);
    top = std::min(top, y), bottom = std::max(bottom, y);
  }
};

// An incoming bubble in a picture: where it is, and which of its pixels are ink.
struct Bubble {
  Box box;
  std::vector<bool> ink;  // row by row over box
  Box inkIn(int top, int bottom) const {
    Box b;
    const int w = box.right - box.left + 1;
    for (int y = std::max(top, box.top); y <= std::min(bottom, box.bottom); ++y)
      for (int x = 0; x < w; ++x)
        if (ink[(y - box.top) * w + x]) b.add(box.left + x, y);
    return b;
  }
};

class ScriptsAppTest : public AppFixture {
 protected:
  Json call(const std::vector<std::string>& args) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    Json answer = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << r.out.substr(0, 400);
    return answer;
  }

  std::string conversation(const std::vector<std::string>& texts) {
    Json made = call({"new", Json::array({"Scripts"}).dump()});
    const std::string id = made.value("id", "");
    for (const auto& text : texts)
      call({"add", Json::array({id, {{"side", "them"}, {"text", text}}}).dump()});
    return id;
  }

  std::string render(const std::string& id) {
    Json answer = call({"render", Json::array({id, {{"scale", kScale}}}).dump()});
    gsize length = 0;
    guchar* raw = g_base64_decode(answer.value("png", "").c_str(), &length);
    std::string bytes(reinterpret_cast<const char*>(raw), length);
    g_free(raw);
    return bytes;
  }

  // The one incoming bubble of a rendered conversation: rows holding a run of
  // its grey (#E9E9EB), and inside them the dark pixels of the text.
  Bubble bubbleOf(const std::string& png) {
    Bubble bubble;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    EXPECT_TRUE(pixbuf) << "not a PNG";
    if (!pixbuf) {
      g_object_unref(loader);
      return bubble;
    }
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf),
              channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
    auto grey = [&](int x, int y) {
      const guchar* p = at(x, y);
      return std::abs(p[0] - 0xE9) <= 3 && std::abs(p[1] - 0xE9) <= 3 && std::abs(p[2] - 0xEB) <= 3;
    };
    for (int y = 0; y < height; ++y) {
      int run = 0;
      for (int x = 0; x < width; ++x) run += grey(x, y);
      if (run < 20) {
        if (!bubble.box.empty()) break;  // below the bubble
        continue;
      }
      for (int x = 0; x < width; ++x)
        if (grey(x, y)) bubble.box.add(x, y);
    }
    if (!bubble.box.empty()) {
      for (int y = bubble.box.top; y <= bubble.box.bottom; ++y)
        for (int x = bubble.box.left; x <= bubble.box.right; ++x) {
          const guchar* p = at(x, y);
          bubble.ink.push_back(std::max({p[0], p[1], p[2]}) < 120);
        }
    }
    g_object_unref(loader);
    return bubble;
  }

  Bubble bubbleFor(const std::string& text) { return bubbleOf(render(conversation({text}))); }
};

bool samePicture(const Bubble& a, const Bubble& b) {
  return a.box.right - a.box.left == b.box.right - b.box.left &&
         a.box.bottom - a.box.top == b.box.bottom - b.box.top && a.ink == b.ink;
}

TEST_F(ScriptsAppTest, EveryScriptIsDrawnWithRealGlyphs) {
  startApp();
  // The whole set in one conversation, to be looked at.
  std::vector<std::string> lines;
  for (const auto& s : kScripts) lines.push_back(std::string(s.name) + ": " + s.text);
  const std::string all = render(conversation(lines));
  std::filesystem::create_directories(kArtifacts);
  std::ofstream(kArtifacts + "/scripts.png", std::ios::binary) << all;
  ASSERT_GT(all.size(), 1000u);

  // The comparison sees boxes as boxes: two texts of code points no font has
  // draw the same picture.
  const Bubble boxes = bubbleFor(twin("abcd efg", 0xE000));
  ASSERT_FALSE(boxes.box.empty());
  ASSERT_TRUE(samePicture(boxes, bubbleFor(twin("wxyz uvw", 0xE001))));

  for (const auto& s : kScripts) {
    const Bubble drawn = bubbleFor(s.text);
    const Bubble missing = bubbleFor(twin(s.text, 0xE000));
    ASSERT_FALSE(drawn.box.empty()) << s.name;
    EXPECT_FALSE(samePicture(drawn, missing)) << s.name << " is drawn as missing-glyph boxes";
    EXPECT_FALSE(drawn.inkIn(drawn.box.top, drawn.box.bottom).empty()) << s.name << " drew nothing";
  }
}

// A two-paragraph message whose second paragraph is short: right-to-left, it
// ends at the bubble's right padding; left to right, it starts at the left.
TEST_F(ScriptsAppTest, RightToLeftParagraphsEndAtTheBubblesRightEdge) {
  startApp();
  struct Case {
    const char* name;
    const char* text;
    bool rtl;
  } cases[] = {
      {"Arabic", "مرحبا بكم جميعا في المدينة\nنعم", true},
      {"Hebrew", "שלום לכולם בעיר היפה\nכן", true},
      // Direction follows the first strong character, not the first character.
      {"Arabic after digits", "123 مرحبا بكم جميعا في المدينة\n45 نعم", true},
      {"English", "Hello to everyone in town\nyes", false},
  };
  for (const auto& c : cases) {
    const Bubble bubble = bubbleFor(c.text);
    ASSERT_FALSE(bubble.box.empty()) << c.name;
    const int lastTop = bubble.box.bottom - kPadY - kLine, lastBottom = bubble.box.bottom - kPadY;
    const Box last = bubble.inkIn(lastTop, lastBottom);
    ASSERT_FALSE(last.empty()) << c.name;
    const int rightEdge = bubble.box.right - kPadX;
    if (c.rtl) {
      EXPECT_NEAR(last.right, rightEdge, 8) << c.name << ": the short line ends at the right";
      EXPECT_GT(last.left, bubble.box.left + kPadX + 60)
          << c.name << ": and does not start at the left";
    } else {
      EXPECT_LT(last.right, rightEdge - 60) << c.name << ": a left-to-right short line stays left";
    }
  }
}

}  // namespace
}  // namespace quorvel::e2e
