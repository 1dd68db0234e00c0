// The three window events the shell sends the page, each a one-line script
// whose result and errors are ignored.
#pragma once

#include <string_view>

namespace quorvel::web {

// quorvel:command to the current web view. Does nothing without a current
// view or when the word has a character that is not a letter; otherwise the
// view's window is brought to the front first (unminimised).
void sendCommand(std::string_view word);

// quorvel:active to the current web view, without bringing anything forward.
void sendActive();

}  // namespace quorvel::web
