#include "Libs/Args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct ArgsGuard
{
  ~ArgsGuard() { Args_Dispose(); }
};

std::vector<std::pair<std::string, std::string>> Pairs()
{
  std::vector<std::pair<std::string, std::string>> out;
  for (LinkedListNode* n = g_Args.pairs.first; n != nullptr; n = n->next)
  {
    Args_Pair* p = (Args_Pair*)n->value;
    out.emplace_back(p->key, p->value);
  }
  return out;
}

} // namespace

TEST(Args, SplitsAtTheFirstEqualsElseTheFirstColon)
{
  ArgsGuard guard;
  char a0[] = "/opt/voro/VoroController";
  char a1[] = "a:b=c";
  char a2[] = "a:b";
  char a3[] = "daemon=yes";
  char a4[] = "plain";
  char a5[] = "k=v=w";
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  ASSERT_EQ(Args_Init(6, argv), 0);
  std::vector<std::pair<std::string, std::string>> want = {
    {"app_path", "/opt/voro/VoroController"},
    {"/opt/voro/VoroController", ""},
    {"a:b", "c"},
    {"a", "b"},
    {"daemon", "yes"},
    {"plain", ""},
    {"k", "v=w"},
  };
  EXPECT_EQ(Pairs(), want);
  // The process's own vector is never touched: a re-execution passes it on as received.
  EXPECT_STREQ(argv[1], "a:b=c");
  EXPECT_STREQ(argv[5], "k=v=w");

  EXPECT_EQ(Args_Exist("daemon"), 1);
  EXPECT_EQ(Args_Exist("Daemon"), 0);
  EXPECT_STREQ(Args_Read("a"), "b");
  EXPECT_STREQ(Args_Read("missing"), "");
  EXPECT_EQ(Args_Get("missing"), nullptr);
}

TEST(Args, DaemonizeIsNotDaemon)
{
  ArgsGuard guard;
  char a0[] = "./VoroController";
  char a1[] = "daemonize";
  char* argv[] = {a0, a1, nullptr};
  ASSERT_EQ(Args_Init(2, argv), 0);
  EXPECT_EQ(Args_Exist("daemon"), 0);
  EXPECT_EQ(Args_Exist("daemonize"), 1);
}

TEST(Args, NoArgumentsGivesTheDefaultProgramPath)
{
  ArgsGuard guard;
  ASSERT_EQ(Args_Init(0, nullptr), 0);
  EXPECT_STREQ(Args_Read("app_path"), "./VoroController");
  EXPECT_EQ(g_Args.pairs.count, 1);
  ASSERT_EQ(Args_Add("extra", nullptr), 0);
  EXPECT_STREQ(Args_Read("extra"), "");
}
