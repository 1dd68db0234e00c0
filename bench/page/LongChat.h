// The Messages folder the page benchmarks import from: under `home`, a
// chat.db with one chat "chat-long" with Ada of `count` messages 45 s apart,
// every third one mine, the i-th saying texts[i % texts.size()] + " #i".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/ChatDb.h"

namespace quorvel::bench {

inline constexpr double kLongChatStart = 1710000000000.0;  // ms since 1970

inline void writeLongChat(const std::string& home, const std::vector<std::string>& texts,
                          int count = 2000) {
  const std::string folder = home + "/Library/Messages";
  std::filesystem::create_directories(folder);
  fixtures::ChatDb db(folder + "/chat.db");
  db.begin();
  const auto ada = db.addHandle("+15551234567");
  const auto chat = db.addChat(
      fixtures::ChatSpec{"chat-long", std::string("Ada"), "+15551234567", "iMessage", {ada}});
  for (int i = 0; i < count; ++i) {
    fixtures::MessageSpec m;
    m.guid = "m-" + std::to_string(i);
    m.text = texts[i % texts.size()] + " #" + std::to_string(i);
    m.fromMe = i % 3 == 0;
    if (!m.fromMe) m.handle = ada;
    m.date = fixtures::appleNanoseconds(kLongChatStart + i * 45000.0);
    db.addMessage(chat, m);
  }
  db.commit();
}

}  // namespace quorvel::bench
