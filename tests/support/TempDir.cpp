/*
 * Gives each test a new directory as its working directory, and on the way out returns to the
 * previous one before deleting it, so that the process is never left in a removed directory.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

void TempDirTest::SetUp()
{
  char buffer[4096];
  m_PreviousDir = getcwd(buffer, sizeof buffer) ? buffer : "/";
  std::string pattern = (std::filesystem::temp_directory_path() / "voro-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in pattern itself.
  char* made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr);
  m_Dir = made;
  ASSERT_EQ(chdir(m_Dir.c_str()), 0);
}

void TempDirTest::TearDown()
{
  if (!m_PreviousDir.empty())
    (void)!chdir(m_PreviousDir.c_str());
  if (!m_Dir.empty())
  {
    std::error_code ec;
    // Removing entries needs write and search permission on the directory, which a test may have
    // taken away.
    std::filesystem::permissions(m_Dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Dir, ec);
  }
}

std::string TempDirTest::PathOf(const std::string& name) const
{
  return m_Dir + "/" + name;
}

std::string TempDirTest::ReadFileText(const std::string& name) const
{
  std::ifstream in(PathOf(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempDirTest::WriteFileText(const std::string& name, const std::string& text) const
{
  std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
  out << text;
}
