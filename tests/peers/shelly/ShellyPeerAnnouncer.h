// mDNS announcements of stand-in Shelly devices: avahi-daemon with a system bus of its own runs in a
// network namespace (the peer side of a NetNamespacePair) and publishes each stand-in's services and
// an address record for its host name, so a browser in the other namespace sees the device as on a
// real network. The published address may be any IPv4 address, the stand-in's loopback one included,
// which the test process then reaches directly.
#pragma once

#include "ShellyPeer.h"
#include "support/NetNamespace.h"

#include <cstdint>
#include <string>
#include <vector>

struct ShellyPeerAnnouncement
{
  std::string instance;        // the instance label, as "shellyplus1pm-a4cf12f45e01"
  std::string service;         // "_shelly._tcp" or "_http._tcp"
  std::string host;            // the host name with ".local"
  std::string address;         // the IPv4 address published for the host
  uint16_t port = 80;
  std::vector<std::string> txt; // "key=value" texts
};

// What such a device announces: generation 2 and later "_shelly._tcp" and "_http._tcp" with the TXT
// texts "gen=N", "app=..." and "ver=...", generation 1 only "_http._tcp" (no TXT); instance and host
// named by the device id, at the peer's address and port.
std::vector<ShellyPeerAnnouncement> ShellyPeer_Announcements(const ShellyPeer& peer);

class ShellyPeerAnnouncer
{
public:
  ShellyPeerAnnouncer() = default;
  ShellyPeerAnnouncer(const ShellyPeerAnnouncer&) = delete;
  ShellyPeerAnnouncer& operator=(const ShellyPeerAnnouncer&) = delete;
  ~ShellyPeerAnnouncer() { Stop(); }

  // Whether avahi-daemon, avahi-publish, dbus-daemon and unshare are installed; why not in *why.
  static bool Supported(std::string* why);

  // Starts the daemons in ns, serving only interfaceName (the veth end in ns), with their files in
  // dir (an existing folder), and publishes the announcements. Returns once the daemon runs; avahi
  // still probes its names for about a second before it answers queries.
  bool Start(const NetNamespace& ns, const std::string& interfaceName, const std::string& dir,
             const std::vector<ShellyPeerAnnouncement>& announcements);
  void Stop();
  bool Running() { return m_Daemon.Running(); }
  // The daemons' output so far (for a failing test's report).
  std::string Log() const;

private:
  NetNamespaceDaemon m_Daemon;
  std::string m_Dir;
};
