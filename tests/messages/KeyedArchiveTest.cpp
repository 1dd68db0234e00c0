/*
 * Builds keyed archives in memory, decodes them with `decodeArchive` and checks the typed tree
 * that comes back. The builder hands out a Uid for each object added; objects refer to one another
 * by those Uids, and `archive` turns the collection and a chosen root into bytes. Failures are
 * tested at two levels: a broken container or an unsuitable root yields no result, while a bad
 * object inside costs just the value that refers to it. The later tests feed cycles, deep nesting,
 * shared objects and hand-written binary property lists, where the decoder must also end without
 * exhausting stack or time.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <limits>
#include <string>

#include "messages/KeyedArchive.h"
#include "tests/fixtures/ArchiveFixtures.h"

namespace quorvel::messages {
namespace {

using fixtures::Field;
using fixtures::KeyedArchiveBuilder;
using fixtures::linkPayload;
using fixtures::LinkPayloadSpec;
using fixtures::Uid;

// Class names run from the object's own class up to its base. QVThing is no Foundation class, so
// such objects decode as a Node, which the tests here use as root and as holder of the values
// under test.
const std::vector<std::string> kThing{"QVThing", "NSObject"};

// An archive whose root is a QVThing with `fields`.
std::string rootWith(KeyedArchiveBuilder& a, const std::vector<Field>& fields) {
  // The fields hold Uids handed out by this same builder, so they must be created on `a` before
  // this call; a Uid from another builder would point at an unrelated object.
  return a.archive(a.object(kThing, fields));
}

// Runs one payload through both property list encodings and expects the same tree from each.
TEST(DecodeArchive, DecodesALinkPayloadAsTheArchiverWritesIt) {
  LinkPayloadSpec link;
  link.url = "https://example.com/page";
  link.title = "A title";
  link.imageIndex = 1;
  // Each component is scaled by 255: 0.2 gives 51 (33 in hex), 0.4 gives 102 (66) and 0.6 gives
  // 153 (99), hence the "#336699" expected below.
  link.imageColor = {{0.2, 0.4, 0.6}};
  link.video = true;
  for (bool xml : {false, true}) {
    link.xml = xml;
    const std::string payload = linkPayload(link);
    // `rfind` with position 0 is a prefix test. It proves the fixture really switched format,
    // since otherwise both passes could exercise the same parser unnoticed.
    ASSERT_EQ(payload.rfind(xml ? "<?xml" : "bplist00", 0), 0u);
    const auto root = decodeArchive(payload);
    ASSERT_TRUE(root) << xml;
    const ArchiveValue* meta = root->value("richLinkMetadata");
    ASSERT_TRUE(meta && meta->node());
    const Node& m = *meta->node();
    ASSERT_TRUE(m.value("URL") && m.value("URL")->url());
    EXPECT_EQ(m.value("URL")->url()->absolute, "https://example.com/page");
    ASSERT_TRUE(m.value("title") && m.value("title")->string());
    EXPECT_EQ(*m.value("title")->string(), "A title");
    // `value` gives a null pointer for a key the node lacks and `node` gives one for a value of
    // another kind, so the lookup is tested before the second step.
    const Node* image = m.value("image") ? m.value("image")->node() : nullptr;
    ASSERT_TRUE(image);
    EXPECT_EQ(image->index, 1);
    EXPECT_EQ(image->tint, "#336699");
    EXPECT_TRUE(m.value("video") && m.value("video")->node());
    // "version" is not one of the keys a node keeps.
    EXPECT_EQ(m.values.count("version"), 0u);
  }
}

// Puts one value of each supported kind into a single array and dictionary. The keys "title" and
// "summary" merely carry them: a listed key does not restrict the type of its value.
TEST(DecodeArchive, DecodesEveryAllowedFoundationShape) {
  KeyedArchiveBuilder a;
  const Uid base = a.url("https://example.com/a/b/c?q=1");
  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string at
  // once. The last item is a relative URL resolved against `base`: the directory is /a/b/, ".."
  // climbs to /a/, and the result is /a/d?x=2#frag, without the base's own query.
  const Uid items =
      a.array({a.string("plain"), a.integer(-42), a.real(2.5), a.boolean(true), a.date(1000.5),
               a.dataObject(std::string("\x00\x01", 2)), a.data("raw"), a.mutableString("mutable"),
               a.url("../d?x=2#frag", base)},
              /*isMutable=*/true);
  // Keys and values are parallel lists paired by position, so k1 goes with 1 and k2 with the empty
  // array.
  const Uid dict = a.dictionary({a.string("k1"), a.string("k2")}, {a.integer(1), a.array({})});
  const auto root = decodeArchive(rootWith(a, {{"title", items}, {"summary", dict}}));
  ASSERT_TRUE(root);

  const ArchiveArray* array = root->value("title") ? root->value("title")->array() : nullptr;
  ASSERT_TRUE(array);
  ASSERT_EQ(array->items.size(), 9u);
  const auto& v = array->items;
  EXPECT_EQ(*v[0].string(), "plain");
  // `std::get` throws if the variant holds another alternative, so these three lines pin the
  // decoded number type as well as the value: an integer must not become a double, nor a boolean
  // an integer.
  EXPECT_EQ(std::get<std::int64_t>(v[1].number()->value), -42);
  EXPECT_EQ(std::get<double>(v[2].number()->value), 2.5);
  EXPECT_EQ(std::get<bool>(v[3].number()->value), true);
  EXPECT_EQ(v[4].date()->secondsSince2001, 1000.5);
  EXPECT_EQ(v[5].data()->bytes, std::string("\x00\x01", 2));
  EXPECT_EQ(v[6].data()->bytes, "raw");
  EXPECT_EQ(*v[7].string(), "mutable");
  EXPECT_EQ(v[8].url()->absolute, "https://example.com/a/d?x=2#frag");

  const ArchiveDictionary* d =
      root->value("summary") ? root->value("summary")->dictionary() : nullptr;
  ASSERT_TRUE(d);
  ASSERT_EQ(d->entries.size(), 2u);
  EXPECT_EQ(*d->entries[0].first.string(), "k1");
  EXPECT_EQ(std::get<std::int64_t>(d->entries[0].second.number()->value), 1);
  // An empty array is a value in its own right and must not be mistaken for one that failed to
  // decode.
  EXPECT_TRUE(d->entries[1].second.array() && d->entries[1].second.array()->items.empty());
}

// Both the root and the inner object carry an unlisted key next to a listed one, so the filter is
// checked at two levels.
TEST(DecodeArchive, UnknownClassesBecomeNodesWithOnlyTheListedKeys) {
  KeyedArchiveBuilder a;
  const Uid inner = a.object({"SomeFrameworkClass", "SomeBase", "NSObject"},
                             {{"siteName", a.string("Site")},
                              {"secret", a.string("ignored")},
                              {"richLinkImageAttachmentSubstituteIndex", std::int64_t{7}}});
  const auto root = decodeArchive(rootWith(a, {{"icon", inner}, {"unlisted", inner}}));
  ASSERT_TRUE(root);
  // "icon" and "unlisted" refer to the same good object, so the key alone decides which one stays.
  EXPECT_EQ(root->values.size(), 1u);
  const Node* node = root->value("icon")->node();
  ASSERT_TRUE(node);
  // The index key is decoded into the node's own `index` member and is not counted among `values`,
  // which leaves just "siteName".
  EXPECT_EQ(node->values.size(), 1u);
  EXPECT_EQ(*node->value("siteName")->string(), "Site");
  EXPECT_EQ(node->index, 7);
  EXPECT_FALSE(node->tint);
}

// Places refused classes under keys that are otherwise kept, so a missing entry can be blamed on
// the class and not on the key.
TEST(DecodeArchive, ValuesOfClassesOutsideTheAllowedSetAreLeftOut) {
  KeyedArchiveBuilder a;
  const Uid value =
      a.object({"NSValue", "NSObject"}, {{"NS.rectval", std::string("{{0, 0}, {1, 1}}")}});
  const Uid object = a.object({"NSObject"}, {});
  // One refused element costs the whole array: "ok" is not rescued, and "image" is missing from
  // the root.
  const Uid arrayWithValue = a.array({a.string("ok"), value});
  // An NSNumber written as an object with a class is refused too, even though plain numbers are
  // accepted elsewhere.
  const Uid number =
      a.object({"NSNumber", "NSValue", "NSObject"}, {{"NS.intval", std::int64_t{3}}});
  const auto root = decodeArchive(rootWith(a, {{"title", value},
                                               {"summary", object},
                                               {"image", arrayWithValue},
                                               {"icon", number},
                                               {"siteName", a.string("kept")}}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->values.size(), 1u);
  ASSERT_TRUE(root->value("siteName"));
  EXPECT_EQ(*root->value("siteName")->string(), "kept");
}

TEST(DecodeArchive, ArchivesThatAreNotKeyedArchivesGiveNothing) {
  // Builds an archive that would decode, then lets `edit` change the document's outer parts before
  // writing. Each case thus has a single defect that can explain the refusal.
  auto withRoot = [](auto edit) {
    KeyedArchiveBuilder a;
    const Uid root = a.object(kThing, {{"title", a.string("t")}});
    KeyedArchiveBuilder::Document d;
    edit(a, d);
    return a.archive(root, d);
  };
  LinkPayloadSpec good;
  good.url = "https://example.com";
  // Used for the truncated case. A binary property list is read from the trailer at its end, so
  // keeping the first half loses the table and root information.
  const std::string payload = linkPayload(good);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a property list", "hello, world"},
      {"truncated binary plist", payload.substr(0, payload.size() / 2)},
      {"other archiver", withRoot([](auto&, auto& d) { d.archiver = "NSArchiver"; })},
      {"no $top", withRoot([](auto&, auto& d) { d.omitTop = true; })},
      {"root is a string",
       [] {
         // The builder needs several statements, so the lambda is called on the spot to give the
         // table its bytes.
         KeyedArchiveBuilder a;
         return a.archive(a.string("just a string"));
       }()},
      {"root is an NSArray",
       [] {
         KeyedArchiveBuilder a;
         return a.archive(a.array({}));
       }()},
      {"root is nil",
       [] {
         KeyedArchiveBuilder a;
         return a.archive(KeyedArchiveBuilder::null);
       }()},
      {"root past the end of $objects",
       [] {
         KeyedArchiveBuilder a;
         return a.archive(Uid{99});
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeArchive(c.bytes)) << c.name;

  // A property list that is no dictionary, and one whose $objects is no array.
  auto encode = [](plist_t p) {
    // Takes ownership of `p` and frees it. libplist allocates the output buffer, so it is copied
    // into a string by length, as it may contain zero bytes, and then released.
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(p, &bytes, &length);
    std::string out(bytes, length);
    free(bytes);
    plist_free(p);
    return out;
  };
  EXPECT_FALSE(decodeArchive(encode(plist_new_array())));
  // The archiver name and $top are filled in properly, so $objects being a string is what is left
  // to refuse.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(dict, "$objects", plist_new_string("not an array"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  // The dictionary takes over `top`, so freeing `dict` inside `encode` frees it as well; a
  // separate free would be a double one.
  plist_dict_set_item(dict, "$top", top);
  EXPECT_FALSE(decodeArchive(encode(dict)));
}

// Gathers many malformed objects in one archive. If a failure spread beyond its own value, the
// neighbours or the entire list would disappear.
TEST(DecodeArchive, WrongTypesFailOnlyTheValueThatHasThem) {
  KeyedArchiveBuilder a;
  const Uid url = a.url("https://example.com/ok");
  const std::vector<std::pair<const char*, Uid>> bad = {
      {"NS.relative is a number", a.object({"NSURL", "NSObject"}, {{"NS.base", KeyedArchiveBuilder::null},
                                                                   {"NS.relative", a.integer(5)}})},
      {"NS.base is a string", a.object({"NSURL", "NSObject"}, {{"NS.base", a.string("https://x")},
                                                               {"NS.relative", a.string("y")}})},
      {"relative URL without a base", a.url("just/a/path")},
      {"NS.objects is a string", a.object({"NSArray", "NSObject"}, {{"NS.objects", std::string("x")}})},
      {"NS.objects holds nil", a.array({a.string("x"), KeyedArchiveBuilder::null})},
      {"NS.objects points past the end", a.array({Uid{100000}})},
      {"keys and objects differ in length", a.dictionary({a.string("k")}, {})},
      {"NS.time is a string", a.object({"NSDate", "NSObject"}, {{"NS.time", std::string("yesterday")}})},
      {"NS.data is a string", a.object({"NSData", "NSObject"}, {{"NS.data", std::string("x")}})},
      {"NS.string is a number", a.object({"NSString", "NSObject"}, {{"NS.string", std::int64_t{1}}})},
      {"class record without $classname", [&] {
         // Raw property list nodes are used here because the class record itself has to be
         // malformed: it has $classes but no name.
         plist_t record = plist_new_dict();
         plist_dict_set_item(record, "$classes", plist_new_array());
         const Uid cls = a.appendRaw(record);
         plist_t object = plist_new_dict();
         plist_dict_set_item(object, "$class", plist_new_uid(cls.value));
         return a.appendRaw(object);
       }()},
      {"$class is not a UID", [&] {
         plist_t object = plist_new_dict();
         // The integer 1 would be a plausible object number, but a reference must have the UID
         // type and not merely a usable value.
         plist_dict_set_item(object, "$class", plist_new_uint(1));
         return a.appendRaw(object);
       }()},
      {"$class points past the end", [&] {
         plist_t object = plist_new_dict();
         // The number 2^30 lies far beyond the object list, so the class lookup has to check its
         // range before indexing.
         plist_dict_set_item(object, "$class", plist_new_uid(1u << 30));
         return a.appendRaw(object);
       }()},
      {"a plain array in $objects", a.appendRaw(plist_new_array())},
      {"a UID in $objects", a.appendRaw(plist_new_uid(1))},
  };
  // Each bad value sits under "title" of its own node, next to a good URL.
  std::vector<Uid> holders;
  // Holders are added in the order of `bad`, which lets the loop below find the case name by
  // index. The good URL shared by all of them shows that the holder survived.
  for (const auto& [name, uid] : bad)
    holders.push_back(a.object(kThing, {{"title", uid}, {"URL", url}}));
  // A value stored inline where a reference belongs is not an object either.
  holders.push_back(a.object(kThing, {{"title", std::string("inline")}, {"URL", url}}));
  const auto root = decodeArchive(rootWith(a, {{"image", a.array(holders)}}));
  ASSERT_TRUE(root);
  const ArchiveArray* list = root->value("image") ? root->value("image")->array() : nullptr;
  ASSERT_TRUE(list);
  // The extra one is the inline value. An exact count matters because a holder dropped from the
  // list would shift the later ones against their names.
  ASSERT_EQ(list->items.size(), bad.size() + 1);
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    const Node* node = list->items[i].node();
    const char* name = i < bad.size() ? bad[i].first : "inline value";
    ASSERT_TRUE(node) << name;
    EXPECT_FALSE(node->value("title")) << name;
    ASSERT_TRUE(node->value("URL")) << name;
  }
}

// A key of the wrong type leaves its result unset without failing the node. A colour needs a true
// flag and a numeric red; missing green or blue count as zero, so red 1.0 alone gives "#ff0000".
TEST(DecodeArchive, IndexAndColourKeysAreTypeChecked) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, fixtures::FieldValue>> fields;
    std::optional<std::int64_t> index;
    std::optional<std::string> tint;
  } cases[] = {
      {"integer index",
       {{"richLinkImageAttachmentSubstituteIndex", std::int64_t{3}}},
       3,
       std::nullopt},
      {"negative index",
       {{"richLinkImageAttachmentSubstituteIndex", std::int64_t{-1}}},
       -1,
       std::nullopt},
      {"string index",
       {{"richLinkImageAttachmentSubstituteIndex", std::string("3")}},
       std::nullopt,
       std::nullopt},
      {"colour",
       {{"dominantColor", true},
        {"dominantColor.red", 1.2},
        {"dominantColor.green", 0.5},
        {"dominantColor.blue", -0.1}},
       std::nullopt,
       "#ff8000"},
      {"colour flag false",
       {{"dominantColor", false}, {"dominantColor.red", 1.0}},
       std::nullopt,
       std::nullopt},
      {"no red",
       {{"dominantColor", true}, {"dominantColor.green", 1.0}},
       std::nullopt,
       std::nullopt},
      {"only red", {{"dominantColor", true}, {"dominantColor.red", 1.0}}, std::nullopt, "#ff0000"},
      {"integer components",
       {{"dominantColor", true},
        {"dominantColor.red", std::int64_t{1}},
        {"dominantColor.green", std::int64_t{0}},
        {"dominantColor.blue", std::int64_t{1}}},
       std::nullopt,
       "#ff00ff"},
      {"string component",
       {{"dominantColor", true}, {"dominantColor.red", std::string("red")}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    KeyedArchiveBuilder a;
    std::vector<Field> fields;
    for (const auto& [k, v] : c.fields) fields.push_back({k, v});
    const auto root = decodeArchive(a.archive(a.object(kThing, fields)));
    ASSERT_TRUE(root) << c.name;
    // Comparing optionals tells an absent index from a present one, so -1 is kept as a real value
    // and is not treated as "none".
    EXPECT_EQ(root->index, c.index) << c.name;
    EXPECT_EQ(root->tint, c.tint) << c.name;
  }
}

TEST(TintFromComponents, RoundsHalvesAwayFromZeroAndClamps) {
  // Non-finite components need a defined result, because converting NaN or infinity to an integer
  // is undefined in C++. NaN and minus infinity become 00 and plus infinity ff, giving "#00ff00".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The row with 1.5/255 and 2.5/255 tells the rounding modes apart: the halves go to 2 and 3,
  // where rounding to even would give 2 twice.
  const struct {
    double r, g, b;
    const char* tint;
  } cases[] = {
      {1.2, 0.5, -0.1, "#ff8000"},  // 0.5 * 255 = 127.5 -> 128
      {0, 0, 0, "#000000"},
      {1, 1, 1, "#ffffff"},
      {1.5 / 255, 2.5 / 255, 0.4 / 255, "#020300"},
      {nan, inf, -inf, "#00ff00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tintFromComponents(c.r, c.g, c.b), c.tint) << c.tint;
}

// Covers three loops: two nodes naming each other, an array containing itself and a URL that is
// its own base.
TEST(DecodeArchive, CyclesEndAndFailTheReferenceThatCloses) {
  KeyedArchiveBuilder a;
  // `reserve` gives out the Uids before the objects have contents, which is what lets two objects
  // refer to each other.
  const Uid first = a.reserve();
  const Uid second = a.reserve();
  a.setObject(first, kThing, {{"image", second}, {"title", a.string("first")}});
  a.setObject(second, kThing, {{"icon", first}, {"title", a.string("second")}});
  const Uid selfArray = a.reserve();
  // The array's only element is itself. That element fails as a cycle, and since an array fails
  // with any of its elements, the whole "summary" value goes.
  a.setRaw(selfArray, [&] {
    plist_t dict = plist_new_dict();
    plist_t items = plist_new_array();
    plist_array_append_item(items, plist_new_uid(selfArray.value));
    plist_dict_set_item(dict, "NS.objects", items);
    plist_dict_set_item(dict, "$class",
                        plist_new_uid(a.classRecord({"NSArray", "NSObject"}).value));
    return dict;
  }());
  const Uid selfURL = a.reserve();
  a.setObject(selfURL, {"NSURL", "NSObject"},
              {{"NS.base", selfURL}, {"NS.relative", a.string("x")}});
  const Uid root =
      a.object(kThing, {{"URL", selfURL}, {"summary", selfArray}, {"richLinkMetadata", first}});

  const auto decoded = decodeArchive(a.archive(root));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->value("URL"));
  EXPECT_FALSE(decoded->value("summary"));
  // Decoding enters `first`, then `second`, whose "icon" leads back to `first` while that is still
  // in progress. Just that closing reference is dropped; both nodes keep their other values.
  const Node* f = decoded->value("richLinkMetadata")->node();
  ASSERT_TRUE(f);
  const Node* s = f->value("image") ? f->value("image")->node() : nullptr;
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->value("title")->string(), "second");
  EXPECT_FALSE(s->value("icon"));
}

// Nesting past the limit cuts the chain but still gives a root. The depth lies in the references,
// as the objects themselves sit side by side in one flat list.
TEST(DecodeArchive, DeepNestingStopsAtTheDepthLimit) {
  KeyedArchiveBuilder a;
  Uid inner = a.string("bottom");
  // Each pass wraps the previous object, so `inner` ends as the outermost node and serves as the
  // root.
  for (int i = 0; i < 10000; ++i) inner = a.object(kThing, {{"image", inner}});
  const auto root = decodeArchive(a.archive(inner));
  ASSERT_TRUE(root);
  int depth = 0;
  for (const Node* n = &*root; n; n = n->value("image") ? n->value("image")->node() : nullptr)
    ++depth;
  // The bounds leave a few levels of slack, so the test fixes the limit without depending on
  // exactly how the root and the cut-off value are counted.
  EXPECT_GE(depth, maxDepth - 2);
  EXPECT_LE(depth, maxDepth + 1);
}

TEST(DecodeArchive, SharedObjectsAreDecodedOnceAndHugeCountsStayCheap) {
  KeyedArchiveBuilder a;
  // 60 levels of arrays holding the level below twice: 2^60 paths, 60 objects.
  Uid level = a.string("leaf");
  // Decoding each reference afresh would double the work per level and never finish; remembering
  // finished objects makes it one decode per level.
  for (int i = 0; i < 60; ++i) level = a.array({level, level});
  // One array of 200000 references to the same string.
  const Uid word = a.string("word");
  const Uid wide = a.array(std::vector<Uid>(200000, word));
  const auto root = decodeArchive(rootWith(a, {{"image", level}, {"icon", wide}}));
  ASSERT_TRUE(root);
  const ArchiveArray* top = root->value("image")->array();
  ASSERT_TRUE(top);
  ASSERT_EQ(top->items.size(), 2u);
  // `array` returns pointers, so this compares addresses: equal copies would fail, and just a
  // shared result passes.
  EXPECT_EQ(top->items[0].array(), top->items[1].array());  // one shared object
  ASSERT_TRUE(root->value("icon"));
  // No element may be lost either: sharing saves memory, but the array keeps its full length.
  EXPECT_EQ(root->value("icon")->array()->items.size(), 200000u);
}

// A binary plist of `levels` arrays, each holding the next `width` times:
// written by hand, since libplist's own writer recurses as deeply as its
// reader and never shares containers.
std::string nestedArrays(std::size_t levels, bool cycle = false, int width = 1) {
  // The layout is header, objects, offset table, trailer. With levels = 3 and width = 1 the arrays
  // start at 8, 13 and 18, the table starts at 19, and the whole is 19 + 12 + 32 = 63 bytes.
  std::string b = "bplist00";
  std::vector<std::uint32_t> offsets;
  // Binary property lists store numbers with the highest byte first, so the shift starts at 24.
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(b.size()));
    // The last array is empty and ends the chain, unless a cycle is wanted; then it refers back to
    // object 0.
    if (i + 1 == levels && !cycle) {
      b.push_back(static_cast<char>(0xA0));
    } else {
      // The low four bits of the marker hold the element count, and 15 there means that a longer
      // count follows, so `width` must stay below 15.
      b.push_back(static_cast<char>(0xA0 | width));
      for (int k = 0; k < width; ++k)
        put32(static_cast<std::uint32_t>(i + 1 == levels ? 0 : i + 1));
    }
  }
  const std::uint64_t table = b.size();
  for (std::uint32_t o : offsets) put32(o);
  // Bytes left at zero matter too: 16 to 23 hold the number of the top object, so object 0, the
  // outermost array, is the root.
  std::string trailer(32, '\0');
  trailer[6] = 4;  // offset size
  trailer[7] = 4;  // reference size
  // Writes two 64-bit numbers, highest byte first: the object count at 8 and the table position at
  // 24. For 300 levels, 0x012C, byte 14 becomes 01 and byte 15 becomes 2C.
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>((std::uint64_t{levels} >> (56 - 8 * i)) & 0xFF);
    trailer[24 + i] = static_cast<char>((table >> (56 - 8 * i)) & 0xFF);
  }
  return b + trailer;
}

// Running out of stack would kill the test process instead of failing an expectation, so getting a
// result back at all is part of what is tested.
TEST(DecodeArchive, DeeplyNestedOrCyclicPropertyListsAreRefusedWithoutCrashing) {
  // libplist itself would run out of stack on the first one.
  EXPECT_FALSE(decodeArchive(nestedArrays(200000)));
  EXPECT_FALSE(decodeArchive(nestedArrays(1000, /*cycle=*/true)));
  EXPECT_FALSE(decodeArchive(nestedArrays(300)));
  // 60 arrays holding the next twice: 340 bytes that libplist would unfold
  // into 2^60 nodes.
  EXPECT_FALSE(decodeArchive(nestedArrays(60, false, 2)));
  // Shallow nesting still reaches the archive checks (and fails there: no dictionary).
  EXPECT_FALSE(decodeArchive(nestedArrays(3)));
  // A real archive passes the shape check.
  LinkPayloadSpec link;
  link.url = "https://example.com";
  // The counterpart to the refusals: without it, a shape check that turned everything away would
  // pass this test.
  EXPECT_TRUE(decodeArchive(linkPayload(link)));
  // Deep XML is parsed by libplist without recursion trouble and is no archive.
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // All opening tags come first and all closing tags after, giving one balanced chain 100000
  // arrays deep.
  for (int i = 0; i < 100000; ++i) xml += "<array>";
  for (int i = 0; i < 100000; ++i) xml += "</array>";
  xml += "</plist>";
  EXPECT_FALSE(decodeArchive(xml));
}

}  // namespace
}  // namespace quorvel::messages
