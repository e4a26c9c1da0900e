#include "ShellyPeerAnnouncer.h"

#include "support/ChildProcess.h"

#include <set>

namespace
{

// avahi-publish takes its arguments through the shell script: keep them to what a name may hold.
std::string Quote(const std::string& text)
{
  // Single quotes keep the shell from expanding anything. A quote inside the text closes the
  // string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text
  // becomes '' and still counts as an argument.
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

} // namespace

std::vector<ShellyPeerAnnouncement> ShellyPeer_Announcements(const ShellyPeer& peer)
{
  const ShellyPeerConfig& config = peer.Config();
  std::string id = peer.DeviceId();
  std::string host = id + ".local";
  std::vector<ShellyPeerAnnouncement> out;
  if (config.gen >= 2)
  {
    std::vector<std::string> txt = {"gen=" + std::to_string(config.gen), "app=" + config.app, "ver=1.2.0"};
    out.push_back({id, "_shelly._tcp", host, config.address, peer.Port(), txt});
    out.push_back({id, "_http._tcp", host, config.address, peer.Port(), txt});
  }
  else
    out.push_back({id, "_http._tcp", host, config.address, peer.Port(), {}});
  return out;
}

bool ShellyPeerAnnouncer::Supported(std::string* why)
{
  // The search ends at the first missing program, so *why names just that one; it is left
  // untouched when all are found.
  for (const char* program : {"avahi-daemon", "avahi-publish", "dbus-daemon", "unshare"})
    if (NetNamespace_Shell(std::string("command -v ") + program) != 0)
    {
      if (why != nullptr)
        *why = std::string(program) + " is not installed";
      return false;
    }
  return true;
}

bool ShellyPeerAnnouncer::Start(const NetNamespace& ns, const std::string& interfaceName, const std::string& dir,
                                const std::vector<ShellyPeerAnnouncement>& announcements)
{
  // An earlier run has to end before its configuration and log paths are taken over.
  Stop();
  m_Dir = dir;
  std::string config = dir + "/shelly-avahi.conf";
  FILE* file = fopen(config.c_str(), "w");
  if (file == nullptr)
    return false;
  // The daemon's own host name and workstation records are not wanted: only the stand-ins' hosts.
  fprintf(file,
          "[server]\nhost-name=shellypeers%d\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s\nenable-dbus=yes\n"
          "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
          "publish-addresses=no\n",
          (int)getpid(), interfaceName.c_str());
  fclose(file);

  // /run is a private tmpfs in the daemon's mount namespace: its bus socket and pid file live there.
  std::string script = "trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' TERM INT\n"
                       "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon || exit 2\n"
                       "dbus-daemon --system --nopidfile --nofork &\n"
                       "n=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                       "avahi-daemon --no-chroot --no-drop-root --no-rlimits -f " + Quote(config) + " &\n"
                       "n=0; until avahi-daemon -c || [ $n -ge 100 ]; do sleep 0.05; n=$((n+1)); done\n";
  // Insert reports true only for a host not seen before. A generation 2 device has two
  // announcements with one host, which gives one address command and two service commands.
  std::set<std::string> hosts;
  for (const ShellyPeerAnnouncement& a : announcements)
  {
    // One address record per host, whatever number of services it carries.
    if (hosts.insert(a.host).second)
      script += "avahi-publish -a -R " + Quote(a.host) + " " + Quote(a.address) + " &\n";
    // The port must come before the TXT texts, because avahi-publish takes its arguments by
    // position.
    script += "avahi-publish -s -H " + Quote(a.host) + " " + Quote(a.instance) + " " + Quote(a.service) + " " +
              std::to_string(a.port);
    for (const std::string& text : a.txt)
      script += " " + Quote(text);
    script += " &\n";
  }
  // Everything above runs in the background; without this wait the script would end at once and
  // its trap could not stop the jobs.
  script += "wait\n";
  if (!m_Daemon.Start(ns, script, dir + "/shelly-avahi.log"))
    return false;
  // The wait also ends when the script dies early, so Running is asked again to tell that from a
  // completed startup.
  return Standin_WaitFor([&] { return !m_Daemon.Running() || Log().find("Server startup complete") != std::string::npos; },
                         10000, 20) &&
         m_Daemon.Running();
}

void ShellyPeerAnnouncer::Stop() { m_Daemon.Stop(); }

std::string ShellyPeerAnnouncer::Log() const
{
  // Before the first Start there is no folder, and the path would point at the file system root.
  return m_Dir.empty() ? std::string() : Standin_ReadAll(m_Dir + "/shelly-avahi.log");
}
