// The answers given to the plug-in's dialogs (--dialog "key=answer", the
// scene's "dialog_answers"): a key is a dialog's title as the dialog shows it
// or a dialog kind. A key written all in lower-case letters is taken for a
// kind, so a misspelt kind ("opn") is refused instead of waiting for a dialog
// of that title that never comes. As each dialog opens, an answer it cannot
// take for one of its buttons; after a run, the answers no dialog read.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vhost {

// The kinds a key may name, in the order they are listed to the user.
const std::vector<std::string>& dialogKinds();

// Empty when the key is a title, a kind or "*"; else why it is refused,
// listing the kinds.
std::string dialogKeyProblem(const std::string& key);

// The file a save dialog's answer names: "path", or "path|N" (N the filter
// chosen, digits) without its "|N".
std::string saveAnswerPath(const std::string& answer);

// Why a save dialog could not return `answer`, or nothing could be saved
// under it: a save dialog returns a file's name, never a folder's (one that
// ends in "/", an existing folder, the output folder); it picks a name in a
// folder that exists, and the answer's folder does not (nor will it:
// `madeFolder` is the folder the host makes for its frames, with its
// parents, before the plug-in can save anything); or that folder takes no
// new file. Empty for an answer a save dialog can give, a cancel among them.
std::string saveAnswerProblem(const std::string& answer, const std::string& madeFolder);

// From now on, each dialog but a progress window refuses as it opens, before
// the plug-in acts on any answer: an answer that names none of its buttons
// (never taken for another button), and no answer at all while an answer
// under a title no dialog has read so far waits (a misspelt title: the
// dialog would take its default). `refuse` is given why, starting
// "--dialog key=answer: ", and ends the run. `answered`: every answer set.
void refuseMisreadAnswers(const std::map<std::string, std::string>& answered, void (*refuse)(const std::string& why));

// Of the given keys, those no dialog shown so far took its answer from:
// each dialog reads the answer under its title, else under its kind, else
// under "*", among all the answers set (the keys of `answered`).
std::vector<std::string> unreadDialogAnswers(const std::vector<std::string>& keys,
                                             const std::map<std::string, std::string>& answered);

}  // namespace vhost
