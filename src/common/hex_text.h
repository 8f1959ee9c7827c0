// hex_text.h - bytes written as hex digits, and the MD5 of a text in that
// form: the one place each is done (digests on the wire and in records,
// random session names, file names made from a hash).
//
// Threads: reentrant, no state. Results: the text; Md5HexOfText gives an
// empty text when the digest could not be computed.
#ifndef CIRRAD_HEX_TEXT_H_
#define CIRRAD_HEX_TEXT_H_

#include <cstddef>
#include <string>

enum class HexCase { kLower, kUpper };

// Two digits per byte, the high half first.
std::string HexOfBytes(const unsigned char* pBytes, size_t iCount,
                       HexCase letters = HexCase::kLower);
// Writes the same 2 * iCount digits and a zero byte to pszOut, which holds
// at least 2 * iCount + 1 bytes.
void HexOfBytesTo(const unsigned char* pBytes, size_t iCount, char* pszOut,
                  HexCase letters = HexCase::kLower);

// The MD5 of the text's bytes as 32 lower-case hex digits.
std::string Md5HexOfText(const std::string& strText);

#endif  // CIRRAD_HEX_TEXT_H_
