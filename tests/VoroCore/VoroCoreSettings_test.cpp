#include "VoroCore/VoroCoreSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

const char* const kNames[] = {"VORO_CLOUD_HOST",    "VORO_CLOUD_PORT", "VORO_DNS_RESOLVER", "VORO_DNS_PORT",
                              "VORO_DOWNLOAD_HOST", "VORO_CERT_HOST",  "VORO_ENROL_URL",    "VORO_CA_BUNDLE"};

class VoroCoreSettingsTest : public ::testing::Test
{
protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear()
  {
    for (const char* name : kNames)
      unsetenv(name);
    VoroCoreSettings_Reset();
  }
};

} // namespace

TEST_F(VoroCoreSettingsTest, TheEnvironmentPointsTheControllerElsewhere)
{
  EXPECT_EQ(VoroCoreSettings_FromEnvironment(), 0);
  EXPECT_STREQ(g_VoroCoreSettings.cloudHost, "cloud.invalid");
  EXPECT_EQ(g_VoroCoreSettings.cloudPort, 8080);
  EXPECT_EQ(g_VoroCoreSettings.dnsPort, 53);
  EXPECT_STREQ(g_VoroCoreSettings.caBundle, "/etc/ssl/certs/ca-certificates.crt");

  setenv("VORO_CLOUD_HOST", "cloud.test", 1);
  setenv("VORO_CLOUD_PORT", "18080", 1);
  setenv("VORO_DNS_RESOLVER", "127.0.0.1", 1);
  setenv("VORO_DNS_PORT", "10053", 1);
  setenv("VORO_DOWNLOAD_HOST", "download.test", 1);
  setenv("VORO_CERT_HOST", "certs.test:8443", 1);
  setenv("VORO_ENROL_URL", "https://enroll.test/", 1);
  setenv("VORO_CA_BUNDLE", "/tmp/test-ca.pem", 1);
  EXPECT_EQ(VoroCoreSettings_FromEnvironment(), 8);
  EXPECT_STREQ(g_VoroCoreSettings.cloudHost, "cloud.test");
  EXPECT_EQ(g_VoroCoreSettings.cloudPort, 18080);
  EXPECT_STREQ(g_VoroCoreSettings.dnsResolver, "127.0.0.1");
  EXPECT_EQ(g_VoroCoreSettings.dnsPort, 10053);
  EXPECT_STREQ(g_VoroCoreSettings.downloadHost, "download.test");
  EXPECT_STREQ(g_VoroCoreSettings.certificateHost, "certs.test:8443");
  EXPECT_STREQ(g_VoroCoreSettings.enrolmentURL, "https://enroll.test/");
  EXPECT_STREQ(g_VoroCoreSettings.caBundle, "/tmp/test-ca.pem");
}

TEST_F(VoroCoreSettingsTest, ValuesThatDoNotFitLeaveTheDefaults)
{
  struct
  {
    const char* name;
    std::string value;
  } cases[] = {
    {"VORO_CLOUD_PORT", "0"},       {"VORO_CLOUD_PORT", "65536"}, {"VORO_CLOUD_PORT", "80x"},
    {"VORO_CLOUD_PORT", "-1"},      {"VORO_DNS_PORT", ""},        {"VORO_CLOUD_HOST", std::string(300, 'h')},
    {"VORO_CA_BUNDLE", std::string(256, 'c')},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Clear();
    setenv(c.name, c.value.c_str(), 1);
    EXPECT_EQ(VoroCoreSettings_FromEnvironment(), 0);
    EXPECT_EQ(g_VoroCoreSettings.cloudPort, 8080);
    EXPECT_EQ(g_VoroCoreSettings.dnsPort, 53);
    EXPECT_STREQ(g_VoroCoreSettings.cloudHost, "cloud.invalid");
    EXPECT_STREQ(g_VoroCoreSettings.caBundle, "/etc/ssl/certs/ca-certificates.crt");
  }
}
