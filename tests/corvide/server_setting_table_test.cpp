// The one table of Corvide's settings: what is read, written back and published for clerks.
#include "corvide/server_setting_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// This looks up a setting by its exact name. A missing name is recorded as a test failure that
// names it.
const ServerSettingEntry& entry(const std::string& name) {
  const auto table = serverSettingTable();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const ServerSettingEntry& e) { return e.name == name; });
  EXPECT_NE(it, table.end()) << name;
  return *it;
}

// Every setting name must be unique, and the table must hold 17 of them.
TEST(ServerSettingTableTest, NamesEverySettingOnce) {
  std::set<std::string> names;
  for (const ServerSettingEntry& e : serverSettingTable()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
  }
  EXPECT_EQ(names.size(), 17u);
}

TEST(ServerSettingTableTest, TheClerksCopyHoldsWhatToolsNeedInItsOwnOrder) {
  std::vector<std::pair<int, std::string>> published;
  for (const ServerSettingEntry& e : serverSettingTable()) {
    // A clerk position above 0 means the setting is published to clerks. The positions give the
    // published order, so they are sorted before the names are compared.
    if (e.clerkPosition > 0) {
      published.emplace_back(e.clerkPosition, e.name);
    }
  }
  std::sort(published.begin(), published.end());
  std::vector<std::string> names;
  for (const auto& [position, name] : published) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"workpath", "backupPath", "RetryInterval",
                                             "MaxFailTimes", "suspend", "TransferLog", "NotifyAp",
                                             "CodePage", "ReceivePath"}));
  EXPECT_EQ(entry("LoginPassword").clerkPosition, 0) << "the password stays private";
}

// Exactly the four administrator-only settings are left unwritten on save. Two of them, CodePage
// and ReceivePath, are still published to clerks.
TEST(ServerSettingTableTest, WhatOnlyTheAdministratorSetsIsNeverWrittenBack) {
  const std::set<std::string> administrators = {"CodePage", "ReceivePath", "ReceiveMailTo",
                                                "ReceiveAdmin"};
  EXPECT_GT(entry("CodePage").clerkPosition, 0);
  EXPECT_GT(entry("ReceivePath").clerkPosition, 0) << "faxstat --received lists it";
  EXPECT_EQ(entry("ReceiveMailTo").clerkPosition, 0);
  for (const ServerSettingEntry& e : serverSettingTable()) {
    EXPECT_EQ(e.writtenBack, !administrators.contains(e.name)) << e.name;
  }
}

TEST(ServerSettingTableTest, DefaultsAreThoseTheSettingsStartWith) {
  EXPECT_EQ(settingDefault(entry("CodePage")), platform::RegistryData(std::string("UTF-8")));
  EXPECT_EQ(settingDefault(entry("MaxSendMinutes")), platform::RegistryData(120u));
  // The default of 1 for suspend is what makes a fresh installation start suspended.
  EXPECT_EQ(settingDefault(entry("suspend")), platform::RegistryData(1u));
  EXPECT_EQ(settingDefault(entry("workpath")), platform::RegistryData(std::string()));
}

// A retry interval of -1 is published to clerks as 0. Read for writing back, it becomes
// 0xFFFFFFFF, the 32-bit unsigned form of -1. A value of 15 passes through both unchanged.
TEST(ServerSettingTableTest, ANegativeCountIsPublishedAsNothingButWrittenBackAsItIs) {
  ServerSettings settings;
  settings.retryInterval = -1;
  EXPECT_EQ(clerkValue(entry("RetryInterval"), settings), platform::RegistryData(0u));
  EXPECT_EQ(entry("RetryInterval").get(settings), platform::RegistryData(0xFFFFFFFFu));
  settings.retryInterval = 15;
  EXPECT_EQ(clerkValue(entry("RetryInterval"), settings), platform::RegistryData(15u));
}

}  // namespace
