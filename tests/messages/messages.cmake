# Unit tests of the Messages library, one executable. A new test file is added here.
set(messages_test_sources
  AddressBookTest.cpp
  ChatListTest.cpp
  ContactNamesTest.cpp
  DatabaseSettingsTest.cpp
  DatabaseTest.cpp
  ImportRecordsTest.cpp
  KeyedArchiveTest.cpp
  LinkPreviewsTest.cpp
  MessageExtrasTest.cpp
  MessagePagesTest.cpp
  MessageTextTest.cpp
  QuorvelMessagesToolTest.cpp
  RichLinkTest.cpp
  StatementEquivalenceTest.cpp
  ThumbnailTest.cpp
)
list(TRANSFORM messages_test_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
# The statement-equivalence cases run thousands of requests through both the
# reader and the reference statements; on a loaded machine one takes about
# 100 s under the sanitizers, so the limit is a hang guard well above that.
quorvel_test(messages_tests SOURCES ${messages_test_sources}
  LIBS quorvel_messages $<TARGET_NAME_IF_EXISTS:quorvel_fixtures> TIMEOUT 600)
