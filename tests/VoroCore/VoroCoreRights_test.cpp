/*
 * Checks the functions that edit, walk and evaluate a rights text, a run of entries of the form
 * id#letters; held in one string. Set and Remove change the caller's buffer in place, GetNext
 * steps through the well-formed entries, and Match weighs an id's own entries together with the
 * wildcard's. The explicit-right checks ask for more: a grant in an entry of the id's own and, for
 * a message, a signer that was verified. Most tests run a table of cases under SCOPED_TRACE, and
 * the last one also swaps the global g_Rights_Source and puts it back.
 */
#include "Libs/Rights.h"

#include "Libs/Communication/ComMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kA[] = "11111111-2222-4333-8444-555555555555";
const char kB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const char kWild[] = "00000000-0000-0000-0000-000000000000";

// A text that does not parse marks the test as failed but does not stop it, since EXPECT_EQ is not
// fatal; the id is returned either way.
uuid Id(const char* text)
{
  uuid id;
  EXPECT_EQ(uuid_Parse(&id, text), 0) << text;
  return id;
}

// Nothing is checked here, so the tests can also build malformed entries, such as four letters or
// a prefixed id.
std::string Entry(const std::string& id, const std::string& letters)
{
  return id + "#" + letters + ";";
}

TEST(RightsTest, SetReplacesTheIdsEntriesAtTheEnd)
{
  struct Case
  {
    const char* name;
    std::string before;
    const char* id;
    const char* letters;
    // The size passed to Rights_Set, terminator included: two 8-character entries need 8 + 8 + 1 =
    // 17, and 16 is refused.
    size_t size;
    int32_t want;
    std::string after;
  } cases[] = {
    {"empty text", "", "A", "LRWCD", 64, 0, "A#LRWCD;"},
    {"replaced at the end", "A#LXXXX;B#LRXXX;A#XXXXX;C#LRWCD;", "A", "LRWCD", 64, 0, "B#LRXXX;C#LRWCD;A#LRWCD;"},
    {"fits exactly", "B#LRXXX;", "A", "LRWCD", 8 + 8 + 1, 0, "B#LRXXX;A#LRWCD;"},
    // One byte short: a cut entry would be a different right, so the text stays as it was (the old
    // entry of the id included).
    {"does not fit", "B#LRXXX;A#LXXXX;", "A", "LRWCD", 8 + 8, -1, "B#LRXXX;A#LXXXX;"},
    {"empty id", "B#LRXXX;", "", "LRWCD", 64, -1, "B#LRXXX;"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Allocates for the starting text even where the stated size is smaller. In "does not fit" the
    // text has 16 characters, so 17 bytes are allocated while the function is told 16.
    std::vector<char> buffer(std::max<size_t>(c.size, c.before.size() + 1), '\0');
    memcpy(buffer.data(), c.before.c_str(), c.before.size() + 1);
    EXPECT_EQ(Rights_Set(buffer.data(), c.size, c.id, c.letters), c.want);
    EXPECT_EQ(std::string(buffer.data()), c.after);
  }
  // One entry of 8 characters and its terminator would fit, so the null arguments below are what
  // gets refused, not a lack of room.
  char buffer[16] = "";
  EXPECT_EQ(Rights_Set(nullptr, 16, "A", "LRWCD"), -1);
  EXPECT_EQ(Rights_Set(buffer, 0, "A", "LRWCD"), -1);
  EXPECT_EQ(Rights_Set(buffer, 16, nullptr, "LRWCD"), -1);
  EXPECT_EQ(Rights_Set(buffer, 16, "A", nullptr), -1);
}

TEST(RightsTest, RemoveDropsOnlyTheIdsOwnEntries)
{
  struct Case
  {
    const char* name;
    std::string before;
    const char* id;
    // The number of entries removed. Finding none gives 0, as a null argument does, so 0 is not an
    // error code.
    int32_t want;
    std::string after;
  } cases[] = {
    {"every entry of the id", "A#LRWCD;B#LRXXX;A#XXXXX;", "A", 2, "B#LRXXX;"},
    // An id that merely begins with it, or that it merely begins, is another id.
    {"longer and shorter ids stay", "AB#LRWCD;A#LRWCD;", "AB", 1, "A#LRWCD;"},
    {"longer id stays", "AB#LRWCD;", "A", 0, "AB#LRWCD;"},
    {"last entry without semicolon", "B#LRXXX;A#LRWCD", "A", 1, "B#LRXXX;"},
    {"the bare id and hash at the end is no entry of it", "B#LRXXX;A#", "A", 0, "B#LRXXX;A#"},
    {"empty text", "", "A", 0, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The vector is exactly the text plus its terminator, with no slack, because removing can only
    // shorten the text.
    std::vector<char> buffer(c.before.begin(), c.before.end());
    buffer.push_back('\0');
    EXPECT_EQ(Rights_Remove(buffer.data(), c.id), c.want);
    EXPECT_EQ(std::string(buffer.data()), c.after);
  }
  char text[] = "A#LRWCD;";
  EXPECT_EQ(Rights_Remove(nullptr, "A"), 0);
  EXPECT_EQ(Rights_Remove(text, nullptr), 0);
}

TEST(RightsTest, GetNextSkipsEntriesThatAreNotUUIDsWithFiveLetters)
{
  // Of these eight pieces three count: the first, the one prefixed with "U-", whose prefix is
  // dropped from the id, and the last. "Q-" and "xx" are not accepted as prefixes.
  std::string rights = Entry(kA, "LRWCD") + "junk;" + Entry(kB, "LRWC") + Entry("not-a-uuid", "LRWCD") +
                       Entry(std::string("U-") + kB, "LXXXD") + Entry(std::string("Q-") + kA, "LRWCD") +
                       Entry(std::string("xx") + kA, "LRWCD") + Entry(kWild, "LRWXX");
  std::vector<std::pair<std::string, std::string>> got;
  uuid id;
  char letters[RIGHTS_LETTERS + 1];
  // The returned pointer is where the next call resumes, and null ends the walk. Each round
  // overwrites id and letters, so both are copied into got first.
  for (const char* at = Rights_GetNext(rights.c_str(), &id, letters); at != nullptr;
       at = Rights_GetNext(at, &id, letters))
    got.emplace_back(id.text, letters);
  // kB must come with LXXXD: its earlier entry has only four letters and is passed over.
  std::vector<std::pair<std::string, std::string>> want = {{kA, "LRWCD"}, {kB, "LXXXD"}, {kWild, "LRWXX"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Rights_GetNext("", &id, letters), nullptr);
  EXPECT_EQ(Rights_GetNext(nullptr, &id, letters), nullptr);
}

TEST(RightsTest, MatchLetsAnyDenyWinOverGrants)
{
  const std::string upperA = "11111111-2222-4333-8444-555555555555";
  struct Case
  {
    const char* name;
    std::string rights;
    const char* id;
    // Index into the five letters. An index outside them, such as 5 or -1, gives 1 even when the
    // wildcard grants everything.
    int32_t position;
    // 2 is granted, 0 is denied and 1 means no entry decides. With LRWCD for the id and LRXCD for
    // the wildcard, the write position holds W and X, and the X makes it 0 in whichever order the
    // entries stand.
    int32_t want;
  } cases[] = {
    {"default wildcard grants list", Entry(kWild, "LRWCD"), kA, RIGHTS_POSITION_LIST, 2},
    {"default wildcard grants delete", Entry(kWild, "LRWCD"), kA, RIGHTS_POSITION_DELETE, 2},
    {"own entry grants", Entry(kA, "LRWCD"), kA, RIGHTS_POSITION_WRITE, 2},
    {"another id's entry says nothing", Entry(kB, "LRWCD"), kA, RIGHTS_POSITION_WRITE, 1},
    {"wildcard deny beats own grant", Entry(kA, "LRWCD") + Entry(kWild, "LRXCD"), kA, RIGHTS_POSITION_WRITE, 0},
    {"own deny beats wildcard grant", Entry(kWild, "LRWCD") + Entry(kA, "LRWCX"), kA, RIGHTS_POSITION_DELETE, 0},
    {"deny of another position", Entry(kA, "XRWCD"), kA, RIGHTS_POSITION_READ, 2},
    {"kind prefix is ignored", Entry(std::string("U-") + kA, "LRWCD"), kA, RIGHTS_POSITION_CONFIGURE, 2},
    {"kind prefix deny is not lost", Entry(kWild, "LRWCD") + Entry(std::string("G-") + kA, "XXXXX"), kA,
     RIGHTS_POSITION_LIST, 0},
    {"four letters are skipped", Entry(kA, "LRWC"), kA, RIGHTS_POSITION_LIST, 1},
    {"an id that is too long is skipped", Entry(std::string("U-") + kA + "0", "XXXXX"), kA, RIGHTS_POSITION_LIST, 1},
    {"another letter is no grant", Entry(kA, "LRZCD"), kA, RIGHTS_POSITION_WRITE, 1},
    {"empty text", "", kA, RIGHTS_POSITION_LIST, 1},
    {"position outside the letters", Entry(kWild, "LRWCD"), kA, 5, 1},
    {"negative position", Entry(kWild, "LRWCD"), kA, -1, 1},
    {"upper-case id text", Entry("11111111-2222-4333-8444-555555555555", "LRWCD"), upperA.c_str(),
     RIGHTS_POSITION_LIST, 2},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    uuid id = Id(c.id);
    EXPECT_EQ(Rights_Match(&id, c.rights.c_str(), c.position), c.want);
  }
  uuid id = Id(kA);
  // Without an id or a text the answer is undecided (1), not denied (0).
  EXPECT_EQ(Rights_Match(nullptr, "x", 0), 1);
  EXPECT_EQ(Rights_Match(&id, nullptr, 0), 1);
}

TEST(RightsTest, AnExplicitRightNeedsAnEntryOfTheIdsOwn)
{
  struct Case
  {
    const char* name;
    std::string rights;
    const char* id;
    // Plain yes or no, unlike the three values of Rights_Match. A wildcard grant never suffices,
    // yet a wildcard deny still counts: LRWCD of its own with LRWXD for the wildcard gives 0.
    int32_t want;
  } cases[] = {
    {"wildcard alone", Entry(kWild, "LRWCD"), kA, 0},
    {"own entry", Entry(kWild, "LRWCD") + Entry(kA, "LRWCD"), kA, 1},
    {"own entry with a kind prefix", Entry(std::string("U-") + kA, "XXXCX"), kA, 1},
    {"own entry without the letter", Entry(kA, "LRWXD"), kA, 0},
    {"own entry, wildcard denies", Entry(kA, "LRWCD") + Entry(kWild, "LRWXD"), kA, 0},
    {"another id's entry", Entry(kB, "LRWCD"), kA, 0},
    {"the nil id is nobody", Entry(kWild, "LRWCD"), kWild, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    uuid id = Id(c.id);
    // Only the configure letter is asked for, which is why XXXCX is enough.
    EXPECT_EQ(Rights_HasExplicitRight(&id, c.rights.c_str(), RIGHTS_POSITION_CONFIGURE), c.want);
  }
}

TEST(RightsTest, OnlyAVerifiedSignatureNamesTheSender)
{
  // Both the wildcard and kA may write, so a refusal below comes from how the sender is
  // identified, not from the rights.
  const std::string rights = Entry(kWild, "LRWCD") + Entry(kA, "LRWCD");
  uuid a = Id(kA);
  struct Case
  {
    const char* name;
    uint8_t signedFlag;
    uint8_t validated;
    bool claimSource;
    int32_t want;
  } cases[] = {
    {"verified signer", 1, 1, false, 1},
    {"signed but not verified", 1, 0, true, 0},
    {"source claims the id", 0, 0, true, 0},
    {"validated flag alone", 0, 1, true, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ComMessage message;
    ComMessage_Clear(&message);
    // Set in every case: decryption alone does not identify a sender.
    message.cryptography.AES_Decrypted = 1;
    message.cryptography.RSA_Signed = c.signedFlag;
    message.cryptography.RSA_Validated = c.validated;
    // The signer's id is filled in even where a flag is 0, so the refused cases show that the id
    // counts only with both flags set.
    memcpy(message.cryptography.signer, a.data, 16);
    if (c.claimSource)
    {
      message.src.type = ComValue_Type_UUID;
      memcpy(message.src.value.bytes, a.data, 16);
    }
    EXPECT_EQ(Rights_SenderHasExplicitRight(&message, rights.c_str(), RIGHTS_POSITION_WRITE), c.want);
  }
  EXPECT_EQ(Rights_SenderHasExplicitRight(nullptr, rights.c_str(), RIGHTS_POSITION_WRITE), 0);

  // Below the core no rights string is installed: nobody is granted anything.
  Rights_SourceFn saved = g_Rights_Source;
  // The message below passes both signature flags, so the missing source alone explains the 0.
  g_Rights_Source = nullptr;
  ComMessage message;
  ComMessage_Clear(&message);
  message.cryptography.RSA_Signed = 1;
  message.cryptography.RSA_Validated = 1;
  memcpy(message.cryptography.signer, a.data, 16);
  EXPECT_EQ(Rights_ConfiguredSenderHasExplicitRight(&message, RIGHTS_POSITION_WRITE), 0);
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer, and the returned text outlives the call.
  static std::string s_Rights;
  s_Rights = rights;
  g_Rights_Source = []() { return s_Rights.c_str(); };
  EXPECT_EQ(Rights_ConfiguredSenderHasExplicitRight(&message, RIGHTS_POSITION_WRITE), 1);
  // The source is shared by the whole process. The checks above are EXPECTs, so a failed one still
  // reaches this restore.
  g_Rights_Source = saved;
}

} // namespace
