#pragma once

// Where the engine's texts change character set: its own literals into the connection's set,
// and the marketplace's UTF-8 on the way out and in.

#include <string>
#include <string_view>

namespace korvantis {

// An engine literal (UTF-8 in the source) in the connection's character set.
std::string EngineText(std::string_view utf8);

// Texts cross the marketplace boundary in UTF-8: from the connection's character set on the
// way out (always well-formed: bytes a UTF8 connection passes malformed become "?"), and
// back on the way in (malformed UTF-8 gives an empty text). A set in which JSON cannot be
// escaped byte by byte (see IsJsonTransparent) is refused on the way out, naming it.
std::string ToMarketplaceText(std::string_view text);
// The connection's character set as texts leave it for the marketplace; raises for a set
// that is refused on the way out, as ToMarketplaceText does.
std::string OutgoingCharacterSet();
std::string FromMarketplaceText(std::string_view utf8);

}  // namespace korvantis
