// Button presses given on the command line: "NAME" is pressed before the
// first frame, "NAME@N" once frame N is rendered (a simulation exists only
// once its frames have been rendered, and its Export works on it then).
#pragma once

#include "host.h"

#include <string>

namespace vhost {

struct Press {
  std::string text;     // as given
  std::string key;      // the button: name, label or #index
  int afterFrame = -1;  // -1: before the first frame
};

// Reads "NAME" or "NAME@N", where N is one of the frames the run renders
// (first to last by step), written in digits. False with the reason in the
// user's words.
bool parsePress(const std::string& text, int first, int last, int step, Press& press, std::string& error);

// What came of a press: code 0; 2 when the effect's look hides the button
// at the time of the press (a bad press, as one that names no button), or a
// dialog it opened could not give the answer set for it; or 3
// when the plug-in refused the press or reported that its action could not
// run; with the line that says why. The report is the last message window
// or box the press showed when it offers one button (a question offers
// more), or the host's message when the press did nothing else (no
// re-render or refresh asked for, no script run).
struct PressResult {
  int code = 0;
  std::string message;
};
PressResult pressAsUser(HostSession& host, const Press& press);

// The line a progress window's state gives the user when its status (or,
// without one, its text) differs from `shown`, the last said for the window;
// empty otherwise. `who` is the plug-in's name.
std::string progressLine(const std::string& who, const std::string& title, const std::string& status,
                         std::string& shown);

}  // namespace vhost
