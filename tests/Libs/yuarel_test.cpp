#include "Libs/yuarel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
std::string Or(const char* text)
{
  return text != nullptr ? text : "(null)";
}
} // namespace

TEST(Yuarel, SplitsAFullUrl)
{
  yuarel url;
  ASSERT_EQ(yuarel_init(&url, "https://user:pa:ss@example.com:8443/api/v1/item?id=3&x#top"), 0);
  EXPECT_EQ(Or(url.scheme), "https");
  EXPECT_EQ(Or(url.username), "user");
  EXPECT_EQ(Or(url.password), "pa:ss");
  EXPECT_EQ(Or(url.host), "example.com");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(Or(url.path), "api/v1/item");
  EXPECT_EQ(Or(url.query), "id=3&x");
  EXPECT_EQ(Or(url.fragment), "top");
  yuarel_dispose(&url);
  EXPECT_EQ(url.copy, nullptr);
}

TEST(Yuarel, DefaultPortsAndPaths)
{
  struct
  {
    const char* text;
    const char* host;
    int32_t port;
    const char* path;
  } cases[] = {
    {"https://192.168.1.10/api", "192.168.1.10", 443, "api"},
    {"http://192.168.1.10:8080/api", "192.168.1.10", 8080, "api"},
    {"http://example.org", "example.org", 80, nullptr},
    {"http://example.org/", "example.org", 80, ""},
    {"ftp://example.org/x", "example.org", 80, "x"},
    {"http://host?a=/b", "host", 80, nullptr},
  };
  for (const auto& c : cases)
  {
    yuarel url;
    ASSERT_EQ(yuarel_init(&url, c.text), 0) << c.text;
    EXPECT_EQ(Or(url.host), c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(Or(url.path), Or(c.path)) << c.text;
    EXPECT_EQ(url.username, nullptr);
    yuarel_dispose(&url);
  }
}

TEST(Yuarel, RelativeUrl)
{
  yuarel url;
  ASSERT_EQ(yuarel_init(&url, "/upload/file.bin?key=1"), 0);
  EXPECT_EQ(url.scheme, nullptr);
  EXPECT_EQ(url.host, nullptr);
  EXPECT_EQ(Or(url.path), "upload/file.bin");
  EXPECT_EQ(Or(url.query), "key=1");
  EXPECT_EQ(url.port, 80);
  yuarel_dispose(&url);
}

TEST(Yuarel, RejectsMalformedUrls)
{
  struct
  {
    const char* text;
    int32_t want;
  } cases[] = {
    {nullptr, -1},
    {"http://a", -2}, // 8 characters
    {"http://user@example.com/", -4},  // credentials without ":"
    {"http://:pw@example.com/", -4},   // empty user name
    {"http://user:pw@/path", -4},      // empty host
    {"http://example.com:/x", -4},     // empty port
    {"http://example.com:80a/x", -4},  // not a number
    {"http://example.com:65536/", -4}, // not a port
    {"http://example.com:99999999999999/", -4},
    {"http://example.com:0/", -4},
    {"example.com/path", -4},   // no scheme
    {":http://example", -4},    // empty scheme
    {"http:/example.com", -4},  // no "//"
    {"http:///path/only", -4},  // empty host part
    {"http://:8080/path", -4},  // empty host before the port
  };
  for (const auto& c : cases)
  {
    yuarel url;
    EXPECT_EQ(yuarel_init(&url, c.text), c.want) << Or(c.text);
    EXPECT_EQ(url.copy, nullptr) << Or(c.text);
  }
}

TEST(Yuarel, ParseInPlaceAndTheSplitters)
{
  char text[] = "a#b";
  EXPECT_EQ(std::string(find_and_terminate(text, '#')), "b");
  EXPECT_STREQ(text, "a");
  EXPECT_EQ(find_and_terminate(text, '#'), nullptr);
  EXPECT_EQ(find_and_terminate(text, '\0'), nullptr);

  char path[] = "//api//v1/items/";
  char* parts[8];
  ASSERT_EQ(yuarel_split_path(path, parts, 8), 3);
  EXPECT_STREQ(parts[0], "api");
  EXPECT_STREQ(parts[1], "v1");
  EXPECT_STREQ(parts[2], "items");
  char path2[] = "a/b/c";
  EXPECT_EQ(yuarel_split_path(path2, parts, 2), 2);
  EXPECT_STREQ(parts[1], "b");
  char empty[] = "";
  EXPECT_EQ(yuarel_split_path(empty, parts, 8), -1);
  EXPECT_EQ(yuarel_split_path(nullptr, parts, 8), -1);

  char query[] = "a=1&flag&b=";
  yuarel_param params[4];
  ASSERT_EQ(yuarel_parse_query(query, '&', params, 4), 3);
  EXPECT_STREQ(params[0].key, "a");
  EXPECT_STREQ(params[0].val, "1");
  EXPECT_STREQ(params[1].key, "flag");
  EXPECT_EQ(params[1].val, nullptr);
  EXPECT_STREQ(params[2].key, "b");
  EXPECT_STREQ(params[2].val, "");
  char query2[] = "a=1&b=2&c=3";
  EXPECT_EQ(yuarel_parse_query(query2, '&', params, 2), 2);
  EXPECT_EQ(yuarel_parse_query(empty, '&', params, 4), -1);

  yuarel url;
  memset(&url, 0x5A, sizeof(url));
  url.copy = nullptr;
  char direct[] = "http://h/p";
  ASSERT_EQ(yuarel_parse(&url, direct), 0);
  EXPECT_EQ(url.port, 0); // the default port is yuarel_init's business
  EXPECT_EQ(url.query, nullptr);
  EXPECT_EQ(Or(url.path), "p");
}
