// The service form's connect button against pyftpdlib on loopback: a good
// login opens the connection and turns the button into a red "Disconnect";
// a refused one shows the server's answer and never the password.
#include <gtest/gtest.h>

#include <filesystem>

#include "../settings_fixture.h"
#include "support/remote_servers.h"

namespace nelvo::settings {
namespace {

TEST_F(SettingsTest, ConnectButtonFollowsTheFtpServer) {
  const std::filesystem::path served = m_root.path() / "served";
  std::filesystem::create_directories(served);
  nelvo::testing::FtpServer server(served, "right-password");

  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"RemoteServicesFrame", 0);
  auto* c = w.RemoteServicesConfigurationFrame;
  c->AddressEdit->SetText(u"ftp://127.0.0.1");
  w.OpenService(5, u"");
  c->AddressEdit->SetText(u"ftp://127.0.0.1");
  c->PortEdit->SetText(utf8_to_wide(std::to_string(server.port())));
  c->UserEdit->SetText(u"alice");
  c->PasswordEdit->SetText(u"right-password");
  // The test server speaks plain FTP: the form's switch allows it.
  c->PlainTransportBox->SetChecked(true);
  w.ToggleConnection();
  ASSERT_TRUE(w.ConfiguredAdapter->connected) << wide_to_utf8(c->StatusLabel->text());
  EXPECT_EQ(c->ToggleButton->Caption, u"Disconnect");
  EXPECT_EQ(c->ToggleButton->ColorName, u"red");
  w.ToggleConnection();
  EXPECT_FALSE(w.ConfiguredAdapter->connected);
  EXPECT_EQ(c->ToggleButton->Caption, u"Connect");
  EXPECT_EQ(c->ToggleButton->ColorName, u"green");

  c->PasswordEdit->SetText(u"wrong-password");
  w.ToggleConnection();
  EXPECT_FALSE(w.ConfiguredAdapter->connected);
  const std::string status = wide_to_utf8(c->StatusLabel->text());
  // pyftpdlib answers a bad login with "530 Authentication failed."
  EXPECT_NE(status.find("Authentication failed"), std::string::npos) << status;
  EXPECT_EQ(status.find("wrong-password"), std::string::npos);
  EXPECT_EQ(c->ToggleButton->Caption, u"Connect");
}

}  // namespace
}  // namespace nelvo::settings
