// Who may change what: the real program (its test build, which knows the model "TEST") against the
// stand-in cloud, both as child processes. Every method that changes something or runs code is
// tried five ways: in clear (though signed by the entitled key), over an encrypted session without
// a signature, over an encrypted session signed by a key the controller cannot learn, signed by a
// key that the wildcard entry alone speaks for, and signed by a key with an entry of its own. The
// table says which of the five may pass; the rest must be refused and change nothing.
//
// The rights string is the new controller's wildcard "LRWCD" plus the administrator's own entry:
// the wildcard then grants every right to everyone, so only what needs an entry of one's own
// (users, owner and rights, the software, the identity and network, a service's program, the remote
// shell, the software update) tells the last try apart from the fourth. The second table narrows
// the wildcard to list and read: then every change needs the sender's own right.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH "VoroController_testmodel"
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777a0a0";
const char* const s_Nil = "00000000-0000-0000-0000-000000000000";
// A user with a rights entry of its own.
const char* const s_Admin = "ad000000-1111-4222-8333-444455556666";
// A user whose key the controller can fetch, without an entry of its own.
const char* const s_Guest = "9e000000-1111-4222-8333-444455556666";
// A key the stand-in holds but never gave the authentication service.
const char* const s_Stranger = "5e000000-1111-4222-8333-444455556666";
// An identity with no key at all: its sessions are encrypted but unsigned.
const char* const s_Anonymous = "a0000000-1111-4222-8333-444455556666";
// The Modbus service, whose one setting names the daemon program it runs.
const char* const s_Modbus = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
const char* const s_ModbusChannel = "UUID(a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17)";

enum Variant
{
  kClear = 1,
  kUnsigned,
  kStranger,
  kWildcardOnly,
  kOwnRight,
};

const char* VariantName(int variant)
{
  static const char* const names[] = {"", "in clear", "encrypted, unsigned", "signed by an unknown key",
                                      "signed, wildcard rights only", "signed, own right"};
  return names[variant];
}

std::string VariantOptions(int variant)
{
  switch (variant)
  {
  case kClear:
    return std::string("encrypt=0 sign=1 as=") + s_Admin;
  case kUnsigned:
    return std::string("encrypt=1 as=") + s_Anonymous;
  case kStranger:
    return std::string("encrypt=1 sign=1 as=") + s_Anonymous + " key=" + s_Stranger;
  case kWildcardOnly:
    return std::string("encrypt=1 sign=1 as=") + s_Guest;
  default:
    return std::string("encrypt=1 sign=1 as=") + s_Admin;
  }
}

// A UUID text of its own for each target: kind (one hex digit), row and variant.
std::string Id(int kind, int row, int variant)
{
  char text[40];
  snprintf(text, sizeof text, "%x0000000-0000-4000-8000-%08x%04x", kind, row, variant);
  return text;
}

const std::set<int> s_OnlyOwn = {kOwnRight};
const std::set<int> s_AnyDecrypted = {kUnsigned, kStranger, kWildcardOnly, kOwnRight};

struct Row
{
  const char* name;
  const char* channel;
  const char* method;
  std::function<std::string(int row, int variant)> body;
  // The variants that may pass with the wildcard "LRWCD", and with the wildcard "LR---".
  std::set<int> open;
  std::set<int> narrowed;
  // Whether the answer says the request got past the sender checks (default: code 0 with data).
  std::function<bool(json_t* reply)> passed = nullptr;
  // Whether the change is there afterwards (none: the answer alone tells).
  std::function<bool(int row, int variant)> happened = nullptr;
};

class ControllerAuthorizationTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const std::pair<const char*, const char*> users[] = {{s_Admin, ""}, {s_Guest, ""}, {s_Stranger, " unknown=1"}};
    for (const auto& [id, how] : users)
    {
      ASSERT_TRUE(m_Cloud.process.Send(std::string("user new id=") + id + how + "\n"));
      ASSERT_TRUE(WaitForEvent("user", 10000, [id = id](json_t* r) { return Text(r, "id") == id; }));
    }
  }

  void TearDown() override
  {
    if (m_Controller.pid > 0 && !HasFailure())
    {
      EXPECT_TRUE(m_Controller.Send("q"));
      EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
    }
    StandinControllerTest::TearDown();
  }

  bool Exists(const std::string& name)
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0;
  }

  std::string Rights() const { return std::string(s_Admin) + "#LRWCD;" + s_Nil + "#" + m_Wildcard + ";"; }

  // The controller with its rights, the stored alarms the alarm rows act on and the services (kept
  // for the cloud, enabled) the services rows disable.
  void Start(const std::vector<Row>& rows)
  {
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network +
                                              ")\", \"rights\": \"" + Rights() + "\"}");
    mkdir(PathOf("controller/alarms").c_str(), 0755);
    mkdir(PathOf("controller/apps").c_str(), 0755);
    for (size_t row = 0; row < rows.size(); row++)
      for (int variant = kClear; variant <= kOwnRight; variant++)
      {
        if (std::string(rows[row].channel) == "ALARMS")
        {
          std::string id = AlarmId((int)row, variant);
          WriteFileText("controller/alarms/" + id + ".alarm",
                        "{\"id\": \"" + id + "\", \"title\": \"t\", \"alarming\": true, \"eval_interval\": 600000}");
        }
        else if (std::string(rows[row].channel) == "Services")
        {
          std::string folder = "controller/apps/" + Id(0x6, (int)row, variant);
          mkdir(PathOf(folder).c_str(), 0755);
          WriteFileText(folder + "/config.json",
                        "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"Pump\"}}");
        }
      }
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf("controller.out"),
                                   StandinEnvironment({"VORO_MODBUS_DAEMON=" + PathOf("no-modbus-daemon"),
                                                       "VORO_MODBUS_SOCKETS=/tmp"})));
    ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  }

  static std::string AlarmId(int row, int variant) { return "al-" + std::to_string(row) + "-" + std::to_string(variant); }

  json_t* Ask(int variant, const char* channel, const char* method, const std::string& body)
  {
    // Some sessions leave a request in clear unanswered: its time-out is the refusal.
    std::string timeout = variant == kClear ? " timeout=5000" : "";
    // A name is a text channel; a service's own session is named by its id, "UUID(...)".
    std::string named = strchr(channel, '(') != nullptr ? channel : std::string("STRING(") + channel + ")";
    return Request("t" + std::to_string(m_Tags++), VariantOptions(variant) + timeout + " channel=" + named +
                                                     " method=" + method + " body=" + body);
  }

  // What the rows act on, made by the administrator: the output point the writes go to, a device
  // and a schedule for each delete, the schedule the writes go to.
  void Prepare(const std::vector<Row>& rows)
  {
    json_t* created = nullptr;
    Standin_WaitFor([&] {
      json_decref(created);
      created = Ask(kOwnRight, "VirtualDevice", "create", TestDevice(Id(0xd, 0, 0)));
      return created == nullptr || !HasCode(created, -2);
    }, 30000, 500);
    Held device(created);
    ASSERT_TRUE(device.json != nullptr && HasCode(device, 0)) << (device.json ? json_dumps(device, 0) : "no answer");
    Held schedule(Ask(kOwnRight, "wSchedulesV2", "create", "{\"uuid\":\"" + Id(0x5, 0, 0) + "\",\"name\":\"W\"}"));
    ASSERT_TRUE(schedule.json != nullptr && HasCode(schedule, 0));
    for (size_t row = 0; row < rows.size(); row++)
    {
      if (std::string(rows[row].method) != "delete")
        continue;
      for (int variant = kClear; variant <= kOwnRight; variant++)
      {
        if (std::string(rows[row].channel) == "VirtualDevice")
        {
          Held made(Ask(kOwnRight, "VirtualDevice", "create", TestDevice(Id(0xd, (int)row, variant))));
          ASSERT_TRUE(made.json != nullptr && HasCode(made, 0));
        }
        else if (std::string(rows[row].channel) == "wSchedulesV2")
        {
          Held made(Ask(kOwnRight, "wSchedulesV2", "create",
                        "{\"uuid\":\"" + Id(0x5, (int)row, variant) + "\",\"name\":\"D\"}"));
          ASSERT_TRUE(made.json != nullptr && HasCode(made, 0));
        }
      }
    }
  }

  static std::string TestDevice(const std::string& id)
  {
    return "{\"model\":\"TEST\",\"id\":\"" + id +
           "\",\"name\":\"dev\",\"data\":{\"points\":[{\"name\":\"o\",\"type\":10,\"direction\":1}]}}";
  }

  // Every row, every variant, in the order of the variants: the failures name row and variant.
  void RunTable(const std::vector<Row>& rows, bool narrowed)
  {
    for (size_t row = 0; row < rows.size(); row++)
    {
      const Row& entry = rows[row];
      const std::set<int>& allowed = narrowed ? entry.narrowed : entry.open;
      for (int variant = kClear; variant <= kOwnRight; variant++)
      {
        bool expected = allowed.count(variant) != 0;
        Held reply(Ask(variant, entry.channel, entry.method, entry.body((int)row, variant)));
        ASSERT_NE(reply.json, nullptr) << entry.name << ", " << VariantName(variant) << ": no answer\n"
                                       << LogLinesWith({"ERR", "WRN"});
        bool passed = entry.passed != nullptr
                        ? entry.passed(reply)
                        : HasCode(reply, 0) && Data(reply) != nullptr && !json_is_null(Data(reply));
        char* text = json_dumps(reply, JSON_COMPACT);
        EXPECT_EQ(passed, expected) << entry.name << ", " << VariantName(variant) << ": " << text;
        free(text);
        if (entry.happened != nullptr)
        {
          EXPECT_EQ(entry.happened((int)row, variant), expected)
            << entry.name << ", " << VariantName(variant) << ": the change " << (expected ? "is missing" : "was made");
        }
      }
    }
  }

  // The rows; the wildcard decides nothing where an entry of one's own is needed.
  std::vector<Row> Rows()
  {
    auto text = [](const char* wanted) {
      return [wanted](json_t* reply) {
        return json_is_string(Data(reply)) && std::string(json_string_value(Data(reply))) == wanted;
      };
    };
    auto configHolds = [this](const std::string& what) {
      return Standin_ReadAll(PathOf("controller/config.json")).find(what) != std::string::npos;
    };
    // Whether the Modbus service's settings name that program: only the row's change puts it there.
    auto modbusRuns = [this](const char* program) {
      std::string settings = Standin_ReadAll(PathOf(std::string("controller/apps/") + s_Modbus + "/config.json"));
      return settings.find(std::string("\"") + program + "\"") != std::string::npos;
    };
    return {
      // Users, owner and rights: only a signer with an entry of its own may change them.
      {"core Write rights", "Core", "Write",
       [this](int row, int variant) {
         return "{\"rights\":\"" + Rights() + Id(0xe, row, variant) + "#LRXXX;\"}";
       },
       s_OnlyOwn, s_OnlyOwn, nullptr,
       [configHolds](int row, int variant) { return configHolds(Id(0xe, row, variant)); }},
      {"core Write owner", "Core", "Write", [](int, int) { return std::string("{\"owner\":\"") + s_Admin + "\"}"; },
       s_OnlyOwn, s_OnlyOwn},
      {"core Write users", "Core", "Write", [](int, int) { return std::string("{\"users\":[]}"); }, s_OnlyOwn,
       s_OnlyOwn},
      // What code runs and where the controller belongs: the same. The channel the update lists
      // (the version stays the running one, so nothing is installed), the network, the identity.
      {"core Write software", "Core", "Write",
       [](int row, int variant) {
         return "{\"software\":{\"channel\":\"ch-" + std::to_string(row) + "-" + std::to_string(variant) + "\"}}";
       },
       s_OnlyOwn, s_OnlyOwn, nullptr,
       [configHolds](int row, int variant) {
         return configHolds("\"ch-" + std::to_string(row) + "-" + std::to_string(variant) + "\"");
       }},
      {"core Write network", "Core", "Write",
       [](int row, int variant) { return "{\"network\":\"UUID(" + Id(0xa, row, variant) + ")\"}"; }, s_OnlyOwn,
       s_OnlyOwn, nullptr, [configHolds](int row, int variant) { return configHolds(Id(0xa, row, variant)); }},
      {"core Write id", "Core", "Write",
       [](int row, int variant) { return "{\"id\":\"" + Id(0xc, row, variant) + "\"}"; }, s_OnlyOwn, s_OnlyOwn,
       nullptr, [configHolds](int row, int variant) { return configHolds(Id(0xc, row, variant)); }},
      // The Modbus daemon runs as the controller does. The core's "services_data", then the
      // service's own session.
      {"core Write services_data daemon_path", "Core", "Write",
       [](int, int) {
         return std::string("{\"services_data\":[{\"type\":\"") + s_Modbus +
                "\",\"config\":{\"daemon_path\":\"/bin/true\"}}]}";
       },
       s_OnlyOwn, s_OnlyOwn, nullptr, [modbusRuns](int, int) { return modbusRuns("/bin/true"); }},
      {"Modbus write_config daemon_path", s_ModbusChannel, "write_config",
       [](int, int) { return std::string("{\"daemon_path\":\"/bin/false\"}"); }, s_OnlyOwn, s_OnlyOwn, nullptr,
       [modbusRuns](int, int) { return modbusRuns("/bin/false"); }},
      // Enabling and disabling a service: the configure right, which the wildcard may grant.
      {"services disable", "Services", "disable",
       [](int row, int variant) { return "{\"id\":\"" + Id(0x6, row, variant) + "\"}"; }, s_AnyDecrypted,
       s_OnlyOwn, nullptr,
       [this](int row, int variant) {
         return Standin_ReadAll(PathOf("controller/apps/" + Id(0x6, row, variant) + "/config.json"))
                  .find("\"enabled\": false") != std::string::npos;
       }},
      // Running code: every right, each from the signer's own entry.
      {"remote shell run", "BASH", "run",
       [](int row, int variant) { return "{\"cmd\":\"touch ran-" + std::to_string(row * 10 + variant) + "\"}"; },
       s_OnlyOwn, s_OnlyOwn, nullptr,
       [this](int row, int variant) { return Exists("controller/ran-" + std::to_string(row * 10 + variant)); }},
      // An invalid hash is refused only after the sender checks: that answer says they passed,
      // without an image being fetched.
      {"OTA start", "OTA", "start", [](int, int) { return std::string("{\"version\":1,\"hash\":\"none\"}"); },
       s_OnlyOwn, s_OnlyOwn, text("Invalid hash")},
      // The point model: any decrypted sender the wildcard grants the right (write, configure, delete).
      {"point create", "VirtualDevice", "create",
       [](int row, int variant) { return TestDevice(Id(0xd, row, variant)); }, s_AnyDecrypted, s_OnlyOwn},
      {"point write", "VirtualDevice", "point",
       [](int, int variant) {
         return "{\"cmd\":\"write\",\"id\":\"" + Id(0xd, 0, 0) + ".o\",\"value\":\"FLOAT(" + std::to_string(variant) +
                ")\"}";
       },
       s_AnyDecrypted, s_OnlyOwn},
      {"point delete", "VirtualDevice", "delete",
       [](int row, int variant) { return "{\"id\":\"" + Id(0xd, row, variant) + "\"}"; }, s_AnyDecrypted, s_OnlyOwn},
      {"Modbus device create", "VirtualDevice", "create",
       [](int row, int variant) {
         return "{\"model\":\"MBS\",\"id\":\"" + Id(0xb, row, variant) +
                "\",\"name\":\"meter\",\"data\":{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1,"
                "\"slave_id\":1,\"points\":[{\"name\":\"setpoint\",\"type\":3,\"modbus_address\":20}]}}";
       },
       s_AnyDecrypted, s_OnlyOwn},
      // Bundles: the missing url or id is only looked at once the sender may.
      {"bundle create", "Bundles", "create", [](int, int) { return std::string("{}"); }, s_AnyDecrypted, s_OnlyOwn,
       text("Missing url")},
      {"bundle update", "Bundles", "update", [](int, int) { return std::string("{}"); }, s_AnyDecrypted, s_OnlyOwn,
       text("Missing id or url")},
      {"bundle delete", "Bundles", "delete", [](int, int) { return std::string("{\"id\":\"none\"}"); },
       s_AnyDecrypted, s_OnlyOwn, text("Bundle not found")},
      // Schedules.
      {"schedule create", "wSchedulesV2", "create",
       [](int row, int variant) { return "{\"uuid\":\"" + Id(0x5, row, variant) + "\",\"name\":\"C\"}"; },
       s_AnyDecrypted, s_OnlyOwn, nullptr,
       [this](int row, int variant) { return Exists("controller/Schedules/" + Id(0x5, row, variant) + ".json"); }},
      {"schedule write", "wSchedulesV2", "write",
       [](int, int) { return "{\"uuid\":\"" + Id(0x5, 0, 0) + "\",\"version\":2,\"items\":[]}"; }, s_AnyDecrypted,
       s_OnlyOwn},
      {"schedule delete", "wSchedulesV2", "delete",
       [](int row, int variant) { return "{\"uuid\":\"" + Id(0x5, row, variant) + "\"}"; }, s_AnyDecrypted,
       s_OnlyOwn, nullptr,
       [this](int row, int variant) {
         // Its files stay; it is no longer open.
         Held read(Ask(kOwnRight, "wSchedulesV2", "read", "{\"uuid\":\"" + Id(0x5, row, variant) + "\"}"));
         return read.json != nullptr && HasCode(read, -2);
       }},
      // Alarms.
      {"alarm write", "ALARMS", "write",
       [](int row, int variant) { return "{\"id\":\"" + AlarmId(row, variant) + "\",\"title\":\"changed\"}"; },
       s_AnyDecrypted, s_OnlyOwn},
      {"alarm delete", "ALARMS", "delete",
       [](int row, int variant) { return "{\"id\":\"" + AlarmId(row, variant) + "\"}"; }, s_AnyDecrypted, s_OnlyOwn,
       nullptr,
       [this](int row, int variant) { return !Exists("controller/alarms/" + AlarmId(row, variant) + ".alarm"); }},
      {"alarm sign", "ALARMS", "sign",
       [](int row, int variant) { return "{\"id\":\"" + AlarmId(row, variant) + "\"}"; }, s_AnyDecrypted,
       s_OnlyOwn},
    };
  }

  int m_Tags = 0;
  std::string m_Wildcard = "LRWCD";
};

} // namespace

TEST_F(ControllerAuthorizationTest, WithTheNewControllersWildcardOnlyTheEntitledChangeAccessOrRunCode)
{
  std::vector<Row> rows = Rows();
  Start(rows);
  ASSERT_FALSE(HasFatalFailure());
  Prepare(rows);
  ASSERT_FALSE(HasFatalFailure());
  RunTable(rows, false);
}

TEST_F(ControllerAuthorizationTest, WithAWildcardThatOnlyReadsOnlyTheEntitledChangeAnything)
{
  m_Wildcard = "LR---";
  std::vector<Row> rows = Rows();
  Start(rows);
  ASSERT_FALSE(HasFatalFailure());
  Prepare(rows);
  ASSERT_FALSE(HasFatalFailure());
  RunTable(rows, true);
}
