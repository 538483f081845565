#include <nmb_os/dialogs.h>
#include <nmb_os/module.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace nmbos;

namespace {

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    clearDialogAnswers();
    clearDialogHistory();
  }
  void TearDown() override { clearDialogAnswers(); }
};

TEST_F(Dialogs, MessageBoxesTakeTheAnswerByTitleThenKindThenDefault) {
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNO), IDYES);  // default: first button
  setDialogAnswer("message", "no");
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNO), IDNO);
  setDialogAnswer("Vortan", "cancel");
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNOCANCEL), IDCANCEL);
  // An answer the box has no button for falls back to its first button.
  EXPECT_EQ(messageBox("text", "Vortan", MB_OK), IDOK);
  const auto history = dialogHistory();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_TRUE(history[0].defaulted);
  EXPECT_FALSE(history[1].defaulted);
}

TEST_F(Dialogs, ChoiceAndFileDialogs) {
  const std::vector<std::string> choices = {"Replace Everything", "Settings Only", "Cancel"};
  EXPECT_EQ(choiceDialog("Apply", "?", choices), 0);
  setDialogAnswer("Apply", "Settings Only");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), 1);
  setDialogAnswer("Apply", "2");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), 2);
  setDialogAnswer("Apply", "7");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), -1);
  setDialogAnswer("Apply", "cancel");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), -1);

  std::string path = "unchanged";
  EXPECT_FALSE(saveFileDialog("Save Preset", "*.vshot", "a.vshot", path));  // default: cancel
  EXPECT_EQ(path, "unchanged");
  setDialogAnswer("save", "/tmp/x.vshot");
  EXPECT_TRUE(saveFileDialog("Save Preset", "*.vshot", "a.vshot", path));
  EXPECT_EQ(path, "/tmp/x.vshot");
  setDialogAnswer("open", "");
  EXPECT_FALSE(openFileDialog("Open", "*", path));
}

TEST_F(Dialogs, ProgressWindowsRecordWhatTheyShowed) {
  const int id = progressOpen("Vortan - Exporting VDB Sequence", "frame 0");
  progressUpdate(id, 0.5, "frame 5");
  EXPECT_FALSE(progressCancelled(id));
  setDialogAnswer("Vortan - Exporting VDB Sequence", "cancel");
  EXPECT_TRUE(progressCancelled(id));
  progressClose(id);
  const ProgressState st = progressState(id);
  EXPECT_EQ(st.text, "frame 5");
  EXPECT_DOUBLE_EQ(st.fraction, 0.5);
  EXPECT_EQ(st.updates, 1);
  EXPECT_FALSE(st.open);
}

TEST(Module, LooksUpLoadedModulesAndExportsByFileName) {
  EXPECT_EQ(getModuleHandle("host_test_plugin.dll"), nullptr);  // not loaded yet: never loads
  void* own = dlopen(HOST_TEST_PLUGIN, RTLD_NOW);
  ASSERT_NE(own, nullptr);
  for (const char* name : {"host_test_plugin.so", "HOST_TEST_PLUGIN.DLL", "host_test_plugin"}) {
    void* m = getModuleHandle(name);
    ASSERT_NE(m, nullptr) << name;
    void* entry = getProcAddress(m, "EffectMain");
    EXPECT_EQ(entry, dlsym(own, "EffectMain")) << name;
    EXPECT_EQ(getProcAddress(m, "NoSuchExport"), nullptr);
    EXPECT_NE(getModuleFileName(entry).find("host_test_plugin"), std::string::npos);
  }
  EXPECT_EQ(getModuleHandle("VortanRender.aex"), nullptr);
  EXPECT_EQ(getProcAddress(nullptr, "EffectMain"), nullptr);
  dlclose(own);
}

}  // namespace
