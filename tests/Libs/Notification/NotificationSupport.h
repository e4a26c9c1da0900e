// What the notification tests share: a recorder in place of the authentication client's send, which
// keeps every notification it is handed and refuses those to the recipients a test names, and a
// report snapshot file in the report's output folder.
#pragma once

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/uuid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace notificationsupport
{

struct Sent
{
  std::string recipient;
  std::string title;
  std::string text;
};

struct Recorder
{
  std::vector<Sent> sent;
  std::set<std::string> failing; // recipients whose send returns -4
  Auth_Client client{};          // only its address is handed on
  Auth_Client* savedClient = nullptr;

  static Recorder*& Current()
  {
    static Recorder* current = nullptr;
    return current;
  }

  static int32_t Send(Auth_Client*, const uint8_t id[16], const char* title, const char* text, const char* const*,
                      int32_t)
  {
    uuid recipient;
    uuid_Set(&recipient, id);
    Recorder* self = Current();
    if (self->failing.count(recipient.text) != 0)
      return -4;
    self->sent.push_back({recipient.text, title, text});
    return 0;
  }

  void Install()
  {
    Current() = this;
    savedClient = g_AuthClient;
    g_AuthClient = &client;
    g_NotificationDefinition_Send = Send;
  }

  void Uninstall()
  {
    g_NotificationDefinition_Send = Auth_Client_SendNotificationEx;
    g_AuthClient = savedClient;
    Current() = nullptr;
  }
};

} // namespace notificationsupport
