/*
 * Sets the answers that dialogs are to give, opens the dialogs and compares what they return and
 * record; then finds a loaded plugin by its file name and compares its export with what dlsym
 * gives. Answers, dialog history and the progress observer outlive a single call, so a check may
 * depend on the lines before it, and a dialog test starts with answers and history cleared.
 */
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
    // The message box test counts records from index 0 and expects exactly four, so records of an
    // earlier test must be gone.
    clearDialogHistory();
  }
  // An answer stays set until it is replaced or cleared, so one left here could reach a dialog of
  // a later test.
  void TearDown() override { clearDialogAnswers(); }
};

TEST_F(Dialogs, MessageBoxesTakeTheAnswerByTitleThenKindThenDefault) {
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNO), IDYES);  // default: first button
  setDialogAnswer("message", "no");
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNO), IDNO);
  // The "no" for message boxes still stands and this box has a No button, so IDCANCEL shows that
  // the title's answer is looked up first.
  setDialogAnswer("Vortan", "cancel");
  EXPECT_EQ(messageBox("text", "Vortan", MB_YESNOCANCEL), IDCANCEL);
  // An answer the box has no button for falls back to its first button.
  EXPECT_EQ(messageBox("text", "Vortan", MB_OK), IDOK);
  // Records stand in the order of the calls: the first box ran with no answer set, the second took
  // "no".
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
  // No choice is labelled "2", so the answer is taken as an index counted from 0; "7" lies past
  // the three choices and gives -1.
  setDialogAnswer("Apply", "2");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), 2);
  setDialogAnswer("Apply", "7");
  EXPECT_EQ(choiceDialog("Apply", "?", choices), -1);
  // The result is -1 and not 2: a lower-case "cancel" dismisses the dialog instead of picking the
  // choice labelled "Cancel".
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
  // Set after the window was opened, yet it counts: progressCancelled goes by the answers as they
  // stand when it is asked.
  setDialogAnswer("Vortan - Exporting VDB Sequence", "cancel");
  EXPECT_TRUE(progressCancelled(id));
  progressClose(id);
  const ProgressState st = progressState(id);
  EXPECT_EQ(st.text, "frame 5");
  EXPECT_DOUBLE_EQ(st.fraction, 0.5);
  EXPECT_EQ(st.updates, 1);
  EXPECT_FALSE(st.open);
}

// Each change of a progress window reaches the observer with the state
// after it (the observer may read the windows again: it is called outside
// their lock); once removed it hears nothing. A message window's record
// keeps the buttons it offered.
TEST_F(Dialogs, ProgressWindowsAreObservedAsTheyChangeAndMessageWindowsKeepTheirButtons) {
  std::vector<std::string> seen;
  setProgressObserver([&](int id, const ProgressState& st) {
    seen.push_back(st.title + "|" + st.text + "|" + st.status + "|" + st.timeline + "|" +
                   std::to_string(st.updates) + (st.open ? "|open" : "|closed") +
                   (progressState(id).status == st.status ? "" : "|stale"));
  });
  const int id = progressOpen("Export", "Preparing...");
  progressSetStatus(id, "Exporting frame 1 / 3...");
  progressSetTimeline(id, "Total: 0:01");
  progressUpdate(id, 0.5, "Exporting frame 2 / 3...");
  progressClose(id);
  // The observer holds seen by reference, so it has to be removed before the test returns.
  setProgressObserver({});
  const int later = progressOpen("Later", "");
  progressSetStatus(later, "unheard");
  progressClose(later);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Export|Preparing...|||0|open",
                      "Export|Preparing...|Exporting frame 1 / 3...||0|open",
                      "Export|Preparing...|Exporting frame 1 / 3...|Total: 0:01|0|open",
                      "Export|Exporting frame 2 / 3...|Exporting frame 1 / 3...|Total: 0:01|1|open",
                      "Export|Exporting frame 2 / 3...|Exporting frame 1 / 3...|Total: 0:01|1|closed",
                  }));

  EXPECT_EQ(messageWindow("Vortan VDB Export", "Done.", {"Load in Vortan Render", "Close"}), 0);
  EXPECT_EQ(messageWindow("Vortan VDB Export", "Stopped.", {"OK"}), 0);
  EXPECT_EQ(messageBox("text", "Box", MB_OK), IDOK);
  const auto history = dialogHistory();
  // Counted from the end, so it does not matter whether the progress windows above left records of
  // their own.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[history.size() - 3].buttons, (std::vector<std::string>{"Load in Vortan Render", "Close"}));
  EXPECT_EQ(history[history.size() - 2].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(history.back().buttons.empty()) << "a message box keeps its buttons in its flags";
}

TEST(Module, LooksUpLoadedModulesAndExportsByFileName) {
  EXPECT_EQ(getModuleHandle("host_test_plugin.dll"), nullptr);  // not loaded yet: never loads
  void* own = dlopen(HOST_TEST_PLUGIN, RTLD_NOW);
  ASSERT_NE(own, nullptr);
  for (const char* name : {"host_test_plugin.so", "HOST_TEST_PLUGIN.DLL", "host_test_plugin"}) {
    void* m = getModuleHandle(name);
    ASSERT_NE(m, nullptr) << name;
    // The module found is compared with own through the address of an export; that address also
    // leads getModuleFileName back to the file.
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
