// Finds the link-layer address of the network interface that carries the default route; the core
// builds the controller's identity from it. The routing table's path is a seam for tests.
#pragma once

#include <cstdint>

// Path of the kernel's IPv4 routing table, "/proc/net/route" unless a test points it elsewhere.
extern const char* g_DefaultRoute_RouteTablePath;

// 0 with the interface name (at most 15 characters) in the 16-byte buffer; -1 when none.
int32_t get_default_route_interface(char name[16]);
// 0 with the interface's 6-byte hardware address; -1 when the request fails.
int32_t get_mac_address(const char* interfaceName, uint8_t mac[6]);
int32_t get_mac_default_route(uint8_t mac[6]);
