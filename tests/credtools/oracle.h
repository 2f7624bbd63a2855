// Independent implementations the tests check the tools against: standard
// DES and MD5 from OpenSSL's libcrypto.
#ifndef TESTS_CREDTOOLS_ORACLE_H
#define TESTS_CREDTOOLS_ORACLE_H

#include <stdint.h>

#include <array>
#include <string>

namespace credtest {

using Block = std::array<uint8_t, 8>;

// FIPS 46-3 DES of one block (standard key bit order).
Block standard_des(const Block &key, const Block &in, bool encrypt);

// Every byte with its bit order reversed.
Block reverse_bits(const Block &b);

std::array<uint8_t, 16> md5(const std::string &data);

} // namespace credtest

#endif
