// Where the program finds its own files: the folder of the running
// executable, beside which the watcher plug-in lies (and the settings file,
// when one is there); the user's data folder "TELVOR DMS", which holds the
// media database, the thumbnails, the shared-folder list and, when the
// session has no runtime folder, the control socket; and the user's
// configuration folder "TELVOR DMS", which holds the settings file otherwise.
// The server and dmsctl both ask here, so they always agree.
#pragma once

#include <string>

// The folder of the running executable (from /proc/self/exe), without the
// trailing '/'; "." when it cannot be read.
std::string ExecutableFolder();

// "$XDG_DATA_HOME/TELVOR DMS", or, with XDG_DATA_HOME unset or empty,
// "<home>/.local/share/TELVOR DMS": home is $HOME, or the user's home folder
// from the user database when HOME is unset or empty, or "/tmp" when the
// user database has none. Not created here.
std::string DataFolder();

// "$XDG_CONFIG_HOME/TELVOR DMS", or, with XDG_CONFIG_HOME unset or empty,
// "<home>/.config/TELVOR DMS", home as for DataFolder. Not created here.
std::string ConfigFolder();
