/*
 * Checks the settings functions against real files in temporary folders, changing one condition at
 * a time so that a refusal has a single cause. The last test sets and clears BEAMDOCK_KEY_MODULE
 * for the whole process, so its steps depend on their order.
 */
#include "app/app_settings.h"
#include "common/platform/util/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string temp_folder() { return bd_test::NewTempFolder("bd_settings_"); }

TEST(AppSettings, TheCrashSwitchReadsSevenCharactersAsYesInAnyCase) {
  // In "yes    x" the x is the eighth character and is cut off, yet the four blanks that stay make
  // the length 7, so the result is false.
  struct row {
    const char* value;
    bool off;
  } rows[] = {{"yes", true},       {"YES", true}, {"yEs", true},
              {"no", false},       {"", false},   {"yes please", false},
              {"yes    x", false}, {"ye", false}, {"yess", false}};
  for (const auto& r : rows) EXPECT_EQ(bd_app::is_yes_switch(r.value), r.off) << r.value;
}

TEST(AppSettings, TheFileGivesTheSwitchAndTheKeyModule) {
  const std::string dir = temp_folder();
  const std::string path = dir + "/VexoApp.ini";
  std::ofstream(path) << "[VexoChat]\ncom.vexo.test.disable_crash_handler=Yes\n"
                         "key_module=/usr/lib/beamdock/key.so\ncom.client.langid=1033\n";
  const auto s = bd_app::read_settings(path);
  EXPECT_TRUE(s.crash_handler_off);
  EXPECT_EQ(s.key_module, "/usr/lib/beamdock/key.so");
  EXPECT_EQ(s.language, "1033");
  EXPECT_FALSE(bd_app::read_settings(dir + "/missing.ini").crash_handler_off);
}

TEST(AppSettings, KeyModulesMustBeAbsoluteAndClosedToOthers) {
  const std::string dir = temp_folder();
  ::chmod(dir.c_str(), 0755);
  const std::string module = dir + "/key.so";
  // The content need not be a loadable library, as only the file's status is looked at.
  std::ofstream(module) << "x";
  ::chmod(module.c_str(), 0644);
  std::string why;
  EXPECT_TRUE(bd_app::key_module_path_is_safe(module, &why)) << why;
  EXPECT_FALSE(bd_app::key_module_path_is_safe("key.so", &why));
  EXPECT_FALSE(bd_app::key_module_path_is_safe(dir + "/missing.so", &why));
  ::chmod(module.c_str(), 0666);
  EXPECT_FALSE(bd_app::key_module_path_is_safe(module, &why));
  ::chmod(module.c_str(), 0644);
  ::chmod(dir.c_str(), 0777);
  // The file is back at 0644, so the folder's 0777 alone causes this refusal.
  EXPECT_FALSE(bd_app::key_module_path_is_safe(module, &why));
  ::chmod(dir.c_str(), 0755);

  // The environment wins over the file; a refused path names no module.
  bd_app::app_settings s;
  s.key_module = module;
  // Starts as true to show that the call itself clears it.
  bool refused = true;
  ::unsetenv("BEAMDOCK_KEY_MODULE");
  EXPECT_EQ(bd_app::resolve_key_module(s, &refused, &why), module);
  EXPECT_FALSE(refused);
  ::setenv("BEAMDOCK_KEY_MODULE", "relative.so", 1);
  // s still names an acceptable module, which shows that a refused environment path does not fall
  // back to it.
  EXPECT_EQ(bd_app::resolve_key_module(s, &refused, &why), "");
  EXPECT_TRUE(refused);
  ::unsetenv("BEAMDOCK_KEY_MODULE");
}

}  // namespace
