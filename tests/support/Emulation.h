// Starting the build's own programs from a test, natively or under a user-mode emulator. A cross
// build runs every test program through its emulator (CTest's CMAKE_CROSSCOMPILING_EMULATOR), and
// the kernel cannot start a target program by itself there: CTest hands the tests the emulator's
// command line in VORO_TEST_EMULATOR (words split at spaces), and a program of the target's kind is
// started through it; programs of this machine (the shell, `ip`) start directly. VORO_TEST_TIME_FACTOR
// (a whole number, default 1) stretches the waits that assume this machine's speed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The emulator's words, empty when the tests run natively.
inline std::vector<std::string> Emulation_Emulator()
{
  std::vector<std::string> words;
  const char* text = getenv("VORO_TEST_EMULATOR");
  std::string word;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++)
  {
    if (*c != ' ')
      word += *c;
    else if (!word.empty())
      words.push_back(word), word.clear();
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

inline int Emulation_TimeFactor()
{
  const char* text = getenv("VORO_TEST_TIME_FACTOR");
  long factor = text != nullptr ? strtol(text, nullptr, 10) : 1;
  return factor >= 1 && factor <= 1000 ? (int)factor : 1;
}

// A time-out in milliseconds, stretched under emulation.
inline int Emulation_MS(int ms)
{
  return ms * Emulation_TimeFactor();
}

// The ELF identity that tells programs apart: class, byte order and machine. Empty for a file that is
// not an ELF program (a script).
inline std::string _Emulation_ElfKind(const std::string& path)
{
  unsigned char header[20];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  if (n != (ssize_t)sizeof header || memcmp(header, "\177ELF", 4) != 0)
    return "";
  // e_machine at 18 is in the file's own byte order (header[5]), so the bytes compare as they are.
  return std::string((const char*)header + 4, 2) + std::string((const char*)header + 18, 2);
}

// Whether path is a program of the kind this test program is (and so needs the emulator when there
// is one). Under the emulator /proc/self/exe names the target program, not the emulator.
inline bool Emulation_IsTargetProgram(const std::string& path)
{
  static const std::string self = _Emulation_ElfKind("/proc/self/exe");
  return !self.empty() && _Emulation_ElfKind(path) == self;
}

// A program found through PATH as execvp would find it; the name itself when none is.
inline std::string _Emulation_Which(const std::string& name)
{
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size())
  {
    size_t end = dirs.find(':', from);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = (end > from ? dirs.substr(from, end - from) : std::string(".")) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    from = end + 1;
  }
  return name;
}

// The command that starts args (args[0] a path, or a name found through PATH): args itself natively
// or for a program of this machine, else the emulator's words before it. The started program sees
// args[0] as its argv[0] either way.
inline std::vector<std::string> Emulation_Command(const std::vector<std::string>& args)
{
  std::vector<std::string> emulator = Emulation_Emulator();
  if (emulator.empty() || args.empty())
    return args;
  std::string program = _Emulation_Which(args[0]);
  if (!Emulation_IsTargetProgram(program))
    return args;
  std::vector<std::string> command = emulator;
  command.insert(command.end(), {"-0", args[0], program});
  command.insert(command.end(), args.begin() + 1, args.end());
  return command;
}

// execv (or execvp when args[0] holds no '/') of Emulation_Command(args); returns only on failure.
// For the child side of a fork: it allocates, so only in a child of a single-threaded test.
inline void Emulation_Exec(const std::vector<std::string>& args)
{
  std::vector<std::string> command = Emulation_Command(args);
  std::vector<char*> argv;
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  if (command[0].find('/') == std::string::npos)
    execvp(argv[0], argv.data());
  else
    execv(argv[0], argv.data());
}

// A path the system under test can start as a program of its own (a daemon path it is configured
// with, a writer a harness starts): path itself natively, else a shell script beside it
// ("<path>.emulated") that starts it through the emulator, so the kernel can run it whoever execs it.
// Tests running at the same time write the same script: each renames its own copy into place.
inline std::string Emulation_ProgramPath(const std::string& path)
{
  std::vector<std::string> emulator = Emulation_Emulator();
  if (emulator.empty() || !Emulation_IsTargetProgram(path))
    return path;
  auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string script = path + ".emulated";
  std::string part = script + "." + std::to_string(getpid());
  {
    std::ofstream out(part, std::ios::trunc);
    out << "#!/bin/sh\nexec";
    for (const std::string& word : emulator)
      out << " " << quoted(word);
    out << " -0 \"$0\" " << quoted(path) << " \"$@\"\n";
  }
  if (chmod(part.c_str(), 0755) != 0 || rename(part.c_str(), script.c_str()) != 0)
    return path;
  return script;
}

// A command line as /proc/<pid>/cmdline gives it, without the emulator's words in front: the
// arguments the program itself was given (its argv[0] as Emulation_Command passed it).
inline std::vector<std::string> Emulation_GuestArguments(const std::vector<std::string>& cmdline)
{
  std::vector<std::string> emulator = Emulation_Emulator();
  if (emulator.empty() || cmdline.size() < emulator.size() + 3 ||
      !std::equal(emulator.begin(), emulator.end(), cmdline.begin()) || cmdline[emulator.size()] != "-0")
    return cmdline;
  std::vector<std::string> args = {cmdline[emulator.size() + 1]};
  args.insert(args.end(), cmdline.begin() + (long)emulator.size() + 3, cmdline.end());
  return args;
}

// Why a test that has the program re-execute its own file cannot run under a user-mode emulator: the
// emulated program's execve goes to the kernel, which cannot start a target program without
// binfmt_misc (which a test may not register).
inline const char* const kEmulation_NoReexecute =
  "under user-mode emulation the program cannot re-execute its own file: the kernel cannot start a "
  "target program without binfmt_misc";
