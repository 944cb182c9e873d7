#pragma once
// Small text helpers shared by every subsystem.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanto {

// Double-quoted text with backslash escapes, as %q prints it: printable
// characters stay, control and invalid bytes become \n, \t, \x.., \u.... .
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns the code point
// and its byte length, or -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// Text that every store can hold: each invalid UTF-8 byte and each NUL becomes
// U+FFFD (PostgreSQL refuses both in a text column).
std::string storableText(std::string_view s);

// Removes the surrounding white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
// Equal apart from the case of ASCII letters (header names, JSON keys).
bool equalFoldASCII(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// < > & " ' as HTML character references.
std::string htmlEscape(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hexEncode(std::string_view bytes);
// Decodes hexadecimal digits of either case; false on an odd length or a
// non-hex digit, with the offending byte in *badByte (or -1 for the length).
bool hexDecode(std::string_view hex, std::string& out, int* badByte = nullptr);

// Go's strconv.ParseInt(s, base, 64); base 0 accepts 0x, 0o, 0b, 0 prefixes and
// underscores. On failure the message reads like Go's:
// `strconv.ParseInt: parsing "1e6": invalid syntax`.
bool parseInt64(std::string_view s, int base, long long& out, std::string* err);

}  // namespace zanto
