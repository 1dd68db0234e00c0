// The shared libcurl helper against a real HTTPS server on 127.0.0.1: whom it
// trusts, how it bounds a body, and dropping a body it was told not to keep.
#include <gtest/gtest.h>

#include "core/Http.h"
#include "tests/models/HttpsTestServer.h"

namespace ostrevo::models {
namespace {

using quorvel::core::HttpRequest;
using quorvel::core::sendHttp;
using testing::HttpsTestServer;
using testing::patternBytes;
using testing::TestServers;

// Sends requests through sendHttp to a live HTTPS server and compares the answers with bytes the
// test itself put there. The server process is shared by the whole test program, so request()
// first places the 3000 known bytes under a file name made from the running test's name. It then
// returns a request that names the test CA, which each test changes in one or two options before
// sending. The query string selects how the server answers.
class HttpClientTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::shared();
  HttpsTestServer& server = servers.primary;
  const std::string content = patternBytes(3000, 11);

  HttpRequest request(const std::string& query = "") {
    const std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".bin";
    server.serve(name, content);
    HttpRequest r;
    r.url = server.url("/" + name + query);
    r.options.direct = true;
    r.options.caFile = servers.certs.caFile().string();
    return r;
  }
};

TEST_F(HttpClientTest, TrustsTheNamedCaFileAndOnlyThat) {
  HttpRequest trusted = request();
  const auto answer = sendHttp(trusted);
  ASSERT_TRUE(answer.ok()) << answer.failure();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, content);

  HttpRequest systemOnly = trusted;
  // Only the CA file differs from the request that just succeeded, so the refusal must come from
  // the missing trust and not from the address or the server.
  systemOnly.options.caFile.clear();
  const auto refused = sendHttp(systemOnly);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << refused.failure();
}

TEST_F(HttpClientTest, ABodyLargerThanTheBoundFailsWhetherAnnouncedOrNot) {
  HttpRequest exact = request();
  exact.options.largestBody = content.size();
  const auto fits = sendHttp(exact);
  ASSERT_TRUE(fits.ok()) << fits.failure();
  EXPECT_EQ(fits.body, content);

  HttpRequest announced = request();
  // One byte under the content: 2999 against 3000. The length is announced, so nothing of the body
  // is kept.
  announced.options.largestBody = content.size() - 1;
  const auto early = sendHttp(announced);
  EXPECT_EQ(early.code, CURLE_FILESIZE_EXCEEDED) << early.failure();
  EXPECT_TRUE(early.body.empty());

  HttpRequest unannounced = request("?chunked=1");
  unannounced.options.largestBody = content.size() - 1;
  const auto grown = sendHttp(unannounced);
  // Without an announced length the excess shows only as data arrives, hence another error code
  // and possibly a partial body.
  EXPECT_EQ(grown.code, CURLE_WRITE_ERROR) << grown.failure();
  EXPECT_LT(grown.body.size(), content.size());
}

TEST_F(HttpClientTest, AProbeGetsTheStatusAndDropsTheBody) {
  HttpRequest probe = request("?status=404");
  probe.keepBody = false;
  probe.options.freshConnection = true;
  const auto missing = sendHttp(probe);
  ASSERT_TRUE(missing.ok()) << missing.failure();
  EXPECT_EQ(missing.status, 404);

  HttpRequest found = request();
  found.keepBody = false;
  const auto answer = sendHttp(found);
  ASSERT_TRUE(answer.ok()) << answer.failure();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty());
}

}  // namespace
}  // namespace ostrevo::models
