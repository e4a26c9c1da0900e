// The real program against the stand-in cloud, both as child processes: the controller resolves the
// cloud host through its own DNS client, connects, reports its central data, fetches the service
// key over HTTPS, brings up encryption, keeps its keys in step, takes the cloud's time, reconnects
// after a drop and after silence, and quits cleanly (the sanitizer build reports leaks at exit).
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

class ControllerCloudTest : public StandinControllerTest
{
protected:
  void StartController()
  {
    std::string program = PathOf("controller/VoroController");
    CopyFile(VORO_CONTROLLER_PATH, program, 0755);
    ASSERT_TRUE(m_Controller.Start({program}, PathOf("controller"), PathOf("controller.out"), StandinEnvironment()));
  }

};

} // namespace

TEST_F(ControllerCloudTest, ComesOnlineEncryptsKeepsInStepAndQuitsCleanly)
{
  StartController();

  // The cloud host is resolved through the controller's own DNS client and the connection follows.
  ASSERT_TRUE(WaitForEvent("dns", 10000, [](json_t* r) { return Text(r, "name") == "cloud.voro.test"; }))
    << ControllerLog();
  ASSERT_TRUE(WaitForEvent("connect", 10000));

  // The first heartbeat soon after connecting, the next about ten seconds after it, each with the
  // digest of the central data; "Data" exactly when the reply asked for it. The stand-in stamps what
  // it takes in when it gets to it, which on a busy machine can be late by any amount, so only the
  // kind of rhythm shows here (a first beat long before the ten-second one, beats far slower than
  // the stand-in's own two-second ones); the cloud client's tests time it on a scripted clock.
  ASSERT_TRUE(WaitForEvent("heartbeat", 20000, nullptr, 2)) << ControllerLog();
  {
    std::vector<json_t*> connects = Events("connect");
    std::vector<json_t*> beats = Events("heartbeat");
    int64_t first = Int(beats[0], "t") - Int(connects[0], "t");
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 5000);
    int64_t period = Int(beats[1], "t") - Int(beats[0], "t");
    EXPECT_GE(period, 5000);
    EXPECT_LE(period, 15000);
    EXPECT_EQ(Text(beats[0], "md5").size(), 32u);
    EXPECT_EQ(Int(beats[0], "reply"), 1) << "the stand-in asks for data it has not seen";
    Free(connects);
    Free(beats);
  }
  {
    std::vector<json_t*> all = Records();
    int64_t asked = 0;
    int64_t sent = 0;
    for (json_t* record : all)
    {
      std::string event = Text(record, "event");
      if (event == "heartbeat" && Int(record, "reply") == 1)
        asked++;
      if (event == "data")
      {
        sent++;
        EXPECT_TRUE(True(record, "md5Matches"));
        EXPECT_LE(sent, asked) << "data only after a reply that asked for it";
      }
    }
    EXPECT_GE(sent, 1);
    EXPECT_GE(sent, asked - 1);
    Free(all);
  }

  // From an empty "certs": the service key comes over HTTPS, the device key was made, encryption
  // comes up validated after the public key went up signed, and the key requests travel encrypted.
  ASSERT_TRUE(WaitForEvent("encrypted", 30000, [](json_t* r) { return True(r, "validated"); })) << ControllerLog();
  EXPECT_EQ(CountOf("http", [](json_t* r) { return Int(r, "status") == 200; }), 1u);
  EXPECT_GE(CountOf("setpublickey", [](json_t* r) { return True(r, "valid") && Int(r, "version") == 1; }), 1u);
  EXPECT_EQ(CountOf("setpublickey", [](json_t* r) { return Int(r, "version") == 2; }), 0u)
    << "the private record never goes out unencrypted";
  ASSERT_TRUE(WaitForEvent("getkey", 10000, [](json_t* r) { return True(r, "aes") && True(r, "signed"); }));
  EXPECT_EQ(CountOf("getkey", [](json_t* r) { return !True(r, "aes"); }), 0u);
  struct stat status;
  std::vector<json_t*> keys = Events("setpublickey");
  ASSERT_FALSE(keys.empty());
  std::string id = Text(keys[0], "id");
  Free(keys);
  EXPECT_EQ(stat(PathOf("controller/certs/" + id + ".private").c_str(), &status), 0);
  EXPECT_EQ(stat(PathOf("controller/certs/53455256-0000-0000-0000-000000000001.public").c_str(), &status), 0);

  // The cloud's time sets the clock (through the clock seam here).
  long long later = (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                    3600000;
  ASSERT_TRUE(m_Cloud.process.Send("utc form=2 ms=" + std::to_string(later) + "\n"));
  ASSERT_TRUE(Standin_WaitFor([&] { return !Standin_ReadAll(PathOf("controller/clock")).empty(); }, 10000));
  long long set = atoll(Standin_ReadAll(PathOf("controller/clock")).c_str());
  EXPECT_NEAR((double)set, (double)later, 2000.0);

  // A dropped connection is made again at once; a silent server is left and reconnected.
  size_t before = CountOf("connect");
  ASSERT_TRUE(m_Cloud.process.Send("drop\n"));
  ASSERT_TRUE(WaitForEvent("connect", 10000, nullptr, before + 1));
  auto peerClosed = [](json_t* r) { return Text(r, "reason") == "peer closed"; };
  size_t closed = CountOf("disconnect", peerClosed);
  ASSERT_TRUE(m_Cloud.process.Send("silent on\n"));
  ASSERT_TRUE(WaitForEvent("disconnect", 20000, peerClosed, closed + 1)) << ControllerLog();
  ASSERT_TRUE(m_Cloud.process.Send("silent off\n"));
  ASSERT_TRUE(WaitForEvent("connect", 15000, nullptr, before + 2));
  size_t beats = CountOf("heartbeat");
  ASSERT_TRUE(WaitForEvent("heartbeat", 15000, nullptr, beats + 1));

  // "q" stops everything the core started, in order; the sanitizer build fails the exit on a leak.
  ASSERT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog().substr(0, 20000);
}

TEST_F(ControllerCloudTest, TheNextStartLoadsTheDeviceKeyItMade)
{
  StartController();
  ASSERT_TRUE(WaitForEvent("heartbeat", 15000)) << ControllerLog();
  ASSERT_TRUE(m_Controller.Send("q"));
  ASSERT_EQ(m_Controller.Wait(20000), 0);
  EXPECT_NE(ControllerLog().find("Generating new key pair for ID"), std::string::npos);
  StartController();
  ASSERT_TRUE(Standin_WaitFor([&] { return ControllerLog().find("Successfully unlocked private key") != std::string::npos; },
                      15000))
    << ControllerLog();
  EXPECT_EQ(ControllerLog().find("Generating new key pair for ID"), std::string::npos);
  ASSERT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0);
}
