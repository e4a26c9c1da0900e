#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const char s_ServerId[] = "53455256-aaaa-bbbb-cccc-ddddeeeeffff";

class FileTest : public TempDirTest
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
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(PathOf(name))); }
};

std::string Hex(const uint8_t* bytes, size_t count)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; i++)
  {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string ReferenceMD5(const std::string& data)
{
  hash_state state;
  md5_init(&state);
  md5_process(&state, (const unsigned char*)data.data(), (unsigned long)data.size());
  unsigned char digest[16];
  md5_done(&state, digest);
  return Hex(digest, 16);
}

std::string Pattern(size_t size)
{
  std::string data;
  for (size_t i = 0; i < size; i++)
    data.push_back((char)((i * 31) ^ (i >> 8)));
  return data;
}

} // namespace

TEST_F(FileTest, OpenReadAndWriteWholeFiles)
{
  FILE* file = nullptr;
  EXPECT_EQ(File_Open(&file, "missing.bin", "rb"), -1);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(File_Open(&file, "data//file.bin", "wb"), -1); // no folder "data"
  ASSERT_EQ(File_Open(&file, "file.bin", "w+b"), 0);
  std::string data = Pattern(10000);
  EXPECT_EQ(File_WriteAll(file, data.data(), (uint32_t)data.size()), 10000);
  EXPECT_EQ(File_GetSize(file), 10000);
  EXPECT_EQ(ftell(file), 0);

  std::vector<char> buffer(20000);
  EXPECT_EQ(File_SetPosition(file, 5000), 0);
  EXPECT_EQ(File_ReadAll(file, buffer.data(), 20000), 10000); // from position 0, whole file
  EXPECT_EQ(std::string(buffer.data(), 10000), data);
  EXPECT_EQ(File_ReadAll(file, buffer.data(), 16), 16);
  EXPECT_EQ(File_ReadAll(file, nullptr, 16), 1);

  ASSERT_EQ(fseek(file, 0, SEEK_END), 0);
  errno = 0;
  EXPECT_EQ(File_Read(file, buffer.data(), 100), 0);
  EXPECT_EQ(errno, -7);
  EXPECT_EQ(File_SetPosition(file, 9990), 0);
  EXPECT_EQ(File_Read(file, buffer.data(), 100), 10);
  EXPECT_EQ(File_Close(file), 0);

  WriteFileText("empty", "");
  ASSERT_EQ(File_Open(&file, "empty", "rb"), 0);
  EXPECT_EQ(File_ReadAll(file, buffer.data(), 10), 0);
  File_Close(file);
  EXPECT_EQ(File_Exist("empty"), 1);
  EXPECT_EQ(File_Exist("nope"), 0);
}

TEST_F(FileTest, PathToString)
{
  WriteFileText("text.txt", "line one\nline two");
  char* text = File_ReadPathToString("text.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "line one\nline two");
  WAllocator_Free(text);

  WriteFileText("empty.txt", "");
  text = File_ReadPathToString("empty.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  WAllocator_Free(text);

  text = File_LoadString("text.txt");
  ASSERT_NE(text, nullptr);
  WAllocator_Free(text);

  EXPECT_EQ(File_LoadString("missing.txt"), nullptr);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "Failed to open file"));
  EXPECT_EQ(File_ReadPathToString("missing.txt"), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to open file: \"missing.txt\""));
}

TEST_F(FileTest, StringsToPathsAndStreams)
{
  EXPECT_EQ(File_WriteStringToPath("s.txt", "first", 0), 0);
  EXPECT_EQ(File_WriteStringToPath("s.txt", "+second", 1), 0);
  EXPECT_EQ(ReadFileText("s.txt"), "first+second");
  EXPECT_EQ(File_WriteStringToPath("s.txt", "over", 0), 0);
  EXPECT_EQ(ReadFileText("s.txt"), "over");
  EXPECT_EQ(File_WriteStringToPath("no/folder.txt", "x", 0), -1);

  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "z.bin", "w+b"), 0);
  EXPECT_EQ(File_WriteString(file, "abc"), 4); // with its terminator
  EXPECT_EQ(File_WriteString(file, nullptr), -1);
  rewind(file);
  char buffer[8];
  EXPECT_EQ(File_ReadString(file, buffer, 7), 4);
  EXPECT_EQ(memcmp(buffer, "abc\0\0", 5), 0);
  EXPECT_EQ(File_ReadString(file, buffer, 7), -1);
  EXPECT_EQ(buffer[0], 0);
  File_Close(file);
  EXPECT_EQ(ReadFileText("z.bin"), std::string("abc\0", 4));
}

TEST_F(FileTest, TypedValuesAreBigEndian)
{
  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "typed.bin", "w+b"), 0);
  EXPECT_EQ(File_WriteUInt8(file, 0xA1), 1);
  EXPECT_EQ(File_WriteUInt16(file, 0x1234), 2);
  EXPECT_EQ(File_WriteUInt32(file, 0x89ABCDEF), 4);
  EXPECT_EQ(File_WriteUInt64(file, 0x0102030405060708ull), 8);
  EXPECT_EQ(File_WriteInt8(file, -2), 1);
  EXPECT_EQ(File_WriteInt16(file, -2), 2);
  EXPECT_EQ(File_WriteInt32(file, -2), 4);
  EXPECT_EQ(File_WriteInt64(file, -2), 8);
  EXPECT_EQ(File_WriteFloat(file, 1.5f), 4);
  EXPECT_EQ(File_WriteDouble(file, -0.25), 8);
  fflush(file);
  const uint8_t want[] = {0xA1, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 0xFE, 0xFF, 0xFE,
                          0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xC0, 0, 0,
                          0xBF, 0xD0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadFileText("typed.bin"), std::string((const char*)want, sizeof want));

  rewind(file);
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  float f;
  double d;
  EXPECT_EQ(File_ReadUInt8(file, &u8), 1);
  EXPECT_EQ(File_ReadUInt16(file, &u16), 2);
  EXPECT_EQ(File_ReadUInt32(file, &u32), 4);
  EXPECT_EQ(File_ReadUInt64(file, &u64), 8);
  EXPECT_EQ(File_ReadInt8(file, &i8), 1);
  EXPECT_EQ(File_ReadInt16(file, &i16), 2);
  EXPECT_EQ(File_ReadInt32(file, &i32), 4);
  EXPECT_EQ(File_ReadInt64(file, &i64), 8);
  EXPECT_EQ(File_ReadFloat(file, &f), 4);
  EXPECT_EQ(File_ReadDouble(file, &d), 8);
  EXPECT_EQ(u8, 0xA1);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(u32, 0x89ABCDEFu);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.25);
  // A value cut short by the end of the file is a failure.
  EXPECT_EQ(File_ReadUInt8(file, &u8), -1);
  EXPECT_EQ(File_SetPosition(file, (int32_t)sizeof want - 2), 0);
  EXPECT_EQ(File_ReadUInt32(file, &u32), -1);
  File_Close(file);
}

TEST_F(FileTest, HashMatchesTheReference)
{
  uint8_t digest[16];
  WriteFileText("abc.txt", "abc");
  EXPECT_EQ(File_Hash(nullptr, "abc.txt", digest), 0);
  EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
  WriteFileText("empty", "");
  EXPECT_EQ(File_Hash(nullptr, "empty", digest), 0);
  EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
  for (size_t size : {8191u, 8192u, 8193u, 100000u})
  {
    std::string data = Pattern(size);
    WriteFileText("big.bin", data);
    EXPECT_EQ(File_Hash(nullptr, "big.bin", digest), 0);
    EXPECT_EQ(Hex(digest, 16), ReferenceMD5(data)) << size;
  }

  // An open file keeps its position.
  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "big.bin", "rb"), 0);
  ASSERT_EQ(fseek(file, 12345, SEEK_SET), 0);
  EXPECT_EQ(File_Hash(file, nullptr, digest), 0);
  EXPECT_EQ(Hex(digest, 16), ReferenceMD5(Pattern(100000)));
  EXPECT_EQ(ftell(file), 12345);
  // At the end of the file too (the end-of-file mark does not stick).
  ASSERT_EQ(fseek(file, 0, SEEK_END), 0);
  EXPECT_EQ(File_Hash(file, nullptr, digest), 0);
  EXPECT_EQ(ftell(file), 100000);
  File_Close(file);

  EXPECT_EQ(File_Hash(nullptr, "missing", digest), -2);
  EXPECT_EQ(File_Hash(nullptr, nullptr, digest), -1);
  EXPECT_EQ(File_Hash(nullptr, std::string(2000, 'x').c_str(), digest), -2);
}

TEST_F(FileTest, Validate)
{
  WriteFileText("abc.txt", "abc");
  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "abc.txt", "rb"), 0);
  const uint8_t digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  uint8_t wrong[16] = {};
  EXPECT_EQ(File_Validate(file, digest, nullptr), 0);
  EXPECT_NE(File_Validate(file, wrong, nullptr), 0);
  EXPECT_EQ(File_Validate(file, wrong, "900150983CD24FB0D6963F7D28E17F72"), 0);
  EXPECT_NE(File_Validate(file, digest, "900150983cd24fb0d6963f7d28e17f73"), 0);
  EXPECT_EQ(File_Validate(file, digest, "9001"), -2);
  EXPECT_EQ(File_Validate(nullptr, digest, nullptr), -1);
  File_Close(file);
}

TEST_F(FileTest, RenameAndMove)
{
  WriteFileText("a.txt", "A");
  EXPECT_EQ(File_Rename("a.txt", "b.txt"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Renaming file: \"a.txt\" to \"b.txt\""));
  EXPECT_EQ(ReadFileText("b.txt"), "A");
  EXPECT_EQ(File_Move("b.txt", "c.txt"), 0);
  EXPECT_NE(File_Rename("missing", "x"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Rename failed: "));
  EXPECT_EQ(File_Rename("c.txt", std::string(1100, 'x').c_str()), -1);
  EXPECT_TRUE(Exists("c.txt"));
}

TEST_F(FileTest, CopyCreatesAndReplaces)
{
  std::string data = Pattern(70001);
  WriteFileText("src.bin", data);
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), 0);
  EXPECT_EQ(ReadFileText("dst.bin"), data);
  EXPECT_FALSE(Exists("dst.bin.tmp"));

  // Over an existing destination: the old content stays beside it under the ".tmp" name, and the
  // next copy replaces that.
  WriteFileText("src.bin", "new content");
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), 0);
  EXPECT_EQ(ReadFileText("dst.bin"), "new content");
  EXPECT_EQ(ReadFileText("dst.bin.tmp"), data);
  WriteFileText("src.bin", "newer content");
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), 0);
  EXPECT_EQ(ReadFileText("dst.bin"), "newer content");
  EXPECT_EQ(ReadFileText("dst.bin.tmp"), "new content");

  WriteFileText("empty", "");
  EXPECT_EQ(File_Copy("empty", "dst.bin"), 0);
  EXPECT_TRUE(Exists("dst.bin"));
  EXPECT_EQ(ReadFileText("dst.bin"), "");

  EXPECT_EQ(File_Copy("missing", "dst.bin"), -1);
  EXPECT_TRUE(Exists("dst.bin"));
}

TEST_F(FileTest, FailedCopyRestoresOnlyWhatItSetAside)
{
  // Destination folder missing: nothing to set aside, nothing created.
  WriteFileText("src.bin", "source");
  EXPECT_EQ(File_Copy("src.bin", "nofolder/dst.bin"), -2);

  // A read failure half-way (the source is a folder: it opens, but reading fails) brings the old
  // destination back.
  ASSERT_EQ(mkdir("folder", 0777), 0);
  WriteFileText("dst.bin", "old destination");
  int rc = File_Copy("folder", "dst.bin");
  EXPECT_LT(rc, 0);
  EXPECT_EQ(ReadFileText("dst.bin"), "old destination");
  EXPECT_FALSE(Exists("dst.bin.tmp"));

  // A stale ".tmp" from some earlier copy must not take the place of a destination that did not
  // exist before this call.
  WriteFileText("new.bin.tmp", "stale leftover");
  rc = File_Copy("folder", "new.bin");
  EXPECT_LT(rc, 0);
  EXPECT_FALSE(Exists("new.bin"));
  EXPECT_EQ(ReadFileText("new.bin.tmp"), "stale leftover");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "File_Copy failed, attempting to remove incomplete destination file: "));
}

namespace
{

// Caps the size of files this process may write, the way a full storage would stop it.
class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    m_OldHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_Old);
    struct rlimit limit = m_Old;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &m_Old);
    signal(SIGXFSZ, m_OldHandler);
  }

private:
  struct rlimit m_Old;
  void (*m_OldHandler)(int);
};

} // namespace

TEST_F(FileTest, FailedWriteRestoresTheOldDestination)
{
  std::string data = Pattern(100000);
  WriteFileText("src.bin", data);
  WriteFileText("dst.bin", "old destination");
  int32_t rc;
  {
    FileSizeLimit limit(50000);
    rc = File_Copy("src.bin", "dst.bin");
  }
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(ReadFileText("dst.bin"), "old destination");
  EXPECT_FALSE(Exists("dst.bin.tmp"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Write to file \"dst.bin\" failed!"));

  WriteFileText("config.json", "old config");
  {
    FileSizeLimit limit(50000);
    rc = File_WriteAllAtomic("config.json", data.data(), (uint32_t)data.size());
  }
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(ReadFileText("config.json"), "old config");
  EXPECT_FALSE(Exists("config.json.tmp"));
}

TEST_F(FileTest, CopyIntoAReadOnlyFolderKeepsTheOldDestination)
{
  if (geteuid() == 0)
    GTEST_SKIP() << "root ignores folder permissions";
  ASSERT_EQ(mkdir("ro", 0777), 0);
  WriteFileText("ro/dst.bin", "old");
  WriteFileText("src.bin", "new");
  ASSERT_EQ(chmod(PathOf("ro").c_str(), 0555), 0);
  EXPECT_EQ(File_Copy("src.bin", "ro/dst.bin"), -2);
  chmod(PathOf("ro").c_str(), 0777);
  EXPECT_EQ(ReadFileText("ro/dst.bin"), "old");
}

TEST_F(FileTest, ADestinationThatCannotBeSetAsideIsLeftAlone)
{
  // A folder with something in it takes the ".tmp" name: the destination cannot be moved there.
  ASSERT_EQ(mkdir("dst.bin.tmp", 0777), 0);
  WriteFileText("dst.bin.tmp/inside", "x");
  WriteFileText("dst.bin", "old destination");
  ASSERT_EQ(mkdir("folder", 0777), 0);
  EXPECT_EQ(File_Copy("folder", "dst.bin"), -2); // would fail half-way
  EXPECT_EQ(ReadFileText("dst.bin"), "old destination");
  WriteFileText("src.bin", "new");
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), -2);
  EXPECT_EQ(ReadFileText("dst.bin"), "old destination");
  EXPECT_EQ(ReadFileText("dst.bin.tmp/inside"), "x");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Rename failed: "));
}

TEST_F(FileTest, CopyRefusesPathsThatDoNotFit)
{
  WriteFileText("src.bin", "x");
  std::string longPath(1020, 'd'); // fits, but its ".tmp" does not
  EXPECT_EQ(File_Copy("src.bin", longPath.c_str()), -2);
  EXPECT_EQ(File_Copy(std::string(1100, 's').c_str(), "dst.bin"), -1);
  EXPECT_FALSE(Exists("dst.bin"));
}

TEST_F(FileTest, RemoveKeepsTheServerKeyFile)
{
  ASSERT_EQ(mkdir("certs", 0777), 0);
  std::string key = std::string("certs/") + s_ServerId + ".public";
  WriteFileText(key, "key");
  WriteFileText("certs/device.public", "x");
  EXPECT_EQ(File_Remove(key.c_str()), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Preserving device specific file: \"" + key + "\""));
  EXPECT_EQ(File_Remove(("./" + key).c_str()), 1);
  EXPECT_EQ(File_Remove(PathOf(key).c_str()), 1);
  EXPECT_EQ(File_Remove((std::string(s_ServerId) + ".private").c_str()), 1);
  EXPECT_TRUE(Exists(key));
  EXPECT_EQ(File_Remove("certs/device.public"), 0);
  EXPECT_FALSE(Exists("certs/device.public"));
  EXPECT_EQ(File_Remove("certs/device.public"), -1);
  EXPECT_EQ(File_Remove(nullptr), -1);

  // Another id protects another file; a malformed id protects nothing.
  File_SetProtectedId("53455256-0000-0000-0000-00000000000a");
  EXPECT_EQ(File_Remove(key.c_str()), 0);
  File_SetProtectedId("short");
  EXPECT_STREQ(File_GetProtectedId(), "");
  WriteFileText("x", "x");
  EXPECT_EQ(File_Remove("x"), 0);
}

TEST_F(FileTest, Executable)
{
  WriteFileText("prog", "#!/bin/sh\n");
  EXPECT_EQ(File_Executable("prog"), 0);
  struct stat status;
  ASSERT_EQ(stat(PathOf("prog").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(File_Executable("missing"), -1);
}

TEST_F(FileTest, AtomicWriteReplacesWhole)
{
  WriteFileText("config.json", "old");
  EXPECT_EQ(File_WriteAllAtomic("config.json", "{\"new\":1}", 9), 0);
  EXPECT_EQ(ReadFileText("config.json"), "{\"new\":1}");
  EXPECT_FALSE(Exists("config.json.tmp"));
  EXPECT_EQ(File_WriteAllAtomic("fresh.bin", "", 0), 0);
  EXPECT_TRUE(Exists("fresh.bin"));
  EXPECT_EQ(File_WriteAllAtomic("no/folder.json", "x", 1), -1);
  EXPECT_EQ(File_WriteAllAtomic(std::string(1021, 'p').c_str(), "x", 1), -1);

  // A rename that cannot happen (a folder in the way) leaves the folder and no ".tmp".
  ASSERT_EQ(mkdir("taken", 0777), 0);
  WriteFileText("taken/inside", "x");
  EXPECT_EQ(File_WriteAllAtomic("taken", "x", 1), -4);
  EXPECT_FALSE(Exists("taken.tmp"));
  EXPECT_EQ(ReadFileText("taken/inside"), "x");
}

TEST_F(FileTest, AtomicWriteWithAModeIgnoresAStaleLooserSetAsideFile)
{
  // A leftover "<path>.tmp" readable by everyone must not lend its mode to a secret file.
  WriteFileText("secret.key.tmp", "stale");
  ASSERT_EQ(chmod(PathOf("secret.key.tmp").c_str(), 0666), 0);
  mode_t old = umask(0);
  int32_t rc = File_WriteAllAtomicMode("secret.key", "0123456789abcdef", 16, 0600);
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(PathOf("secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText("secret.key"), "0123456789abcdef");
  EXPECT_NE(stat(PathOf("secret.key.tmp").c_str(), &st), 0);
}
