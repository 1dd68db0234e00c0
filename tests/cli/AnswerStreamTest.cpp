// The answer reader fed by hand: every answer of the tables is cut at every
// place (and byte by byte), and must come out the same as when it arrives in
// one piece: printed, refused or written to a real file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/AnswerStream.h"
#include "core/Base64.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

using quorvel::testsupport::TempDir;

using quorvel::testsupport::entryNames;
using quorvel::testsupport::fileContents;

// The standard fixes the sequence mt19937 gives for a seed, so a failing case fails again with the
// same bytes. The cast keeps the low eight bits of each number, so zero bytes and bytes above 127
// occur too.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// What a caller of the reader can observe: the outcome, the text on both streams and how often the
// waiting callback ran.
struct Result {
  AnswerOutcome outcome;
  std::string out, err;
  int waited = 0;
};

// Feeds the pieces; a piece after the end of the answer is not offered.
Result feed(const std::vector<std::string_view>& pieces, AnswerOptions options) {
  Result result{};
  std::ostringstream out, err;
  // Replaces any callback in the options, which are a copy. It writes to result by reference, so
  // result is declared before the reader and outlives it.
  options.onWaiting = [&] { ++result.waited; };
  {
    // The reader lives in a block of its own, so it is destroyed before the streams are read and
    // before the caller looks at the folder. Whatever its destructor writes or removes is part of
    // what the tests see.
    AnswerReader reader(options, out, err);
    for (auto piece : pieces)
      if (!reader.add(piece)) break;
    // Called also when add has returned false, since the outcome comes from finish alone.
    result.outcome = reader.finish();
  }
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The cuts tried for an answer: every place for short ones, else a spread.
std::vector<std::vector<std::string_view>> cutsOf(std::string_view bytes) {
  // Starts with the answer in one piece, the form the other cuts are measured against. The pieces
  // are views into the caller's string, which must outlive the returned cuts.
  std::vector<std::vector<std::string_view>> cuts{{bytes}};
  // Above 200 bytes the step is at least 5, so the loop below moves on. An answer of 300 bytes
  // gives 300 / 37 = 8 and is cut at 0, 8, 16 and so on up to 296.
  const std::size_t step = bytes.size() <= 200 ? 1 : bytes.size() / 37;
  // The range includes both ends, so the reader is also offered an empty first piece, and for
  // short answers an empty last one. An empty piece must change nothing.
  for (std::size_t at = 0; at <= bytes.size(); at += step)
    cuts.push_back({bytes.substr(0, at), bytes.substr(at)});
  std::vector<std::string_view> pieces;
  const std::size_t size = bytes.size() <= 5000 ? 1 : 4093;  // byte by byte, or odd chunks
  // The last piece is shorter when the size doesn't divide the answer: 5001 bytes come as 4093 and
  // 908. An empty answer yields no piece at all, so feed goes straight to finish.
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  cuts.push_back(pieces);
  return cuts;
}

// Gives outcomes a readable name, so a failed comparison prints words instead of the bytes of an
// enum value.
const char* nameOf(AnswerOutcome outcome) {
  switch (outcome) {
    case AnswerOutcome::answered:
      return "answered";
    case AnswerOutcome::error:
      return "error";
    case AnswerOutcome::noFile:
      return "noFile";
    case AnswerOutcome::notBase64:
      return "notBase64";
    case AnswerOutcome::notJson:
      return "notJson";
    case AnswerOutcome::cantWrite:
      return "cantWrite";
    case AnswerOutcome::cutOff:
      return "cutOff";
  }
  // Reached only with a value outside the enumerators above.
  return "?";
}

TEST(AnswerReader, PrintsSuccessUnchangedAndTellsErrorsFromTheFirstMembers) {
  // The two pads lie on either side of kDecisionBytes. An "ok":false behind 60 KiB still makes the
  // answer an error; behind 70 KiB the start has already been let through, so the answer counts as
  // answered and is printed whole. If the constant leaves that range, the pads must change with
  // it.
  const std::string pad(70 * 1024, 'p');       // past the decision window
  const std::string shortPad(60 * 1024, 'q');  // within it
  struct Case {
    std::string bytes;  // as the socket gives them
    AnswerOutcome outcome;
    std::string out, err;
    // Rows without this value expect that no waiting notice was reported.
    int waited = 0;
  };
  // A success row repeats its input line as the output, byte for byte, even when it isn't JSON.
  // Only a false in an "ok" member of the outermost object makes an error: the string "false", an
  // "ok" inside a nested object or a string, and "okay" don't. Rows whose bytes end before an
  // answer's line feed expect cutOff.
  const Case cases[] = {
      {"{\"method\":\"status\",\"params\":[]}\n", AnswerOutcome::answered,
       "{\"method\":\"status\",\"params\":[]}\n", ""},
      {"\"AAAA\"\n", AnswerOutcome::answered, "\"AAAA\"\n", ""},
      {"[1,2]\n", AnswerOutcome::answered, "[1,2]\n", ""},
      {"not json at all\n", AnswerOutcome::answered, "not json at all\n", ""},
      {"  \n", AnswerOutcome::answered, "  \n", ""},
      {"{\"ok\":false,\"error\":\"No such chat.\"}\n", AnswerOutcome::error, "",
       "quorvel: No such chat.\n"},
      {"{\"ok\":false,\"error\":{\"code\":\"gone\",\"message\":\"It’s gone.\"}}\n",
       AnswerOutcome::error, "", "quorvel: It’s gone.\n"},
      // The order an older server wrote.
      {"{\"error\":{\"code\":\"x\",\"message\":\"Late ok.\"},\"ok\":false}\n", AnswerOutcome::error,
       "", "quorvel: Late ok.\n"},
      {"{ \"ok\" : false , \"error\" : \"Spaced \\\"out\\\".\" }\n", AnswerOutcome::error, "",
       "quorvel: Spaced \"out\".\n"},
      {"{\"ok\":false}\n", AnswerOutcome::error, "", "quorvel: Quorvel reported an error.\n"},
      {"{\"ok\":false,\"error\":[1]}\n", AnswerOutcome::error, "",
       "quorvel: Quorvel reported an error.\n"},
      {"{\"ok\":true,\"error\":\"not an error\"}\n", AnswerOutcome::answered,
       "{\"ok\":true,\"error\":\"not an error\"}\n", ""},
      {"{\"ok\":\"false\"}\n", AnswerOutcome::answered, "{\"ok\":\"false\"}\n", ""},
      {"{\"a\":\"\\\"ok\\\":false\"}\n", AnswerOutcome::answered, "{\"a\":\"\\\"ok\\\":false\"}\n",
       ""},
      {"{\"a\":{\"ok\":false},\"b\":[{\"ok\":false}]}\n", AnswerOutcome::answered,
       "{\"a\":{\"ok\":false},\"b\":[{\"ok\":false}]}\n", ""},
      {"{\"okay\":false}\n", AnswerOutcome::answered, "{\"okay\":false}\n", ""},
      {"{\"pad\":\"" + shortPad + "\",\"ok\":false,\"error\":\"Still seen.\"}\n",
       AnswerOutcome::error, "", "quorvel: Still seen.\n"},
      {"{\"pad\":\"" + pad + "\",\"ok\":false}\n", AnswerOutcome::answered,
       "{\"pad\":\"" + pad + "\",\"ok\":false}\n", ""},
      {"\n", AnswerOutcome::error, "", "quorvel: Quorvel sent an empty answer.\n"},
      // Notice lines before the answer: told once, never printed.
      {"#waiting-for-consent\n#waiting-for-consent\n{\"a\":1}\n", AnswerOutcome::answered,
       "{\"a\":1}\n", "", 1},
      {"#waiting\n", AnswerOutcome::answered, "#waiting\n", ""},
      {"#waiting-for-consent!\n", AnswerOutcome::answered, "#waiting-for-consent!\n", ""},
      // Progress lines before the answer: their text goes to err.
      {"#progress tiny: 25%\n#waiting-for-consent\n#progress done.\n{\"a\":1}\n",
       AnswerOutcome::answered, "{\"a\":1}\n", "tiny: 25%\ndone.\n", 1},
      {"#progress\n", AnswerOutcome::answered, "#progress\n", ""},
      {"#progress half\n", AnswerOutcome::cutOff, "",
       "half\nquorvel: Quorvel closed the connection without answering.\n"},
      // Only the first answer line counts.
      {"{\"a\":1}\n{\"b\":2}\n", AnswerOutcome::answered, "{\"a\":1}\n", ""},
      {"{\"a\":1", AnswerOutcome::cutOff, "",
       "quorvel: Quorvel closed the connection before the answer ended.\n"},
      {"#waiting-for-consent\n", AnswerOutcome::cutOff, "",
       "quorvel: Quorvel closed the connection without answering.\n", 1},
      {"", AnswerOutcome::cutOff, "",
       "quorvel: Quorvel closed the connection without answering.\n"},
  };
  for (const auto& c : cases) {
    // Shortened because the padded rows are tens of kilobytes long.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    for (const auto& pieces : cutsOf(c.bytes)) {
      const Result r = feed(pieces, {});
      // One side is made a std::string so that the texts are compared, not two pointers.
      ASSERT_EQ(nameOf(r.outcome), std::string(nameOf(c.outcome))) << pieces.size() << " pieces";
      // Compared inside ASSERT_TRUE so that a failure prints 80 bytes, not two long answers and
      // their difference.
      ASSERT_TRUE(r.out == c.out) << pieces.size() << " pieces: " << r.out.substr(0, 80);
      ASSERT_EQ(r.err, c.err) << pieces.size() << " pieces";
      // The row with two notices expects 1: the callback runs once per answer, however many
      // notices precede it.
      ASSERT_EQ(r.waited, c.waited);
    }
  }
}

TEST(AnswerReader, StreamsALongAnswerOutBeforeItEnds) {
  // Past the decision window the answer goes out as it comes: a cut-off
  // answer leaves what was written, without the final line feed.
  const std::string start = "{\"png\":\"" + std::string(200 * 1024, 'A');
  // The start is 8 bytes of JSON and 200 KiB of base64 letters, with no line feed, so the reader
  // can't take it for a finished answer.
  std::ostringstream out, err;
  AnswerReader reader({}, out, err);
  // True means that the reader wants more. With default options there is no file, so the "png"
  // member is ordinary text here.
  ASSERT_TRUE(reader.add(start));
  // At most kDecisionBytes may be held back at this point. The check leaves the exact amount open,
  // and the next one requires that what did go out is an unaltered beginning.
  EXPECT_GE(out.str().size(), start.size() - kDecisionBytes);
  EXPECT_TRUE(start.starts_with(out.str()));
  EXPECT_EQ(reader.finish(), AnswerOutcome::cutOff);
  // After finish the held part is out as well, so the output equals the input exactly.
  EXPECT_EQ(out.str(), start);
  EXPECT_EQ(err.str(), "quorvel: Quorvel closed the connection before the answer ended.\n");
}

TEST(AnswerReader, IndentsASmallAnswerForATerminal) {
  // The brackets and quotes make this four bytes longer than kIndentBytes, just enough to pass the
  // limit.
  const std::string big = "[\"" + std::string(kIndentBytes, 'x') + "\"]";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"ok\":true,\"chats\":[1],\"name\":\"Zoë\"}",
       "{\n  \"ok\": true,\n  \"chats\": [\n    1\n  ],\n  \"name\": \"Zoë\"\n}\n"},
      {"{}", "{}\n"},
      {"not json", "not json\n"},
      {big, big + "\n"},  // too long to indent: as it came
  };
  for (const auto& [answer, shown] : cases) {
    SCOPED_TRACE(answer.substr(0, 40));
    // A named string, because the cuts are views into it and are used throughout the inner loop.
    const std::string line = answer + "\n";
    for (const auto& pieces : cutsOf(line)) {
      // Indenting needs the complete answer, so its result must not depend on the cuts either.
      const Result r = feed(pieces, {.indent = true});
      ASSERT_EQ(r.outcome, AnswerOutcome::answered);
      ASSERT_TRUE(r.out == shown) << r.out.substr(0, 80);
      ASSERT_EQ(r.err, "");
    }
  }
}

TEST(AnswerReader, WritesTheFileMemberAndPrintsTheRest) {
  TempDir dir;
  const std::string file = dir.path() + "/out.png";
  // The sizes cover both endings of base64: 3000 bytes divide by three and encode to 4000
  // characters without padding, while 1001 leave two over and encode to 1336 characters ending in
  // one "=".
  const std::string png = randomBytes(3000, 1), mp4 = randomBytes(1001, 2);
  const std::string pngText = core::encodeBase64(png), mp4Text = core::encodeBase64(mp4);
  // Twice the memory limit, so the rest of the answer overflows it wherever the cut falls.
  const std::string bigRest(2 * kSpoolMemoryBytes, 'r');  // held on disk, not in memory
  const std::string keep = "the older file";
  struct Case {
    std::string answer;  // without the line feed
    AnswerOutcome outcome;
    // For an empty value the comparison below falls back to the old bytes, so a refused answer
    // must leave the target intact.
    std::optional<std::string> written;  // none: the file keeps its old bytes
    std::string out, err;                // err: a part of it
  };
  // The file member is taken out together with its comma, and the other members keep their text.
  // It must be a string of the outermost object: a "png" of 5 or one in a nested object doesn't
  // count. "Zm9v" decodes to "foo", and the escaped row reads "Zm9v/w==", which is "foo" and the
  // byte 0xff. With noFile the answer is still printed; with the other failures nothing is.
  const Case cases[] = {
      {"{\"png\":\"" + pngText + "\",\"width\":1170,\"height\":2532}", AnswerOutcome::answered, png,
       "{\"width\":1170,\"height\":2532}\n", ""},
      {"{\"frames\":60,\"mp4\":\"" + mp4Text + "\",\"seconds\":2}", AnswerOutcome::answered, mp4,
       "{\"frames\":60,\"seconds\":2}\n", ""},
      {"{ \"a\" : [1, {\"b\": \"]}\"}] , \"png\" : \"" + pngText + "\" }", AnswerOutcome::answered,
       png, "{\"a\" : [1, {\"b\": \"]}\"}]}\n", ""},
      {"{\"png\":\"" + pngText + "\"}", AnswerOutcome::answered, png, "{}\n", ""},
      // The first of the two is the file; the other stays in the answer.
      {"{\"mp4\":\"" + mp4Text + "\",\"png\":\"Zm9v\"}", AnswerOutcome::answered, mp4,
       "{\"png\":\"Zm9v\"}\n", ""},
      {"{\"pngs\":\"Zm9v\",\"a_long_member_name\":{\"png\":\"x\"},\"png\":\"Zm9v\"}",
       AnswerOutcome::answered, "foo",
       "{\"pngs\":\"Zm9v\",\"a_long_member_name\":{\"png\":\"x\"}}\n", ""},
      // JSON escapes a writer may use in base64: "\/" and "\u0041".
      {"{\"png\":\"\\u005am9v\\/w==\"}", AnswerOutcome::answered, std::string("foo\xff", 4), "{}\n",
       ""},
      {"{\"png\":\"Zm9v\",\"big\":\"" + bigRest + "\"}", AnswerOutcome::answered, "foo",
       "{\"big\":\"" + bigRest + "\"}\n", ""},
      {"{\"png\":5}",
       AnswerOutcome::noFile,
       {},
       "{\"png\":5}\n",
       "quorvel: the answer has no \"png\" or \"mp4\" member; nothing was written to " + file +
           ".\n"},
      {"[1,2]", AnswerOutcome::noFile, {}, "[1,2]\n", "no \"png\" or \"mp4\" member"},
      {"{\"ok\":true,\"count\":2}",
       AnswerOutcome::noFile,
       {},
       "{\"ok\":true,\"count\":2}\n",
       "no \"png\" or \"mp4\" member"},
      {"{\"png\":\"iVBO Rw==\"}",
       AnswerOutcome::notBase64,
       {},
       "",
       "quorvel: the answer’s \"png\" member isn’t base64; nothing was written to " + file + ".\n"},
      {"{\"png\":\"Zm9v\\n\"}", AnswerOutcome::notBase64, {}, "", "isn’t base64"},
      {"{\"png\":\"Zm9vY\"}", AnswerOutcome::notBase64, {}, "", "isn’t base64"},
      {"{\"ok\":false,\"error\":{\"code\":\"failed\",\"message\":\"No such conversation.\"}}",
       AnswerOutcome::error,
       {},
       "",
       "quorvel: No such conversation.\n"},
      {"{\"png\":\"" + pngText + "\",\"ok\":false,\"error\":\"After all.\"}",
       AnswerOutcome::error,
       {},
       "",
       "quorvel: After all.\n"},
      {"{\"png\":\"Zm9v\",}",
       AnswerOutcome::notJson,
       {},
       "",
       "quorvel: the answer isn’t JSON; nothing was written to " + file + ".\n"},
      {"{\"png\":\"Zm9v\"} x", AnswerOutcome::notJson, {}, "", "isn’t JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 70));
    const std::string line = c.answer + "\n";
    for (const auto& pieces : cutsOf(line)) {
      // Puts the old bytes back before each cut, since a successful run has replaced them. The
      // unnamed stream closes at the end of the statement, so the bytes are on disk before the
      // reader starts.
      std::ofstream(file, std::ios::binary) << keep;
      const Result r = feed(pieces, {.file = file});
      ASSERT_EQ(nameOf(r.outcome), std::string(nameOf(c.outcome))) << pieces.size() << " pieces";
      ASSERT_TRUE(r.out == c.out) << pieces.size() << " pieces: " << r.out.substr(0, 80);
      // The expected text may be a part of the message, which keeps the rows short.
      ASSERT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // An empty text is found in any string, so a row that expects silence needs this check of
      // its own.
      if (c.err.empty()) ASSERT_EQ(r.err, "");
      ASSERT_TRUE(fileContents(file) == c.written.value_or(keep)) << pieces.size() << " pieces";
      // Looked at after feed has destroyed the reader, for failures as well as successes.
      ASSERT_EQ(entryNames(dir.path()), std::set<std::string>{"out.png"});  // no temporary file left
    }
  }
}

TEST(AnswerReader, LeavesTheFileAsItWasWhenTheAnswerStopsOrCannotBeWritten) {
  TempDir dir;
  const std::string file = dir.path() + "/out.mp4";
  std::ofstream(file) << "old";
  // 300000 bytes encode to 400000 characters, so the 200000 sent below are exactly half.
  const std::string text = core::encodeBase64(randomBytes(300000, 3));
  {
    std::ostringstream out, err;
    AnswerReader reader({.file = file}, out, err);
    // The member's closing quote hasn't come yet, so decoding is under way. The two entries
    // expected next are the target and the temporary file, which is made in the target's own
    // folder.
    ASSERT_TRUE(reader.add("{\"mp4\":\"" + text.substr(0, 200000)));
    // Half of it is in the temporary file; the target is untouched.
    EXPECT_EQ(entryNames(dir.path()).size(), 2u);
    EXPECT_EQ(fileContents(file), "old");
    EXPECT_EQ(reader.finish(), AnswerOutcome::cutOff);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "quorvel: Quorvel closed the connection before the answer ended.\n");
  }
  // The reader is gone here, and the temporary file with it.
  EXPECT_EQ(fileContents(file), "old");
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"out.mp4"});

  // A folder that is not there: reported after the whole answer was read,
  // as a write failure, but an answer that is not base64 says so first.
  const std::string missing = dir.path() + "/missing/out.mp4";
  // The "!" stands after 400000 good characters, so the reader can find it only by decoding on
  // although no file could be created. That is how notBase64 wins over cantWrite.
  const std::pair<std::string, AnswerOutcome> answers[] = {
      {"{\"mp4\":\"" + text + "\",\"frames\":3}\n", AnswerOutcome::cantWrite},
      {"{\"mp4\":\"" + text + "!\",\"frames\":3}\n", AnswerOutcome::notBase64},
  };
  for (const auto& [answer, outcome] : answers) {
    // One piece is enough here; the view points into the table's own string, which outlives the
    // call.
    const Result r = feed({answer}, {.file = missing});
    EXPECT_EQ(nameOf(r.outcome), std::string(nameOf(outcome)));
    EXPECT_EQ(r.out, "");
    if (outcome == AnswerOutcome::cantWrite)
      EXPECT_EQ(r.err.rfind("quorvel: can’t write " + missing + " (cannot create a file in ", 0),
                0u)
          << r.err;
  }
  // The missing folder wasn't created either.
  EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"out.mp4"});
}

}  // namespace
}  // namespace quorvel::cli
