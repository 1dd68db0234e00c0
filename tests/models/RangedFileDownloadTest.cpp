// RangedFileDownload against a real HTTPS server on 127.0.0.1 that can be told
// per request how to misbehave, and RetrySchedule.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "models/FilePrimitives.h"
#include "models/ModelManifest.h"
#include "models/RangedFileDownload.h"
#include "models/RetrySchedule.h"
#include "tests/models/HttpsTestServer.h"

namespace ostrevo::models {
namespace {

using testing::HttpsTestServer;
using testing::patternBytes;
using testing::readFile;
using testing::TempDir;
using testing::TestServers;
using testing::writeFile;
namespace fs = std::filesystem;

// Starts from the default settings and changes only the CA bundle, so the test servers'
// certificates verify while every other limit keeps its default value.
DownloadConfiguration trusting(const testing::TestCertificates& certs) {
  DownloadConfiguration c;
  c.caBundlePath = certs.caFile().string();
  return c;
}

// The servers are shared between tests, so each test serves its content under its own name.
// Request counts are looked up by that path and would otherwise mix with those of other tests.
class RangedFileDownloadTest : public ::testing::Test {
 protected:
  TestServers& servers = TestServers::shared();
  HttpsTestServer& server = servers.primary;
  // Members are initialised in declaration order: servers has to stay above this line, because its
  // certificates are read here.
  DownloadConfiguration config = trusting(servers.certs);
  TempDir dir;
  const std::string content = patternBytes(2000, 7);

  std::string name() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Serves the 2,000-byte content as this test's file; returns its path.
  std::string serveContent() {
    // The server is given the name without a slash, while URLs and request lookups use the path
    // with one. Queries are appended by the tests and are not part of the lookup.
    const std::string path = "/" + name() + ".bin";
    server.serve(name() + ".bin", content);
    return path;
  }
  fs::path target() const { return dir / "model.bin"; }
};

TEST_F(RangedFileDownloadTest, ResumesFromThePartialFileWithARangeRequest) {
  const auto path = serveContent();
  // The length of the file on disk is what decides where the download resumes. These 1000 bytes
  // are offsets 0 to 999, so the range asked for below starts at 1000.
  writeFile(target(), content.substr(0, 1000));
  std::vector<int64_t> reports;
  RangedFileDownload download(target(), 2000, [&](int64_t n) { reports.push_back(n); });
  download.run(server.url(path), config);

  EXPECT_EQ(readFile(target()), content);
  const auto requests = server.requests(path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  ASSERT_FALSE(reports.empty());
  // Reports count the whole file, including what was there before: the last one is 2000, although
  // only 1000 bytes were transferred.
  EXPECT_EQ(reports.back(), 2000);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
}

TEST_F(RangedFileDownloadTest, NewFileIsCreatedPrivateAndFetchedWithoutRange) {
  const auto path = serveContent();
  RangedFileDownload download(target(), 2000, nullptr);
  download.run(server.url(path), config);
  EXPECT_EQ(readFile(target()), content);
  struct stat st;
  ASSERT_EQ(::lstat(target().c_str(), &st), 0);
  // The mask drops the file type bits that lstat returns along with the permissions, leaving read
  // and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto requests = server.requests(path);
  ASSERT_EQ(requests.size(), 1u);
  // A new file must send no Range header at all; even a range starting at 0 would fail here.
  EXPECT_FALSE(requests[0].range.has_value());
}

TEST_F(RangedFileDownloadTest, WholeFileAnswerToAResumeStartsTheFileOver) {
  const auto path = serveContent();
  // Wrong bytes on purpose: a 200 must replace them, not append after them.
  writeFile(target(), std::string(1000, 'z'));
  RangedFileDownload download(target(), 2000, nullptr);
  download.run(server.url(path + "?ignore-range=1"), config);
  EXPECT_EQ(readFile(target()), content);
  // Shows that the resume was really asked for and that only the answer ignored it. Without this
  // check, a download that never sends a range would pass as well.
  EXPECT_EQ(server.requests(path)[0].range, "bytes=1000-");
}

TEST_F(RangedFileDownloadTest, RefusedAnswersWriteNothingAndGiveTheirError) {
  struct Case {
    const char* what;
    size_t partial;     // bytes already in the file
    std::string query;  // how the server misbehaves
    ModelStoreError error;
    size_t after;  // bytes in the file afterwards
  };
  const std::string file = "model.bin";
  // The refusals must come before the file is touched, so after equals partial in all but the last
  // two cases. With 1000 bytes present, an announced 1500 would make 2500, past the pinned 2000. A
  // 200 replaces the file, so its length is held against the full 2000 and 1999 is already wrong.
  // When the connection closes early, the 1500 bytes that arrived stay. In the queries, %20 is an
  // escaped space.
  const std::vector<Case> cases = {
      {"wrong Content-Range start", 1000, "cr-start=999",
       ModelStoreError::invalidResponse("unexpected Content-Range"), 1000},
      {"Content-Range missing", 1000, "no-content-range=1",
       ModelStoreError::invalidResponse("unexpected Content-Range"), 1000},
      {"Content-Range in another unit", 1000, "content-range=items%201000-1999/2000",
       ModelStoreError::invalidResponse("unexpected Content-Range"), 1000},
      {"Content-Range without a dash", 1000, "content-range=bytes%201000",
       ModelStoreError::invalidResponse("unexpected Content-Range"), 1000},
      {"206 without a requested range", 0, "force-206=1", ModelStoreError::http(206), 0},
      {"416", 1000, "status=416", ModelStoreError::http(416), 1000},
      {"404", 0, "status=404", ModelStoreError::http(404), 0},
      {"announced length past the pinned size", 1000, "announce=1500",
       ModelStoreError::integrity(file), 1000},
      {"announced length short of the pinned size on a 200", 1000, "ignore-range=1&announce=1999",
       ModelStoreError::integrity(file), 1000},
      {"200 to a resume announcing no bytes", 1000, "ignore-range=1&announce=0",
       ModelStoreError::integrity(file), 1000},
      {"200 to a resume without a length", 1000, "ignore-range=1&no-length=1",
       ModelStoreError::invalidResponse("whole file sent without a length"), 1000},
      {"200 to a resume in chunks", 1000, "ignore-range=1&chunked=1",
       ModelStoreError::invalidResponse("whole file sent without a length"), 1000},
      {"connection closed early", 0, "close-after=1500",
       ModelStoreError::invalidResponse("download ended early"), 1500},
      {"connection closed early without a length", 0, "close-after=1500&no-length=1",
       ModelStoreError::invalidResponse("download ended early"), 1500},
  };
  const auto path = serveContent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target());
    // With partial at 0 this still creates the file, so those cases begin with an existing empty
    // file rather than a missing one.
    writeFile(target(), content.substr(0, c.partial));
    RangedFileDownload download(target(), 2000, nullptr);
    try {
      download.run(server.url(path + "?" + c.query), config);
      // ADD_FAILURE, unlike FAIL, does not return from the test, so the file is still checked and
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ModelStoreError& e) {
      EXPECT_EQ(e, c.error) << e.what();
    }
    // Compares the bytes and not just the length, so a file that was overwritten with something of
    // the same size is noticed too.
    EXPECT_EQ(readFile(target()), content.substr(0, c.after));
  }
}

TEST_F(RangedFileDownloadTest, AFailedFinalFlushFailsTheDownload) {
  // Bytes that never reached the disk must not pass for a finished file: the
  // page cache would verify them and the entry would be published.
  struct ClearSeams {
    // The seams outlive the test, and the lambda set below refers to one of its locals. Clearing
    // them in a destructor also covers an exception leaving the test early; otherwise later
    // downloads in this process would call a dangling lambda.
    ~ClearSeams() { fileCallSeams() = {}; }
  } clear;
  const auto path = serveContent();
  writeFile(target(), content.substr(0, 1000));
  int flushed = -1;
  fileCallSeams().fsync = [&](int fd) {
    flushed = fd;
    // Mimics a failing system call: errno holds the reason and the result is -1. The error
    // expected below carries this same EIO.
    errno = EIO;
    return -1;
  };
  RangedFileDownload download(target(), 2000, nullptr);
  try {
    download.run(server.url(path), config);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // Equality of error codes covers the category as well as the number, so EIO reported under the
    // system category would not match.
    EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category())) << e.what();
  }
  // The initial -1 means the seam was never called. A real descriptor here ties the error to the
  // flush and not to some other step.
  EXPECT_GE(flushed, 0);
  // What arrived stays; the installer hashes it before it is ever trusted.
  EXPECT_EQ(readFile(target()), content);
}

TEST_F(RangedFileDownloadTest, BodyLongerThanPinnedStopsAtThePinnedSize) {
  const auto path = serveContent();
  RangedFileDownload download(target(), 2000, nullptr);
  try {
    // Without an announced length the excess cannot be seen in the headers, only while the body
    // arrives, so this exercises a different check from the announced lengths in the table of
    // refused answers.
    download.run(server.url(path + "?no-length=1&extra=70000"), config);
    FAIL() << "no error";
  } catch (const ModelStoreError& e) {
    EXPECT_EQ(e, ModelStoreError::integrity("model.bin"));
  }
  const auto written = readFile(target());
  // How much was written before the error is left open. What counts is that nothing lies past the
  // pinned size and that the bytes present are the right ones.
  EXPECT_LE(written.size(), 2000u);
  EXPECT_EQ(written, content.substr(0, written.size()));
}

TEST_F(RangedFileDownloadTest, RedirectToPlainHttpIsRefused) {
  const auto path = serveContent();
  writeFile(target(), content.substr(0, 1000));
  // Host, port and path are those of the real server, so the scheme is the only thing that can
  // make this redirect unacceptable.
  const std::string away = "http://127.0.0.1:" + std::to_string(server.port()) + path;
  RangedFileDownload download(target(), 2000, nullptr);
  try {
    download.run(server.url(path + "?redirect=" + away), config);
    FAIL() << "no error";
  } catch (const ModelStoreError& e) {
    EXPECT_EQ(e, ModelStoreError::invalidResponse("redirect left HTTPS"));
  }
  EXPECT_EQ(readFile(target()), content.substr(0, 1000));
  EXPECT_EQ(server.requests(path).size(), 1u);  // the http address was never asked
}

TEST_F(RangedFileDownloadTest, RedirectsOnHttpsAreFollowedWithTheRange) {
  const auto path = serveContent();
  servers.secondary.serve(name() + ".bin", content);
  struct Case {
    const char* what;
    std::string location;
    // The server expected to deliver the bytes, whose request log is checked. The first request
    // goes to the primary server in both cases.
    const HttpsTestServer* answering;
  };
  const std::vector<Case> cases = {
      {"another HTTPS server", servers.secondary.url(path), &servers.secondary},
      {"a relative location", path, &server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target());
    writeFile(target(), content.substr(0, 1000));
    // The log keeps growing across cases, so only the difference is checked. The first case leaves
    // one request at the primary server; the second starts from that 1 and ends at 3.
    const size_t before = c.answering->requests(path).size();
    RangedFileDownload download(target(), 2000, nullptr);
    download.run(server.url(path + "?redirect=" + c.location), config);
    EXPECT_EQ(readFile(target()), content);
    const auto got = c.answering->requests(path);
    // When the primary server redirects to itself it sees both the first request and the
    // redirected one; the secondary sees just the latter. The assertion also guards the call to
    // back() below.
    ASSERT_EQ(got.size(), before + (c.answering == &server ? 2u : 1u));
    EXPECT_EQ(got.back().range, "bytes=1000-");
  }
}

TEST_F(RangedFileDownloadTest, RedirectLoopEndsWithTooManyRedirects) {
  const auto path = serveContent();
  DownloadConfiguration c = config;
  c.maxRedirects = 5;
  RangedFileDownload download(target(), 2000, nullptr);
  try {
    download.run(server.url(path + "?redirect-loop=1"), c);
    FAIL() << "no error";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.curlCode, CURLE_TOO_MANY_REDIRECTS);
  }
  EXPECT_EQ(server.requests(path).size(), 6u);  // the first request and five redirects
  // readFile gives an empty string for a missing file too, so this shows that no body bytes were
  // stored, not that the file exists.
  EXPECT_EQ(readFile(target()), "");
}

TEST_F(RangedFileDownloadTest, NetworkFailuresComeThroughAsTransferErrors) {
  const auto path = serveContent();
  // A port nobody listens on: bound, then closed.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one.
  // getsockname then reads back which port it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
  ::close(s);

  struct Case {
    const char* what;
    std::string url;
    // Each case brings its own configuration because the first one fails through its lack of trust
    // in the test CA, while the second needs that trust so that only the connection can fail.
    DownloadConfiguration configuration;
    int curlCode;
  };
  const std::vector<Case> cases = {
      // The test CA is trusted through the configuration only, never by the system store.
      {"untrusted certificate", server.url(path), DownloadConfiguration::defaultConfiguration(),
       CURLE_PEER_FAILED_VERIFICATION},
      {"connection refused", closed, config, CURLE_COULDNT_CONNECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RangedFileDownload download(target(), 2000, nullptr);
    try {
      download.run(c.url, c.configuration);
      ADD_FAILURE() << "no error";
    } catch (const TransferError& e) {
      EXPECT_EQ(e.curlCode, c.curlCode) << e.what();
    }
    EXPECT_EQ(readFile(target()), "");
  }
}

TEST_F(RangedFileDownloadTest, TargetThatIsALinkIsRefused) {
  const auto path = serveContent();
  writeFile(dir / "elsewhere.bin", "keep");
  // Opening the target in the ordinary way would follow the link and write into the other file.
  // Its content is compared at the end to show that this did not happen.
  fs::create_symlink(dir / "elsewhere.bin", target());
  RangedFileDownload download(target(), 2000, nullptr);
  try {
    download.run(server.url(path), config);
    FAIL() << "no error";
  } catch (const ModelStoreError& e) {
    EXPECT_EQ(e, ModelStoreError::unavailable("cannot write model.bin"));
  }
  EXPECT_EQ(readFile(dir / "elsewhere.bin"), "keep");
}

TEST_F(RangedFileDownloadTest, CancellingEndsWithCancellationAndKeepsTheBytes) {
  const std::string big = patternBytes(4 << 20, 3);
  server.serve(name() + ".bin", big);
  std::stop_source stop;
  std::atomic<int64_t> seen{0};
  RangedFileDownload download(target(), static_cast<int64_t>(big.size()), [&](int64_t n) {
    seen = n;
    stop.request_stop();  // from the progress callback, as soon as bytes flow
  });
  // 64 KiB/s: the whole file would take a minute.
  EXPECT_THROW(download.run(server.url("/" + name() + ".bin?rate=65536"), config, stop.get_token()),
               CancellationError);
  const auto written = readFile(target());
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), big.size());
  EXPECT_EQ(written, big.substr(0, written.size()));
  // The last reported count must equal the file's length: a byte stored after the stop without a
  // report, or reported but not stored, would break this.
  EXPECT_EQ(seen.load(), static_cast<int64_t>(written.size()));
}

TEST_F(RangedFileDownloadTest, CancellingFromAnotherThreadWhileWaitingForData) {
  server.serve(name() + ".bin", patternBytes(4 << 20, 9));
  std::stop_source stop;
  // No progress callback can help here, since no data arrives during the stall. At one byte per
  // second the 16 KiB piece is followed by about 16384 s of waiting, so the test ends in
  // reasonable time only if run notices the stop while idle.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  RangedFileDownload download(target(), 4 << 20, nullptr);
  // One 16 KiB piece, then the server stalls for hours.
  EXPECT_THROW(download.run(server.url("/" + name() + ".bin?rate=1"), config, stop.get_token()),
               CancellationError);
  // A std::thread destroyed while still joinable terminates the process. EXPECT_THROW does not
  // leave the test when it fails, so the join is reached in that case too.
  canceller.join();
}

TEST_F(RangedFileDownloadTest, ProgressIsReportedAtMostFiveTimesASecond) {
  const std::string big = patternBytes(1 << 20, 5);
  server.serve(name() + ".bin", big);
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> reports;
  RangedFileDownload download(target(), static_cast<int64_t>(big.size()), [&](int64_t n) {
    reports.emplace_back(std::chrono::steady_clock::now(), n);
  });
  // About 1.3 s of 16 KiB pieces: many more chunks than allowed reports.
  const auto began = std::chrono::steady_clock::now();
  download.run(server.url("/" + name() + ".bin?rate=800000"), config);
  // The division further down drops the remainder. For 1,048,576 bytes at 800,000 a second, about
  // 1.31 s, it gives 6, so at most 8 reports are allowed; a slower run raises the limit along with
  // its length.
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().second, static_cast<int64_t>(big.size()));
  // Reports but the final one are at least 0.2 s apart, so the run holds no
  // more than one per 0.2 s of it, plus the first and the final one. (Counted
  // over the whole run rather than between callbacks, whose own timestamps
  // wander with the scheduler.)
  EXPECT_LE(reports.size(), static_cast<size_t>(took / std::chrono::milliseconds(200)) + 2);
  EXPECT_LT(reports.size(), 64u);  // 64 pieces arrive; far fewer reports
}

TEST(RetrySchedule, DelayPerAttempt) {
  using S = RetrySchedule::Duration;
  const RetrySchedule schedule({S(1), S(5), S(30)});
  // Attempts count from 1. Those past the end of the list repeat the last delay, so attempt 10
  // waits 30 s, and zero or negative attempts get the first delay instead of indexing outside the
  // list.
  const std::vector<std::pair<long long, double>> cases = {{1, 1},   {2, 5}, {3, 30},
                                                           {10, 30}, {0, 1}, {-4, 1}};
  for (const auto& [attempt, seconds] : cases) {
    EXPECT_EQ(schedule.delay(attempt).count(), seconds) << "attempt " << attempt;
  }
  // A schedule without delays has no last entry to repeat, so it falls back to 60 s whatever the
  // attempt.
  const RetrySchedule empty;
  for (long long attempt : {0LL, 1LL, 7LL}) EXPECT_EQ(empty.delay(attempt).count(), 60);
  EXPECT_EQ(schedule, RetrySchedule({S(1), S(5), S(30)}));
  EXPECT_FALSE(schedule == empty);
}

}  // namespace
}  // namespace ostrevo::models
