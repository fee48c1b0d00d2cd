#pragma once
// Text from the network on its way to a person's terminal. A terminal acts on what it
// is sent: an escape sequence in a board's name could retitle the window, clear the
// screen or write the clipboard, and a bidirectional override could make a line read
// as something it is not. So such characters are shown, never sent.

#include <string>
#include <string_view>

namespace dovra {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (as repair_utf8), and
// with C0 controls, DEL (written `\x1b`, `\x7f`), C1 controls and the bidirectional
// embeddings, overrides and isolates U+202A-U+202E, U+2066-U+2069 (written `\u009b`,
// `\u202e`) shown as those visible escapes. Everything else passes unchanged.
std::string terminal_safe(std::string_view utf8);

}  // namespace dovra
