// Message boxes, choice and file dialogs, and progress windows. There is no
// desktop here: every dialog is answered from a process-wide answer table
// that the host program fills from its options, and every dialog shown is
// recorded so that callers (and tests) can see what the user would have seen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nmb_os/windows.h"  // getActiveWindow

namespace nmbos {

// Message-box buttons and answers (the Windows values).
enum MessageBoxFlags : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_ICONERROR = 0x10,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_TOPMOST = 0x40000,
};
enum MessageBoxResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

enum class DialogKind { Message, Choice, OpenFile, SaveFile, Folder, Progress };

struct DialogRecord {
  DialogKind kind;
  std::string title;
  std::string text;
  std::string answer;  // what the dialog returned, as text
  bool defaulted;      // no answer was set: the default was taken
  unsigned flags = 0;  // message boxes: the MessageBoxFlags asked for
  void* owner = nullptr;  // message boxes: the owner window
  std::string suggested;  // save dialogs: the file name offered
  std::vector<std::string> buttons;  // message windows: the captions of the buttons offered
  std::string refusal;    // why the answer set could not be given: the dialog returned as cancelled
};

// Answers. A key is matched against the dialog's title first, then its kind
// ("message", "choice", "open", "save", "folder"), then "*".
void setDialogAnswer(const std::string& key, const std::string& answer);
void clearDialogAnswers();

// What a dialog's answer was taken from, as the dialog opens.
struct DialogAnswerTaken {
  std::string key;     // the answer's key (its title, its kind or "*"); empty: none was set
  std::string answer;  // the answer as set
  // It names one of the dialog's buttons or choices, by caption or number, or
  // an end the dialog has (a window's close box, the Cancel of a choice); a
  // file dialog's answer always does.
  bool namesAButton = true;
};
// Told of every dialog but a progress window as it opens, before its answer
// is acted on: the dialog as it is recorded, with its buttons (a message
// box's too), and what its answer was taken from. The host refuses there an
// answer that names none of the buttons, and may end the program; false
// says the answer found is not this dialog's, which then takes its default
// as one no answer was set for. Called without the dialogs' lock, so it may
// read the history. Null (the default): an answer that names no button is
// taken for the dialog's default.
using DialogAnswerCheck = bool (*)(const DialogRecord& dialog, const DialogAnswerTaken& taken);
void setDialogAnswerCheck(DialogAnswerCheck check);

// Returns IDOK/IDCANCEL/IDYES/IDNO. Answers may be "ok", "cancel", "yes",
// "no" or the number. Default: the first button (OK or Yes).
int messageBox(const std::string& text, const std::string& title, unsigned flags, void* owner = nullptr);

// Returns the index of the chosen entry, or -1 for cancel. Answers are the
// index, the choice's text, or "cancel". Default: choice 0.
int choiceDialog(const std::string& title, const std::string& text, const std::vector<std::string>& choices);

// File and folder pickers: the answered path, or false for cancel (an empty
// answer or "cancel"). Default: cancel. An open dialog's filter is recorded
// as its text.
bool openFileDialog(const std::string& title, const std::string& filter, std::string& path);
bool saveFileDialog(const std::string& title, const std::string& filter, const std::string& suggested,
                    std::string& path);
// A save dialog with a filter list, as GetSaveFileName shows it. The answer is
// "path" or "path|N" (N the 1-based filter chosen; default: selectedFilter).
// A filter the dialog does not offer is no answer it could give: the dialog
// returns as cancelled and its record says why (refusal), listing its filters.
// A path without an extension gets the chosen filter's ("*.vdb" -> ".vdb"),
// or defaultExtension when the filter has none ("*.*").
struct SaveDialog {
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;  // name, pattern
  int selectedFilter = 1;
  std::string defaultExtension;  // without the dot
  std::string suggested;
};
bool saveFileDialog(const SaveDialog& dialog, std::string& path, int& chosenFilter);

// A message window with named buttons: the index of the button pressed, or
// -1 when the window was closed. Answers are a button's name (any case), its
// index, or "close"; "cancel" is a Cancel button, else the window's Esc,
// which closes it. Default: the first button.
int messageWindow(const std::string& title, const std::string& text, const std::vector<std::string>& buttons);
bool folderDialog(const std::string& title, std::string& path);

// Progress windows: no window, only a record of what was shown. Cancel is
// answered from the table under the window's title: "cancel" cancels at
// once, "cancel@N" once the window has had N updates.
int progressOpen(const std::string& title, const std::string& text);
void progressUpdate(int id, double fraction, const std::string& text);
// The status line and the time-line text (elapsed / remaining) under the bar.
void progressSetStatus(int id, const std::string& status);
void progressSetTimeline(int id, const std::string& timeline);
bool progressCancelled(int id);
// The window's close box: answered "close" (at once) or "close@N" (once the
// window has had N updates).
bool progressClosedByUser(int id);
// The user's own Cancel, as the host delivers a stop the user asked for (its
// Ctrl-C): while `pressed` answers true, every progress window reads as
// cancelled, as though its Cancel button had been pressed. `pressed` must be
// safe to call from any thread; null removes it.
void setProgressCancelPressed(bool (*pressed)());
void progressClose(int id);
struct ProgressState {
  std::string title;
  std::string text;
  std::string status;
  std::string timeline;
  double fraction = 0.0;
  int updates = 0;
  bool open = false;
};
ProgressState progressState(int id);
// Called with a progress window's id and state each time it opens, its text,
// status, time line or bar changes, and it closes, on the thread that changed
// it and outside the dialogs' lock (so the observer may read them again). The
// host shows the window's text this way. An empty function removes it.
void setProgressObserver(std::function<void(int id, const ProgressState& state)> observer);

std::vector<DialogRecord> dialogHistory();
void clearDialogHistory();

}  // namespace nmbos
