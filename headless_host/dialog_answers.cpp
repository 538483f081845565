#include "dialog_answers.h"

#include "nearest_name.h"
#include "writable_folder.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace vhost {
namespace {

// Kind names as the answer table knows them, by dialog kind.
const std::map<nmbos::DialogKind, std::string>& kindNames() {
  static const std::map<nmbos::DialogKind, std::string> names = {
      {nmbos::DialogKind::Message, "message"}, {nmbos::DialogKind::Choice, "choice"},
      {nmbos::DialogKind::OpenFile, "open"},   {nmbos::DialogKind::SaveFile, "save"},
      {nmbos::DialogKind::Folder, "folder"},   {nmbos::DialogKind::Progress, "progress"},
  };
  return names;
}

bool allLowerCaseLetters(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The key a dialog took its answer from; empty when it took none.
std::string keyRead(const nmbos::DialogRecord& d, const std::map<std::string, std::string>& answered) {
  for (const std::string& key : {d.title, kindNames().at(d.kind), std::string("*")})
    if (answered.count(key)) return key;
  return "";
}

// The host's own output folder, or one of its parents: made before any
// frame, when it is not there yet.
bool madeOrAbove(const std::filesystem::path& path, const std::string& madeFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path given = fs::absolute(path, ec).lexically_normal(), made = fs::absolute(madeFolder, ec).lexically_normal();
  for (fs::path p = made; !p.empty(); p = p.parent_path()) {
    if (p == given) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

// What a dialog is called in a refusal: "the message \"Title\"".
std::string dialogNamed(const nmbos::DialogRecord& d) {
  static const std::map<nmbos::DialogKind, std::string> words = {
      {nmbos::DialogKind::Message, "message"},      {nmbos::DialogKind::Choice, "choice"},
      {nmbos::DialogKind::OpenFile, "open dialog"}, {nmbos::DialogKind::SaveFile, "save dialog"},
      {nmbos::DialogKind::Folder, "folder dialog"}, {nmbos::DialogKind::Progress, "progress window"},
  };
  return "the " + words.at(d.kind) + " \"" + nmbos::printableName(d.title) + "\"";
}

// "\"A\", \"B\" and \"C\"", escaped.
std::string quotedList(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i)
    list += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + "\"" +
            nmbos::printableName(names[i]) + "\"";
  return list;
}

std::map<std::string, std::string> g_answered;  // every answer set, read by the dialogs' check
void (*g_refuse)(const std::string& why) = nullptr;

std::string answerSaid(const std::string& key) {
  return "--dialog " + nmbos::printableName(key + "=" + g_answered.at(key));
}

// A key that names a dialog by its title (not a kind, not "*").
bool titleKey(const std::string& key) {
  const auto& kinds = dialogKinds();
  return key != "*" && std::find(kinds.begin(), kinds.end(), key) == kinds.end();
}

// Why `opening`, a dialog no answer was set for, may not take its default:
// an answer under a title no dialog shown so far has read waits, most likely
// meant for it. Empty when none waits.
std::string waitingAnswerProblem(const nmbos::DialogRecord& opening) {
  std::set<std::string> read;
  std::vector<std::string> titles;
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory()) {
    read.insert(keyRead(d, g_answered));
    if (std::find(titles.begin(), titles.end(), d.title) == titles.end()) titles.push_back(d.title);
  }
  if (std::find(titles.begin(), titles.end(), opening.title) == titles.end()) titles.push_back(opening.title);
  std::string waiting;
  for (const auto& [key, answer] : g_answered) {
    if (!titleKey(key) || read.count(key)) continue;
    if (waiting.empty() || !nearestName(key, {opening.title}).empty()) waiting = key;
  }
  if (waiting.empty()) return "";
  const std::string nearest = nearestName(waiting, titles);
  return answerSaid(waiting) + ": no dialog of this title has opened, and " + dialogNamed(opening) +
         " opened with no answer of its own (" +
         (nearest.empty() ? std::string("no title shown so far is near this one")
                          : "the nearest title is \"" + nmbos::printableName(nearest) + "\"") +
         "): answer a dialog by its title as it shows it, or by its kind";
}

// The keys whose answer named a button of a dialog already shown.
std::mutex g_spentMutex;
std::set<std::string> g_spent;

// An answer names a button of the dialog that reads it first, or is refused
// there. Two dialogs take their default instead, as though no answer were
// set: a message that asks nothing (one button: there is nothing to pick),
// and a later dialog under a key whose answer was spent on an earlier one
// (a plug-in that titles its question and its report alike).
bool checkOpeningDialog(const nmbos::DialogRecord& dialog, const nmbos::DialogAnswerTaken& taken) {
  if (dialog.kind == nmbos::DialogKind::Progress) return true;
  const bool asksNothing = dialog.kind == nmbos::DialogKind::Message && dialog.buttons.size() <= 1;
  if (taken.key.empty()) {
    if (const std::string why = asksNothing ? "" : waitingAnswerProblem(dialog); !why.empty() && g_refuse) g_refuse(why);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(g_spentMutex);
    if (taken.namesAButton) g_spent.insert(taken.key);
    if (taken.namesAButton || asksNothing || g_spent.count(taken.key)) return taken.namesAButton;
  }
  const bool choice = dialog.kind == nmbos::DialogKind::Choice;
  if (g_refuse)
    g_refuse(answerSaid(taken.key) + ": " + dialogNamed(dialog) +
             (choice ? " offers the choices " + quotedList(dialog.buttons) + " (or \"cancel\")"
                     : " has the buttons " + quotedList(dialog.buttons)) +
             ", and \"" + nmbos::printableName(taken.answer) + "\" names none of them: answer with one, by its name " +
             "or its number");
  return false;
}

}  // namespace

void refuseMisreadAnswers(const std::map<std::string, std::string>& answered, void (*refuse)(const std::string& why)) {
  g_answered = answered;
  g_refuse = refuse;
  nmbos::setDialogAnswerCheck(checkOpeningDialog);
}

const std::vector<std::string>& dialogKinds() {
  static const std::vector<std::string> kinds = {"open", "save", "folder", "message", "choice", "progress"};
  return kinds;
}

std::string dialogKeyProblem(const std::string& key) {
  const auto& kinds = dialogKinds();
  if (!allLowerCaseLetters(key) || std::find(kinds.begin(), kinds.end(), key) != kinds.end()) return "";
  std::string list;
  for (const std::string& k : kinds) list += (list.empty() ? "" : ", ") + k;
  return "\"" + nmbos::printableName(key) + "\" is not a dialog kind (the kinds: " + list +
         "; \"*\" answers every dialog, and a dialog's title as it shows it answers that dialog)";
}

std::string saveAnswerPath(const std::string& answer) {
  const size_t bar = answer.rfind('|');
  if (bar == std::string::npos || bar + 1 == answer.size()) return answer;
  const bool filter = std::all_of(answer.begin() + long(bar) + 1, answer.end(), [](char c) { return c >= '0' && c <= '9'; });
  return filter ? answer.substr(0, bar) : answer;
}

std::string saveAnswerProblem(const std::string& answer, const std::string& madeFolder) {
  namespace fs = std::filesystem;
  if (answer.empty() || answer == "cancel") return "";
  const fs::path named = saveAnswerPath(answer);
  std::error_code ec;
  if (!named.has_filename() || fs::is_directory(named, ec) || madeOrAbove(named, madeFolder))
    return "a save dialog returns a file's name, and \"" + nmbos::printableName(named.string()) + "\" names a folder";
  const fs::path folder = named.parent_path().empty() ? fs::path(".") : named.parent_path();
  if (!fs::is_directory(folder, ec) && !madeOrAbove(folder, madeFolder))
    return "a save dialog picks a name in a folder that exists, and \"" + nmbos::printableName(folder.string()) + "\" " +
           (fs::exists(folder, ec) ? "is not a folder" : "does not exist");
  // A folder yet to be made is made where the output folder's check found room.
  if (!fs::is_directory(folder, ec)) return "";
  if (!takesNewFiles(folder))
    return "the folder \"" + nmbos::printableName(folder.string()) + "\" cannot be written: nothing can be saved in it";
  return "";
}

std::vector<std::string> unreadDialogAnswers(const std::vector<std::string>& keys,
                                             const std::map<std::string, std::string>& answered) {
  std::set<std::string> read;
  for (const nmbos::DialogRecord& d : nmbos::dialogHistory()) read.insert(keyRead(d, answered));
  std::vector<std::string> unread;
  for (const std::string& k : keys)
    if (!read.count(k) && std::find(unread.begin(), unread.end(), k) == unread.end()) unread.push_back(k);
  return unread;
}

}  // namespace vhost
