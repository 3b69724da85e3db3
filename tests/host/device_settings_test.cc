/*
 * Tests the INI settings helpers against files in a temporary folder. The helpers covered read one
 * key of one section, rewrite or append a key while keeping every other line, create missing
 * folders, pick the settings file path, generate UDNs, load DeviceSettings and compose the
 * advertised name. Each test writes its file with WriteFile and checks it with ReadProfileString
 * or the exact text from ReadFile, so expectations pin down the on-disk form. LoadDeviceSettings
 * both reads the file and writes back a generated DeviceUDN when that key is empty.
 */
#include "host/device_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace {

using dmstest::ReadFile;
using dmstest::TempDir;
using dmstest::WriteFile;

// Section and key names match without regard to case or surrounding blanks. Values lose outer
// blanks and one pair of double quotes. The same key in [Other] must not be returned. An empty
// value, a missing key and a missing file all read as "".
TEST(DeviceSettings, ReadsKeysOfTheSectionOnly) {
  TempDir dir;
  const std::string ini = dir / "DMS_DeviceInfo.ini";
  WriteFile(ini,
            "; comment\r\n[Other]\r\nFriendlyName=wrong\r\n"
            "[mediaserver]\r\n  friendlyname =  Living Room  \r\nModelName=\"Quoted\"\r\n"
            "Manufacturer=\r\n");
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "FriendlyName"), "Living Room");
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "ModelName"), "Quoted");
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "Manufacturer"), "");
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "Missing"), "");
  EXPECT_EQ(ReadProfileString(dir / "absent.ini", "MediaServer", "FriendlyName"), "");
}

// The replaced key keeps its place. A new key goes after the section's last key and before the
// blank line that ends the section, and the CRLF line ends are kept throughout.
TEST(DeviceSettings, WriteKeepsOtherLinesAndReplacesTheKey) {
  TempDir dir;
  const std::string ini = dir / "DMS_DeviceInfo.ini";
  WriteFile(ini, "[MediaServer]\r\nFriendlyName=Old\r\nModelName=M\r\n\r\n[Other]\r\nX=1\r\n");
  ASSERT_TRUE(WriteProfileString(ini, "MediaServer", "FriendlyName", "New"));
  ASSERT_TRUE(WriteProfileString(ini, "MediaServer", "DeviceUDN", "ABC"));
  EXPECT_EQ(ReadFile(ini),
            "[MediaServer]\r\nFriendlyName=New\r\nModelName=M\r\nDeviceUDN=ABC\r\n\r\n[Other]\r\nX=1\r\n");
}

// Writing to a file that does not exist creates the file and the section. It also creates every
// missing folder on the way, including one whose name has a space.
TEST(DeviceSettings, WriteCreatesFileFoldersAndSection) {
  TempDir dir;
  const std::string ini = dir / "new.ini";
  ASSERT_TRUE(WriteProfileString(ini, "MediaServer", "DeviceUDN", "X"));
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "DeviceUDN"), "X");
  const std::string nested = dir / "config/TELVOR DMS/DMS_DeviceInfo.ini";
  ASSERT_TRUE(WriteProfileString(nested, "MediaServer", "DeviceUDN", "Y"));
  EXPECT_EQ(ReadProfileString(nested, "MediaServer", "DeviceUDN"), "Y");
  // A folder that cannot be made: a file stands in its place.
  EXPECT_FALSE(WriteProfileString(ini + "/folder.ini", "MediaServer", "A", "B"));
}

// The file beside the program wins whenever it exists; otherwise the one
// in the configuration folder.
TEST(DeviceSettings, SettingsFilePathBesideTheProgramOrInTheConfigurationFolder) {
  dmstest::ScopedEnv config("XDG_CONFIG_HOME");
  // Fixing the variable to /cfg makes the fallback path independent of the environment the tests
  // run in.
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  TempDir dir;
  // With no file beside the program, the path is the program's folder under XDG_CONFIG_HOME plus
  // the file name.
  EXPECT_EQ(SettingsFilePath(dir.path()), "/cfg/TELVOR DMS/DMS_DeviceInfo.ini");
  // Even an empty file beside the program is enough to be chosen.
  WriteFile(dir / "DMS_DeviceInfo.ini", "");
  EXPECT_EQ(SettingsFilePath(dir.path()), dir / "DMS_DeviceInfo.ini");
}

TEST(DeviceSettings, ValuesOfAnyLengthAndNoLineInjection) {
  TempDir dir;
  const std::string ini = dir / "a.ini";
  const std::string long_name(5000, 'n');
  // A 5000-byte value must come back whole, so neither writing nor reading may cut a line at a
  // fixed length.
  ASSERT_TRUE(WriteProfileString(ini, "MediaServer", "FriendlyName", long_name));
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "FriendlyName"), long_name);
  // A name holding a line break must not become a second key.
  ASSERT_TRUE(WriteProfileString(ini, "MediaServer", "FriendlyName", "a\r\nDeviceUDN=evil"));
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "DeviceUDN"), "");
  // Each CR and each LF in the value is written as a space. The value therefore stays on one line,
  // and "a\r\nDeviceUDN=evil" reads back with two spaces after the "a".
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "FriendlyName"), "a  DeviceUDN=evil");
}

TEST(DeviceSettings, GenerateUdnShapeAndUniqueness) {
  // A null buffer gives -1. Otherwise the return is the number of characters written, always 36.
  EXPECT_EQ(GenerateUDN(nullptr), -1);
  std::set<std::string> seen;
  // 200 UDNs drawn in a tight loop must all differ, so two calls in the same second must not yield
  // the same value.
  for (int i = 0; i < 200; ++i) {
    // 37 bytes hold the 36 characters plus the terminator written after them.
    char udn[37] = {0};
    ASSERT_EQ(GenerateUDN(udn), 36);
    std::string s(udn);
    ASSERT_EQ(s.size(), 36u);
    for (int k = 0; k < 36; ++k) {
      // Dashes at 8, 13, 18 and 23 make groups of 8-4-4-4-12 uppercase hexadecimal digits.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'A' && s[k] <= 'F')) << s;
      }
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);  // drawn within the same second, all different
}

TEST(DeviceSettings, LoadGeneratesUdnOnceAndKeepsVerbatimValues) {
  TempDir dir;
  const std::string ini = dir / "DMS_DeviceInfo.ini";
  // Empty FriendlyName and DeviceUDN are the cases under test. ModelName shows that other keys
  // pass through as written.
  WriteFile(ini, "[MediaServer]\nFriendlyName=\nDeviceUDN=\nModelName=Box\n");
  DeviceSettings first = LoadDeviceSettings(ini);
  EXPECT_EQ(first.device_udn.size(), 36u);
  // The generated UDN is stored in the file, so the second load at the end must return the same
  // value rather than draw a new one.
  EXPECT_EQ(ReadProfileString(ini, "MediaServer", "DeviceUDN"), first.device_udn);
  EXPECT_EQ(first.model_name, "Box");
  // An empty FriendlyName still yields the "host ()" form built by AdvertisedFriendlyName.
  EXPECT_EQ(first.advertised_friendly_name, HostName() + " ()");
  EXPECT_EQ(LoadDeviceSettings(ini).device_udn, first.device_udn);

  // Any non-empty DeviceUDN is kept as it stands, even one not shaped like a generated UDN.
  WriteProfileString(ini, "MediaServer", "DeviceUDN", "uuid:kept-as-is");
  EXPECT_EQ(LoadDeviceSettings(ini).device_udn, "uuid:kept-as-is");
}

// Views picks one of two servers; what is not known means flat, said once.
TEST(DeviceSettings, ViewsFlatUnlessFullAndOneLineForAnUnknownValue) {
  TempDir dir;
  const std::string ini = dir / "DMS_DeviceInfo.ini";
  struct Case {
    const char* lines;
    Views views;
    // The expected stderr text, byte for byte.
    const char* diagnostic;  // "" none
  } cases[] = {
      {"", Views::kFlat, ""},
      {"Views=\n", Views::kFlat, ""},
      {"Views=flat\n", Views::kFlat, ""},
      {"views = Full \n", Views::kFull, ""},
      {"Views=\"full\"\n", Views::kFull, ""},
      {"Views=fancy\n", Views::kFlat, "[DMS] Views=fancy is not known; the flat views are used\n"},
      {"Views=full views\n", Views::kFlat,
       "[DMS] Views=full views is not known; the flat views are used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case rewrites the whole file. The trailing [Other] section holds Views=full, which must
    // never count, so only the MediaServer key decides.
    WriteFile(ini, std::string("[MediaServer]\nDeviceUDN=U\n") + c.lines + "[Other]\nViews=full\n");
    // Stderr is captured around a single load, which checks that an unknown value is reported
    // exactly once per load.
    testing::internal::CaptureStderr();
    DeviceSettings settings = LoadDeviceSettings(ini);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic);
    EXPECT_EQ(settings.views, c.views);
  }
}

TEST(DeviceSettings, AdvertisedFriendlyName) {
  // The name is always host + " (" + name + ")", with no special case for an empty part.
  EXPECT_EQ(AdvertisedFriendlyName("host", "Media"), "host (Media)");
  EXPECT_EQ(AdvertisedFriendlyName("host", ""), "host ()");
  EXPECT_EQ(AdvertisedFriendlyName("", "x"), " (x)");
}

}  // namespace
