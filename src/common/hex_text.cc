// hex_text.cc - see hex_text.h.
#include "hex_text.h"

#include <openssl/evp.h>

void HexOfBytesTo(const unsigned char* pBytes, size_t iCount, char* pszOut,
                  HexCase letters) {
  const char* kHex =
      letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < iCount; ++i) {
    pszOut[2 * i] = kHex[pBytes[i] >> 4];
    pszOut[2 * i + 1] = kHex[pBytes[i] & 15];
  }
  pszOut[2 * iCount] = '\0';
}

std::string HexOfBytes(const unsigned char* pBytes, size_t iCount, HexCase letters) {
  std::string out(2 * iCount + 1, '\0');
  HexOfBytesTo(pBytes, iCount, &out[0], letters);
  out.resize(2 * iCount);
  return out;
}

std::string Md5HexOfText(const std::string& strText) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(strText.data(), strText.size(), md, &len, EVP_md5(), nullptr) !=
          1 ||
      len != 16) {
    return std::string();
  }
  return HexOfBytes(md, len);
}
