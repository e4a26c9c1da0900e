#include "Libs/Hardware/HWFS/HWFS_GUI.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/HardwareImage.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

class HWFSGUITest : public TempDirTest
{
public:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    Mount();
    ASSERT_EQ(HWFS_NewGUI(&m_Fs, &m_Gui), 0);
  }
  void TearDown() override
  {
    Unmount();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Mount()
  {
    FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat");
    HardwareMemory_Initialize(&m_Memory, &m_Image, 32768, TestImage_Read, TestImage_Write);
    ASSERT_EQ(HWFS_Initialize(&m_Fs, &m_Memory), 0);
  }
  void Unmount()
  {
    HWFS_Dispose(&m_Fs);
    HardwareMemory_Dispose(&m_Memory);
    FileEEPROM_Dispose(&m_Image.eeprom);
  }
  // Runs one line and gives what it logged, each as "LVL text".
  Lines Run(const std::string& line, int32_t want = 0)
  {
    FilesLoggedLines().clear();
    int32_t rc = HWFS_GUI_RunCommand(&m_Gui, line.c_str());
    EXPECT_EQ(rc, want) << line;
    static const char* const levels[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};
    Lines out;
    for (const FilesLoggedLine& logged : FilesLoggedLines())
      out.push_back(std::string(levels[logged.level]) + " " + logged.text);
    return out;
  }
  std::string Contents(const char* path)
  {
    int32_t h = HWFS_Open(&m_Fs, path, "r");
    if (h < 0)
      return "<missing>";
    std::string text(HWFS_GetSize(&m_Fs, h), '\0');
    int32_t n = text.empty() ? 0 : HWFS_Read(&m_Fs, h, text.data(), (uint32_t)text.size());
    HWFS_Close(&m_Fs, h);
    return n < 0 ? "<unreadable>" : text.substr(0, (size_t)n);
  }

  TestImage m_Image;
  HardwareMemory m_Memory;
  HWFS m_Fs;
  HWFS_GUI m_Gui;
};

TEST(HWFSGUIParseWords, SplitsAtBlanksOutsideQuotes)
{
  struct
  {
    const char* line;
    Lines want;
  } cases[] = {
    {"", {}},
    {"   \t ", {}},
    {"ls", {"ls"}},
    {"  open  a/b   w ", {"open", "a/b", "w"}},
    // The opening quote never starts a word, the closing one stays at its end.
    {"write \"hello world\"", {"write", "hello world\""}},
    {"a\"b c\"d e", {"a\"b c\"d", "e"}},
    {"write \"unclosed  tail", {"write", "unclosed  tail"}},
    {"read 10\r\n", {"read", "10"}},
    {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& c : cases)
  {
    std::string line = c.line;
    char* words[HWFS_GUI_WORD_COUNT + 1];
    int32_t count = HWFS_GUI_ParseWords(line.data(), words);
    Lines got;
    for (int32_t i = 0; i < count; i++)
      got.push_back(words[i]);
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(words[count], nullptr) << c.line;
  }
}

TEST_F(HWFSGUITest, BlankLinesQuitAndUnknownCommands)
{
  EXPECT_EQ(Run("", -1), Lines{});
  EXPECT_EQ(Run("    ", -1), Lines{});
  for (const char* quit : {"q", "quit", "exit", "  exit now"})
    EXPECT_EQ(Run(quit, 1), Lines{}) << quit;
  EXPECT_EQ(Run("bogus 1 2"), Lines{"ERR Unknown command \"bogus\""});
  EXPECT_EQ(HWFS_GUI_RunCommand(&m_Gui, nullptr), -1);
}

TEST_F(HWFSGUITest, WritesReadsAndInspectsAFile)
{
  EXPECT_EQ(Run("mkdir cfg"), (Lines{"DBG Creating directory... ", "INF done."}));
  EXPECT_EQ(Run("cd cfg"), Lines{});
  EXPECT_EQ(Run("directory"), Lines{"DBG Directory name: cfg"});
  EXPECT_EQ(Run("open dev w"), (Lines{"INF Opening file (/cfg/dev)... ", "INF done. (IsDir: False)"}));
  EXPECT_EQ(Run("write 0123456789"), (Lines{"DBG Writing data... ", "INF done. (10 bytes written)"}));
  EXPECT_EQ(Run("size"), Lines{"DBG File size: 10"});
  EXPECT_EQ(Run("offset"), Lines{"DBG File offset: 10"});
  EXPECT_EQ(Run("file"), Lines{"DBG File name: dev"});
  Lines block = Run("block");
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0], "DBG File start block: " + std::to_string(HWFS_GetStartBlock(&m_Fs, m_Gui.file)));
  EXPECT_EQ(Run("close"), Lines{});
  EXPECT_EQ(Run("close"), Lines{"DBG No file open!"});
  EXPECT_EQ(Contents("/cfg/dev"), "0123456789");

  EXPECT_EQ(Run("open dev r"), (Lines{"INF Opening file (/cfg/dev)... ", "INF done. (IsDir: False)"}));
  EXPECT_EQ(Run("seek 3"), (Lines{"DBG Seeking 3... ", "INF done. (Offset is 3)"}));
  EXPECT_EQ(Run("read 2"), (Lines{"INF done. (2 bytes read)", "DBG 33:34"}));
  EXPECT_EQ(Run("seek -5"), (Lines{"DBG Seeking -5... ", "INF done. (Offset is 0)"}));
  EXPECT_EQ(Run("seek -1"), (Lines{"DBG Seeking -1... ", "ERR error: End of file"}));
  EXPECT_EQ(Run("offset"), Lines{"DBG File offset: 10"});
  EXPECT_EQ(Run("seek -10"), (Lines{"DBG Seeking -10... ", "INF done. (Offset is 0)"}));
  // More than the file holds reads what there is.
  EXPECT_EQ(Run("read 1000"), (Lines{"INF done. (10 bytes read)", "DBG 30:31:32:33:34:35:36:37:38:39"}));
  EXPECT_EQ(Run("read 1"), (Lines{"ERR error: End of file"}));
  // Numbers past the 32-bit range stop at its ends.
  EXPECT_EQ(Run("seek -99999999999"), (Lines{"DBG Seeking -2147483648... ", "ERR error: End of file"}));
  EXPECT_EQ(Run("seek 99999999999"), (Lines{"DBG Seeking 2147483647... ", "ERR error: End of file"}));
  EXPECT_EQ(Run("offset"), Lines{"DBG File offset: 10"});
  EXPECT_EQ(Run("close"), Lines{});

  // What the shell wrote is on the image itself.
  Unmount();
  Mount();
  EXPECT_EQ(Contents("/cfg/dev"), "0123456789");
}

TEST_F(HWFSGUITest, OpenWhileOpenAndDeleteThroughReadHandleLeaveTheFileOpen)
{
  Run("open note w");
  Run("write abc");
  int32_t open = m_Gui.file;
  EXPECT_EQ(Run("open other w"), Lines{"DBG A file is already open!"});
  EXPECT_EQ(m_Gui.file, open);
  EXPECT_EQ(Contents("/other"), "<missing>");
  Run("close");

  Run("open note r");
  EXPECT_EQ(Run("delete"), (Lines{"DBG Deleting file... ", "ERR error: Invalid operation"}));
  EXPECT_EQ(Run("file"), Lines{"DBG File name: note"});
  Run("close");

  Run("open note a");
  EXPECT_EQ(Run("delete"), (Lines{"DBG Deleting file... ", "INF done."}));
  EXPECT_EQ(Run("file"), Lines{"DBG No file open!"});
  EXPECT_EQ(Contents("/note"), "<missing>");
}

TEST_F(HWFSGUITest, ChangesDirectory)
{
  Run("mkdir a/b");
  EXPECT_EQ(Run("cd .."), Lines{});
  EXPECT_EQ(HWFS_IsRoot(&m_Fs, m_Gui.directory), 1);
  EXPECT_EQ(Run("cd a"), Lines{});
  EXPECT_EQ(Run("cd b"), Lines{});
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, m_Gui.directory), "/a/b");
  EXPECT_EQ(Run("cd .."), Lines{});
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, m_Gui.directory), "/a");
  EXPECT_EQ(Run("cd nothere"), Lines{"DBG No such file or directory"});
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, m_Gui.directory), "/a");
  EXPECT_EQ(Run("cd"), Lines{});
  EXPECT_EQ(HWFS_IsRoot(&m_Fs, m_Gui.directory), 1);
  // Every change gives its old handle back, so a long session never runs out of handles.
  for (int i = 0; i < 40; i++)
    Run(i % 2 == 0 ? "cd a" : "cd ..");
  EXPECT_EQ(Run("open a/f w"), (Lines{"INF Opening file (/a/f)... ", "INF done. (IsDir: False)"}));
  Lines listing = Run("ls");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.front(), "DBG Listing: /");
}

TEST_F(HWFSGUITest, MissingArgumentsAndNoFileGiveTheirTexts)
{
  struct
  {
    const char* line;
    Lines want;
  } cases[] = {
    {"mkdir", {"DBG Usage: mkdir <path>"}},
    {"open", {"DBG Usage: open <path> <mode>"}},
    {"open f", {"DBG Usage: open <path> <mode>"}},
    {"write", {"DBG No file open!"}},
    {"read 4", {"DBG No file open!"}},
    {"seek 4", {"DBG No file open!"}},
    {"fill 1 2", {"DBG No file open!"}},
    {"offset", {"DBG No file open!"}},
    {"size", {"DBG No file open!"}},
    {"block", {"DBG No file open!"}},
    {"delete", {"DBG No file open!"}},
    {"file", {"DBG No file open!"}},
    {"close", {"DBG No file open!"}},
    {"open f x", {"INF Opening file (/f)... ", "ERR error: Invalid mode"}},
    {"open missing r", {"INF Opening file (/missing)... ", "ERR error: No such file or directory"}},
    {"mkdir toolongname", {"DBG Creating directory... ", "ERR error: Name too long"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Run(c.line), c.want) << c.line;

  Run("open f w");
  struct
  {
    const char* line;
    Lines want;
  } open[] = {
    {"write", {"DBG Usage: write <data>"}},
    {"read", {"DBG Usage: read <count>"}},
    {"read -3", {"DBG Usage: read <count>"}},
    {"seek", {"DBG Usage: seek <distance>"}},
    {"fill", {"DBG Usage: fill <value> <count>"}},
    {"fill 7", {"DBG Usage: fill <value> <count>"}},
    {"fill 7 -1", {"DBG Usage: fill <value> <count>"}},
    // A write handle cannot read.
    {"read 4", {"ERR error: Invalid operation"}},
  };
  for (const auto& c : open)
    EXPECT_EQ(Run(c.line), c.want) << c.line;
  EXPECT_EQ(Contents("/f"), "");
}

TEST_F(HWFSGUITest, PathsTooLongAreRefused)
{
  Run("mkdir abcdefgh");
  Run("cd abcdefgh");
  std::string longPath;
  for (int i = 0; i < 40; i++)
    longPath += "abcdefg/";
  longPath += "x";
  EXPECT_EQ(Run("mkdir " + longPath), (Lines{"DBG Creating directory... ", "ERR error: Invalid path"}));
  EXPECT_EQ(Run("open " + longPath + " w"), (Lines{"ERR error: Invalid path"}));
  EXPECT_EQ(Run("cd " + longPath), (Lines{"DBG Invalid path"}));
  EXPECT_EQ(m_Gui.file, 0);
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, m_Gui.directory), "/abcdefgh");
  EXPECT_EQ(Run("write " + std::string(5000, 'z')), Lines{"DBG No file open!"});
}

TEST_F(HWFSGUITest, FillsFromTheOffsetAndBoundsLongReads)
{
  Run("open data w");
  Run("write xy");
  EXPECT_EQ(Run("fill 65 3"), (Lines{"DBG Filling... ", "INF done."}));
  // Only the low byte of the value counts.
  EXPECT_EQ(Run("fill 322 2"), (Lines{"DBG Filling... ", "INF done."}));
  EXPECT_EQ(Run("fill 48 1100"), (Lines{"DBG Filling... ", "INF done."}));
  Run("close");
  EXPECT_EQ(Contents("/data"), "xyAAABB" + std::string(1100, '0'));

  Run("open data r");
  Lines read = Run("read 99999999999");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], "DBG Reading at most 1024 bytes");
  EXPECT_EQ(read[1], "INF done. (1024 bytes read)");
  EXPECT_EQ(read[2].substr(0, 18), "DBG 78:79:41:41:41");
  EXPECT_EQ(Run("offset"), Lines{"DBG File offset: 1024"});
  // A count without digits is 0.
  EXPECT_EQ(Run("read none"), (Lines{"INF done. (0 bytes read)", "DBG "}));
}

TEST_F(HWFSGUITest, FreeAndFormat)
{
  EXPECT_EQ(Run("free"), Lines{"DBG Free blocks: 469 (25.65 kb)"});
  Run("mkdir sub");
  Run("cd sub");
  Run("open keep w");
  Run("write 1234");
  Lines format = Run("format");
  EXPECT_EQ(format, (Lines{"DBG Formatting filesystem... ", "INF done."}));
  // The shell is back at the root with no file open, and works on.
  EXPECT_EQ(Run("file"), Lines{"DBG No file open!"});
  EXPECT_EQ(HWFS_IsRoot(&m_Fs, m_Gui.directory), 1);
  EXPECT_EQ(Contents("/sub/keep"), "<missing>");
  EXPECT_EQ(Run("free"), Lines{"DBG Free blocks: 469 (25.65 kb)"});
  EXPECT_EQ(Run("open again w"), (Lines{"INF Opening file (/again)... ", "INF done. (IsDir: False)"}));
  Run("write ok");
  Run("close");
  EXPECT_EQ(Contents("/again"), "ok");
}

TEST_F(HWFSGUITest, NewGUIWithoutAFreeHandleFailsWithRootNotFound)
{
  std::vector<int32_t> held;
  for (int32_t h; (h = HWFS_Open(&m_Fs, "/", "d")) >= 0;)
    held.push_back(h);
  HWFS_GUI other = {};
  errno = 0;
  EXPECT_EQ(HWFS_NewGUI(&m_Fs, &other), -1);
  EXPECT_EQ(errno, HWFS_ERROR_ROOT_NOT_FOUND);
  for (int32_t h : held)
    HWFS_Close(&m_Fs, h);
}

TEST_F(HWFSGUITest, NeverKeepsHandleZeroAsItsFile)
{
  // Everything but handle 0 is taken by others, so the only handle left for the file is 0.
  std::vector<int32_t> held;
  for (int32_t h; (h = HWFS_Open(&m_Fs, "/", "d")) > 0;)
    held.push_back(h);
  if (!held.empty() && held.back() == 0)
    held.pop_back();
  HWFS_Close(&m_Fs, 0);
  EXPECT_EQ(Run("open f w"), (Lines{"INF Opening file (/f)... ", "ERR error: Too many files"}));
  EXPECT_EQ(m_Gui.file, 0);
  for (int32_t h : held)
    HWFS_Close(&m_Fs, h);
  EXPECT_EQ(Run("open f a"), (Lines{"INF Opening file (/f)... ", "INF done. (IsDir: False)"}));
  EXPECT_GT(m_Gui.file, 0);
}

} // namespace
