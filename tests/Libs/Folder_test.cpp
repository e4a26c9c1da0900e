#include "Libs/File.h"
#include "Libs/Folder.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

class FolderTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    File_SetProtectedId(s_ServerId);
  }
  void TearDown() override
  {
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  bool IsDir(const std::string& name) const { return fs::is_directory(PathOf(name)); }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(PathOf(name))); }

  static constexpr const char* s_ServerId = "53455256-1111-2222-3333-444455556666";
};

std::set<std::string> ListNames(const char* path, int* result)
{
  std::set<std::string> names;
  FolderIterator iterator;
  *result = Folder_Open(&iterator, path);
  if (*result != 0)
    return names;
  FolderItem item;
  while (Folder_HasNext(&iterator))
  {
    if (Folder_ReadItem(&iterator, &item) == 0)
      names.insert(item.name);
    Folder_Next(&iterator);
  }
  Folder_Close(&iterator);
  return names;
}

} // namespace

TEST(FolderPath, FullPathCollapsesSlashesAndStaysRelative)
{
  struct
  {
    const char* path;
    const char* want;
  } cases[] = {
    {"TS//a///b.ts", "TS/a/b.ts"}, {"/tmp//x", "/tmp/x"}, {"plain.txt", "plain.txt"}, {"a/", "a/"}, {"", ""},
    {"//", "/"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(Folder_GetFullPath(c.path), c.want) << c.path;

  char* first = Folder_GetFullPath("first");
  EXPECT_EQ(first, g_FolderBuffer);
  Folder_GetFullPath("second");
  EXPECT_STREQ(first, "second"); // one shared buffer
  EXPECT_STREQ(Folder_GetFullPath(nullptr), "second");
}

TEST(FolderPath, PathThatDoesNotFitIsRefusedNotCut)
{
  FilesLogCapture_Install();
  std::string fits(1023, 'a');
  EXPECT_STREQ(Folder_GetFullPath(fits.c_str()), fits.c_str());
  std::string tooLong(1024, 'a');
  EXPECT_EQ(Folder_GetFullPath(tooLong.c_str()), nullptr);
  EXPECT_STREQ(g_FolderBuffer, "");
  // Slashes that would collapse do not rescue a path that was too long to copy.
  std::string slashes = std::string(600, '/') + std::string(600, 'b');
  EXPECT_EQ(Folder_GetFullPath(slashes.c_str()), nullptr);
  FilesLogCapture_Uninstall();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Path too long"));
}

TEST_F(FolderTest, CreateMakesEveryMissingParent)
{
  ASSERT_EQ(mkdir("a", 0777), 0);
  EXPECT_EQ(Folder_Create("a/b/c"), 0);
  EXPECT_TRUE(IsDir("a/b"));
  EXPECT_TRUE(IsDir("a/b/c"));
  EXPECT_EQ(Folder_Create("a/b/c"), 1);
  EXPECT_EQ(Folder_Create("a"), 1);
  EXPECT_EQ(Folder_Create("x//y\\z"), 0); // a backslash separates too
  EXPECT_TRUE(IsDir("x/y\\z"));
  EXPECT_TRUE(IsDir("x/y"));
  EXPECT_EQ(Folder_Create("deep/er/"), 0);
  EXPECT_TRUE(IsDir("deep/er"));
  EXPECT_EQ(Folder_Create(PathOf("abs/olute").c_str()), 0);
  EXPECT_TRUE(IsDir("abs/olute"));

  EXPECT_EQ(Folder_Create(nullptr), -1);
  EXPECT_EQ(Folder_Create(""), -1);
  EXPECT_EQ(Folder_Create(std::string(1024, 'n').c_str()), -1);

  // A file where a folder should go.
  WriteFileText("file", "x");
  EXPECT_EQ(Folder_Create("file"), -1);
  EXPECT_EQ(Folder_Create("file/sub"), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "mkdir("));

  EXPECT_EQ(Folder_CreateRecursive("r/s/t"), 0);
  EXPECT_TRUE(IsDir("r/s/t"));
  EXPECT_EQ(Folder_CreateRecursive(""), -1);
}

TEST_F(FolderTest, ExistsAndIsEmpty)
{
  EXPECT_EQ(Folder_Exists("none"), 0);
  EXPECT_EQ(Folder_isEmpty("none"), 1);
  ASSERT_EQ(Folder_Create("box"), 0);
  EXPECT_EQ(Folder_Exists("box"), 1);
  EXPECT_EQ(Folder_isEmpty("box"), 1);
  WriteFileText("box/item", "x");
  EXPECT_EQ(Folder_isEmpty("box"), 0);
  EXPECT_EQ(Folder_Exists("box/item"), 0);
}

TEST_F(FolderTest, IteratorListsEveryEntryWithItsDetails)
{
  ASSERT_EQ(Folder_Create("walk/sub"), 0);
  WriteFileText("walk/readme.txt", "12345");
  WriteFileText("walk/archive.tar.gz", "");
  WriteFileText("walk/noext", "");

  FolderIterator iterator;
  ASSERT_EQ(Folder_Open(&iterator, "walk//"), 0);
  EXPECT_STREQ(iterator.path, "walk/");
  std::set<std::string> names;
  int items = 0;
  FolderItem item;
  while (Folder_HasNext(&iterator))
  {
    ASSERT_EQ(Folder_ReadItem(&iterator, &item), 0);
    items++;
    names.insert(item.name);
    EXPECT_EQ(item.nameRef, item.name);
    EXPECT_EQ(item.pathRef, item.path);
    EXPECT_EQ(std::string(item.path), std::string("walk//") + item.name);
    std::string name = item.name;
    if (name == "readme.txt")
    {
      EXPECT_STREQ(item.extension, "txt");
      EXPECT_EQ(item.isRegularFile, 1);
      EXPECT_EQ(item.isDirectory, 0);
      EXPECT_EQ(item.status.st_size, 5);
    }
    else if (name == "archive.tar.gz")
      EXPECT_STREQ(item.extension, "gz");
    else if (name == "noext")
      EXPECT_STREQ(item.extension, "");
    else if (name == "sub" || name == "." || name == "..")
    {
      EXPECT_EQ(item.isDirectory, 1);
      EXPECT_EQ(item.isFolder, 1);
    }
    ASSERT_EQ(Folder_Next(&iterator), 0);
  }
  EXPECT_EQ(items, 6); // "." and ".." included
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "readme.txt", "archive.tar.gz", "noext"}));
  EXPECT_EQ(Folder_Next(&iterator), -1);
  EXPECT_EQ(Folder_ReadItem(&iterator, &item), -1);
  Folder_Close(&iterator);
  EXPECT_EQ(iterator.directory, nullptr);
  Folder_Close(nullptr);

  // An absolute folder: the path reference drops the leading "/".
  ASSERT_EQ(Folder_Open(&iterator, PathOf("walk/sub").c_str()), 0);
  ASSERT_EQ(Folder_ReadItem(&iterator, &item), 0);
  EXPECT_EQ(item.path[0], '/');
  EXPECT_EQ(item.pathRef, item.path + 1);
  Folder_Close(&iterator);
}

TEST_F(FolderTest, IteratorRefusesBadPaths)
{
  FolderIterator iterator;
  EXPECT_EQ(Folder_Open(&iterator, "missing"), -1);
  EXPECT_EQ(Folder_HasNext(&iterator), 0);
  EXPECT_EQ(Folder_Open(&iterator, ""), -1);
  EXPECT_EQ(Folder_Open(&iterator, nullptr), -1);
  EXPECT_EQ(Folder_Open(nullptr, "."), -1);
  EXPECT_EQ(Folder_Open(&iterator, std::string(1100, 'x').c_str()), -1);
  WriteFileText("file", "x");
  EXPECT_EQ(Folder_Open(&iterator, "file"), -1);
}

TEST_F(FolderTest, RemoveAllKeepsTheProtectedKeyFile)
{
  std::string key = std::string("certs/") + s_ServerId + ".public";
  ASSERT_EQ(Folder_Create("certs"), 0);
  WriteFileText(key, "server key");
  WriteFileText("certs/other.public", "other");
  EXPECT_EQ(Folder_RemoveAll("certs"), -2);
  EXPECT_TRUE(Exists(key));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Preserving device specific file: \"certs/"));
  EXPECT_EQ(Folder_Remove("certs"), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to remove folder certs. Folder_RemoveAll returned errorcode: -2"));
  EXPECT_TRUE(Exists(key));

  // Removing the whole data root (a factory reset) keeps it too, however the path is spelled, and
  // removes everything else whatever order the entries are listed in.
  for (const char* name : {"a", "data", "m", "z"})
  {
    ASSERT_EQ(Folder_Create((std::string(name) + "/x/y").c_str()), 0);
    WriteFileText(std::string(name) + "/x/y/f", "f");
    WriteFileText(std::string(name) + ".txt", "f");
  }
  EXPECT_EQ(Folder_RemoveAll("."), -1);
  EXPECT_TRUE(Exists(key));
  int rc;
  EXPECT_EQ(ListNames(".", &rc), (std::set<std::string>{".", "..", "certs"}));
  EXPECT_EQ(ListNames("certs", &rc), (std::set<std::string>{".", "..", key.substr(6)}));
}

TEST_F(FolderTest, RemoveAndRemoveAll)
{
  EXPECT_EQ(Folder_RemoveAll("missing"), 0);
  EXPECT_EQ(Folder_Remove("missing"), -2);
  ASSERT_EQ(Folder_Create("tree/a/b"), 0);
  WriteFileText("tree/a/b/file", "x");
  WriteFileText("tree/top", "x");
  ASSERT_EQ(Folder_Create("tree/empty"), 0);
  EXPECT_EQ(Folder_RemoveAll("tree"), 0);
  EXPECT_TRUE(IsDir("tree"));
  int rc;
  EXPECT_EQ(ListNames("tree", &rc), (std::set<std::string>{".", ".."}));
  WriteFileText("tree/again", "x");
  EXPECT_EQ(Folder_Remove("tree"), 0);
  EXPECT_FALSE(Exists("tree"));
}

TEST_F(FolderTest, RemovalNeverReachesThroughALink)
{
  ASSERT_EQ(Folder_Create("outside"), 0);
  WriteFileText("outside/precious", "keep");
  ASSERT_EQ(Folder_Create("tree"), 0);
  ASSERT_EQ(symlink(PathOf("outside").c_str(), PathOf("tree/link").c_str()), 0);
  EXPECT_EQ(Folder_Remove("tree"), 0);
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(ReadFileText("outside/precious"), "keep");
}

TEST_F(FolderTest, CopyTree)
{
  ASSERT_EQ(Folder_Create("src/sub/deeper"), 0);
  WriteFileText("src/a.txt", "alpha");
  WriteFileText("src/sub/b.bin", std::string("\0\1\2", 3));
  WriteFileText("src/sub/deeper/c", "");
  EXPECT_EQ(Folder_Copy("src", "dst/inner"), 0);
  EXPECT_EQ(ReadFileText("dst/inner/a.txt"), "alpha");
  EXPECT_EQ(ReadFileText("dst/inner/sub/b.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(Exists("dst/inner/sub/deeper/c"));
  // Copying again finds the sub-folders existing.
  EXPECT_EQ(Folder_Copy("src", "dst/inner"), -1);
  EXPECT_EQ(Folder_Copy("missing", "dst2"), -4);
}

TEST_F(FolderTest, MoveUsesPathsAsGiven)
{
  ASSERT_EQ(Folder_Create("old"), 0);
  WriteFileText("old/f", "x");
  EXPECT_EQ(Folder_Move("old", "new"), 0);
  EXPECT_EQ(ReadFileText("new/f"), "x");
  EXPECT_EQ(Folder_Rename("new", "newer"), 0);
  EXPECT_EQ(Folder_Move("missing", "x"), -1);
}
