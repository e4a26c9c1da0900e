// Network namespaces for tests that need a network of their own (multicast, broadcast, a daemon that
// announces services) without touching the machine's interfaces or its daemons: unique namespaces,
// veth pairs between them with addresses, commands and background daemons run inside, and entering a
// namespace from the test itself so the sockets it opens live there. Everything made is removed by
// the destructors, so a test that fails half-way leaves nothing behind. Needs root and `ip netns`;
// NetNamespace_Supported says why not where the machine does not allow it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Exit status of a shell command with its output discarded (or appended to log when given).
inline int NetNamespace_Shell(const std::string& command, const std::string& log = "")
{
  std::string line = "(" + command + ") >>" + (log.empty() ? std::string("/dev/null") : log) + " 2>&1";
  int status = system(line.c_str());
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command.
inline std::string NetNamespace_ShellOutput(const std::string& command)
{
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return text;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    text.append(chunk, n);
  pclose(pipe);
  return text;
}

// A name no other test process uses at the same time: the prefix, the pid and a counter. At most
// 15 characters fit an interface name, so keep prefixes short.
inline std::string NetNamespace_UniqueName(const std::string& prefix)
{
  static std::atomic<int> s_Counter{0};
  return prefix + std::to_string(getpid()) + "x" + std::to_string(s_Counter++);
}

class NetNamespace
{
public:
  NetNamespace() = default;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace() { Remove(); }

  // Makes the namespace with its loopback up and without duplicate address detection, so IPv6
  // addresses work at once instead of after a second or two. False when `ip netns add` fails.
  bool Create(const std::string& prefix = "vt")
  {
    Remove();
    std::string name = NetNamespace_UniqueName(prefix);
    if (NetNamespace_Shell("ip netns add " + name) != 0)
      return false;
    m_Name = name;
    Exec("sysctl -qw net.ipv6.conf.all.accept_dad=0; sysctl -qw net.ipv6.conf.default.accept_dad=0");
    return Exec("ip link set lo up") == 0;
  }

  void Remove()
  {
    if (m_Name.empty())
      return;
    NetNamespace_Shell("ip netns del " + m_Name);
    m_Name.clear();
  }

  const std::string& Name() const { return m_Name; }
  bool Valid() const { return !m_Name.empty(); }

  // A shell command run inside the namespace (it may not hold a single quote); its exit status.
  int Exec(const std::string& command, const std::string& log = "") const
  {
    return NetNamespace_Shell("ip netns exec " + m_Name + " sh -c '" + command + "'", log);
  }
  std::string ExecOutput(const std::string& command) const
  {
    return NetNamespace_ShellOutput("ip netns exec " + m_Name + " sh -c '" + command + "' 2>/dev/null");
  }

private:
  std::string m_Name;
};

// Whether this machine lets a test make namespaces; why not in *why when it does not.
inline bool NetNamespace_Supported(std::string* why)
{
  NetNamespace probe;
  if (probe.Create("vp"))
    return true;
  if (why != nullptr)
    *why = "cannot make a network namespace here (`ip netns add` failed: needs root and netns support)";
  return false;
}

// One end of a veth pair: its interface name and addresses ("10.1.2.3/24", "fd00::1/64"; empty for none).
struct NetVethEnd
{
  std::string interfaceName;
  std::string ipv4;
  std::string ipv6;

  // The address without its prefix length.
  static std::string Bare(const std::string& address) { return address.substr(0, address.find('/')); }
};

// A veth pair between two namespaces, each end up with its addresses and a default route through it,
// so multicast and broadcast sent on "any interface" leave through the pair. Deleting either
// namespace removes the pair; Remove also does it at once.
class NetVeth
{
public:
  NetVeth() = default;
  NetVeth(const NetVeth&) = delete;
  NetVeth& operator=(const NetVeth&) = delete;
  ~NetVeth() { Remove(); }

  bool Create(const NetNamespace& a, NetVethEnd endA, const NetNamespace& b, NetVethEnd endB)
  {
    Remove();
    if (endA.interfaceName.empty())
      endA.interfaceName = NetNamespace_UniqueName("va");
    if (endB.interfaceName.empty())
      endB.interfaceName = NetNamespace_UniqueName("vb");
    if (NetNamespace_Shell("ip link add " + endA.interfaceName + " netns " + a.Name() + " type veth peer name " +
                           endB.interfaceName + " netns " + b.Name()) != 0)
      return false;
    m_NamespaceA = a.Name();
    m_EndA = endA;
    m_EndB = endB;
    return Configure(a, endA) && Configure(b, endB);
  }

  void Remove()
  {
    // Gone already when its namespace was deleted first; then this fails harmlessly.
    if (!m_NamespaceA.empty())
      NetNamespace_Shell("ip -n " + m_NamespaceA + " link del " + m_EndA.interfaceName);
    m_NamespaceA.clear();
  }

  const NetVethEnd& A() const { return m_EndA; }
  const NetVethEnd& B() const { return m_EndB; }

private:
  static bool Configure(const NetNamespace& ns, const NetVethEnd& end)
  {
    std::string commands;
    if (!end.ipv4.empty())
      commands += "ip addr add " + end.ipv4 + " dev " + end.interfaceName + " && ";
    if (!end.ipv6.empty())
      commands += "ip -6 addr add " + end.ipv6 + " dev " + end.interfaceName + " nodad && ";
    commands += "ip link set " + end.interfaceName + " up";
    if (!end.ipv4.empty())
      commands += " && ip route add default dev " + end.interfaceName;
    return ns.Exec(commands) == 0;
  }

  std::string m_NamespaceA;
  NetVethEnd m_EndA;
  NetVethEnd m_EndB;
};

// Moves the calling thread into a namespace until destroyed: sockets opened meanwhile stay in it.
class NetNamespaceEnter
{
public:
  explicit NetNamespaceEnter(const NetNamespace& ns)
  {
    m_Home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_Home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0)
      m_Entered = true;
    if (target >= 0)
      close(target);
  }
  NetNamespaceEnter(const NetNamespaceEnter&) = delete;
  NetNamespaceEnter& operator=(const NetNamespaceEnter&) = delete;
  ~NetNamespaceEnter()
  {
    if (m_Entered && setns(m_Home, CLONE_NEWNET) != 0)
      abort(); // the rest of the run would use the wrong network
    if (m_Home >= 0)
      close(m_Home);
  }
  bool Entered() const { return m_Entered; }

private:
  int m_Home = -1;
  bool m_Entered = false;
};

// A shell script run in the background inside a namespace and a private mount namespace (so it may
// mount over /run or /etc for its daemons without the machine seeing it), in a process group of its
// own. Stop sends SIGTERM to the group, waits, then kills what is left; the script should trap TERM
// and wait for its children so none is left unreaped.
class NetNamespaceDaemon
{
public:
  NetNamespaceDaemon() = default;
  NetNamespaceDaemon(const NetNamespaceDaemon&) = delete;
  NetNamespaceDaemon& operator=(const NetNamespaceDaemon&) = delete;
  ~NetNamespaceDaemon() { Stop(); }

  bool Start(const NetNamespace& ns, const std::string& script, const std::string& log)
  {
    Stop();
    pid_t pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0)
    {
      setpgid(0, 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0)
      {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0)
        dup2(devnull, STDIN_FILENO);
      execlp("ip", "ip", "netns", "exec", ns.Name().c_str(), "unshare", "-m", "--propagation", "private", "sh", "-c",
             script.c_str(), (char*)nullptr);
      _exit(127);
    }
    setpgid(pid, pid);
    m_Pid = pid;
    return true;
  }

  bool Running()
  {
    return m_Pid > 0 && waitpid(m_Pid, nullptr, WNOHANG) == 0;
  }

  void Stop()
  {
    if (m_Pid <= 0)
      return;
    kill(-m_Pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end)
    {
      done = waitpid(m_Pid, nullptr, WNOHANG) == m_Pid;
      if (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-m_Pid, SIGKILL);
    if (!done)
      waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
  }

private:
  pid_t m_Pid = -1;
};

// Two namespaces joined by a veth pair: end A 10.<subnet>.0.1/24 and fd<subnet>::1/64 in Here, end B
// .2 and ::2 in Peer. Declared in this order so the pair goes before its namespaces.
struct NetNamespacePair
{
  NetNamespace here;
  NetNamespace peer;
  NetVeth link;

  // Empty when made, else what failed; *unsupported is set when the machine allows no namespaces
  // (the test should skip with the text), so other failures stay failures.
  std::string Make(const std::string& prefix, int subnet, bool* unsupported)
  {
    std::string why;
    *unsupported = !NetNamespace_Supported(&why);
    if (*unsupported)
      return why;
    std::string v4 = "10." + std::to_string(subnet) + ".0.";
    std::string v6 = "fd" + std::to_string(subnet) + "::";
    if (!here.Create(prefix) || !peer.Create(prefix))
      return "ip netns add failed";
    if (!link.Create(here, {"", v4 + "1/24", v6 + "1/64"}, peer, {"", v4 + "2/24", v6 + "2/64"}))
      return "the veth pair could not be set up";
    return "";
  }
};
