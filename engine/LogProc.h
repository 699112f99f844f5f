#pragma once

#include <functional>
#include <string>

namespace korvantis {

// The host's log callback: called once per log text, on the engine's thread. A text may
// hold CR LF; it is in the connection's character set.
using TLogProc = std::function<void(const std::string& text)>;

}  // namespace korvantis
