// Quoting of texts inside messages (the %q, %c and %#q forms): a double-quoted text with escapes,
// a single-quoted character, and back quotes where the text allows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::quote {

// "text" with \" \\ \a \b \f \n \r \t \v escaped, other control and unprintable characters
// as \xNN, \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// 'c' for one byte taken as the code point of the same value, escaped like Quote but with
// \' for the single quote.
std::string QuoteByte(unsigned char c);

// `text` when the text is valid UTF-8 without control characters (tab allowed), back quote
// or byte-order mark; Quote(text) otherwise.
std::string QuoteBackOrDouble(std::string_view s);

// The words as a list: "[" + each word through QuoteBackOrDouble, joined by a blank + "]".
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace quillmar::quote
