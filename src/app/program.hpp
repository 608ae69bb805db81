// The program's pieces put into start-up: the autostart repair, the restore, the loaders
// and the command handler.
#pragma once

#include "app/commands.hpp"
#include "app/desktop_shell.hpp"
#include "app/startup.hpp"

namespace kr {

// `shell` outlives the program's run; `sources` builds every source of the run.
StartupPlugins program_plugins(DesktopShell& shell, SourceFactory sources);

}  // namespace kr
