/*
 * Checks how vCard text becomes a list of persons, and how that list becomes an index searched by
 * phone number. Most tests build card text in memory and compare the parsed persons field by
 * field. The folder tests write such text into a temporary directory and go through
 * loadContactNames, whose result answers lookup with a pointer, or null for an unknown handle. The
 * last test runs the default sources in a child process, because the data directory comes from the
 * environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/AddressBook.h"
#include "tests/messages/ContactsTestSupport.h"

namespace quorvel::messages {
namespace {

using namespace quorvel::messages::contactstest;
using Person = ContactNames::Person;
using namespace std::chrono_literals;

// Keeps order and empty names, so one comparison checks which cards were read, their sequence and
// any card without a name.
std::vector<std::string> namesOf(const std::vector<Person>& persons) {
  std::vector<std::string> names;
  for (const auto& person : persons) names.push_back(person.name);
  return names;
}

// The short name is the nickname if there is one ("Annie" over "Anna"), then the given name from
// N, and otherwise the full name or organisation. Phones and addresses keep their written form
// apart from decoding: "555\,123" becomes "555,123", while a "tel:" prefix stays.
TEST(VCardText, ReadsNamesPhonesAndAddressesOfEveryVersion) {
  struct Case {
    const char* what;
    std::string card;
    Person person;
  };
  // Unfolding removes the line break and just one space, so "Anna", a break and two spaces before
  // "Berg" give "Anna Berg", while "exa" and "mple.com" join without a gap. N lists family, given,
  // middle, prefix and suffix: "Doe;John;Quincy;Dr.;Jr." reads "Dr. John Quincy Doe Jr.". The
  // literal is split after "\xE9" because the following "e" is a hex digit and would be taken into
  // the escape.
  const Case cases[] = {
      {"2.1 quoted-printable UTF-8 with soft breaks after plain and encoded characters",
       "BEGIN:VCARD\r\nVERSION:2.1\r\n"
       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BC=\r\nrgen;;;\r\n"
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=\r\n=C3=BCller\r\n"
       "TEL;CELL;PREF:+1 (555) 123-4567\r\nTEL;HOME:555 000 1111\r\n"
       "EMAIL;INTERNET:juergen@example.de\r\nEND:VCARD\r\n",
       {"J\u00FCrgen M\u00FCller",
        "J\u00FCrgen",
        {"+1 (555) 123-4567", "555 000 1111"},
        {"juergen@example.de"}}},
      {"2.1 bare QUOTED-PRINTABLE in ISO-8859-1 with LF line ends",
       "BEGIN:VCARD\nVERSION:2.1\nFN;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Ren=E9e Lef=\nebvre\n"
       "END:VCARD\n",
       {"Ren\u00E9e Lefebvre", "Ren\u00E9e Lefebvre", {}, {}}},
      {"2.1 8-bit text with a CHARSET parameter",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:Lef\xE8vre;Ren\xE9"
       "e\r\n"
       "END:VCARD\r\n",
       {"Ren\u00E9e Lef\u00E8vre", "Ren\u00E9e", {}, {}}},
      {"3.0 folded lines, grouped properties, escapes and a nickname",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Berg;Anna;;;\r\nFN:Anna\r\n  Berg\r\n"
       "NICKNAME:Annie\r\nitem1.TEL;type=pref:555 0001\r\nitem1.X-ABLabel:_$!<Mobile>!$_\r\n"
       "item2.EMAIL;type=INTERNET:anna@exa\r\n mple.com\r\nTEL;type=WORK:555\\,123\r\n"
       "END:VCARD\r\n",
       {"Anna Berg", "Annie", {"555 0001", "555,123"}, {"anna@example.com"}}},
      {"4.0 without FN: the name is built from N",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Doe;John;Quincy;Dr.;Jr.\r\n"
       "TEL;VALUE=uri;TYPE=cell:tel:+1-555-555-0100\r\nEND:VCARD\r\n",
       {"Dr. John Quincy Doe Jr.", "John", {"tel:+1-555-555-0100"}, {}}},
      {"no personal name: the organisation",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nORG:Acme\\, Inc.;Sales\r\nTEL:555 000 9999\r\n"
       "END:VCARD\r\n",
       {"Acme, Inc.", "Acme, Inc.", {"555 000 9999"}, {}}},
      {"neither name nor organisation",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:555 000 8888\r\nEMAIL:nobody@example.com\r\n"
       "END:VCARD\r\n",
       {"", "", {"555 000 8888"}, {"nobody@example.com"}}},
      {"2.1 full name with an unescaped semicolon",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Smith;John\r\nFN:Smith; John\r\nEND:VCARD\r\n",
       {"Smith; John", "John", {}, {}}},
      {"CR line ends and white space around values",
       "BEGIN:VCARD\rVERSION:3.0\rFN:  Zoe Quinn \rEMAIL: Zoe@Example.com \rEND:VCARD\r",
       {"Zoe Quinn", "Zoe Quinn", {}, {"Zoe@Example.com"}}},
  };
  for (const auto& c : cases) {
    auto persons = readVCardText(c.card);
    // Stops the test on a wrong count, since persons[0] below would not exist for an empty result.
    ASSERT_EQ(persons.size(), 1u) << c.what;
    EXPECT_EQ(persons[0].name, c.person.name) << c.what;
    EXPECT_EQ(persons[0].shortName, c.person.shortName) << c.what;
    EXPECT_EQ(persons[0].phones, c.person.phones) << c.what;
    EXPECT_EQ(persons[0].emails, c.person.emails) << c.what;
  }
}

TEST(VCardText, SplitsManyCardsAndSkipsMalformedOnes) {
  // The text opens with a UTF-8 byte order mark, which must not hide the first BEGIN. It has its
  // own literal because the "B" of BEGIN would otherwise extend the "\xBF" escape.
  const std::string text =
      "\xEF\xBB\xBF"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:One\r\nEND:VCARD\r\n"
      "stray text between cards\r\n"
      "begin:vcard\nversion:3.0\nfn:Two\nend:vcard\n"
      // Never ends: dropped, and the card after it is still read.
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Unfinished\r\nTEL:555 111 2222\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Three\r\nEND:VCARD\r\n"
      // A folded BEGIN line and an AGENT's nested card, whose name is not this card's.
      "BEGIN:VCA\r\n RD\r\nVERSION:2.1\r\nFN:Four\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\n"
      "FN:Assistant\r\nEND:VCARD\r\nTEL:555 333 4444\r\nEnd:VCard   \r\n"
      // A quoted-printable value ending in a stray "=" does not swallow the END.
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=QUOTED-PRINTABLE:Fo=C3=BCr and a half=\r\n"
      "END:VCARD\r\n"
      // Lines the parser cannot read do not cost the card its name.
      "BEGIN:VCARD\r\nVERSION:3.0\r\n:::\r\n;;bad;;\r\nFN:Five\r\nEND:VCARD\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Truncated at the end of the file";
  auto persons = readVCardText(text);
  // Neither "Unfinished" nor the card cut off by the end of the text appears, as both lack an END.
  // The nested "Assistant" is no person of its own, and the surplus END after "Five" adds nothing.
  EXPECT_EQ(namesOf(persons), (std::vector<std::string>{"One", "Two", "Three", "Four",
                                                        "Fo\u00FCr and a half", "Five"}));
  ASSERT_EQ(persons.size(), 6u);
  // The number follows the nested card's END, so finding it on "Four" shows that this END did not
  // close the outer card.
  EXPECT_EQ(persons[3].phones, (std::vector<std::string>{"555 333 4444"}));
}

// A NUL byte would end the card where it stands; ending inside a
// quoted-printable escape ("J=") made the parser read past the end of the
// text. The card must read whole, as if the NUL were not there.
TEST(VCardText, NulBytesInsideACardAreDropped) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string card;
    Person person;
  };
  // The s suffix keeps the whole literal, whereas a conversion from const char* would stop at the
  // first NUL. "\0C3" is a NUL and then "C3", because C is not an octal digit.
  const Case cases[] = {
      {"inside a quoted-printable escape",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=QUOTED-PRINTABLE:J=\0C3=BCrgen\r\n"
       "TEL:+1 555 123 4567\r\nEND:VCARD\r\n"s,
       {"J\u00FCrgen", "J\u00FCrgen", {"+1 555 123 4567"}, {}}},
      {"in a plain value",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\0 Lee\r\nTEL:555 0103\r\nEND:VCARD\r\n"s,
       {"Ann Lee", "Ann Lee", {"555 0103"}, {}}},
      {"several, in the BEGIN line and before a name",
       "BEGIN:\0VCARD\r\nVERSION:3.0\r\n\0\0FN:Bo\r\nEMAIL:bo@example.com\r\nEND:VCARD\r\n"s,
       {"Bo", "Bo", {}, {"bo@example.com"}}},
  };
  for (const auto& c : cases) {
    auto persons = readVCardText(c.card);
    ASSERT_EQ(persons.size(), 1u) << c.what;
    EXPECT_EQ(persons[0].name, c.person.name) << c.what;
    EXPECT_EQ(persons[0].shortName, c.person.shortName) << c.what;
    EXPECT_EQ(persons[0].phones, c.person.phones) << c.what;
    EXPECT_EQ(persons[0].emails, c.person.emails) << c.what;
  }
}

TEST(VCardText, NothingToReadGivesNoPersons) {
  // In turn: empty text, lines that form no card, an END without a BEGIN, and a BEGIN without an
  // END.
  for (const char* text : {"", "garbage\n:::\n", "END:VCARD\r\n", "BEGIN:VCARD\r\nFN:x\r\n"}) {
    EXPECT_TRUE(readVCardText(text).empty()) << text;
  }
}

// Needs a case-sensitive file system, since B.vcf and b.vcf must be two separate files.
TEST(VCardFolder, ReadsVcfFilesInNameOrderAndFirstClaimerWins) {
  TempDir dir;
  auto card = [](const char* name, const char* tel) {
    return std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + name + "\r\nTEL:" + tel +
           "\r\nEND:VCARD\r\n";
  };
  writeFile(dir / "b.vcf", card("From b", "555 123 4567") + card("Also b", "555 000 0002"));
  writeFile(dir / "B.vcf", card("From B", "+1 555 123 4567"));
  writeFile(dir / "c.VCF", card("From c", "555 000 0003"));
  writeFile(dir / "a.txt", card("Not a card file", "555 000 0004"));
  writeFile(dir / "d.vcf.bak", card("Not a card file either", "555 000 0005"));
  writeFile(dir / "e.vcf",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:555 000 0006\r\nEND:VCARD\r\n");
  // A directory whose name matches the extension must be neither read as a file nor entered.
  fs::create_directory(dir / "f.vcf");
  writeFile(dir / "f.vcf" / "inner.vcf", card("Nested folder", "555 000 0007"));

  auto persons = readVCardFolder(dir.path());
  // Upper case sorts first, cards within one file keep their order, and the empty name is the card
  // in e.vcf.
  EXPECT_EQ(namesOf(persons),
            (std::vector<std::string>{"From B", "From b", "Also b", "From c", ""}));

  auto names = loadContactNames({dir.path(), false, 1s});
  struct Case {
    const char* handle;
    std::optional<std::string> name;
  };
  // Both "555 123 4567" and "+1 555 123 4567" answer to +15551234567, so two cards compete for
  // that key.
  const Case cases[] = {
      {"+15551234567", "From B"},  // B.vcf sorts before b.vcf
      {"5550000002", "Also b"},     {"5550000003", "From c"},     {"5550000004", std::nullopt},
      {"5550000005", std::nullopt}, {"5550000006", std::nullopt},  // a card without any name
      {"5550000007", std::nullopt},
  };
  for (const auto& c : cases) {
    // Turning null into nullopt keeps "not found" distinct from a person found with an empty name.
    const Person* found = names.lookup(c.handle);
    EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.name) << c.handle;
  }
}

TEST(VCardFolder, AMissingOrUnreadableFolderGivesNoPersons) {
  TempDir dir;
  EXPECT_TRUE(readVCardFolder(dir / "absent").empty());
  writeFile(dir / "file", "not a folder");
  EXPECT_TRUE(readVCardFolder(dir / "file").empty());
  EXPECT_TRUE(loadContactNames({dir / "absent", false, 1s}).empty());
}

TEST(VCardFolder, ConcurrentLoadsEachGetTheWholeIndex) {
  // Requests run on worker threads at the same time; each reads on its own.
  TempDir dir;
  std::string cards;
  // Numbers run from 555 0110000 to 555 0110199, ten distinct digits each, so no two cards share a
  // key.
  for (int i = 0; i < 200; ++i) {
    cards += oneCard(("Person " + std::to_string(i)).c_str(),
                     ("555 01" + std::to_string(10000 + i)).c_str());
  }
  writeFile(dir / "many.vcf", cards);
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing is reallocated.
  std::vector<std::size_t> sizes(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    // The index t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      sizes[t] = loadContactNames({dir.path(), false, 1s}).byKey.size();
    });
  }
  for (auto& thread : threads) thread.join();
  // 200 cards with two keys each make 400.
  for (auto size : sizes) EXPECT_EQ(size, 400u);  // each number also under its country-code form
}

TEST(DefaultAddressBook, ReadsTheContactsFolderOfTheUserDataDirectory) {
  // GLib reads XDG_DATA_HOME once per process, so the check runs in a fresh
  // one (the threadsafe style re-executes this test binary).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir data;
  fs::create_directories(data / "Quorvel" / "Contacts");
  writeFile(data / "Quorvel" / "Contacts" / "people.vcf",
            oneCard("Anna Berg", "555 123 4567"));
  // Set before the child starts, which inherits the environment.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // D-Bus clients commonly find the session bus through these two variables; clearing them keeps
  // the desktop session running the tests out of the result.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  // The child reports through its exit code: 0 needs both the expected folder path and a match for
  // the +1 form of a number stored without it.
  EXPECT_EXIT(
      {
        bool folder =
            defaultAddressBookSources().vcardFolder == data / "Quorvel" / "Contacts";
        auto names = loadContactNames();
        const Person* found = names.lookup("+15551234567");
        bool named = found && found->name == "Anna Berg";
        // The child has its own folder and leaves without running destructors.
        fs::remove_all(data.path());
        std::exit(folder && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::messages
