// A Modbus TCP server on 127.0.0.1 played by libmodbus, for the tests that send a register through
// the stand-in Modbus daemon. Only where libmodbus is built (VORO_HAVE_LIBMODBUS).
#pragma once

#ifdef VORO_HAVE_LIBMODBUS
#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A Modbus TCP server on 127.0.0.1 (an ephemeral port) with 100 holding registers, answering on a
// thread of its own; the map is read and written under the lock.
class ModbusTcpServer
{
public:
  bool Start()
  {
    m_Context = modbus_new_tcp("127.0.0.1", 0);
    m_Map = modbus_mapping_new(0, 0, 100, 0);
    if (m_Context == nullptr || m_Map == nullptr)
      return false;
    m_Listen = modbus_tcp_listen(m_Context, 1);
    if (m_Listen < 0)
      return false;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(m_Listen, (sockaddr*)&address, &length);
    port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Serve(); });
    return true;
  }
  void Stop()
  {
    m_Stop = true;
    if (m_Thread.joinable())
      m_Thread.join();
    if (m_Listen >= 0)
      close(m_Listen);
    m_Listen = -1;
  }
  ~ModbusTcpServer()
  {
    Stop();
    if (m_Map != nullptr)
      modbus_mapping_free(m_Map);
    if (m_Context != nullptr)
      modbus_free(m_Context);
  }
  uint16_t Get(int address)
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Map->tab_registers[address];
  }
  void Set(int address, uint16_t value)
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Map->tab_registers[address] = value;
  }
  int port = 0;
  // Runs under the lock after every answer: a benchmark changes the map so that each reading is new.
  std::function<void(modbus_mapping_t* map)> afterReply;

private:
  void Serve()
  {
    int client = -1;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!m_Stop)
    {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(m_Listen, &set);
      if (client >= 0)
        FD_SET(client, &set);
      timeval wait = {0, 20000};
      if (select(FD_SETSIZE, &set, nullptr, nullptr, &wait) <= 0)
        continue;
      if (FD_ISSET(m_Listen, &set))
      {
        if (client >= 0)
          close(client);
        client = modbus_tcp_accept(m_Context, &m_Listen);
        continue;
      }
      modbus_set_socket(m_Context, client);
      int n = modbus_receive(m_Context, query);
      if (n > 0)
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        modbus_reply(m_Context, query, n, m_Map);
        if (afterReply)
          afterReply(m_Map);
      }
      else if (n < 0)
      {
        close(client);
        client = -1;
      }
    }
    if (client >= 0)
      close(client);
  }

  modbus_t* m_Context = nullptr;
  modbus_mapping_t* m_Map = nullptr;
  int m_Listen = -1;
  std::thread m_Thread;
  std::atomic<bool> m_Stop{false};
  std::mutex m_Lock;
};

#endif
