#include "dialog_answers.h"

#include <nmb_os/dialogs.h>

#include <algorithm>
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

}  // namespace

const std::vector<std::string>& dialogKinds() {
  static const std::vector<std::string> kinds = {"open", "save", "folder", "message", "choice", "progress"};
  return kinds;
}

std::string dialogKeyProblem(const std::string& key) {
  const auto& kinds = dialogKinds();
  if (!allLowerCaseLetters(key) || std::find(kinds.begin(), kinds.end(), key) != kinds.end()) return "";
  std::string list;
  for (const std::string& k : kinds) list += (list.empty() ? "" : ", ") + k;
  return "\"" + key + "\" is not a dialog kind (the kinds: " + list +
         "; \"*\" answers every dialog, and a dialog's title as it shows it answers that dialog)";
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
