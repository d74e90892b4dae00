// Texts from outside written as one word: the bytes up to 0x20, "%" and
// from 0x7F on become %HH, so that a line of such words always splits at
// its spaces. The registrations journal writes its texts so, and the test
// programs that print or read them use the same functions.
#ifndef ASSET_BUNDLE_SERVER_PERCENT_TEXT_H
#define ASSET_BUNDLE_SERVER_PERCENT_TEXT_H

#include <string>

namespace ab_server {

std::string percent_encode(const std::string &text);

// The text behind `word`; false when a "%" is not followed by two hex digits.
bool percent_decode(const std::string &word, std::string *text);

}  // namespace ab_server

#endif
