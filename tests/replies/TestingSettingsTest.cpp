// The [Testing] settings group, compiled twice: against the replies library
// of this test build, which honours it, and against AppleModel.cpp compiled
// again without QUORVEL_TEST_HOOKS, as a release build has it, which must
// ignore it. TESTING_GROUP_HONOURED says which of the two this is, and
// TESTING_SUITE names the suite apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/DownloadConfiguration.h"
#include "replies/AppleModel.h"
#include "tests/replies/SystemModelFixture.h"

#ifdef QUORVEL_TEST_HOOKS
#error "the test sources never see the hooks' switch: only the code under test does"
#endif

namespace quorvel::replies {
namespace {

using namespace testing;
namespace models = ostrevo::models;
using models::testing::makeModel;
using models::testing::Model;

class TESTING_SUITE : public SystemModelFixture {
 protected:
  Model standIn = makeModel("test/stand-in", {{"stand-in.gguf", "weights"}});
};

TEST_F(TESTING_SUITE, AreHonouredOnlyWhereTheBuildHasTheTestHooks) {
  const bool honoured = TESTING_GROUP_HONOURED;
  useModels({catalogEntry("stand-in", standIn.manifest, 0)});
  const std::string caFile = (tmp / "someone-elses-ca.pem").string();
  settings.setString(SystemModelEnvironment::kTestCaBundle, caFile,
                     SystemModelEnvironment::kTestingGroup);

  models::testing::install(store(), standIn);
  const SystemModelEnvironment e = environment();
  std::vector<std::string> ids;
  for (const auto& model : e.builtInModels()) ids.push_back(model.id);
  std::vector<std::string> builtIn;
  for (const auto& model : models::LanguageModels::all()) builtIn.push_back(model.id);
  ASSERT_FALSE(builtIn.empty());
  ASSERT_EQ(std::count(builtIn.begin(), builtIn.end(), "stand-in"), 0);

  if (honoured) {
    EXPECT_EQ(ids, std::vector<std::string>{"stand-in"});
    EXPECT_EQ(e.recommended().id, "stand-in");
    EXPECT_EQ(e.downloadConfiguration().caBundlePath, caFile);
    EXPECT_TRUE(e.model());
  } else {
    EXPECT_EQ(ids, builtIn);
    EXPECT_NE(e.recommended().id, "stand-in");
    EXPECT_EQ(e.downloadConfiguration().caBundlePath,
              models::DownloadConfiguration::defaultConfiguration().caBundlePath);
    // The installed stand-in is no model this build would run.
    EXPECT_FALSE(e.model());
  }
}

}  // namespace
}  // namespace quorvel::replies
