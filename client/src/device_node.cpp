// Back end of a device node of the kernel module.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqgev/zqgev.h"

namespace zqgev {

namespace {

class DeviceNode final : public Backend {
public:
	DeviceNode(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
	~DeviceNode() override { ::close(fd_); }

	long ioctl(unsigned cmd, void *record) override
	{
		int r = ::ioctl(fd_, cmd, record);
		return r < 0 ? -errno : r;
	}

	long read(void *buffer, size_t count) override
	{
		// The module answers 0 or -errno, never a byte count.
		ssize_t r = ::read(fd_, buffer, count);
		return r < 0 ? -errno : 0;
	}

	// Plain memory is what read(2) takes anyway.
	long read_into(void *dst, size_t count) override { return read(dst, count); }

	void *alloc(size_t n) override
	{
		void *p = std::calloc(1, n ? n : 1);
		if (!p)
			throw Error("out of memory", ENOMEM);
		return p;
	}
	void free(void *p) override { std::free(p); }
	std::string describe() const override { return path_; }

private:
	int fd_;
	std::string path_;
};

} // namespace

std::unique_ptr<Backend> open_device_node(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		std::string why;
		if (e == ENOENT)
			why = "no such file: make the nodes with `sudo zqgev nodes`"
			      " (or mknod " + path + " c 120 <slot>)";
		else if (e == ENXIO || e == ENODEV)
			why = "the zqgevmodule kernel module is not loaded";
		else if (e == EACCES || e == EPERM)
			why = "permission denied: the node's group or mode does not "
			      "let you open it";
		else
			why = std::strerror(e);
		throw Error("cannot open " + path + ": " + why, e);
	}
	return std::make_unique<DeviceNode>(fd, path);
}

} // namespace zqgev
