/*
 * Answers dialogs from a table of preset strings instead of showing them, and keeps a history of
 * what was asked and what came back. Message, choice and file dialogs look up an answer, let an
 * optional check reject it, and record the outcome. Progress windows live in a table by id, and
 * changes to them are passed to an observer. One mutex guards answers, history and progress; it is
 * released around the check and the observer, so both can call back into these functions.
 */
#include "nmb_os/dialogs.h"

#include "nmb_os/printable.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

namespace nmbos {
namespace {

std::mutex g_mutex;
std::map<std::string, std::string> g_answers;
std::vector<DialogRecord> g_history;
// Entries stay after progressClose, so a closed window's state can still be read.
std::map<int, ProgressState> g_progress;
int g_nextProgress = 1;
std::mutex g_observerMutex;
std::function<void(int, const ProgressState&)> g_observer;

// Tells the observer of a window's state, taken after the change.
void observe(int id) {
  // Copied under its own lock and called outside it, so the observer may replace itself or call
  // the progress functions without deadlock. The state is read afresh, so with several threads it
  // can be newer than the change that led here.
  std::function<void(int, const ProgressState&)> observer;
  {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(id, progressState(id));
}

const char* kindKey(DialogKind k) {
  switch (k) {
    case DialogKind::Message: return "message";
    case DialogKind::Choice: return "choice";
    case DialogKind::OpenFile: return "open";
    case DialogKind::SaveFile: return "save";
    case DialogKind::Folder: return "folder";
    case DialogKind::Progress: return "progress";
  }
  return "*";
}

std::string lower(std::string s) {
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Caller holds g_mutex. `key`, when given, is set to the key the answer was
// found under.
bool findAnswer(DialogKind kind, const std::string& title, std::string& out, std::string* key = nullptr) {
  // The most specific key wins: a choice dialog titled "Export" tries "Export", then "choice",
  // then "*". Titles match exactly, case included, and an empty stored answer still counts as
  // found.
  for (const std::string& k : {title, std::string(kindKey(kind)), std::string("*")}) {
    auto it = g_answers.find(k);
    if (it != g_answers.end()) {
      out = it->second;
      if (key) *key = k;
      return true;
    }
  }
  return false;
}

std::atomic<DialogAnswerCheck> g_answerCheck{nullptr};

// Shows the opening dialog to the answer check, with the dialogs' lock
// (held by the caller in `lock`) let go meanwhile: false when the answer
// found is not the dialog's.
bool checkAnswer(std::unique_lock<std::mutex>& lock, const DialogRecord& dialog, const DialogAnswerTaken& taken) {
  const DialogAnswerCheck check = g_answerCheck.load();
  if (!check) return true;
  // Other threads can change answers and history in this gap, so callers work on their copy of the
  // answer, never on an iterator into g_answers.
  lock.unlock();
  const bool take = check(dialog, taken);
  lock.lock();
  return take;
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The captions of a message box's buttons, by its flags.
std::vector<std::string> boxButtons(unsigned flags) {
  // The low four bits select the button set; a set not listed here is treated as a plain OK box.
  switch (flags & 0xf) {
    case MB_OKCANCEL: return {"OK", "Cancel"};
    case MB_YESNO: return {"Yes", "No"};
    case MB_YESNOCANCEL: return {"Yes", "No", "Cancel"};
    default: return {"OK"};
  }
}

void record(DialogKind kind, const std::string& title, const std::string& text, const std::string& answer,
            bool defaulted) {
  // The caller holds g_mutex and must keep it while it fills further fields through
  // g_history.back(), or it could write into another dialog's record.
  g_history.push_back({kind, title, text, answer, defaulted});
  if (defaulted)
    std::fprintf(stderr, "[dialog] %s \"%s\": no answer set, default \"%s\"\n", kindKey(kind),
                 printableName(title).c_str(), printableName(answer).c_str());
}

}  // namespace

// Null turns the check off; checkAnswer then accepts every answer.
void setDialogAnswerCheck(DialogAnswerCheck check) { g_answerCheck = check; }

void setDialogAnswer(const std::string& key, const std::string& answer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers[key] = answer;
}

void clearDialogAnswers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.clear();
}

int messageBox(const std::string& text, const std::string& title, unsigned flags, void* owner) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const unsigned buttons = flags & 0xf;
  const bool yesNo = buttons == MB_YESNO || buttons == MB_YESNOCANCEL;
  const bool canCancel = buttons == MB_OKCANCEL || buttons == MB_YESNOCANCEL;
  DialogAnswerTaken taken;
  bool have = findAnswer(DialogKind::Message, title, taken.answer, &taken.key);
  // With no answer set, the box returns its first button.
  int result = yesNo ? IDYES : IDOK;
  if (have) {
    const std::string a = lower(taken.answer);
    bool said = true;  // a button's word or number
    if (a == "ok") result = IDOK;
    else if (a == "yes") result = IDYES;
    else if (a == "no") result = IDNO;
    else if (a == "cancel") result = IDCANCEL;
    else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) result = std::atoi(a.c_str()), said = allDigits(a);
    else said = false;
    // An answer the box has no button for falls back to its first button.
    const bool valid = (result == IDOK && !yesNo) || ((result == IDYES || result == IDNO) && yesNo) ||
                       (result == IDCANCEL && canCancel);
    taken.namesAButton = said && valid;
    // For example, "no" given to an OK/Cancel box becomes IDOK. The record still counts it as
    // answered, not defaulted; only namesAButton tells the check of the mismatch.
    if (!valid) result = yesNo ? IDYES : IDOK;
  }
  // A rejected answer is handled as if none had been set: the default is returned and recorded as
  // such.
  if (!checkAnswer(lock, {DialogKind::Message, title, text, "", !have, flags, owner, "", boxButtons(flags)}, taken))
    have = false, result = yesNo ? IDYES : IDOK;
  record(DialogKind::Message, title, text, std::to_string(result), !have);
  g_history.back().flags = flags;
  g_history.back().owner = owner;
  return result;
}

// Returns a zero-based index into `choices`, or -1 for cancel, for an answer that fits nothing, or
// when there are no choices.
int choiceDialog(const std::string& title, const std::string& text, const std::vector<std::string>& choices) {
  std::unique_lock<std::mutex> lock(g_mutex);
  DialogAnswerTaken taken;
  bool have = findAnswer(DialogKind::Choice, title, taken.answer, &taken.key);
  const std::string& answer = taken.answer;
  int result = choices.empty() ? -1 : 0;
  if (have) {
    result = -1;
    if (lower(answer) != "cancel") {
      // Captions are compared exactly and the last of several equal ones wins. A number is tried
      // only if no caption matched, so with choices A, B, C the answer "1" gives B.
      for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == answer) result = int(i);
      if (result < 0 && !answer.empty() && std::all_of(answer.begin(), answer.end(), ::isdigit)) {
        const int n = std::atoi(answer.c_str());
        if (n >= 0 && size_t(n) < choices.size()) result = n;
      }
    }
    taken.namesAButton = result >= 0 || lower(answer) == "cancel";
  }
  if (!checkAnswer(lock, {DialogKind::Choice, title, text, "", !have, 0, nullptr, "", choices}, taken))
    have = false, result = choices.empty() ? -1 : 0;
  record(DialogKind::Choice, title, text, std::to_string(result), !have);
  return result;
}

namespace {
// Leaves `path` untouched unless it returns true. An empty answer means cancel, just as a missing
// one does, but only the missing or rejected one is recorded as defaulted.
bool pathDialog(DialogKind kind, const std::string& title, std::string& path, const std::string& shown = "") {
  std::unique_lock<std::mutex> lock(g_mutex);
  DialogAnswerTaken taken;
  bool have = findAnswer(kind, title, taken.answer, &taken.key);
  const std::string answer = taken.answer;
  // The check stands left of && so that it is also shown dialogs for which no answer was found.
  have = checkAnswer(lock, {kind, title, shown, "", !have}, taken) && have;
  const bool ok = have && !answer.empty() && lower(answer) != "cancel";
  if (ok) path = answer;
  record(kind, title, shown, ok ? answer : std::string("cancel"), !have);
  return ok;
}
}  // namespace

bool openFileDialog(const std::string& title, const std::string& filter, std::string& path) {
  return pathDialog(DialogKind::OpenFile, title, path, filter);
}
// The two unnamed strings are neither used nor recorded.
bool saveFileDialog(const std::string& title, const std::string&, const std::string&, std::string& path) {
  return pathDialog(DialogKind::SaveFile, title, path);
}
bool folderDialog(const std::string& title, std::string& path) { return pathDialog(DialogKind::Folder, title, path); }

namespace {
// "cannot take the answer "out/p.vdb|4": it has no filter 4 (its filters: 1
// "OpenVDB sequence (*.vdb)", 2 ...)".
std::string filterRefusal(const SaveDialog& d, const std::string& answer, int filter) {
  std::string text = "cannot take the answer \"" + printableName(answer) + "\": it has no filter " +
                     std::to_string(filter) + " (its filters:";
  for (size_t i = 0; i < d.filters.size(); ++i)
    text += (i ? ", " : " ") + std::to_string(i + 1) + " \"" + printableName(d.filters[i].first) + "\"";
  return text + ")";
}
}  // namespace

// Writes `path` and `chosenFilter` only when it returns true. Filters are numbered from 1, and 0
// means the dialog has none.
bool saveFileDialog(const SaveDialog& d, std::string& path, int& chosenFilter) {
  std::unique_lock<std::mutex> lock(g_mutex);
  std::string shown;
  for (const auto& [name, pattern] : d.filters) shown += (shown.empty() ? "" : "; ") + name + " " + pattern;
  DialogAnswerTaken taken;
  bool have = findAnswer(DialogKind::SaveFile, d.title, taken.answer, &taken.key);
  std::string answer = taken.answer;
  have = checkAnswer(lock, {DialogKind::SaveFile, d.title, shown, "", !have, 0, nullptr, d.suggested}, taken) && have;
  // Kept whole for the refusal text, because the filter suffix is cut from `answer` below.
  const std::string given = answer;
  if (!have || answer.empty() || lower(answer) == "cancel") {
    record(DialogKind::SaveFile, d.title, shown, "cancel", !have);
    g_history.back().suggested = d.suggested;
    return false;
  }
  int filter = d.selectedFilter;
  bool filterGiven = false;
  const size_t bar = answer.rfind('|');
  if (bar != std::string::npos) {
    const std::string n = answer.substr(bar + 1);
    // "out/p.vdb|4" splits into the path "out/p.vdb" and filter 4. Anything but one to three
    // digits after the last bar is left as part of the name.
    if (!n.empty() && n.size() < 4 && std::all_of(n.begin(), n.end(), ::isdigit)) {
      filter = std::atoi(n.c_str());
      filterGiven = true;
      answer.resize(bar);
    }
  }
  // Only a filter number written in the answer can be refused. An unfit selectedFilter is replaced
  // by the first filter below, and without filters any number ends up as 0.
  if (filterGiven && !d.filters.empty() && (filter < 1 || size_t(filter) > d.filters.size())) {
    record(DialogKind::SaveFile, d.title, shown, "cancel", false);
    g_history.back().suggested = d.suggested;
    g_history.back().refusal = filterRefusal(d, given, filter);
    return false;
  }
  if (filter < 1 || size_t(filter) > d.filters.size()) filter = d.filters.empty() ? 0 : 1;
  // A typed name without an extension gets the filter's, as the system dialog adds it.
  const size_t slash = answer.find_last_of("/\\");
  // Only the last path component is searched for a dot, so "out.d/shot" with the pattern "*.vdb"
  // still becomes "out.d/shot.vdb".
  const std::string leaf = slash == std::string::npos ? answer : answer.substr(slash + 1);
  if (leaf.find('.') == std::string::npos) {
    std::string ext = d.defaultExtension;
    if (filter >= 1) {
      const std::string& pattern = d.filters[size_t(filter - 1)].second;
      // Only a single "*.ext" pattern supplies an extension; "*.*" or a list such as "*.a;*.b"
      // leaves the default one in place.
      if (pattern.rfind("*.", 0) == 0 && pattern != "*.*" && pattern.find(';') == std::string::npos) ext = pattern.substr(2);
    }
    // The dot is added here, so defaultExtension is expected without one.
    if (!ext.empty()) answer += "." + ext;
  }
  path = answer;
  chosenFilter = filter;
  record(DialogKind::SaveFile, d.title, shown, answer + "|" + std::to_string(filter), false);
  g_history.back().suggested = d.suggested;
  return true;
}

// Returns the zero-based index of the button, or -1 when the window is closed or has no buttons.
// An answer that fits nothing keeps the first button, unlike in choiceDialog.
int messageWindow(const std::string& title, const std::string& text, const std::vector<std::string>& buttons) {
  std::unique_lock<std::mutex> lock(g_mutex);
  DialogAnswerTaken taken;
  bool have = findAnswer(DialogKind::Message, title, taken.answer, &taken.key);
  int result = buttons.empty() ? -1 : 0;
  if (have) {
    const std::string a = lower(taken.answer);
    // Cancel is the window's Esc, which closes it, unless a button is named so.
    const bool closes = a == "close" || a == "cancel";
    result = closes ? -1 : result;
    taken.namesAButton = closes;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (lower(buttons[i]) == a) result = int(i), taken.namesAButton = true;
    // Checked last, so an index beats a caption: with buttons "2", "Keep", "Drop" the answer "2"
    // gives 2, not 0. The length limit keeps atoi within range.
    if (!a.empty() && a.size() < 4 && std::all_of(a.begin(), a.end(), ::isdigit) && size_t(std::atoi(a.c_str())) < buttons.size())
      result = std::atoi(a.c_str()), taken.namesAButton = true;
  }
  if (!checkAnswer(lock, {DialogKind::Message, title, text, "", !have, 0, nullptr, "", buttons}, taken))
    have = false, result = buttons.empty() ? -1 : 0;
  record(DialogKind::Message, title, text, result < 0 ? std::string("close") : buttons[size_t(result)], !have);
  g_history.back().buttons = buttons;
  return result;
}

int progressOpen(const std::string& title, const std::string& text) {
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Ids count up from 1 and are not reused, so an old id cannot reach a newer window.
    id = g_nextProgress++;
    ProgressState& s = g_progress[id];
    s.title = title;
    s.text = text;
    s.open = true;
    g_history.push_back({DialogKind::Progress, title, text, "", false});
  }
  // Must come after the block has released g_mutex, since observe locks it again through
  // progressState. The other progress functions keep the same order.
  observe(id);
  return id;
}

void progressUpdate(int id, double fraction, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_progress.find(id);
    if (it == g_progress.end()) return;
    it->second.fraction = fraction;
    // Empty text keeps the previous one, so a caller can move the fraction alone.
    if (!text.empty()) it->second.text = text;
    // This count is what answers of the form "cancel@n" are measured against; status and timeline
    // changes do not add to it.
    ++it->second.updates;
  }
  observe(id);
}

void progressSetStatus(int id, const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_progress.find(id);
    if (it == g_progress.end()) return;
    it->second.status = status;
  }
  observe(id);
}

void progressSetTimeline(int id, const std::string& timeline) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_progress.find(id);
    if (it == g_progress.end()) return;
    it->second.timeline = timeline;
  }
  observe(id);
}

namespace {

// The user's Cancel, pressed on every progress window (null: never).
std::atomic<bool (*)()> g_cancelPressed{nullptr};

// True when the answer given for the progress window `id` is `word`, or
// `word`@n and the window has had n updates.
bool progressAnswered(int id, const std::string& word) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_progress.find(id);
  if (it == g_progress.end()) return false;
  std::string answer;
  if (!findAnswer(DialogKind::Progress, it->second.title, answer)) return false;
  const std::string a = lower(answer);
  if (a == word) return true;
  const std::string prefix = word + "@";
  if (a.rfind(prefix, 0) == 0) {
    // "cancel@3" becomes true at the third progressUpdate and stays true. "cancel@0", or a suffix
    // that is not a number, gives step 0 and never applies.
    const int step = std::atoi(a.c_str() + prefix.size());
    return step > 0 && it->second.updates >= step;
  }
  return false;
}

}  // namespace

bool progressCancelled(int id) {
  bool (*pressed)() = g_cancelPressed.load();
  // A press counts only while the window is open, whereas a preset answer still holds after
  // progressClose. The callback runs without g_mutex held.
  if (pressed && pressed() && progressState(id).open) return true;
  return progressAnswered(id, "cancel");
}

void setProgressCancelPressed(bool (*pressed)()) { g_cancelPressed = pressed; }

// Shares one answer per title with progressCancelled, so a window is answered with either "close"
// or "cancel", each with an optional @n.
bool progressClosedByUser(int id) { return progressAnswered(id, "close"); }

void progressClose(int id) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_progress.find(id);
    if (it == g_progress.end()) return;
    it->second.open = false;
  }
  observe(id);
}

// An empty function stops the notices. A call already under way on another thread works on its own
// copy and may still finish after this returns.
void setProgressObserver(std::function<void(int id, const ProgressState& state)> observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_observer = std::move(observer);
}

ProgressState progressState(int id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_progress.find(id);
  // An unknown id gives a default-constructed state, not an error.
  return it == g_progress.end() ? ProgressState{} : it->second;
}

std::vector<DialogRecord> dialogHistory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_history;
}

void clearDialogHistory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Preset answers and progress windows are left as they are.
  g_history.clear();
}

}  // namespace nmbos
