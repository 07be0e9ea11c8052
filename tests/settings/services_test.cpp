// The remote-service configuration page: new services, existing ones, the
// form's layout by type, and the temporary adapter's life.
#include <gtest/gtest.h>

#include "fs/remote.h"
#include "settings_fixture.h"

namespace nelvo::settings {
namespace {

// An empty string passes, since the loop finds nothing to refuse, so the caller has to check the
// length of an id as well. Lower-case a to f are refused.
bool IsUpperHex(const WideString& s) {
  for (char16_t c : s) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// The empty id given to OpenService asks for a new service. Which field supplies the uri depends
// on the type: type 5 reads the address field, type 6 the user field. The text is typed before the
// call because NewServiceUri is compared straight after it.
TEST_F(SettingsTest, NewServicesTakeTheirUriFromTheRightField) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"RemoteServicesFrame", 0);
  auto* c = w.RemoteServicesConfigurationFrame;
  c->AddressEdit->SetText(u"ftp://files.example/pub/x");
  w.OpenService(5, u"");
  EXPECT_EQ(w.NewServiceUri, u"ftp://files.example");
  const WideString id = w.RemoteServicesFrame->SelectedLocationId;
  EXPECT_EQ(id.size(), 10u);
  EXPECT_TRUE(IsUpperHex(id)) << wide_to_utf8(id);
  ASSERT_NE(w.ConfiguredAdapter, nullptr);
  EXPECT_EQ(w.ConfiguredAdapter->uri, u"ftp://files.example");
  EXPECT_TRUE(c->AddressEdit->visible());
  EXPECT_TRUE(c->PortEdit->visible());
  EXPECT_TRUE(c->PlainTransportBox->visible());
  EXPECT_FALSE(c->PlainTransportBox->Checked);
  EXPECT_EQ(c->ToggleButton->Caption, u"Connect");
  // Every field lies inside the form's layout.
  const std::vector<platform::gui::Control*> fields{c->AliasEdit, c->AddressEdit, c->PortEdit, c->UserEdit,
                                                    c->PasswordEdit, c->ToggleButton, c->SaveButton};
  for (platform::gui::Control* k : fields) {
    // Half a unit of slack keeps float rounding in the layout from failing a field that ends
    // exactly on the edge.
    EXPECT_LE(k->x() + k->width(), c->LogionLayout->width() + 0.5f);
    EXPECT_LE(k->y() + k->height(), c->LogionLayout->height() + 0.5f);
  }

  // Leaving and entering again frees the temporary adapter first.
  std::weak_ptr<fs::tfs_nelvo_adapter> first = w.TemporaryAdapter;
  w.PreviousFrame();
  c->UserEdit->SetText(u"bucket.example/some/key");
  w.OpenService(6, u"");
  // A weak pointer does not keep the adapter alive, so this holds only once the last owner has let
  // go. A shared_ptr in its place would itself prevent the release being tested.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(w.NewServiceUri, u"s3://bucket.example");
  // A cloud type has no address: the user name follows the alias.
  EXPECT_FALSE(c->AddressEdit->visible());
  EXPECT_FALSE(c->AddressCaption->visible());
  EXPECT_FALSE(c->PortEdit->visible());
  EXPECT_FALSE(c->PlainTransportBox->visible());
  EXPECT_FLOAT_EQ(c->UsernameCaption->y(), c->AliasCaption->y() + c->AliasEdit->height() + 32);
}

TEST_F(SettingsTest, SavingAServiceWritesItsRowAndAnExistingKeyServiceShowsKeyAndSecret) {
  TYOXSettingsForm& w = make_window();
  w.ShowFrame(u"RemoteServicesFrame", 1);
  auto* c = w.RemoteServicesConfigurationFrame;
  c->AddressEdit->SetText(u"");
  w.OpenService(9, u"");
  EXPECT_FALSE(c->SaveButton->enabled());
  c->AliasEdit->SetText(u"Docs");
  c->AddressEdit->SetText(u"dav.example:8080");
  c->UserEdit->SetText(u"alice");
  c->PasswordEdit->SetText(u"s3cret");
  c->PlainTransportBox->SetChecked(true);
  w.SaveService();
  ASSERT_EQ(uid::g_uid->location_count(), 1);
  EXPECT_EQ(uid::g_uid->location_value_at(0, "location_type"), uid::Variant(WideString(u"WebDAV")));
  // The port typed into the address stays in the uri. Plain transport goes to its own column and
  // leaves the dav scheme as it is.
  EXPECT_EQ(uid::g_uid->location_value_at(0, "uri"), uid::Variant(WideString(u"dav://dav.example:8080")));
  EXPECT_EQ(uid::g_uid->location_value_at(0, "username"), uid::Variant(WideString(u"alice")));
  EXPECT_EQ(uid::g_uid->location_value_at(0, "password"), uid::Variant(WideString(u"s3cret")));
  EXPECT_EQ(uid::g_uid->location_value_at(0, "plain_transport"), uid::Variant(true));
  for (const auto& line : dialogs.asked) EXPECT_EQ(line.find("s3cret"), std::string::npos);

  // An open location whose credentials are a key and a secret.
  add_location(u"K1", u"GoogleDrive", u"Drive");
  // The saved service took row 0, so add_location appended this one as row 1.
  uid::g_uid->set_location_value_at(1, "key", WideString(u"the-key"));
  uid::g_uid->set_location_value_at(1, "secret", WideString(u"the-secret"));
  // The factory is swapped before the refresh so that K1's adapter is built without
  // lfUserPassword, which makes the page show the key and secret columns in the user and password
  // fields.
  fs::g_fs->adapter_factory = [](int type, fs::tfs* owner, const fs::LocationRow& row) {
    fs::AdapterPtr a = fs::make_location_adapter(type, owner, row);
    a->flags = static_cast<std::uint8_t>(a->flags & ~fs::lfUserPassword);
    return a;
  };
  fs::g_fs->location_adapters_refresh();
  w.PreviousFrame();
  w.OpenService(12, u"K1");
  ASSERT_NE(w.ConfiguredAdapter, nullptr);
  // An existing location is configured through its open adapter, so no temporary one is made.
  EXPECT_EQ(w.TemporaryAdapter, nullptr);
  EXPECT_EQ(c->UserEdit->GetText(), u"the-key");
  EXPECT_EQ(c->PasswordEdit->GetText(), u"the-secret");
  EXPECT_TRUE(c->PasswordEdit->PasswordMode);
  fs::g_fs->adapter_factory = nullptr;
}

}  // namespace
}  // namespace nelvo::settings
