#pragma once

// Where the engine's texts change character set: its own literals into the connection's set,
// and the marketplace's UTF-8 on the way out and in.

#include <cstddef>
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

// Texts from outside are echoed (log, journal, messages) in bounded size.
inline constexpr std::size_t kLongestEcho = 64 * 1024;
inline constexpr std::size_t kLongestQuotedValue = 200;

// A text of the connection's set as the log and the journal keep it: its first kLongestEcho
// characters, never cut inside one, and when longer a last line "... (<n> more bytes left out)".
std::string BoundedEcho(std::string_view text);
// A value as a message quotes it: between single quotes, its first kLongestQuotedValue
// characters, and when longer "... (<n> bytes in all)" after the closing quote.
std::string QuotedValue(std::string_view text);
// The same without the quotes, for a value that a log line shows as it stands.
std::string BoundedValue(std::string_view text);

}  // namespace korvantis
