// The kinds of file dialog the shell shows, as the commands that hold user files to the paths
// a dialog gave name them.
#pragma once

namespace halvo::shell {

// A path one kind of dialog answered grants nothing for the other: an open dialog's answer may be
// read, a save dialog's answer written.
enum class FileDialog { Open, Save };

}  // namespace halvo::shell
