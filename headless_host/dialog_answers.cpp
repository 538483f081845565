#include "dialog_answers.h"

#include "writable_folder.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <algorithm>
#include <filesystem>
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
