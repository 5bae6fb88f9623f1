// The subcommands of zqgev: each adds itself, with its own options, to the
// command line; main() parses and runs the one that was named.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace zqgev::tools {

// What runs a parsed subcommand; its result is the exit status.
using Runner = std::function<int()>;

// Thrown by a subcommand's callback for an option error found after
// parsing: main() prints "zqgev <command>: <what>" and exits 2.
struct OptionError {
	std::string what;
};

void add_demo_command(CLI::App &app, Runner &run);
void add_camsim_command(CLI::App &app, Runner &run);
void add_grab_command(CLI::App &app, Runner &run);
void add_nodes_command(CLI::App &app, Runner &run);
void add_cameras_command(CLI::App &app, Runner &run);

// The exit statuses of a command that grabs, for its --help.
constexpr const char *kGrabExitCodes =
	"Exit status: 0 every frame asked for was delivered complete (or the losses stayed "
	"within --allow-loss); 1 frames were lost or the grab failed; 2 bad options or "
	"settings; 130 a signal (SIGINT, SIGTERM) ended it before the frames asked for were in.";

} // namespace zqgev::tools
