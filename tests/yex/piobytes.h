/* The byte layouts of the control operations' callers: little-endian
 * words and NUL-terminated strings, as a tool builds and reads them. */
#ifndef YEX_TESTS_YEX_PIOBYTES_H
#define YEX_TESTS_YEX_PIOBYTES_H

#include <stdint.h>
#include <string.h>

#include <string>

/* little-endian words of the callers' records */
inline std::string le32(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}
inline std::string le16(uint16_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 2);
}
inline uint32_t le32at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= s.size())
        memcpy(&v, s.data() + at, 4);
    return v;
}
inline uint16_t le16at(const std::string &s, size_t at)
{
    uint16_t v = 0;
    if (at + 2 <= s.size())
        memcpy(&v, s.data() + at, 2);
    return v;
}
inline std::string str0(const std::string &s)
{
    return s + std::string(1, '\0');
}

#endif
