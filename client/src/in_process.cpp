// Back end of the module running in this process over hostkernel.
#include <sys/mman.h>

#include <cerrno>
#include <mutex>

#include <cstring>

#include "hostkernel/harness.h"
#include "node_backend.h"
#include "qel_filter.h"
#include "zqgev/in_process.h"

namespace zqgev {

namespace {

// Guards g_users together with loading and unloading, so that one back end cannot unload the
// module while another is opening its node.
std::mutex g_mutex;
unsigned g_users = 0;

class InProcess final : public Backend {
public:
	explicit InProcess(unsigned minor) : minor_(minor)
	{
		std::lock_guard<std::mutex> g(g_mutex);
		if (g_users == 0) {
			int r = hk::load_module();
			if (r != 0)
				throw Error("loading the module in-process failed "
					    "(errno " + std::to_string(-r) + ")",
					    -r);
		}
		int err = 0;
		file_ = hk::open(ZQGEV_MAJOR, minor, &err);
		if (!file_) {
			// A constructor that throws gets no destructor call, so a module loaded just above is
			// unloaded here. For the same reason g_users is raised only after the open succeeded.
			if (g_users == 0)
				hk::unload_module();
			throw Error("opening node 120:" + std::to_string(minor) +
					    " of the in-process module failed (errno " +
					    std::to_string(-err) + ")",
				    -err);
		}
		g_users++;
	}

	~InProcess() override
	{
		std::lock_guard<std::mutex> g(g_mutex);
		// The close has to come first: unload_module() does nothing but return -EBUSY while a file
		// is open.
		hk::close(file_);
		if (--g_users == 0)
			hk::unload_module();
	}

	long ioctl(unsigned cmd, void *record) override
	{
		return hk::ioctl(file_, cmd, record);
	}
	long read(void *buffer, size_t count) override
	{
		return hk::read(file_, buffer, count, 0);
	}
	// The caller's memory is lent to hostkernel as user memory for the
	// read, so the module's copy_to_user lands in it directly.
	long read_into(void *dst, size_t count) override
	{
		if (!hk::user_lend(dst, count))
			return Backend::read_into(dst, count);
		long r = hk::read(file_, dst, count, 0);
		hk::user_unlend(dst);
		return r;
	}
	std::string module_parameter(const char *name) const override
	{
		return hk::module_param_value(name);
	}
	// The module's block itself, in this process's memory.
	bool can_lend() const override { return true; }
	bool stop_waits_for_loans() const override { return true; }
	long borrow(unsigned slot, long timeout_ms, Loan &loan) override
	{
		if (slot >= kMaxSlots)
			return -ENOENT;
		qel_lent_block b;
		int r = qel_borrow_block(static_cast<uint8_t>(slot), timeout_ms, &b);
		static_assert(sizeof b.info == sizeof loan.info);
		std::memcpy(&loan.info, b.info, sizeof loan.info);
		loan.slot = b.cam_nr;
		if (r != 0 && r != -EIO)
			return r;
		loan.payload = b.payload;
		loan.bytes = b.copy_bytes;
		loan.line = b.copy_line;
		loan.stride = b.copy_stride;
		loan.lines = b.copy_lines;
		loan.generation = b.generation;
		loan.pool_index = b.pool_index;
		return r;
	}
	long give_back(const Loan &loan) override
	{
		qel_lent_block b;
		std::memset(&b, 0, sizeof b);
		b.payload = loan.payload;
		b.generation = loan.generation;
		b.pool_index = loan.pool_index;
		b.cam_nr = loan.slot;
		return qel_give_back_block(&b);
	}
	void *alloc(size_t n) override
	{
		// hk::user_alloc gives up the process when memory runs out; a
		// client wants an error instead, so the room is tried first.
		size_t probe = (n ? n : 1) + (size_t(2) << 20);
		void *p = mmap(nullptr, probe, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);
		if (p == MAP_FAILED)
			return nullptr;
		munmap(p, probe);
		return hk::user_alloc(n ? n : 1);
	}
	void free(void *p) override { hk::user_free(p); }
	std::string describe() const override
	{
		return "the in-process module (node 120:" + std::to_string(minor_) +
		       ")";
	}

	hk::File *file() const { return file_; }

private:
	unsigned minor_;
	hk::File *file_ = nullptr;
};

// The in-process module reached as a device node is: blocks are lent
// through the node's commands and its mapping of the pool, as a program
// that opens a real node gets them.  Commands, reads and user memory are
// InProcess's.
class InProcessNode final : public NodeBackend {
public:
	explicit InProcessNode(unsigned minor) : inner_(minor) {}
	~InProcessNode() override { unmap_all(); }

	long ioctl(unsigned cmd, void *record) override { return inner_.ioctl(cmd, record); }
	long read(void *buffer, size_t count) override { return inner_.read(buffer, count); }
	long read_into(void *dst, size_t count) override { return inner_.read_into(dst, count); }
	void *alloc(size_t n) override { return inner_.alloc(n); }
	void free(void *p) override { inner_.free(p); }
	std::string describe() const override { return inner_.describe() + ", lending as a node"; }
	std::string module_parameter(const char *name) const override
	{
		return inner_.module_parameter(name);
	}

protected:
	// The records must be user memory of hostkernel's.
	long node_ioctl(unsigned cmd, void *record) override
	{
		size_t n = cmd == GEV_IOC_BORROW_BLOCK ? sizeof(GevBorrowBlock)
			   : cmd == GEV_IOC_GIVE_BACK_BLOCK ? sizeof(GevGiveBackBlock)
							    : 0;
		if (!n)
			return inner_.ioctl(cmd, record);
		void *u = hk::user_alloc(n);
		std::memcpy(u, record, n);
		long r = inner_.ioctl(cmd, u);
		std::memcpy(record, u, n);
		hk::user_free(u);
		return r;
	}
	const uint8_t *node_mmap(size_t size, uint64_t offset, long *err) override
	{
		int e = 0;
		void *p = hk::mmap_file(inner_.file(), size, false, true, offset, &e);
		*err = e;
		return static_cast<const uint8_t *>(p);
	}
	void node_munmap(const uint8_t *p, size_t) override
	{
		hk::munmap_file(const_cast<uint8_t *>(p));
	}

private:
	InProcess inner_;
};

} // namespace

std::unique_ptr<Backend> open_in_process(unsigned minor)
{
	return std::make_unique<InProcess>(minor);
}

std::unique_ptr<Backend> open_in_process_node(unsigned minor)
{
	return std::make_unique<InProcessNode>(minor);
}

std::vector<std::string> take_kernel_log()
{
	std::vector<std::string> out;
	for (const hk::LogLine &l : hk::take_log()) {
		// Appended piece by piece: "<" + to_string(...) inserts at the
		// front of a temporary, which GCC 12 at -O3 misreads as an
		// overlapping memcpy (-Wrestrict, GCC bug 105329).
		std::string line;
		if (l.level >= 0) {
			line += '<';
			line += std::to_string(l.level);
			line += '>';
		}
		line += l.text;
		out.push_back(std::move(line));
	}
	return out;
}

} // namespace zqgev
