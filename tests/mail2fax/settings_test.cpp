// The Mail2Fax key: read from the gateway's registry or the clerks' tree, defaults when it is
// in neither, and a refusal (the mail is tried again) when it is there but cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/installed/mail2fax/mail2fax_settings.h"

namespace {

using testsupport::writeText;

// The members are declared in this order so that dir exists before own, clerks and registry are
// built from its path. The own tree is the temporary root itself and the clerks' tree a folder
// inside it; registry points the loader at the root.
class Mail2FaxSettingsTest : public ::testing::Test {
 protected:
  // The tree must end with a slash, since the key folders are appended directly.
  void writeKey(const std::string& tree, const std::string& lines) {
    const std::string folder = tree + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/";
    std::filesystem::create_directories(folder);
    writeText(folder + "Mail2Fax.reg", lines);
  }
  testsupport::TempDir dir;
  const std::string own = dir.path();
  const std::string clerks = dir.path() + "clerks/";
  testsupport::ScopedEnv registry{"VANTREL_REGISTRY_DIR", dir.path()};
};

TEST_F(Mail2FaxSettingsTest, AMissingKeyGivesTheDefaults) {
  Mail2FaxSettings settings;
  ASSERT_TRUE(loadMail2FaxSettings(settings));
  EXPECT_EQ(settings.allowedSenders, "");
  // With no key file in either tree, every value is the default.
  EXPECT_EQ(settings.maxMessageBytes, 26214400U);
  EXPECT_EQ(settings.maxFaxPages, 0U);
  EXPECT_EQ(settings.dial.internationalPrefix, "00");
  EXPECT_EQ(settings.dial.countryCode, "");
  EXPECT_EQ(settings.dial.nationalPrefix, "0");
  EXPECT_FALSE(settings.dial.allowDialCodes);
}

// dword values are hexadecimal: 00001000 reads as 4096 and 0000000a as 10, and 00000001 turns
// AllowDialCodes on.
TEST_F(Mail2FaxSettingsTest, EveryValueIsReadFromEitherTree) {
  const std::string values =
      "\"AllowedSenders\"=\"@example.com\"\n\"MaxMessageBytes\"=dword:00001000\n"
      "\"MaxFaxPages\"=dword:0000000a\n\"InternationalPrefix\"=\"011\"\n"
      "\"CountryCode\"=\"1\"\n\"NationalPrefix\"=\"1\"\n\"AllowDialCodes\"=dword:00000001\n";
  for (const std::string& tree : {own, clerks}) {
    SCOPED_TRACE(tree);
    // Both trees are emptied on each pass, so only the key just written can supply the values.
    std::filesystem::remove_all(own + "HKEY_LOCAL_MACHINE");
    std::filesystem::remove_all(clerks);
    writeKey(tree, values);
    Mail2FaxSettings settings;
    ASSERT_TRUE(loadMail2FaxSettings(settings));
    EXPECT_EQ(settings.allowedSenders, "@example.com");
    EXPECT_EQ(settings.maxMessageBytes, 4096U);
    EXPECT_EQ(settings.maxFaxPages, 10U);
    EXPECT_EQ(settings.dial.internationalPrefix, "011");
    EXPECT_EQ(settings.dial.countryCode, "1");
    EXPECT_EQ(settings.dial.nationalPrefix, "1");
    EXPECT_TRUE(settings.dial.allowDialCodes);
  }
}

// With a key in both trees, the value from the gateway's own tree is the one used.
TEST_F(Mail2FaxSettingsTest, TheGatewaysOwnKeyComesFirst) {
  writeKey(own, "\"AllowedSenders\"=\"ann@example.com\"\n");
  writeKey(clerks, "\"AllowedSenders\"=\"@example.com\"\n");
  Mail2FaxSettings settings;
  ASSERT_TRUE(loadMail2FaxSettings(settings));
  EXPECT_EQ(settings.allowedSenders, "ann@example.com");
}

// The cases are a wrong type, an unclosed string, a non-number, bad hex digits, and prefixes or
// codes with a stray character. The error message must name the offending value.
TEST_F(Mail2FaxSettingsTest, AValueThatCannotBeUsedIsAProblemNotADefault) {
  const struct {
    const char* lines;
    const char* problem;
  } cases[] = {
      {"\"AllowedSenders\"=dword:00000001\n", "AllowedSenders"},
      {"\"AllowedSenders\"=\"@example.com\n", "AllowedSenders"},
      {"\"MaxMessageBytes\"=\"lots\"\n", "MaxMessageBytes"},
      {"\"MaxFaxPages\"=dword:zz\n", "MaxFaxPages"},
      {"\"InternationalPrefix\"=\"+\"\n", "InternationalPrefix"},
      {"\"CountryCode\"=\"49 \"\n", "CountryCode"},
      {"\"NationalPrefix\"=\"0;\"\n", "NationalPrefix"},
  };
  // Each case writes the same key path in the own tree, replacing the previous case's file.
  for (const auto& c : cases) {
    writeKey(own, c.lines);
    Mail2FaxSettings settings;
    const platform::Status loaded = loadMail2FaxSettings(settings);
    EXPECT_FALSE(loaded) << c.lines;
    EXPECT_NE(loaded.message().find(c.problem), std::string::npos) << loaded.message();
  }
}

TEST_F(Mail2FaxSettingsTest, AKeyThatIsNoFileCannotBeRead) {
  // A folder stands where the key file should be, so the key exists but cannot be read; that is an
  // error, not a missing key.
  std::filesystem::create_directories(own + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Mail2Fax.reg");
  Mail2FaxSettings settings;
  const platform::Status loaded = loadMail2FaxSettings(settings);
  EXPECT_FALSE(loaded);
  EXPECT_NE(loaded.message().find("the settings cannot be read"), std::string::npos)
      << loaded.message();
}

}  // namespace
