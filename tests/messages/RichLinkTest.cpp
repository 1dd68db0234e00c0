/*
 * Builds link previews as keyed archives, hands the bytes to linkMetadata and checks the fields
 * that come back. Most tests fill in a LinkPayloadSpec and let linkPayload turn it into bytes;
 * where the type of a value matters, a KeyedArchiveBuilder puts the archive together object by
 * object. Two outcomes are kept apart throughout: an empty result means there is no preview at
 * all, while a result with an empty field means only that field was dropped.
 */
#include <gtest/gtest.h>

#include "messages/RichLink.h"
#include "tests/fixtures/ArchiveFixtures.h"

namespace quorvel::messages {
namespace {

using fixtures::KeyedArchiveBuilder;
using fixtures::linkPayload;
using fixtures::LinkPayloadSpec;
using fixtures::Uid;

// Several values are deliberately untidy so that the reader has work to do: title and summary
// carry outer white space, and two colour components lie outside 0 to 1. The two URLs differ, so a
// test can tell which one was used.
LinkPayloadSpec fullLink() {
  LinkPayloadSpec link;
  link.url = "https://example.com/articles/1";
  link.originalURL = "https://example.com/original";
  link.title = "  The title\n";
  link.summary = "\tA summary of the page. ";
  link.siteName = "Example";
  link.imageIndex = 0;
  link.imageColor = {{1.2, 0.5, -0.1}};
  link.iconIndex = 1;
  return link;
}

TEST(LinkMetadata, ReadsAFullPreviewInBothPlistForms) {
  for (bool xml : {false, true}) {
    LinkPayloadSpec link = fullLink();
    link.xml = xml;
    const auto meta = linkMetadata(linkPayload(link));
    ASSERT_TRUE(meta) << xml;
    EXPECT_EQ(meta->url, "https://example.com/articles/1");
    EXPECT_EQ(meta->title, "The title");
    EXPECT_EQ(meta->summary, "A summary of the page.");
    EXPECT_EQ(meta->site, "Example");
    EXPECT_FALSE(meta->video);
    ASSERT_TRUE(meta->image);
    EXPECT_EQ(meta->image->index, 0);
    // The components 1.2, 0.5 and -0.1 are clamped to 1, 0.5 and 0; times 255 and rounded that
    // gives 255, 128 and 0, hence ff, 80 and 00.
    EXPECT_EQ(meta->image->tint, "#ff8000");
    ASSERT_TRUE(meta->icon);
    EXPECT_EQ(meta->icon->index, 1);
    // The icon was given an index but no colour, and a missing colour must not cost the icon
    // itself.
    EXPECT_FALSE(meta->icon->tint);
  }
}

TEST(LinkMetadata, FieldRules) {
  struct Case {
    const char* name;
    LinkPayloadSpec link;
    std::optional<std::string> url;  // nothing: no metadata at all
    std::optional<std::string> title = std::nullopt;
    bool video = false;
    bool image = false;
  };
  // Starts from a link that is valid by itself, so the edit is the only possible cause of a
  // different result.
  auto with = [](auto edit) {
    LinkPayloadSpec s;
    s.url = "https://example.com/";
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"originalURL when URL is missing",
       [] {
         LinkPayloadSpec s;
         s.originalURL = "https://example.com/original";
         return s;
       }(),
       "https://example.com/original"},
      {"neither URL", LinkPayloadSpec{}, std::nullopt},
      {"URL relative to a base", with([](auto& s) {
         // The last segment of the base goes first, leaving /a/b/, then ".." climbs to /a/, and
         // d?q=1 is added with its query.
         s.baseURL = "https://example.com/a/b/c";
         s.url = "../d?q=1";
       }),
       "https://example.com/a/d?q=1"},
      {"absolute URL beside a base kept as written", with([](auto& s) {
         // %41 is an escaped A, so a URL that had been decoded or normalised on the way would come
         // back ending in xA.
         s.baseURL = "https://example.com/a/b/c";
         s.url = "https://other.example/x%41";
       }),
       "https://other.example/x%41"},
      {"a URL without scheme or base falls back to originalURL", with([](auto& s) {
         s.url = "no/scheme";
         s.originalURL = "https://example.com/o";
       }),
       "https://example.com/o"},
      {"white-space title dropped", with([](auto& s) { s.title = " \n\t\xE2\x80\xA8"; }),
       "https://example.com/", std::nullopt},
      {"inner white space kept", with([](auto& s) { s.title = "\n a  b \n"; }),
       "https://example.com/", "a  b"},
      {"video", with([](auto& s) { s.video = true; }), "https://example.com/", std::nullopt, true},
      {"negative picture index", with([](auto& s) { s.imageIndex = -1; }), "https://example.com/"},
      {"picture index 3", with([](auto& s) { s.imageIndex = 3; }), "https://example.com/",
       std::nullopt, false, true},
      {"other archiver", with([](auto& s) { s.archiver = "NSArchiver"; }), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto meta = linkMetadata(linkPayload(c.link));
    ASSERT_EQ(meta.has_value(), c.url.has_value()) << c.name;
    // Rows that expect no metadata end here, since both optionals are empty and the lines below
    // dereference them.
    if (!meta) continue;
    EXPECT_EQ(meta->url, *c.url) << c.name;
    // Trimming has to reach beyond ASCII: the white-space row ends in U+2028, a line separator of
    // three UTF-8 bytes, and must still count as blank.
    EXPECT_EQ(meta->title, c.title) << c.name;
    EXPECT_EQ(meta->video, c.video) << c.name;
    EXPECT_EQ(meta->image.has_value(), c.image) << c.name;
  }
}

TEST(LinkMetadata, WrongShapesGiveNoPreviewOrDropTheField) {
  const std::vector<std::string> thing{"QVThing", "NSObject"};
  KeyedArchiveBuilder a;
  // richLinkMetadata is a string, not an object.
  const std::string stringMeta = a.archive(a.object(thing, {{"richLinkMetadata", a.string("x")}}));
  EXPECT_FALSE(linkMetadata(stringMeta));
  // No richLinkMetadata at all.
  EXPECT_FALSE(linkMetadata(a.archive(a.object(thing, {{"title", a.string("x")}}))));
  // URL is a string, title a number, image a picture without an index.
  KeyedArchiveBuilder b;
  // Each value is a well-formed archive object but three are of the wrong kind for their key. Only
  // originalURL is built as a URL, so it alone can supply the address.
  const Uid meta = b.object({"LPLinkMetadata", "NSObject"},
                            {{"URL", b.string("https://example.com/as-string")},
                             {"originalURL", b.url("https://example.com/fallback")},
                             {"title", b.integer(5)},
                             {"image", b.object({"LPImage", "NSObject"}, {})}});
  const auto m = linkMetadata(b.archive(b.object(thing, {{"richLinkMetadata", meta}})));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, "https://example.com/fallback");
  EXPECT_FALSE(m->title);
  EXPECT_FALSE(m->image);
  // Garbage never throws.
  EXPECT_FALSE(linkMetadata("bplist00garbage"));
  // Bytes of 0xFF begin neither a binary nor an XML property list, so this input fails at the
  // first look, unlike the one above with its valid-looking start.
  EXPECT_FALSE(linkMetadata(std::string(1000, '\xFF')));
}

TEST(LinkMetadata, XmlStringsWithANulByteDoNotAbort) {
  // libplist's copying string getter asserts on these; a hostile payload
  // must not take the process down.
  LinkPayloadSpec link;
  link.url = "https://example.com";
  link.title = "Title";
  link.xml = true;
  std::string payload = linkPayload(link);
  // The string ends at the NUL; a class name cut that way is simply unknown.
  const struct {
    const char* name;
    std::optional<std::string> title;
  } cases[] = {{"Title", "Ti"}, {"RichLink", "Title"}};
  for (const auto& c : cases) {
    std::string edited = payload;
    // The search is case-sensitive, so it passes over the key richLinkMetadata and finds the
    // capitalised text.
    const std::size_t at = edited.find(c.name);
    ASSERT_NE(at, std::string::npos);
    // Overwriting one byte keeps the length of the payload. "Title" becomes "Ti", NUL, "le", which
    // reads as "Ti".
    edited[at + 2] = '\0';
    const auto meta = linkMetadata(edited);
    ASSERT_TRUE(meta) << c.name;
    EXPECT_EQ(meta->url, "https://example.com");
    EXPECT_EQ(meta->title, c.title) << c.name;
  }
}

TEST(LinkMetadata, LongTitlesArriveWhole) {
  LinkPayloadSpec link;
  link.url = "https://example.com";
  link.title = std::string(1500, 't');
  const auto meta = linkMetadata(linkPayload(link));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title->size(), 1500u);  // the reader cuts to 1000 characters
}

}  // namespace
}  // namespace quorvel::messages
