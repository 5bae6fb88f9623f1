// zqgev nodes: the device nodes of the kernel module, /dev/zqgev0..49.
#pragma once

#include <iosfwd>
#include <string>

namespace zqgev::tools {

struct NodesOptions {
	std::string dir = "/dev";
	std::string group = "video"; // a name or a number
	bool remove = false;
};

// Makes (or, with remove, deletes) DIR/zqgevN for every slot N: character
// device major 120, minor N, owner root, the group, mode 0660.  Existing
// nodes of the right number get owner, group and mode set again; anything
// else under such a name is left alone and reported.  0 when every node
// is as asked, 1 when some is not, 2 on bad settings.
int run_nodes(const NodesOptions &o, std::ostream &out, std::ostream &err);

} // namespace zqgev::tools
