// libFuzzer target: keyed archives built from the fuzzer's bytes as a recipe
// (objects, class names, keys, UID references), so that mutations reach the
// decoder's object graph (cycles, wrong types, disallowed classes, shared
// objects) instead of mostly breaking the plist container.
#include <fuzzer/FuzzedDataProvider.h>
#include <plist/plist.h>

#include <array>
#include <cstdlib>
#include <string>

#include "messages/KeyedArchive.h"
#include "messages/RichLink.h"

namespace {

// PickValueInArray selects by index, so adding, removing or reordering entries changes the archive
// that a stored corpus input turns into. The same holds for the two tables below.
constexpr std::array kClassNames = {"NSURL",
                                    "NSArray",
                                    "NSMutableArray",
                                    "NSDictionary",
                                    "NSMutableDictionary",
                                    "NSDate",
                                    "NSData",
                                    "NSMutableData",
                                    "NSString",
                                    "NSMutableString",
                                    "NSValue",
                                    "NSObject",
                                    "NSNumber",
                                    "RichLink",
                                    "LPLinkMetadata",
                                    "LPImage",
                                    "LPVideo",
                                    ""};
// One object may draw the same key twice; the later value then replaces the earlier one. Because
// "$class" is in the table, a field can also overwrite the class reference with a number, a string
// or a list.
constexpr std::array kKeys = {"NS.base",
                              "NS.relative",
                              "NS.objects",
                              "NS.keys",
                              "NS.time",
                              "NS.data",
                              "NS.string",
                              "richLinkMetadata",
                              "URL",
                              "originalURL",
                              "title",
                              "summary",
                              "siteName",
                              "image",
                              "icon",
                              "video",
                              "richLinkImageAttachmentSubstituteIndex",
                              "dominantColor",
                              "dominantColor.red",
                              "dominantColor.green",
                              "dominantColor.blue",
                              "$class"};
constexpr std::array kStrings = {
    "https://example.com/a", "../b?c#d",        "", "$null", "Title  ", "no scheme",
    "http://[::1",           "\xF0\x9F\x91\x8D"};

// Returns one new node that the caller must attach to the tree, which then owns it. The object
// list has objects + 1 entries, counting "$null" at index 0, so a UID of up to objects + 2 can
// dangle: with 3 objects, 0 to 3 exist while 4 and 5 point past the end.
plist_t scalar(FuzzedDataProvider& in, std::size_t objects) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return plist_new_uid(in.ConsumeIntegralInRange<std::uint64_t>(0, objects + 2));
    case 1:
      return plist_new_uint(in.ConsumeIntegral<std::uint64_t>());
    case 2:
      return plist_new_real(in.ConsumeFloatingPoint<double>());
    case 3:
      return plist_new_bool(in.ConsumeBool());
    // A bare list of UIDs is the form "NS.objects" and "NS.keys" take in a keyed archive. The
    // count may be 0, and the same UID may occur more than once.
    case 4: {
      plist_t list = plist_new_array();
      const int n = in.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < n; ++i)
        plist_array_append_item(
            list, plist_new_uid(in.ConsumeIntegralInRange<std::uint64_t>(0, objects + 2)));
      return list;
    }
    case 5:
      return plist_new_string(in.PickValueInArray(kStrings));
    // Draws 6, the one value left in the range. The node gets its own copy of up to 16 bytes, so
    // the local string may go away on return.
    default: {
      const std::string bytes = in.ConsumeRandomLengthString(16);
      return plist_new_data(bytes.data(), bytes.size());
    }
  }
}

}  // namespace

// Once the input runs out, the provider keeps answering with the lowest value of each range, so
// even an empty input produces a complete archive.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Drawn first because the upper bound of each UID below is computed from it.
  const std::size_t objects = in.ConsumeIntegralInRange<std::size_t>(1, 48);
  plist_t list = plist_new_array();
  // Index 0 of the object list is the format's null. Filling it here and starting the loop at 1
  // keeps i equal to the index that a UID must carry to reach the entry.
  plist_array_append_item(list, plist_new_string("$null"));
  for (std::size_t i = 1; i <= objects; ++i) {
    // Values 2 and 3 both lead to the last branch, so half of the range makes objects, a quarter
    // plain values and a quarter class records.
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind == 0) {
      plist_array_append_item(list, scalar(in, objects));
    } else if (kind == 1) {  // a class record
      plist_t record = plist_new_dict();
      const char* name = in.PickValueInArray(kClassNames);
      plist_dict_set_item(record, "$classname", plist_new_string(name));
      // The chain names the class alone, without its superclasses, and always agrees with
      // "$classname".
      plist_t chain = plist_new_array();
      plist_array_append_item(chain, plist_new_string(name));
      plist_dict_set_item(record, "$classes", chain);
      plist_array_append_item(list, record);
    } else {  // an object
      plist_t object = plist_new_dict();
      // The reference is drawn blindly: it may hit a class record, a plain value, the object
      // itself or the index just past the end. It is set before the fields, so that a "$class"
      // field can still replace it.
      plist_dict_set_item(object, "$class",
                          plist_new_uid(in.ConsumeIntegralInRange<std::uint64_t>(0, objects + 1)));
      const int fields = in.ConsumeIntegralInRange(0, 6);
      for (int f = 0; f < fields; ++f)
        plist_dict_set_item(object, in.PickValueInArray(kKeys), scalar(in, objects));
      plist_array_append_item(list, object);
    }
  }
  plist_t archive = plist_new_dict();
  plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(archive, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  // The root may be 0, which is "$null", or objects + 1, which does not exist.
  plist_dict_set_item(top, "root",
                      plist_new_uid(in.ConsumeIntegralInRange<std::uint64_t>(0, objects + 1)));
  plist_dict_set_item(archive, "$top", top);
  // With this the archive owns the whole tree, so the single plist_free below releases every node.
  plist_dict_set_item(archive, "$objects", list);

  // Stays null if serialising fails, which the check after plist_free relies on.
  char* bytes = nullptr;
  uint32_t length = 0;
  if (in.ConsumeBool())
    plist_to_xml(archive, &bytes, &length);
  else
    plist_to_bin(archive, &bytes, &length);
  plist_free(archive);
  if (!bytes) return 0;
  // The view borrows the buffer, so std::free has to wait until both decoding calls are done.
  const std::string_view payload(bytes, length);
  (void)quorvel::messages::decodeArchive(payload);
  const auto meta = quorvel::messages::linkMetadata(payload);
  if (meta && meta->url.find(':') == std::string::npos) std::abort();  // always absolute
  std::free(bytes);
  return 0;
}
