// `quorvel -o FILE`: the real executable against a real agent server in this
// process, whose fake page answers with rendered files as base64 members.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "agent/AgentServer.h"
#include "core/Base64.h"
#include "core/MainThread.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/Files.h"

namespace quorvel::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Checks how the command splits an answer: the base64 member is decoded into the named file, and
// what remains of the JSON goes to standard output. A test scripts the answer with pageAnswers and
// then starts the executable with run, so the request passes through the server to host and the
// answer comes back the same way. Both tests walk a table of cases and compare exit status, output
// and error text, then look at what is left in the output folder.
const std::string kCommand = QUORVEL_BUNDLE_DIR "/Helpers/quorvel";

using quorvel::testsupport::fileContents;

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(std::size_t size) {
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class QuorvelOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out());
    server = std::make_unique<AgentServer>(host, tmp.path() + "/data/Quorvel/agent.sock");
    ASSERT_TRUE(server->start());
  }
  std::string out() const { return tmp.path() + "/out"; }
  void pageAnswers(std::string text) {
    // The text is captured by value because the callback runs after pageAnswers has returned.
    host.onCall = [text](const std::string&, const std::string&,
                         std::function<void(PageCallResult)> done) {
      // The answer is posted rather than given inside onCall, so it arrives only after the call
      // itself has returned; done and text are copied for that later moment.
      core::postToMain([=] { done({PageCallResult::Kind::string, text}); });
    };
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kCommand);
    // XDG_DATA_HOME has to name the folder that SetUp puts the socket under, so change the two
    // paths together.
    return runProcess(args, {"XDG_DATA_HOME=" + tmp.path() + "/data", "XDG_RUNTIME_DIR=",
                             "HOME=" + tmp.path()});
  }

  TempDir tmp;
  FakeHost host;
  // Declared after host, so it is destroyed first, while the host it was given still exists.
  std::unique_ptr<AgentServer> server;
};

TEST_F(QuorvelOutputTest, WritesTheDecodedFileAndPrintsTheRest) {
  // 3145729 bytes leave a remainder of 1 when divided by 3, so the base64 text ends in "==".
  const std::string png = randomBytes(3 * 1024 * 1024 + 1);  // several reads, an odd size
  const std::string mp4 = randomBytes(1000);
  struct Case {
    std::string answer;
    std::string bytes;
    std::string rest;
  };
  // The file member comes first in one answer and between two others in the next; taking it out
  // must leave valid JSON with the other members in their order.
  const Case cases[] = {
      {R"({"png":")" + core::encodeBase64(png) + R"(","width":1170,"height":2532})", png,
       "{\"width\":1170,\"height\":2532}\n"},
      {R"({"frames":60,"mp4":")" + core::encodeBase64(mp4) + R"(","seconds":2})", mp4,
       "{\"frames\":60,\"seconds\":2}\n"},
  };
  const std::string file = out() + "/chat.bin";
  std::ofstream(file) << "an older file";
  const std::string params = R"(["c1",{"scale":3}])";
  // The option before the method, after the arguments, or joined to its value.
  const std::vector<std::string> forms[] = {
      {"-o", file, "render", params},
      {"render", params, "-o", file},
      {"render", "--output=" + file, params},
  };
  for (const auto& c : cases) {
    for (const auto& args : forms) {
      SCOPED_TRACE(c.rest + " " + args[0]);
      // Without this the count of one call below would fail from the second run on.
      host.calls.clear();
      pageAnswers(c.answer);
      ProcessResult result = run(args);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, c.rest);
      // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data.
      EXPECT_TRUE(fileContents(file) == c.bytes) << "the file differs from the answer's bytes";
      ASSERT_EQ(host.calls.size(), 1u);
      EXPECT_EQ(host.calls[0],
                (std::pair<std::string, std::string>{"render", R"({"p":["c1",{"scale":3}]})"}));
    }
  }
  EXPECT_EQ(fs::directory_iterator(out())->path(), file);  // nothing else left there
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
}

TEST_F(QuorvelOutputTest, WritesNothingWithoutAFileInTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
    std::string out;
    std::string err;  // a part of it
  };
  const std::string file = out() + "/x.png";
  // Status 1 covers answers without a usable file. If the member is absent or isn't a string, the
  // answer is still printed whole; if its text isn't base64, nothing is printed. 73 means the
  // target can't be created, 64 a usage error.
  const Case cases[] = {
      {{"-o", file, "status"},
       R"({"ok":true,"count":2})",
       1,
       "{\"ok\":true,\"count\":2}\n",
       "no \"png\" or \"mp4\" member; nothing was written to " + file},
      {{"-o", file, "render"}, R"({"png":5})", 1, "{\"png\":5}\n", "no \"png\" or \"mp4\" member"},
      {{"-o", file, "render"}, R"([1,2])", 1, "[1,2]\n", "no \"png\" or \"mp4\" member"},
      {{"-o", file, "render"},
       R"({"png":"iVBO Rw=="})",
       1,
       "",
       "\"png\" member isn’t base64; nothing was written"},
      {{"-o", file, "render"},
       R"({"ok":false,"error":{"code":"failed","message":"No such conversation."}})",
       1,
       "",
       "quorvel: No such conversation.\n"},
      {{"-o", out() + "/missing/x.png", "render"},
       R"({"png":"AAAA"})",
       73,
       "",
       "quorvel: can’t write " + out() + "/missing/x.png"},
      {{"-o"}, R"({"png":"AAAA"})", 64, "", "-o needs a FILE"},
      {{"-o", "", "render"}, R"({"png":"AAAA"})", 64, "", "-o needs a FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    pageAnswers(c.answer);
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
  EXPECT_TRUE(fs::is_empty(out()));
}

}  // namespace
}  // namespace quorvel::agent
