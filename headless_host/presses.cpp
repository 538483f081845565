#include "presses.h"

#include <nmb_os/dialogs.h>
#include <nmb_os/printable.h>

#include <cctype>
#include <cstdlib>
#include <regex>

namespace vhost {

namespace {

// The text of a message on one line: its line breaks and runs of spaces
// become one space.
std::string oneLine(const std::string& text) {
  std::string s;
  for (char c : text) {
    const bool space = c == '\n' || c == '\r' || c == ' ' || c == '\t';
    if (space && (s.empty() || s.back() == ' ')) continue;
    s += space ? ' ' : c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A message that only tells: a message box with OK alone, or a message
// window with one button.
bool tellsOnly(const nmbos::DialogRecord& d) {
  if (d.kind != nmbos::DialogKind::Message) return false;
  return d.buttons.empty() ? (d.flags & 0xF) == nmbos::MB_OK : d.buttons.size() == 1;
}

// A question (a message window of several buttons) answered with its
// Cancel button.
bool cancelledQuestion(const nmbos::DialogRecord& d) {
  if (d.kind != nmbos::DialogKind::Message || d.defaulted || d.buttons.size() < 2) return false;
  std::string answer;
  for (char c : d.answer) answer += char(std::tolower(static_cast<unsigned char>(c)));
  return answer == "cancel";
}

// A message box that warns: OK alone, with the warning icon.
bool warnsOnly(const nmbos::DialogRecord& d) {
  return d.kind == nmbos::DialogKind::Message && d.buttons.empty() && (d.flags & 0xF) == nmbos::MB_OK &&
         (d.flags & 0xF0) == nmbos::MB_ICONWARNING;
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The simulation effect hands an exported sequence to the render effect
// through a host script, with the sequence in this variable of the host's
// process ("token|first file|render preset"); the script would add the
// render effect to the layer and set its Export Handoff control to the token.
constexpr const char* kHandOffVariable = "VORTAN_EXPORT_HANDOFF";

std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

bool parsePress(const std::string& text, int first, int last, int step, Press& press, std::string& error) {
  press = Press{};
  press.text = text;
  const size_t at = text.rfind('@');
  if (at == std::string::npos) {
    press.key = text;
    return true;
  }
  press.key = text.substr(0, at);
  const std::string frame = text.substr(at + 1);
  const std::string frames =
      std::to_string(first) + (last > first ? "-" + std::to_string(last) : "") + (step > 1 ? "/" + std::to_string(step) : "");
  const std::string form = " (NAME@N presses the button once frame N is rendered: N a whole number, one of the "
                           "frames rendered: " + frames + ")";
  const std::string bad = "bad --press " + nmbos::printableName(text) + ": ";
  if (press.key.empty()) {
    error = bad + "no button before the @" + form;
    return false;
  }
  if (!std::regex_match(frame, std::regex("[0-9]{1,9}"))) {
    error = bad + "\"" + nmbos::printableName(frame) + "\" is not a frame number" + form;
    return false;
  }
  press.afterFrame = std::stoi(frame);
  if (press.afterFrame < first || press.afterFrame > last || (press.afterFrame - first) % step != 0) {
    error = bad + "frame " + frame + " is not among the frames rendered" + form;
    return false;
  }
  return true;
}

PressResult pressAsUser(HostSession& host, const Press& press) {
  const std::string who = host.registration().name.empty() ? "the plug-in" : host.registration().name;
  const std::string said = "--press " + nmbos::printableName(press.text) + ": ";
  // The look of the moment decides: a button it hides is one no user can click.
  if (const std::string hidden = host.hiddenButtonProblem(press.key); !hidden.empty())
    return {2, "bad " + said + hidden};
  size_t dialogsBefore = nmbos::dialogHistory().size();
  const size_t scriptsBefore = host.scriptLog().size();
  const size_t outcomesBefore = host.outcomes.size();
  const std::string handOffBefore = environment(kHandOffVariable);

  const CommandResult r = host.pressButton(press.key);
  if (r.err) return {3, said + r.message};

  // What the press did that the host can see.
  A_long flags = 0;
  std::string returned;
  for (size_t i = host.outcomes.size(); i > outcomesBefore; --i)
    if (host.outcomes[i - 1].cmd == PF_Cmd_USER_CHANGED_PARAM) {
      flags = host.outcomes[i - 1].outFlags;
      returned = host.outcomes[i - 1].returnMessage;
      break;
    }
  const bool scripts = host.scriptLog().size() > scriptsBefore;
  const std::vector<nmbos::DialogRecord> dialogs = nmbos::dialogHistory();
  if (dialogs.size() < dialogsBefore) dialogsBefore = 0;  // the history was cleared meanwhile
  // An answer a dialog could not give (a save dialog's filter it lacks) is a
  // bad option: the dialog returned as cancelled, and nothing was done.
  for (size_t i = dialogsBefore; i < dialogs.size(); ++i)
    if (!dialogs[i].refusal.empty())
      return {2, said + "the dialog \"" + nmbos::printableName(dialogs[i].title) + "\" " + dialogs[i].refusal +
                     "; " + who + " did nothing"};
  // The press ends with the plug-in's own window saying how it went: one
  // that offers a single button tells why the action did not run, or
  // stopped (a finished export offers its hand-off as well).
  const nmbos::DialogRecord* last = nullptr;
  for (size_t i = dialogsBefore; i < dialogs.size(); ++i)
    if (dialogs[i].kind == nmbos::DialogKind::Message) last = &dialogs[i];
  // A warning after a press that acted says how it went (a preset loaded with
  // values it could not keep as written), not that it did not run.
  const bool acted = scripts || (flags & (PF_OutFlag_FORCE_RERENDER | PF_OutFlag_REFRESH_UI));
  if (last && tellsOnly(*last) && !(acted && warnsOnly(*last)))
    return {3, said + who + " could not do it: " + oneLine(last->text)};
  // A question answered Cancel that the press ended at: the user kept what
  // was there (an export's overwrite question), and is told the press did
  // nothing.
  if (!acted && last && last == &dialogs.back() && cancelledQuestion(*last))
    host.warn(said + "\"" + nmbos::printableName(last->answer) + "\" was answered to the question \"" +
              nmbos::printableName(last->title) + "\": the press stopped there and wrote nothing");
  // The host's message box, which says success as well as failure, tells
  // why the press did nothing when it did nothing else.
  if (!acted && !returned.empty() && (flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE))
    return {3, said + who + " could not do it: " + oneLine(returned)};

  // The hand-off to the render effect is a script this host does not run:
  // what it would do is said, as a command the user can run.
  const std::string handOff = environment(kHandOffVariable);
  if (scripts && !host.options().scriptEngine && !handOff.empty() && handOff != handOffBefore) {
    const size_t bar = handOff.find('|');
    const std::string token = handOff.substr(0, bar);
    const size_t bar2 = bar == std::string::npos ? bar : handOff.find('|', bar + 1);
    const std::string volume = bar2 == std::string::npos ? "" : handOff.substr(bar + 1, bar2 - bar - 1);
    std::string line = said + who + " hands " + (volume.empty() ? std::string("its export") : "\"" + volume + "\"") +
                       " to VortanRender through a host script, which this host does not run. To play it back as "
                       "the script would, run VortanRender on a layer of its own with the hand-off: " +
                       std::string(kHandOffVariable) + "=" + shellQuoted(handOff) +
                       " vortan_host -p VortanRender.so -s COMP --change " + shellQuoted("Export Handoff=" + token);
    host.warn(line);
  }
  return {};
}

std::string progressLine(const std::string& who, const std::string& title, const std::string& status,
                         std::string& shown) {
  const std::string text = oneLine(status);
  if (text.empty() || text == shown) return "";
  shown = text;
  return who + " progress \"" + title + "\": " + text;
}

}  // namespace vhost
