// The OS stand-ins the effects call: executable name, debugger output, save
// dialogs with filters, message and progress windows, window records, the
// clock, the message pump, text into memory bitmaps and environment variables
// across threads.
#include <nmb_os/clock.h>
#include <nmb_os/debug_output.h>
#include <nmb_os/dialogs.h>
#include <nmb_os/env.h>
#include <nmb_os/files_written.h>
#include <nmb_os/module.h>
#include <nmb_os/pump.h>
#include <nmb_os/text.h>
#include <nmb_os/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace nmbos;

namespace {

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    clearDialogAnswers();
    clearDialogHistory();
  }
  void TearDown() override { clearDialogAnswers(); }
};

TEST(Module, ExecutableNameHasATestOverride) {
  EXPECT_NE(executableFileName().find("os_stand_in_tests"), std::string::npos) << executableFileName();
  setExecutableFileNameOverride("C:\\Program Files\\Host\\Host.exe");
  EXPECT_EQ(executableFileName(), "C:\\Program Files\\Host\\Host.exe");
  setExecutableFileNameOverride("");
  EXPECT_NE(executableFileName().find("os_stand_in_tests"), std::string::npos);
}

TEST(DebugOutput, LinesAreKeptInOrder) {
  clearDebugOutput();
  outputDebugString("first\n");
  outputDebugString(nullptr);
  outputDebugString("second\n");
  EXPECT_EQ(debugOutput(), (std::vector<std::string>{"first\n", "second\n"}));
  clearDebugOutput();
  EXPECT_TRUE(debugOutput().empty());
}

// The record of files written keeps each name reported, in order, from the
// count before; once it is full a name is not kept, the count stays and the
// record says it is no longer whole.
TEST(FilesWritten, NamesAreKeptInOrderUntilTheRecordIsFull) {
  const size_t before = filesWrittenCount();
  EXPECT_TRUE(reportFileWritten("out/plume.0000.vdb"));
  EXPECT_FALSE(reportFileWritten(nullptr));
  EXPECT_TRUE(reportFileWritten("out/plume.0001.vdb"));
  ASSERT_EQ(filesWrittenCount(), before + 2);
  EXPECT_STREQ(fileWritten(before), "out/plume.0000.vdb");
  EXPECT_STREQ(fileWritten(before + 1), "out/plume.0001.vdb");
  EXPECT_EQ(fileWritten(before + 2), nullptr);
  EXPECT_TRUE(filesWrittenWhole());
  const std::string name(4000, 'n');
  size_t kept = 0;
  while (reportFileWritten(name.c_str())) ++kept;
  EXPECT_GT(kept, 1000u) << "the record holds an export's frames";
  EXPECT_FALSE(filesWrittenWhole());
  const size_t full = filesWrittenCount();
  EXPECT_FALSE(reportFileWritten(name.c_str()));
  EXPECT_EQ(filesWrittenCount(), full);
  EXPECT_STREQ(fileWritten(before + 1), "out/plume.0001.vdb") << "a kept name never changes";
}

TEST_F(Windows, SaveDialogsReturnThePathAndTheChosenFilter) {
  SaveDialog d;
  d.title = "Export Sequence";
  d.filters = {{"OpenVDB sequence (*.vdb)", "*.vdb"}, {"NanoVDB sequence (*.nvdb)", "*.nvdb"}, {"All files", "*.*"}};
  d.defaultExtension = "vdb";
  struct Case { const char* answer; bool ok; const char* path; int filter; };
  const Case cases[] = {
      {"/tmp/smoke", true, "/tmp/smoke.vdb", 1},          // the selected filter's extension is added
      {"/tmp/smoke|2", true, "/tmp/smoke.nvdb", 2},
      {"/tmp/smoke|3", true, "/tmp/smoke.vdb", 3},        // "All files": the default extension
      {"/tmp/smoke.nvdb|1", true, "/tmp/smoke.nvdb", 1},  // a typed extension stays
      {"/tmp/smoke|9", false, "", 0},                     // no such filter: refused, as cancelled
      {"/tmp/smoke|4", false, "", 0},                     // one past the last filter
      {"/tmp/smoke|0", false, "", 0},                     // one before the first
      {"/tmp/smoke|002", true, "/tmp/smoke.nvdb", 2},
      {"/tmp/smoke|0002", true, "/tmp/smoke|0002.vdb", 1},  // four digits: part of the name
      {"/tmp/a|b", true, "/tmp/a|b.vdb", 1},              // no number after the bar: part of the name
      {"cancel", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    setDialogAnswer("Export Sequence", c.answer);
    std::string path;
    int filter = 0;
    EXPECT_EQ(saveFileDialog(d, path, filter), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.answer;
      EXPECT_EQ(filter, c.filter) << c.answer;
    }
    // Only a filter the dialog lacks is refused: a cancel is an answer.
    const std::string answer = c.answer;
    const bool lacking = !c.ok && answer.find('|') != std::string::npos;
    const std::string bar = answer.substr(answer.find('|') + 1);
    EXPECT_EQ(dialogHistory().back().refusal.empty(), !lacking) << c.answer;
    if (lacking)
      EXPECT_EQ(dialogHistory().back().refusal,
                "cannot take the answer \"" + std::string(c.answer) + "\": it has no filter " + bar +
                    " (its filters: 1 \"OpenVDB sequence (*.vdb)\", 2 \"NanoVDB sequence (*.nvdb)\", 3 \"All "
                    "files\")")
          << c.answer;
  }
  clearDialogAnswers();
  std::string path;
  int filter = 0;
  EXPECT_FALSE(saveFileDialog(d, path, filter)) << "no answer: cancelled";
}

TEST_F(Windows, MessageWindowsAnswerByButtonName) {
  const std::vector<std::string> buttons = {"Continue", "Stop", "Reduce Quality"};
  EXPECT_EQ(messageWindow("GPU memory", "Out of memory", buttons), 0) << "no answer: the first button";
  for (const auto& [answer, index] : std::vector<std::pair<std::string, int>>{
           {"stop", 1}, {"Reduce Quality", 2}, {"2", 2}, {"close", -1}, {"Nonsense", 0}}) {
    setDialogAnswer("GPU memory", answer);
    EXPECT_EQ(messageWindow("GPU memory", "Out of memory", buttons), index) << answer;
  }
  const auto h = dialogHistory();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().text, "Out of memory");
}

TEST_F(Windows, ProgressWindowsShowStatusAndCancelAtStepN) {
  setDialogAnswer("Vortan - Exporting VDB Sequence", "cancel@3");
  const int id = progressOpen("Vortan - Exporting VDB Sequence", "Starting");
  int steps = 0;
  while (!progressCancelled(id) && steps < 10) {
    ++steps;
    progressUpdate(id, steps / 10.0, "Frame " + std::to_string(steps));
    progressSetStatus(id, "Simulating");
    progressSetTimeline(id, "Elapsed 0:0" + std::to_string(steps) + " - Remaining 0:10");
  }
  EXPECT_EQ(steps, 3);
  const ProgressState st = progressState(id);
  EXPECT_EQ(st.text, "Frame 3");
  EXPECT_EQ(st.status, "Simulating");
  EXPECT_EQ(st.timeline, "Elapsed 0:03 - Remaining 0:10");
  progressClose(id);
  EXPECT_FALSE(progressState(id).open);
}

// A message box answered by a button's number takes it only when the box
// has that button (the icon bits aside); any other number, word or text
// falls back to its first button. The record keeps the answer as its number,
// the flags and the owner.
TEST_F(Windows, MessageBoxesTakeANumberOnlyForAButtonTheyHave) {
  int owner = 0;
  const struct {
    unsigned flags;
    const char* answer;
    int result;
  } cases[] = {
      {MB_YESNO | MB_ICONWARNING, "7", IDNO},   {MB_YESNO, "6", IDYES},
      {MB_YESNO, "1", IDYES},                   {MB_YESNO, "2", IDYES},
      {MB_YESNOCANCEL | MB_ICONERROR, "2", IDCANCEL}, {MB_YESNOCANCEL, "7", IDNO},
      {MB_OKCANCEL | MB_TOPMOST, "2", IDCANCEL}, {MB_OKCANCEL, "1", IDOK},
      {MB_OKCANCEL, "7", IDOK},                 {MB_OK | MB_ICONINFORMATION, "2", IDOK},
      {MB_OK, "6", IDOK},                       {MB_OKCANCEL, "YES", IDOK},
      {MB_YESNOCANCEL, "No", IDNO},             {MB_OKCANCEL, "x2", IDOK},
      {MB_YESNO, "Cancel", IDYES},
  };
  for (const auto& c : cases) {
    setDialogAnswer("Out of memory", c.answer);
    EXPECT_EQ(messageBox("Lower the resolution?", "Out of memory", c.flags, &owner), c.result)
        << c.answer << " flags " << c.flags;
    const auto h = dialogHistory();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().answer, std::to_string(c.result)) << c.answer;
    EXPECT_EQ(h.back().flags, c.flags);
    EXPECT_EQ(h.back().owner, &owner);
    EXPECT_EQ(h.back().text, "Lower the resolution?");
  }
}

// A choice is answered by its text or its index: an index one past the last
// choice chooses nothing, as "cancel" does.
TEST_F(Windows, ChoicesAnswerByTextOrIndexWithinTheChoices) {
  const std::vector<std::string> choices = {"Replace Everything", "Settings Only", "Cancel"};
  const struct {
    const char* answer;
    int result;
  } cases[] = {{"Settings Only", 1}, {"0", 0}, {"2", 2}, {"3", -1}, {"-1", -1}, {"cancel", -1}};
  for (const auto& c : cases) {
    setDialogAnswer("Apply Preset", c.answer);
    EXPECT_EQ(choiceDialog("Apply Preset", "Apply which part?", choices), c.result) << c.answer;
    EXPECT_EQ(dialogHistory().back().answer, std::to_string(c.result)) << c.answer;
  }
}

// The edges of a message window's answers: an index one past the last
// button and one of four digits are no index, "close" in any case closes,
// a button is matched in any case, and the record names the button taken
// (or "close") with the buttons offered. Without buttons the window can only
// be closed.
// What the answer check is told as each dialog opens: whether the answer
// names a button (a word or number the box has a button for, a choice by
// its text or index, a window's button in any case or its close box), with
// the key it was read under and the buttons offered (a message box's too);
// a check that says the answer is not the dialog's leaves it its default,
// recorded as unanswered.
std::vector<std::pair<DialogRecord, DialogAnswerTaken>> g_checked;
bool g_takeAnswers = true;
bool recordCheck(const DialogRecord& d, const DialogAnswerTaken& taken) {
  g_checked.push_back({d, taken});
  return g_takeAnswers;
}

TEST_F(Windows, TheAnswerCheckIsToldWhetherAnAnswerNamesAButton) {
  setDialogAnswerCheck(recordCheck);
  const std::vector<std::string> choices = {"Replace Everything", "Settings Only"}, buttons = {"Overwrite", "Cancel"};
  const struct {
    int dialog;  // 0 a yes/no box, 1 an OK/Cancel box, 2 a choice, 3 a message window
    const char* answer;
    bool names;
  } cases[] = {
      {0, "No", true},   {0, "7", true},         {0, "Cancel", false},   {0, "2", false},   {0, "x2", false},
      {0, "6x", false},  {1, "ok", true},        {1, "yes", false},      {1, "2", true},    {2, "Settings Only", true},
      {2, "1", true},    {2, "2", false},        {2, "settings only", false}, {2, "Cancel", true},
      {3, "cancel", true}, {3, "1", true},       {3, "2", false},        {3, "close", true}, {3, "No", false},
      {4, "cancel", true}, {4, "Overwrite", false},
  };
  for (const auto& c : cases) {
    g_checked.clear();
    setDialogAnswer("Question", c.answer);
    if (c.dialog == 0) messageBox("Sure?", "Question", MB_YESNO);
    if (c.dialog == 1) messageBox("Sure?", "Question", MB_OKCANCEL);
    if (c.dialog == 2) choiceDialog("Question", "Load", choices);
    if (c.dialog == 3) messageWindow("Question", "Overwrite them?", buttons);
    if (c.dialog == 4) messageWindow("Question", "Exported.", {"Load in Vortan Render", "Close"});
    ASSERT_EQ(g_checked.size(), 1u) << c.answer;
    EXPECT_EQ(g_checked[0].second.key, "Question");
    EXPECT_EQ(g_checked[0].second.answer, c.answer);
    EXPECT_EQ(g_checked[0].second.namesAButton, c.names) << c.dialog << " " << c.answer;
    if (c.dialog == 3) EXPECT_EQ(g_checked[0].first.buttons, buttons);
  }
  messageBox("Sure?", "Question", MB_YESNOCANCEL);
  EXPECT_EQ(g_checked.back().first.buttons, (std::vector<std::string>{"Yes", "No", "Cancel"}));
  clearDialogAnswers();
  messageBox("Done", "Report", MB_OK);
  EXPECT_EQ(g_checked.back().first.buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(g_checked.back().second.key, "") << "no answer set";

  // An answer the check does not take: the dialog's default, as unanswered.
  g_takeAnswers = false;
  setDialogAnswer("Question", "Cancel");
  EXPECT_EQ(messageWindow("Question", "Overwrite them?", buttons), 0);
  EXPECT_TRUE(dialogHistory().back().defaulted);
  EXPECT_EQ(messageBox("Sure?", "Question", MB_YESNOCANCEL), IDYES);
  EXPECT_EQ(choiceDialog("Question", "Load", choices), 0);
  std::string path = "kept";
  setDialogAnswer("Question", "/tmp/x.vdb");
  EXPECT_FALSE(openFileDialog("Question", "*.vdb", path));
  EXPECT_EQ(path, "kept");
  g_takeAnswers = true;
  setDialogAnswerCheck(nullptr);
}

TEST_F(Windows, MessageWindowAnswersAtTheirEdges) {
  const std::vector<std::string> buttons = {"Continue", "Stop", "Reduce Quality"};
  const struct {
    const char* answer;
    int index;
    const char* recorded;
  } cases[] = {
      {"3", 0, "Continue"},          // one past the last button
      {"0002", 0, "Continue"},       // four digits
      {"002", 2, "Reduce Quality"},  // three
      {"1", 1, "Stop"},
      {"CLOSE", -1, "close"},
      {"Cancel", -1, "close"},       // no Cancel button: the window's Esc
      {"rEDUCE qUALITY", 2, "Reduce Quality"},
      {"-1", 0, "Continue"},
  };
  for (const auto& c : cases) {
    setDialogAnswer("GPU memory", c.answer);
    EXPECT_EQ(messageWindow("GPU memory", "Out of memory", buttons), c.index) << c.answer;
    const auto h = dialogHistory();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().kind, DialogKind::Message);
    EXPECT_EQ(h.back().title, "GPU memory");
    EXPECT_EQ(h.back().answer, c.recorded) << c.answer;
    EXPECT_EQ(h.back().buttons, buttons);
    EXPECT_FALSE(h.back().defaulted) << c.answer;
  }
  // Answered under the kind's key when not under the title.
  clearDialogAnswers();
  setDialogAnswer("message", "stop");
  EXPECT_EQ(messageWindow("Low disk", "Only 1 GB left", buttons), 1);
  clearDialogAnswers();
  EXPECT_EQ(messageWindow("Low disk", "Only 1 GB left", buttons), 0);
  EXPECT_TRUE(dialogHistory().back().defaulted);
  EXPECT_EQ(messageWindow("Low disk", "Only 1 GB left", {}), -1);
  EXPECT_EQ(dialogHistory().back().answer, "close");
  setDialogAnswer("Low disk", "0");
  EXPECT_EQ(messageWindow("Low disk", "Only 1 GB left", {}), -1) << "no button 0 to press";
}

// A progress window's observer is told of its opening, each update, status
// and time line and its closing, with the state after the change, and may
// read the window again from inside (it is called outside the dialogs' lock).
// An update without text keeps the text; a window that does not exist tells
// nobody; an empty observer hears nothing more.
TEST_F(Windows, ProgressObserversSeeEachChangeAfterItIsMade) {
  struct Seen {
    int id;
    ProgressState state;
    ProgressState readAgain;
  };
  std::vector<Seen> seen;
  setProgressObserver([&seen](int id, const ProgressState& s) { seen.push_back({id, s, progressState(id)}); });
  const int id = progressOpen("Vortan - Exporting VDB Sequence", "Starting");
  progressUpdate(id, 0.25, "Frame 1");
  progressUpdate(id, 0.5, "");
  progressSetStatus(id, "Simulating");
  progressSetTimeline(id, "Elapsed 0:07 - Remaining 0:21");
  progressClose(id);
  const int none = id + 1000;
  progressUpdate(none, 0.75, "Frame 9");
  progressSetStatus(none, "Writing");
  progressSetTimeline(none, "Elapsed 0:09");
  progressClose(none);
  setProgressObserver(nullptr);
  progressUpdate(id, 0.75, "Frame 3");

  struct Want {
    const char* text;
    const char* status;
    const char* timeline;
    double fraction;
    int updates;
    bool open;
  };
  const Want want[] = {
      {"Starting", "", "", 0.0, 0, true},
      {"Frame 1", "", "", 0.25, 1, true},
      {"Frame 1", "", "", 0.5, 2, true},
      {"Frame 1", "Simulating", "", 0.5, 2, true},
      {"Frame 1", "Simulating", "Elapsed 0:07 - Remaining 0:21", 0.5, 2, true},
      {"Frame 1", "Simulating", "Elapsed 0:07 - Remaining 0:21", 0.5, 2, false},
  };
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    EXPECT_EQ(seen[i].id, id);
    for (const ProgressState* s : {&seen[i].state, &seen[i].readAgain}) {
      EXPECT_EQ(s->title, "Vortan - Exporting VDB Sequence");
      EXPECT_EQ(s->text, want[i].text);
      EXPECT_EQ(s->status, want[i].status);
      EXPECT_EQ(s->timeline, want[i].timeline);
      EXPECT_EQ(s->fraction, want[i].fraction);
      EXPECT_EQ(s->updates, want[i].updates);
      EXPECT_EQ(s->open, want[i].open);
    }
  }
  EXPECT_EQ(progressState(id).text, "Frame 3") << "the window changes without an observer";
  EXPECT_EQ(progressState(none).title, "") << "no window is made by changing one that does not exist";
}

// "close@N" and "cancel@N" answer once the window has had N updates, not
// one before; "@0" never; each word answers only its own question, in any
// case, and under the kind's key too.
TEST_F(Windows, ProgressAnswersCountTheWindowsUpdates) {
  setDialogAnswer("Writing", "close@2");
  const int id = progressOpen("Writing", "");
  for (int update = 0; update <= 3; ++update) {
    EXPECT_EQ(progressClosedByUser(id), update >= 2) << update << " updates";
    EXPECT_FALSE(progressCancelled(id)) << update << " updates";
    progressUpdate(id, update / 4.0, "");
  }
  setDialogAnswer("Writing", "cancel@0");
  EXPECT_FALSE(progressCancelled(id));
  setDialogAnswer("Writing", "CANCEL");
  EXPECT_TRUE(progressCancelled(id));
  EXPECT_FALSE(progressClosedByUser(id));
  EXPECT_FALSE(progressCancelled(id + 1000)) << "no such window";
  clearDialogAnswers();
  EXPECT_FALSE(progressCancelled(id)) << "no answer";
  setDialogAnswer("progress", "cancel@4");
  EXPECT_TRUE(progressCancelled(id)) << "four updates, answered under the kind";
  setDialogAnswer("progress", "cancel@5");
  EXPECT_FALSE(progressCancelled(id));
  progressClose(id);
}

TEST(Clock, ATestClockStandsStillUntilAdvanced) {
  setClock(1000);
  EXPECT_EQ(tickCount64(), 1000u);
  advanceClock(16);
  EXPECT_EQ(tickCount64(), 1016u);
  useRealClock();
  const uint64_t a = tickCount64();
  EXPECT_GE(tickCount64(), a);
}

// A modal loop pumps messages; work posted from elsewhere runs inside it.
TEST(Pump, PostedWorkRunsInsideAModalLoop) {
  std::atomic<bool> done{false};
  int ranOnLoopThread = 0;
  const std::thread::id loop = std::this_thread::get_id();
  std::thread poster([&] {
    postMessage([&] {
      ranOnLoopThread += std::this_thread::get_id() == loop;
      postMessage([&] { done = true; });  // runs at the next pump, not this one
    });
  });
  poster.join();
  EXPECT_EQ(pendingMessages(), 1);
  EXPECT_EQ(pumpMessages(), 1);
  EXPECT_FALSE(done);
  int rounds = 0;
  while (!done && rounds < 10) {  // the loop
    pumpMessages();
    ++rounds;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOnLoopThread, 1);
  EXPECT_EQ(pendingMessages(), 0);
}

TEST(Text, MeasuresAndDrawsIntoABitmapAndCanBeMadeToFail) {
  TextFont body;
  body.height = -22;
  TextFont title = body;
  title.height = -30;
  title.weight = 600;
  int w = 0, h = 0, wt = 0, ht = 0;
  ASSERT_TRUE(measureText(body, "Simulation stopped", w, h));
  ASSERT_TRUE(measureText(title, "Simulation stopped", wt, ht));
  EXPECT_GT(w, 100);
  EXPECT_GE(h, 22);
  EXPECT_GT(wt, w) << "a larger, bolder font is wider";
  int empty = -1;
  ASSERT_TRUE(measureText(body, "", empty, h));
  EXPECT_EQ(empty, 0);
  TextBitmap bmp;
  bmp.width = w + 8;
  bmp.height = h + 8;
  bmp.pixels.assign(size_t(bmp.width) * bmp.height, 0);
  ASSERT_TRUE(drawText(bmp, body, 4, 4, "Simulation stopped", 0xffffff));
  int inked = 0, outside = 0;
  for (int y = 0; y < bmp.height; ++y)
    for (int x = 0; x < bmp.width; ++x) {
      const bool ink = bmp.pixels[size_t(y) * bmp.width + x] != 0;
      inked += ink;
      outside += ink && (x < 4 || x >= 4 + w + 2);
    }
  EXPECT_GT(inked, 100);
  EXPECT_EQ(outside, 0) << "ink stays inside the measured width";
  TextBitmap bad;
  bad.width = 4;
  EXPECT_FALSE(drawText(bad, body, 0, 0, "x", 0)) << "a bitmap without pixels is refused";
  setTextFailure(true);
  EXPECT_FALSE(measureText(body, "x", w, h));
  EXPECT_FALSE(drawText(bmp, body, 0, 0, "x", 0));
  setTextFailure(false);
  EXPECT_TRUE(measureText(body, "x", w, h));
}

// Weights from 600 up are bold and those below regular, each side of the
// line checked; the bold face is loaded first, at exactly 600.
TEST(Text, BoldFromWeight600Up) {
  auto width = [](int weight) {
    TextFont f;
    f.height = -22;
    f.weight = weight;
    int w = 0, h = 0;
    EXPECT_TRUE(measureText(f, "Whole Simulation", w, h)) << weight;
    return w;
  };
  const int semibold = width(600), bold = width(700), regular = width(400), below = width(599);
  EXPECT_NE(bold, regular);
  EXPECT_EQ(semibold, bold);
  EXPECT_EQ(below, regular);
}

// A UTF-8 sequence cut short by the end of the text reads as '?' for each
// byte left, a whole one as its character.
TEST(Text, SequencesCutShortAtTheEndReadAsQuestionMarks) {
  TextFont f;
  f.height = -22;
  auto width = [&](const std::string& s) {
    int w = 0, h = 0;
    EXPECT_TRUE(measureText(f, s, w, h));
    return w;
  };
  EXPECT_EQ(width("W\xC3"), width("W?"));
  EXPECT_EQ(width("W\xE2\x82"), width("W??"));
  EXPECT_NE(width("W\xC3\x80"), width("W?"));
  EXPECT_NE(width("W\xE2\x82\xAC"), width("W?"));
}

// Ink past the left or right edge is dropped, never wrapped onto the row
// beside it: text hanging off one side leaves the far side's columns clean.
TEST(Text, InkPastTheLeftOrRightEdgeIsDropped) {
  TextFont f;
  f.height = -22;
  int w = 0, h = 0;
  ASSERT_TRUE(measureText(f, "WWW", w, h));
  struct Case {
    const char* what;
    int x;
    int cleanFrom, cleanTo;  // columns that must stay empty
  };
  const int width = 3 * w;
  const Case cases[] = {{"off the left", -w / 2, w + 2, width}, {"off the right", width - w / 2, 0, width - w - 2}};
  for (const Case& c : cases) {
    TextBitmap bmp;
    bmp.width = width;
    bmp.height = h + 6;
    bmp.pixels.assign(size_t(bmp.width) * size_t(bmp.height), 0);
    ASSERT_TRUE(drawText(bmp, f, c.x, 3, "WWW", 0xffffff));
    int inked = 0, stray = 0;
    for (int y = 0; y < bmp.height; ++y)
      for (int x = 0; x < bmp.width; ++x) {
        const bool ink = bmp.pixels[size_t(y) * size_t(bmp.width) + size_t(x)] != 0;
        inked += ink;
        stray += ink && x >= c.cleanFrom && x < c.cleanTo;
      }
    EXPECT_GT(inked, 20) << c.what;
    EXPECT_EQ(stray, 0) << c.what;
  }
}

TEST(Environment, ReadsAndWritesAreSafeAcrossThreads) {
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &torn] {
      const std::string name = "NMB_ENV_TEST_" + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        const std::string value(size_t(1 + i % 40), char('a' + t));
        if (t < 2) {
          setEnvVar(name.c_str(), value.c_str());
        } else {
          char buf[64];
          const size_t n = getEnvVar(name.c_str(), buf, sizeof buf);
          // A value read is one some writer wrote whole: one letter repeated.
          for (size_t k = 1; k < n; ++k) torn += buf[k] != buf[0];
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  setEnvVar("NMB_ENV_TEST_0", nullptr);
  setEnvVar("NMB_ENV_TEST_1", nullptr);
  char buf[8];
  EXPECT_EQ(getEnvVar("NMB_ENV_TEST_0", buf, sizeof buf), 0u);
}

TEST(Environment, AnEmptyValueIsSetButReadsAsNothing) {
  ASSERT_TRUE(setEnvVar("NMB_ENV_TEST_EMPTY", ""));
  EXPECT_TRUE(envVarIsSet("NMB_ENV_TEST_EMPTY"));
  char buf[8] = "x";
  EXPECT_EQ(getEnvVar("NMB_ENV_TEST_EMPTY", buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], 0);
  setEnvVar("NMB_ENV_TEST_EMPTY", nullptr);
  EXPECT_FALSE(envVarIsSet("NMB_ENV_TEST_EMPTY"));
  EXPECT_FALSE(envVarIsSet(""));
  EXPECT_FALSE(envVarIsSet(nullptr));
}

// Window records: the owner's enabled state, timers on the settable clock,
// foreground and z-order, and what destroying a window leaves.
TEST(WindowRecords, EnabledTimersForegroundAndDestroy) {
  setClock(10000);
  const Window host = createWindow("HostMain", "Host", 800, 600, nullptr);
  const Window dialog = createWindow("Dialog", "Question", 520, 184, host);
  const Window button = createChildWindow(dialog, "Button", "OK", BS_OWNERDRAW, 2, 195, 138, 130, 32);
  ASSERT_TRUE(button);
  EXPECT_EQ(childWindows(dialog), std::vector<Window>{button});
  EXPECT_EQ(zOrder().front(), dialog);

  EXPECT_FALSE(enableWindow(host, false));  // was enabled
  EXPECT_FALSE(isWindowEnabled(host));
  EXPECT_TRUE(enableWindow(host, true));  // was disabled
  EXPECT_TRUE(isWindowEnabled(host));

  TextFont bold;
  bold.weight = 700;
  EXPECT_TRUE(setWindowFont(button, bold));
  EXPECT_EQ(windowRecord(button)->font->weight, 700);

  ASSERT_TRUE(setTimer(dialog, 1, 150));
  ASSERT_TRUE(setTimer(dialog, 2, 33));
  advanceClock(32);
  EXPECT_TRUE(takeDueTimers(dialog).empty());
  advanceClock(1);
  EXPECT_EQ(takeDueTimers(dialog), std::vector<int>{2});
  EXPECT_TRUE(takeDueTimers(dialog).empty()) << "a taken timer starts its interval again";
  advanceClock(117);
  EXPECT_EQ(takeDueTimers(dialog), (std::vector<int>{1, 2}));
  EXPECT_TRUE(killTimer(dialog, 2));
  advanceClock(1000);
  EXPECT_EQ(takeDueTimers(dialog), std::vector<int>{1});

  setForegroundWindow(host);
  EXPECT_EQ(getForegroundWindow(), host);
  EXPECT_EQ(zOrder().front(), host);
  EXPECT_TRUE(raiseWithoutActivating(dialog));
  EXPECT_EQ(zOrder().front(), dialog);
  EXPECT_EQ(getForegroundWindow(), host);
  const Window other = createOtherProcessWindow("Mail");
  EXPECT_FALSE(isOwnProcessWindow(other));
  EXPECT_TRUE(isOwnProcessWindow(host));

  setForegroundWindow(dialog);
  EXPECT_EQ(getActiveWindow(), dialog);
  EXPECT_TRUE(destroyWindow(dialog));
  EXPECT_FALSE(isWindow(dialog));
  EXPECT_FALSE(isWindow(button)) << "children go with their window";
  EXPECT_EQ(getForegroundWindow(), host) << "the owner takes the foreground";
  EXPECT_EQ(getActiveWindow(), host);
  EXPECT_TRUE(takeDueTimers(dialog).empty());
  EXPECT_FALSE(enableWindow(dialog, false));
  destroyWindow(other);
  destroyWindow(host);
  EXPECT_EQ(getActiveWindow(), nullptr);
  useRealClock();
}

}  // namespace
