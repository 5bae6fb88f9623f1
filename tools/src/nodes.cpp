// zqgev nodes: makes /dev/zqgev0..49 for the kernel module, which registers
// major 120 but makes no node itself.  udev runs it when the module loads
// and, with --remove, when it goes.
#include "nodes.h"

#include <iostream>

#include "command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "zqgev/zqgev.h"

namespace zqgev::tools {
namespace {

// Used three ways below: to make the device numbers, to look the driver up in /proc/devices, and
// to tell which nodes may be removed.
constexpr unsigned kMajor = 120;
constexpr mode_t kMode = 0660;
constexpr const char *kDriver = "zqgevmodule";

// The group as a gid: a name from the group database, or a number.
bool group_id(const std::string &g, gid_t &gid, std::ostream &err)
{
	// An empty string would pass the digits test below and come out of strtoul as 0, the root
	// group.
	if (g.empty()) {
		err << "zqgev nodes: empty --group\n";
		return false;
	}
	// All digits means a gid, used without asking the group database, so a group whose name is
	// only digits can't be given by name.
	if (g.find_first_not_of("0123456789") == std::string::npos) {
		errno = 0;
		unsigned long v = std::strtoul(g.c_str(), nullptr, 10);
		// strtoul reports overflow through errno. The highest gid_t value is refused too, because
		// chown takes it as "leave the group unchanged".
		if (errno || v >= static_cast<gid_t>(-1)) {
			err << "zqgev nodes: group number " << g << " out of range\n";
			return false;
		}
		gid = static_cast<gid_t>(v);
		return true;
	}
	// getgrnam_r puts the entry's strings into this buffer and returns ERANGE when they don't fit.
	// The size then doubles from 4096 up to at most 1 MiB.
	std::vector<char> buf(4096);
	struct group gr, *res = nullptr;
	int r;
	while ((r = getgrnam_r(g.c_str(), &gr, buf.data(), buf.size(), &res)) == ERANGE &&
	       buf.size() < (1u << 20))
		buf.resize(buf.size() * 2);
	// A name that isn't found gives r == 0 with a null res; a non-zero r is a failed lookup, and
	// its reason goes into the message.
	if (r != 0 || !res) {
		err << "zqgev nodes: no group \"" << g << "\""
		    << (r ? std::string(" (") + std::strerror(r) + ")" : std::string())
		    << ": create it (groupadd " << g << ") or name another with --group\n";
		return false;
	}
	gid = res->gr_gid;
	return true;
}

// Who holds major 120, from /proc/devices: empty when nobody does (or
// /proc is not there).
std::string major_owner()
{
	// Character and block majors are numbered separately, so a block driver on 120 is no conflict
	// and only the lines under the character heading count. A line "120 zqgevmodule" there returns
	// "zqgevmodule".
	std::ifstream in("/proc/devices");
	std::string line;
	bool chr = false;
	while (std::getline(in, line)) {
		if (line == "Character devices:") {
			chr = true;
			continue;
		}
		if (line.empty() || line == "Block devices:") {
			if (chr)
				break;
			continue;
		}
		if (!chr)
			continue;
		std::istringstream ls(line);
		unsigned major;
		std::string name;
		if (ls >> major >> name && major == kMajor)
			return name;
	}
	return {};
}

// Takes the error number as a value, so callers pass errno before another call can change it.
std::string why(int e)
{
	std::string s = std::strerror(e);
	if (e == EPERM || e == EACCES)
		s += " (run as root)";
	return s;
}

// Compares the whole device number: zqgev3 has to be 120:3, and 120:4 under that name is refused.
bool ours(const struct stat &st, unsigned minor_nr)
{
	return S_ISCHR(st.st_mode) && st.st_rdev == makedev(kMajor, minor_nr);
}

// Owner root, the group, mode 0660; never through a symbolic link.
int set_access(int dirfd, const std::string &name, gid_t gid)
{
	// Owner and group come before the mode. If this fails, a new node stays at 0600 and no wrong
	// group gets access.
	if (fchownat(dirfd, name.c_str(), 0, gid, AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	if (fchmodat(dirfd, name.c_str(), kMode, AT_SYMLINK_NOFOLLOW) == 0)
		return 0;
	// glibc does this through /proc; without it, the node was just seen
	// to be no link, in a directory that only root writes to.
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return errno;
	return fchmodat(dirfd, name.c_str(), kMode, 0) == 0 ? 0 : errno;
}

} // namespace

// Checks the settings first, then goes through every slot on its own: a failure is reported and
// counted in bad, and the loop carries on with the next slot.
int run_nodes(const NodesOptions &o, std::ostream &out, std::ostream &err)
{
	gid_t gid = 0;
	// Removal needs no group, so it still works after the group has been deleted; gid then stays
	// unused.
	if (!o.remove && !group_id(o.group, gid, err))
		return 2;
	// The calls below work relative to this descriptor, so they stay in the same directory even if
	// its path is changed meanwhile.
	int dirfd = open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		err << "zqgev nodes: cannot open " << o.dir << ": " << std::strerror(errno) << "\n";
		return 2;
	}
	// Serves the messages only; the slash is added when it is missing, so "/dev" and "/dev/" both
	// print "/dev/zqgev0".
	std::string base = o.dir;
	if (base.empty() || base.back() != '/')
		base += '/';

	if (!o.remove) {
		// Nodes of another driver's major would hand that driver to the group.
		std::string owner = major_owner();
		if (!owner.empty() && owner != kDriver) {
			err << "zqgev nodes: character major " << kMajor << " belongs to \"" << owner
			    << "\", not " << kDriver << ": no nodes made\n";
			close(dirfd);
			return 1;
		}
		// An unloaded driver is only a warning: the nodes are still made, and the exit status
		// doesn't change for it.
		if (owner.empty())
			err << "zqgev nodes: " << kDriver << " is not loaded (no \"" << kMajor << " "
			    << kDriver << "\" in /proc/devices): the nodes open once it is\n";
	}

	unsigned made = 0, kept = 0, removed = 0, bad = 0;
	for (unsigned n = 0; n < kMaxSlots; n++) {
		const std::string name = "zqgev" + std::to_string(n);
		const std::string path = base + name;
		struct stat st;
		// Links are not followed, so a symbolic link under the name is judged as a link and fails
		// the device tests below. ENOENT is the one error that means the name is free.
		bool exists = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
		if (!exists && errno != ENOENT) {
			err << "zqgev nodes: " << path << ": " << why(errno) << "\n";
			bad++;
			continue;
		}
		if (o.remove) {
			if (!exists)
				continue;
			// Only the major is compared here, not the minor: zqgev3 with number 120:7 is removed
			// as well, though making nodes would refuse it.
			if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kMajor) {
				err << "zqgev nodes: " << path << " is not a node of " << kDriver
				    << " (major " << kMajor << "): left as it is\n";
				bad++;
			} else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
				err << "zqgev nodes: cannot remove " << path << ": " << why(errno) << "\n";
				bad++;
			} else {
				removed++;
			}
			continue;
		}
		if (!exists) {
			// Made root-only first: the group and mode come after the owner.
			if (mknodat(dirfd, name.c_str(), S_IFCHR | 0600, makedev(kMajor, n)) == 0) {
				made++;
			} else if (errno != EEXIST ||
				   fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
				err << "zqgev nodes: cannot make " << path << ": " << why(errno) << "\n";
				bad++;
				continue;
			} else {
				// Something else made the name between the two calls. The second fstatat has
				// refilled st, so the check below judges what is there now.
				exists = true;
			}
		}
		if (exists) {
			if (!ours(st, n)) {
				err << "zqgev nodes: " << path << " exists and is not character device "
				    << kMajor << ":" << n << ": left as it is\n";
				bad++;
				continue;
			}
			kept++;
		}
		// Runs for new and existing nodes alike, so a second run with another --group moves all of
		// them. The chmod inside also overrides what the umask took from a new node. A node that
		// fails here is already in made or kept and counts in bad too.
		if (int e = set_access(dirfd, name, gid)) {
			err << "zqgev nodes: cannot set group and mode of " << path << ": " << why(e) << "\n";
			bad++;
		}
	}
	close(dirfd);

	// The mode is printed in octal after a literal 0, giving 0660; std::dec then puts the stream
	// back for the counts.
	if (o.remove)
		out << "zqgev nodes: " << removed << " nodes of major " << kMajor << " removed from "
		    << o.dir << "\n";
	else
		out << "zqgev nodes: " << base << "zqgev0.." << kMaxSlots - 1 << " (major " << kMajor
		    << ", minor = slot), group " << o.group << ", mode 0" << std::oct << kMode
		    << std::dec << ": " << made << " made, " << kept << " already there\n";
	if (bad) {
		err << "zqgev nodes: FAILED: " << bad << " of " << kMaxSlots << " names not as asked\n";
		return 1;
	}
	return 0;
}

// Parsing runs nothing itself: the callback stores a closure in run, which the caller invokes
// later. run is captured by reference and has to outlive the parse.
void add_nodes_command(CLI::App &app, Runner &run)
{
	// CLI11 writes the parsed values into this object, and the closures share its ownership, so it
	// is still alive when the command runs after this function has returned.
	auto no = std::make_shared<NodesOptions>();
	CLI::App *nd = app.add_subcommand(
		"nodes", "Make the kernel module's device nodes /dev/zqgev0..49 (major 120, "
			 "minor = slot, group video, mode 0660), or remove them");
	nd->footer("Exit status: 0 every node is as asked; 1 some node is not (told why); 2 bad "
		   "options.");
	nd->add_flag("--remove", no->remove, "remove the nodes instead (those of major 120 only)");
	nd->add_option("--group", no->group, "group of the nodes (name or number)")
		->capture_default_str();
	nd->add_option("--dir", no->dir, "directory of the nodes")->capture_default_str();
	nd->callback([no, &run] { run = [no] { return run_nodes(*no, std::cout, std::cerr); }; });
}

} // namespace zqgev::tools
