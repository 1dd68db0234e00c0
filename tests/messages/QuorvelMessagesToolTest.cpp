// Runs the real quorvel-messages binary on fixture databases and checks its
// output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/fixtures/ChatDb.h"
#include "tests/messages/ReaderTestSupport.h"

// Starts the bundled command line tool as a child process, captures what it prints and compares
// the JSON, the error text and the exit code. The fixture fills one database with a group of 2001
// messages and a pair chat of two messages and a tapback, then closes it before the tool runs.
// Each check goes through runTool, which waits for the child before reading its two output files.
extern char** environ;

namespace quorvel::messages {
namespace {

using fixtures::appleSeconds;
using fixtures::ChatDb;
using testing::TempDir;

constexpr double base = 1700000000000.0;

struct Result {
  // Stays -1 when the tool does not start or is ended by a signal, a value no normal exit gives.
  int exit = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output goes to files, not pipes, so a long page cannot block the child on a full pipe. The files
// are truncated on each run, because one test calls this several times with the same folder. args
// is a copy since argv needs writable pointers into it.
Result runTool(const TempDir& dir, std::vector<std::string> args) {
  const std::string tool = std::string(QUORVEL_BUNDLE_DIR) + "/Helpers/quorvel-messages";
  const std::string out = dir.file("stdout"), err = dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result result;
  // posix_spawn returns its error number directly, and the tool is started by path without a PATH
  // search.
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << tool;
    return result;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit = WEXITSTATUS(status);
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

class QuorvelMessagesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ChatDb db(path);
    const auto ann = db.addHandle("+15550001");
    const auto bob = db.addHandle("bob@example.org");
    const auto pair = db.addChat({.guid = "pair", .handles = {ann}});
    const auto group =
        db.addChat({.guid = "group", .displayName = std::string("Team"), .handles = {ann, bob}});
    db.begin();
    // One message more than the largest page of 2000, so the upper limit shows. The transaction
    // around the loop groups the inserts into a single commit.
    for (int i = 0; i < 2001; ++i)
      db.addMessage(group, {.text = "g" + std::to_string(i),
                            .date = appleSeconds(base + i * 1000.0),
                            .handle = i % 2 ? ann : bob});
    db.commit();
    const auto hello = db.addMessage(
        pair, {.text = std::string("hello"), .date = appleSeconds(base), .handle = ann});
    db.addMessage(
        pair, {.text = std::string("back"), .fromMe = true, .date = appleSeconds(base + 60000)});
    // Type 2003 comes back as HAHA on "hello". The tapback is the newest row of the pair, yet it
    // is neither counted nor shown as the last message.
    db.addTapback(pair, db.guidOf(hello), 2003, true, 0, appleSeconds(base + 61000));
  }

  TempDir dir;
  std::string path = dir.file("chat copy.db");
};

TEST_F(QuorvelMessagesTool, ChatsAndChat) {
  const auto chats = runTool(dir, {"chats", path});
  ASSERT_EQ(chats.exit, 0) << chats.err;
  const auto list = nlohmann::json::parse(chats.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  // The group's newest message is the later one.
  EXPECT_EQ(list[0]["name"], "Team");
  EXPECT_EQ(list[0]["count"], 2001);
  EXPECT_EQ(list[0]["group"], true);
  EXPECT_EQ(list[0]["last"]["text"], "g2000");
  EXPECT_EQ(list[1]["id"], "pair");
  EXPECT_EQ(list[1]["last"]["text"], "back");
  EXPECT_EQ(list[1]["count"], 2);
  for (const auto& chat : list) {
    EXPECT_FALSE(chat.contains("rev"));
    EXPECT_FALSE(chat.contains("names"));
  }
  EXPECT_EQ(chats.out.back(), '\n');

  const auto chat = runTool(dir, {"chat", path, "pair"});
  ASSERT_EQ(chat.exit, 0) << chat.err;
  const auto one = nlohmann::json::parse(chat.out);
  // The first number matches the pair's three rows, tapback included, and the second the last row
  // added: 2001 + 3 = 2004.
  EXPECT_EQ(one["rev"], "3:2004:0:0");
  EXPECT_EQ(one["handles"], nlohmann::json::parse(R"(["+15550001"])"));

  const auto unknown = runTool(dir, {"chat", path, "nope"});
  EXPECT_EQ(unknown.exit, 0);
  EXPECT_EQ(unknown.out, "null\n");
}

TEST_F(QuorvelMessagesTool, MessagesLimitIsClampedAsTheBridgeDoes) {
  // The page holds the newest messages, oldest first, so its first text is g followed by 2001
  // minus the count: 200 gives g1801. Numbers below 1 become 1 and those above 2000 become 2000.
  // "1e1" is read as 10, fractions and words fall back to 200, and the last of two limits wins.
  struct Case {
    std::vector<std::string> options;
    std::size_t count;
    std::string first;
  } cases[] = {
      {{}, 200, "g1801"},
      {{"--limit", "0"}, 1, "g2000"},
      {{"--limit", "-7"}, 1, "g2000"},
      {{"--limit", "5000"}, 2000, "g1"},
      {{"--limit", "3"}, 3, "g1998"},
      {{"--limit", "1e1"}, 10, "g1991"},
      {{"--limit", "2.5"}, 200, "g1801"},
      {{"--limit", "many"}, 200, "g1801"},
      {{"--limit", "4", "--limit", "2"}, 2, "g1999"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"messages", path, "group"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = runTool(dir, args);
    ASSERT_EQ(result.exit, 0) << result.err;
    const auto page = nlohmann::json::parse(result.out);
    ASSERT_EQ(page["messages"].size(), c.count) << result.out.substr(0, 200);
    EXPECT_EQ(page["messages"][0]["text"], c.first);
    // Even the page of 2000 leaves g0 out, so none is complete.
    EXPECT_EQ(page["complete"], false);
    EXPECT_TRUE(page["messages"][0].contains("sender"));
  }
}

TEST_F(QuorvelMessagesTool, MessagesSinceAndTapbacks) {
  // The time equals that of "back", which shows that the bound is inclusive.
  const auto since =
      runTool(dir, {"messages", path, "pair", "--since", std::to_string(base + 60000)});
  ASSERT_EQ(since.exit, 0) << since.err;
  EXPECT_EQ(nlohmann::json::parse(since.out),
            nlohmann::json::parse(
                R"({"complete":true,"messages":[{"guid":"fixture-message-2003","fromMe":true,
                  "text":"back","at":1700000060000.0}]})"));

  const auto all = runTool(dir, {"messages", path, "pair"});
  const auto page = nlohmann::json::parse(all.out);
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["reactions"],
            nlohmann::json::parse(R"([{"fromMe":true,"emoji":"HAHA"}])"));
  EXPECT_FALSE(page["messages"][0].contains("sender"));
  EXPECT_EQ(all.out.find("null"), std::string::npos);

  // An unknown chat gives an empty page here, while the chat command prints null.
  const auto unknown = runTool(dir, {"messages", path, "nope"});
  EXPECT_EQ(unknown.out, "{\"complete\":true,\"messages\":[]}\n");
}

TEST_F(QuorvelMessagesTool, FailuresAndUsage) {
  testing::writeFile(dir.file("garbage.db"), std::string(2048, '\x7f'));
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // start of stderr
  } cases[] = {
      // The program and the database are named.
      {{"chats", dir.file("missing.db")},
       66,
       "quorvel-messages: noAccess: " + dir.file("missing.db") + " (missing or not readable)\n"},
      {{"messages", dir.file("missing.db"), "x"},
       66,
       "quorvel-messages: noAccess: " + dir.file("missing.db") + " (missing or not readable)\n"},
      {{"chats", dir.file("garbage.db")},
       1,
       "quorvel-messages: " + dir.file("garbage.db") + ": file is not a database\n"},
      {{}, 64, "quorvel-messages: no command given\n"},
      {{"chats"}, 64, "quorvel-messages: chats takes one database\n"},
      {{"export", path}, 64, "quorvel-messages: unknown command export\n"},
      {{"chat", path}, 64, "quorvel-messages: chat takes"},
      {{"messages", path, "pair", "--since"}, 64, "quorvel-messages: option --since needs a MS\n"},
      {{"messages", path, "pair", "--since", "yesterday"},
       64,
       "quorvel-messages: --since needs milliseconds"},
      {{"messages", path, "pair", "--until", "5"},
       64,
       "quorvel-messages: unknown option --until\n"},
      {{"chats", path, "--limit", "5"}, 64, "quorvel-messages: --since and --limit are for messages\n"},
  };
  for (const auto& c : cases) {
    const auto result = runTool(dir, c.args);
    EXPECT_EQ(result.exit, c.exit) << result.err;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    // Usage errors may print more after the expected start, so just the other codes are compared
    // in full.
    if (c.exit != 64) EXPECT_EQ(result.err, c.err);  // one line, nothing more
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace quorvel::messages
