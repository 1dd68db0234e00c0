/*
 * Checks that a reply delivers exactly one answer to its callback, whether it is resolved,
 * rejected, dropped, overwritten or moved. Each test owns a vector that recording() wires into the
 * replies it builds, so the vector's size counts callback runs and its entries show what was
 * delivered.
 */
#include "core/Reply.h"

#include <gtest/gtest.h>

#include <vector>

using quorvel::core::Json;
using quorvel::core::Reply;

namespace {

struct Answer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

// The callback holds the vector by reference, so the vector must outlive the reply, whose
// destruction can itself push an answer.
Reply recording(std::vector<Answer>& answers) {
  return Reply([&answers](std::optional<Json> v, std::optional<std::string> e) {
    answers.push_back({std::move(v), std::move(e)});
  });
}

}  // namespace

TEST(Reply, AnswersOnceWhateverIsCalledAfter) {
  std::vector<Answer> answers;
  {
    // The inner scope destroys the reply before the count is checked, so an extra answer from its
    // destructor would show.
    Reply reply = recording(answers);
    reply.resolve(Json{{"ok", true}});
    reply.reject("late");
    reply.resolve();
    EXPECT_FALSE(reply.pending());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, (Json{{"ok", true}}));
  EXPECT_FALSE(answers[0].error);
}

TEST(Reply, NoValueNullAndErrorAreDistinct) {
  std::vector<Answer> answers;
  recording(answers).resolve();
  recording(answers).resolve(Json(nullptr));
  recording(answers).reject("Unknown message");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].value);
  EXPECT_FALSE(answers[0].error);
  ASSERT_TRUE(answers[1].value);
  EXPECT_TRUE(answers[1].value->is_null());
  EXPECT_EQ(answers[2].error, "Unknown message");
}

TEST(Reply, DroppedOrOverwrittenReplyRejects) {
  std::vector<Answer> answers;
  { Reply dropped = recording(answers); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, quorvel::core::kDroppedReply);

  Reply first = recording(answers);
  first = recording(answers);  // the first one is dropped here
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].error, quorvel::core::kDroppedReply);
  // The assigned reply is still pending, so it adds the third answer.
  first.resolve();
  EXPECT_EQ(answers.size(), 3u);
}

TEST(Reply, MovedReplyAnswersOnlyThroughItsNewOwner) {
  std::vector<Answer> answers;
  Reply a = recording(answers);
  Reply b = std::move(a);
  EXPECT_FALSE(a.pending());
  a.reject("nothing");
  EXPECT_TRUE(answers.empty());
  b.resolve(Json("done"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, Json("done"));
}
