// Back end of a device node of the kernel module.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "node_backend.h"

namespace zqgev {

namespace {

class DeviceNode final : public NodeBackend {
public:
	DeviceNode(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
	~DeviceNode() override
	{
		// A mapping holds the file open: unmapped first, the close is
		// the last reference and gives back what the file still holds.
		unmap_all();
		::close(fd_);
	}

	long ioctl(unsigned cmd, void *record) override { return node_ioctl(cmd, record); }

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
		// Asks for at least one byte because calloc may return null for size 0, which would be
		// reported as out of memory.
		void *p = std::calloc(1, n ? n : 1);
		if (!p)
			throw Error("out of memory", ENOMEM);
		return p;
	}
	void free(void *p) override { std::free(p); }
	std::string describe() const override { return path_; }

protected:
	long node_ioctl(unsigned cmd, void *record) override
	{
		int r = ::ioctl(fd_, cmd, record);
		return r < 0 ? -errno : r;
	}
	const uint8_t *node_mmap(size_t size, uint64_t offset, long *err) override
	{
		void *p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_,
				 static_cast<off_t>(offset));
		if (p == MAP_FAILED) {
			*err = -errno;
			return nullptr;
		}
		return static_cast<const uint8_t *>(p);
	}
	void node_munmap(const uint8_t *p, size_t size) override
	{
		::munmap(const_cast<uint8_t *>(p), size);
	}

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
