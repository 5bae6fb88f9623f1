// zqgev: the command line of zqgevmodule.  Each subcommand adds itself with
// its own options (command.h); this parses, runs the one named and turns
// every option error into one line and exit status 2.
#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>

#include "command.h"

#ifndef ZQGEV_VERSION
#error "ZQGEV_VERSION names the version of zqgev"
#endif

namespace {

using namespace zqgev::tools;

// The subcommand the command line names: its first word that is not an
// option; empty when there is none.
std::string named_command(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		if (argv[i][0] != '-')
			return argv[i];
	return {};
}

std::string one_line(std::string s)
{
	for (char &c : s)
		if (c == '\n')
			c = ' ';
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"zqgev: GigE Vision streams through zqgevmodule"};
	app.set_version_flag("--version", "zqgev " ZQGEV_VERSION);
	std::string footer = "Run zqgev COMMAND --help for a command's options and exit status.";
#if defined(ZQGEV_CLI_SLIM) && defined(ZQGEV_WITH_CAMERA)
	footer += " This build has only camsim, cameras, grab --device and nodes, and saves no "
		  "frames.";
#elif defined(ZQGEV_CLI_SLIM)
	footer += " This build has only camsim, grab --device and nodes, and saves no frames.";
#endif
	app.footer(footer);
	app.require_subcommand(1);

	Runner run;
#ifndef ZQGEV_CLI_SLIM
	add_demo_command(app, run);
#endif
	add_camsim_command(app, run);
	add_grab_command(app, run);
	add_nodes_command(app, run);
#ifdef ZQGEV_WITH_CAMERA
	add_cameras_command(app, run);
#endif

	// Counts and sizes are never negative: CLI11 would wrap "-1" into the
	// largest unsigned value.
	CLI::Validator not_negative(
		[](std::string &v) -> std::string {
			if (v.find_first_not_of(" \t") != std::string::npos &&
			    v[v.find_first_not_of(" \t")] == '-')
				return v + " is negative: give a number of 0 or more";
			return {};
		},
		"");
	std::string names;
	const std::string cmd = named_command(argc, argv);
	bool known = false;
	for (CLI::App *sub : app.get_subcommands({})) {
		names += (names.empty() ? "" : ", ") + sub->get_name();
		known = known || sub->get_name() == cmd;
		for (CLI::Option *opt : sub->get_options())
			if (opt->get_type_name().rfind("UINT", 0) == 0)
				opt->check(not_negative);
	}

	const std::string me = known ? "zqgev " + cmd : "zqgev";
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForVersion &e) {
		return app.exit(e);
	} catch (const OptionError &e) {
		std::cerr << me << ": " << e.what << "\n";
		return 2;
	} catch (const CLI::ParseError &e) {
		if (!known && !cmd.empty())
			std::cerr << "zqgev: unknown command \"" << cmd << "\": the commands are "
				  << names << "\n";
		else if (cmd.empty() && dynamic_cast<const CLI::RequiredError *>(&e))
			std::cerr << "zqgev: give a command: " << names
				  << " (zqgev --help tells more)\n";
		else
			std::cerr << me << ": " << one_line(e.what()) << "\n";
		return 2;
	}
	if (!run)
		return 2;
	try {
		return run();
	} catch (const std::bad_alloc &) {
		std::cerr << me << ": out of memory\n";
		return 1;
	} catch (const std::exception &e) {
		std::cerr << me << ": " << e.what() << "\n";
		return 1;
	}
}
