/*
 * Checks how a handle from the Messages database is turned into a contact's name. The tests build
 * up in layers: first the prefixed keys that phone numbers and addresses are reduced to, then
 * lookups that succeed when a stored entry and a handle agree on a key, then who owns a key when
 * persons collide, and last how applyNames uses the matches to retitle a chat. Most tests are
 * tables whose failure message prints the input or a label, so a new case normally needs only a
 * new row.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages/ContactNames.h"

namespace quorvel::messages {
namespace {

using Person = ContactNames::Person;

// The first key is the full run of ASCII digits, and fewer than five digits give no key. Ten
// digits add a form with a leading 1, and more than ten add the last ten: 442079460958 also yields
// 2079460958. Lengths from five to nine stand alone.
TEST(PhoneKeys, NormalisesDigitsAndAddsTheNationalForm) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"+1 (555) 123-4567", {"p:15551234567", "p:5551234567"}},
      {"555.123.4567", {"p:5551234567", "p:15551234567"}},
      {"tel:+1-555-555-0100", {"p:15555550100", "p:5555550100"}},
      {"+44 20 7946 0958", {"p:442079460958", "p:2079460958"}},
      {"12345", {"p:12345"}},
      {"123 456 789", {"p:123456789"}},
      {"ab1c2-3d4e5", {"p:12345"}},
      {"1234", {}},
      {"+1 23", {}},
      {"", {}},
      {"no digits", {}},
      // Digits of other scripts do not count.
      {"\u0665\u0665\u0665\u0661\u0662\u0663\u0664\u0665\u0666\u0667", {}},
      {"\uFF15\uFF15\uFF15\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17 99", {}},
  };
  for (const auto& c : cases) {
    // Vectors are compared in order, so the full number has to come before the derived form.
    EXPECT_EQ(phoneKeys(c.text), c.keys) << c.text;
  }
}

// Only the ends are trimmed; a space inside the address stays. Unlike phoneKeys there is always a
// key, and empty text gives the bare prefix "e:".
TEST(EmailKey, TrimsHorizontalSpaceAndLowerCases) {
  struct Case {
    const char* text;
    const char* key;
  };
  // Full case mapping can lengthen the text: U+0130 becomes "i" followed by U+0307, which a
  // mapping of one character to one character could not produce.
  const Case cases[] = {
      {"Anna@Example.COM", "e:anna@example.com"},
      {"  anna@example.com\t", "e:anna@example.com"},
      // No-break space and ideographic space are space separators.
      {"\u00A0anna@example.com\u3000", "e:anna@example.com"},
      // Line breaks are not horizontal space and stay.
      {"anna@example.com\n", "e:anna@example.com\n"},
      {"\u00C9LODIE@Exemple.FR", "e:\u00E9lodie@exemple.fr"},
      // Locale-independent full case mapping.
      {"\u0130@x.tr", "e:i\u0307@x.tr"},
      {"a b@c.d", "e:a b@c.d"},
      {"", "e:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emailKey(c.text), c.key) << c.text;
  }
}

// Two spellings match when their key sets overlap. "020 7946 0958" has eleven digits, so its last
// ten are 2079460958, the same ten that +44 20 7946 0958 ends in. "555 1234" and "+1 555 1234"
// have seven and eight digits, get no shortened form and so never meet.
TEST(ContactNamesLookup, MatchesPhoneAndEmailFormsInBothDirections) {
  struct Case {
    const char* stored;  // as the contact has it
    const char* handle;  // as the Messages database has it
    bool matches;
  };
  const Case cases[] = {
      {"+1 (555) 123-4567", "5551234567", true},
      {"555-123-4567", "+15551234567", true},
      {"(555) 123 4567", "555.123.4567", true},
      {"+44 20 7946 0958", "+442079460958", true},
      {"+44 20 7946 0958", "2079460958", true},       // last ten digits
      {"020 7946 0958", "+44 20 7946 0958", true},    // trunk 0 and country code meet on ten
      {"+1 555 123 4567", "+44 555 123 4567", true},  // the last ten digits are all that count
      {"12345", "12-345", true},
      {"1234", "1234", false},
      {"555 1234", "+1 555 1234", false},
      {" Anna@EXAMPLE.com ", "anna@example.com", true},
      {"anna@example.com", "\tAnna@Example.Com", true},
      {"anna@example.com", "anna@example.org", false},
  };
  for (const auto& c : cases) {
    Person person{"Anna Berg", "Anna", {}, {}};
    // The stored text goes into the list its kind belongs to, using the same at sign that decides
    // how a handle is looked up.
    if (std::string_view(c.stored).find('@') != std::string_view::npos) {
      person.emails.push_back(c.stored);
    } else {
      person.phones.push_back(c.stored);
    }
    auto names = ContactNames::fromPersons({person});
    const Person* found = names.lookup(c.handle);
    EXPECT_EQ(found != nullptr, c.matches) << c.stored << " / " << c.handle;
    if (found) {
      EXPECT_EQ(found->name, "Anna Berg");
    }
  }
}

// The digits in front of the at sign equal the stored number, so taking phone keys from an address
// would wrongly name a stranger.
TEST(ContactNamesLookup, AHandleWithAnAtSignIsLookedUpOnlyAsAnAddress) {
  auto names = ContactNames::fromPersons({{"Phone Only", "Phone", {"5551234567"}, {}}});
  EXPECT_EQ(names.lookup("5551234567@example.com"), nullptr);
  EXPECT_NE(names.lookup("5551234567"), nullptr);
}

// "555 123 4567" claims both 5551234567 and 15551234567, so the second person's "+1 555 123 4567"
// finds both keys taken. Losing those does not drop the second person, who is still found by
// 5550001111. The order of the input list therefore matters.
TEST(ContactNamesIndex, TheFirstPersonToClaimAKeyKeepsIt) {
  auto names = ContactNames::fromPersons({
      {"First", "F", {"555 123 4567"}, {"shared@example.com"}},
      {"Second", "S", {"+1 555 123 4567", "555 000 1111"}, {"SHARED@example.com"}},
  });
  struct Case {
    const char* handle;
    const char* name;
  };
  const Case cases[] = {
      {"+15551234567", "First"},
      {"5551234567", "First"},
      {"shared@example.com", "First"},
      {"5550001111", "Second"},
  };
  for (const auto& c : cases) {
    const Person* found = names.lookup(c.handle);
    // The assertion has to stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.handle;
    EXPECT_EQ(found->name, c.name) << c.handle;
  }
}

// Persons without a name add no keys at all, which is why the index reports itself empty although
// one person was passed in.
TEST(ContactNamesIndex, APersonWithoutANameNeverMatches) {
  auto unnamedOnly = ContactNames::fromPersons({{"", "", {"5551234567"}, {"x@example.com"}}});
  EXPECT_TRUE(unnamedOnly.empty());
  EXPECT_EQ(unnamedOnly.lookup("5551234567"), nullptr);
  EXPECT_EQ(unnamedOnly.lookup("x@example.com"), nullptr);

  // Nor does it hold the key back from a named person after it.
  auto both =
      ContactNames::fromPersons({{"", "", {"5551234567"}, {}}, {"Named", "N", {"5551234567"}, {}}});
  ASSERT_NE(both.lookup("5551234567"), nullptr);
  EXPECT_EQ(both.lookup("5551234567")->name, "Named");
}

ImportChat chatOf(const char* id, std::string name, std::vector<std::string> handles) {
  ImportChat chat;
  chat.id = id;
  chat.name = std::move(name);
  // This must run before the handles are moved away below, or the size would no longer be that of
  // the list.
  chat.group = handles.size() > 1;
  chat.handles = std::move(handles);
  chat.service = "iMessage";
  return chat;
}

TEST(ApplyNames, TitlesAndNamesFollowTheMatchedHandles) {
  auto contacts = ContactNames::fromPersons({
      {"Anna Berg", "Annie", {"+1 (555) 123-4567"}, {}},
      {"Bob Stone", "Bob", {}, {"bob@example.com"}},
      {"Carla Diaz", "Carla Diaz", {"555 000 2222"}, {}},
  });
  using Names = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    ImportChat chat;
    std::string title;
    std::optional<Names> names;
  };
  // Case c6 differs from a generated title only by the missing space after the comma, which is
  // enough for it to be kept.
  const Case cases[] = {
      {"one-to-one titled by its handle takes the full name",
       chatOf("c1", "5551234567", {"5551234567"}), "Anna Berg", Names{{"5551234567", "Anna Berg"}}},
      {"group titled by its handles takes short names, unmatched keep the handle",
       chatOf("c2", "5551234567, +15559999999, Bob@Example.com",
              {"5551234567", "+15559999999", "Bob@Example.com"}),
       "Annie, +15559999999, Bob",
       Names{{"5551234567", "Anna Berg"}, {"Bob@Example.com", "Bob Stone"}}},
      {"a short name equal to the full name (no nickname or given name)",
       chatOf("c3", "+15550002222, bob@example.com", {"+15550002222", "bob@example.com"}),
       "Carla Diaz, Bob", Names{{"+15550002222", "Carla Diaz"}, {"bob@example.com", "Bob Stone"}}},
      {"a chat the person named keeps its title but gets names",
       chatOf("c4", "Weekend plans", {"5551234567", "bob@example.com"}), "Weekend plans",
       Names{{"5551234567", "Anna Berg"}, {"bob@example.com", "Bob Stone"}}},
      {"a one-to-one chat the person named keeps its title", chatOf("c5", "Mum", {"5551234567"}),
       "Mum", Names{{"5551234567", "Anna Berg"}}},
      {"a title that only resembles the handles is the person's own",
       chatOf("c6", "5551234567,bob@example.com", {"5551234567", "bob@example.com"}),
       "5551234567,bob@example.com",
       Names{{"5551234567", "Anna Berg"}, {"bob@example.com", "Bob Stone"}}},
      {"no handle matches: unchanged and no names", chatOf("c7", "+15559999999", {"+15559999999"}),
       "+15559999999", std::nullopt},
      {"no handles: unchanged", chatOf("c8", "", {}), "", std::nullopt},
  };
  for (const auto& c : cases) {
    ImportChat out = contacts.applyNames(c.chat);
    EXPECT_EQ(out.name, c.title) << c.what;
    EXPECT_EQ(out.names, c.names) << c.what;
    // Apart from title and names the chat must come through unchanged, including the handles as
    // originally spelled.
    EXPECT_EQ(out.id, c.chat.id) << c.what;
    EXPECT_EQ(out.handles, c.chat.handles) << c.what;
    EXPECT_EQ(out.group, c.chat.group) << c.what;

    // What the page receives: `names` only when something matched.
    auto json = toJson(out);
    EXPECT_EQ(json["name"], c.title) << c.what;
    // An absent map has to leave the key out of the JSON altogether, not appear as null or an
    // empty object.
    if (c.names) {
      EXPECT_EQ(json.at("names"), nlohmann::json(*c.names)) << c.what;
    } else {
      EXPECT_FALSE(json.contains("names")) << c.what;
    }
  }
}

// A default-constructed index is usable: it matches nothing, so the generated title stays and
// `names` stays unset.
TEST(ApplyNames, AnEmptyIndexChangesNothing) {
  ContactNames none;
  ImportChat out = none.applyNames(chatOf("c", "5551234567", {"5551234567"}));
  EXPECT_EQ(out.name, "5551234567");
  EXPECT_FALSE(out.names.has_value());
}

}  // namespace
}  // namespace quorvel::messages
