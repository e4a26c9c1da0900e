// A fresh temporary directory per test, made the process's working directory for the test's
// duration (the controller keeps every data file relative to its working directory).
#pragma once

#include <gtest/gtest.h>

#include <string>

class TempDirTest : public ::testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;
  // Absolute path of a file inside the temporary directory.
  std::string PathOf(const std::string& name) const;
  std::string ReadFileText(const std::string& name) const;
  void WriteFileText(const std::string& name, const std::string& text) const;

  std::string m_Dir;
  std::string m_PreviousDir;
};
