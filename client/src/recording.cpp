// Recordings on disk: the writer thread behind its bounded queue, and the
// reader.  Every number in the index is little-endian, written byte by byte
// so that a recording reads the same on any host.
#include "zqgev/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

namespace zqgev {

namespace {

// Eight characters without a terminating zero, so it is compared with memcmp.
constexpr char kMagic[8] = {'Z', 'Q', 'G', 'E', 'V', 'R', 'E', 'C'};

// Lowest byte first: 0x0102 in two bytes is stored as 02 01. Bits of v beyond the given width are
// dropped, and bytes may be at most 8.
void put(uint8_t *p, uint64_t v, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t *p, unsigned bytes)
{
	uint64_t v = 0;
	// Each byte is widened before the shift, because shifts go up to 56 bits.
	for (unsigned i = 0; i < bytes; i++)
		v |= uint64_t(p[i]) << (8 * i);
	return v;
}

// Uses errno as it stands, so it belongs directly after the call that failed.
std::string sys_error(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

// The whole buffer, or false with errno set.
bool write_all(int fd, const uint8_t *p, size_t n)
{
	while (n) {
		ssize_t r = ::write(fd, p, n);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		// A write that takes nothing sets no errno; EIO gives the caller a reason and keeps the
		// loop from spinning.
		if (r == 0) {
			errno = EIO;
			return false;
		}
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// Two codes are enough, since push admits no other outcomes.
uint8_t status_code(Outcome o) { return o == Outcome::incomplete ? IMAGE_INCOMPLETE : IMAGE_OK; }

// Writes one index entry at fixed offsets. decode must match it byte for byte, and a changed
// layout needs a new kRecordingVersion, by which the reader refuses files it cannot read.
void encode(const RecordedFrame &f, uint8_t *e)
{
	// The gaps at bytes 51 and 78 to 79 are stored as zeros.
	std::memset(e, 0, kRecordingEntryBytes);
	const GevBlockInfo &i = f.info;
	put(e + 0, f.sequence, 8);
	put(e + 8, f.offset, 8);
	put(e + 16, f.size, 8);
	put(e + 24, f.host_time_ns, 8);
	put(e + 32, i.block_id, 8);
	put(e + 40, i.timestamp, 8);
	put(e + 48, f.camera, 2);
	e[50] = status_code(f.outcome);
	put(e + 52, i.pixel_format, 4);
	put(e + 56, i.size_x, 4);
	put(e + 60, i.size_y, 4);
	put(e + 64, i.offset_x, 4);
	put(e + 68, i.offset_y, 4);
	put(e + 72, i.padding_x, 2);
	put(e + 74, i.padding_y, 2);
	put(e + 76, i.payload_type, 2);
	put(e + 80, i.missing_packets, 4);
	put(e + 84, i.lost_blocks_before, 4);
	put(e + 88, i.chunk_length, 4);
	put(e + 92, i.chunk_layout_id, 4);
	put(e + 96, i.requested_packets, 4);
	put(e + 100, i.resent_packets, 4);
	put(e + 104, i.bytes_received, 4);
	put(e + 108, i.late_packets, 4);
}

// The reverse of encode; e must hold a full entry. A status other than IMAGE_INCOMPLETE is read as
// ok.
RecordedFrame decode(const uint8_t *e)
{
	RecordedFrame f;
	GevBlockInfo &i = f.info;
	f.sequence = get(e + 0, 8);
	f.offset = get(e + 8, 8);
	f.size = get(e + 16, 8);
	f.host_time_ns = get(e + 24, 8);
	i.block_id = get(e + 32, 8);
	i.timestamp = get(e + 40, 8);
	f.camera = static_cast<uint16_t>(get(e + 48, 2));
	f.outcome = e[50] == IMAGE_INCOMPLETE ? Outcome::incomplete : Outcome::ok;
	i.pixel_format = static_cast<uint32_t>(get(e + 52, 4));
	i.size_x = static_cast<uint32_t>(get(e + 56, 4));
	i.size_y = static_cast<uint32_t>(get(e + 60, 4));
	i.offset_x = static_cast<uint32_t>(get(e + 64, 4));
	i.offset_y = static_cast<uint32_t>(get(e + 68, 4));
	i.padding_x = static_cast<uint16_t>(get(e + 72, 2));
	i.padding_y = static_cast<uint16_t>(get(e + 74, 2));
	i.payload_type = static_cast<uint16_t>(get(e + 76, 2));
	i.missing_packets = static_cast<uint32_t>(get(e + 80, 4));
	i.lost_blocks_before = static_cast<uint32_t>(get(e + 84, 4));
	i.chunk_length = static_cast<uint32_t>(get(e + 88, 4));
	i.chunk_layout_id = static_cast<uint32_t>(get(e + 92, 4));
	i.requested_packets = static_cast<uint32_t>(get(e + 96, 4));
	i.resent_packets = static_cast<uint32_t>(get(e + 100, 4));
	i.bytes_received = static_cast<uint32_t>(get(e + 104, 4));
	i.late_packets = static_cast<uint32_t>(get(e + 108, 4));
	return f;
}

// A directory for a new recording: made, or taken when it is empty.
void make_directory(const std::string &dir)
{
	if (dir.empty())
		throw Error("no directory given for the recording");
	// Trying to create first leaves no gap between a check and the creation. An existing path is
	// looked at further below.
	if (::mkdir(dir.c_str(), 0755) == 0)
		return;
	if (errno != EEXIST)
		throw Error(sys_error("cannot create " + dir), errno);
	DIR *d = ::opendir(dir.c_str());
	if (!d)
		throw Error(sys_error("cannot open " + dir), errno);
	bool empty = true;
	while (dirent *e = ::readdir(d))
		if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
			empty = false;
	::closedir(d);
	if (!empty)
		throw Error(dir + " is not empty: a recording goes into a new or empty directory",
			    EEXIST);
}

// A tab or line break in a name or error text would split a row of the text files. The cast to
// unsigned keeps bytes from 0x80 up, and so UTF-8, intact.
std::string one_line(std::string s)
{
	for (char &c : s)
		if (static_cast<unsigned char>(c) < 0x20)
			c = ' ';
	return s;
}

// Wall-clock time, which can jump when the clock is set; the order of frames comes from their
// sequence.
uint64_t realtime_ns()
{
	timespec t{};
	::clock_gettime(CLOCK_REALTIME, &t);
	return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

} // namespace

// State shared by the pushing threads, the writer thread and close. m guards the queue, the spare
// buffers, the counters, the flags and the statistics. The directory, cameras, options and
// descriptors are set before the thread starts and are used without the lock.
struct RecordingWriter::Impl {
	// A frame waiting to be written, with its own copy of the pixels, so the caller's buffer is
	// free once push returns.
	struct Item {
		RecordedFrame frame;
		std::vector<uint8_t> bytes;
	};

	std::string dir;
	std::vector<RecordedCamera> cameras;
	Options options;
	int data_fd = -1, index_fd = -1;

	mutable std::mutex m;
	std::condition_variable cv;
	std::deque<Item> queue;
	std::vector<std::vector<uint8_t>> spare; // buffers to fill again
	// Includes frames still being copied in and the one being written, not just those in the
	// queue.
	uint64_t queued_bytes = 0;
	uint64_t next_sequence = 0;
	// closing refuses new frames while the queue drains, closed makes a second close return,
	// failed ends writing to the data file, and index_broken ends writing to the index.
	bool closing = false, closed = false, failed = false, index_broken = false;
	// Pushes past the check and still copying: the writer waits for them
	// before it ends, so a frame taken in is written, never lost uncounted.
	unsigned in_flight = 0;
	RecordingStats stats;
	std::thread thread;

	void run();
	// Takes m itself, so it must be called without the lock. The first error is kept, as later
	// ones tend to follow from it.
	void fail(const std::string &what)
	{
		std::lock_guard<std::mutex> l(m);
		if (stats.error.empty())
			stats.error = what;
		failed = true;
	}
};

RecordingWriter::RecordingWriter(const std::string &dir, std::vector<RecordedCamera> cameras)
	: RecordingWriter(dir, std::move(cameras), Options{})
{
}

// Creates the directory, the camera list, the data file and the index with its header, and starts
// the thread last, when all that run uses is in place.
RecordingWriter::RecordingWriter(const std::string &dir, std::vector<RecordedCamera> cameras,
				 Options options)
	: impl_(std::make_unique<Impl>())
{
	// An index entry stores the camera's number in two bytes.
	if (cameras.empty() || cameras.size() > 0xFFFF)
		throw Error("a recording needs 1 to 65535 cameras");
	if (options.queue_frames == 0 || options.queue_bytes == 0)
		throw Error("the recording queue needs room for at least one frame");
	Impl &s = *impl_;
	s.dir = dir;
	s.cameras = std::move(cameras);
	s.options = options;
	s.stats.frames_by_camera.assign(s.cameras.size(), 0);
	s.stats.dropped_by_camera.assign(s.cameras.size(), 0);
	make_directory(dir);
	auto create = [&](const char *name) {
		std::string p = dir + "/" + name;
		// O_EXCL makes the open fail rather than write over an existing file.
		int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0)
			throw Error(sys_error("cannot create " + p), errno);
		return fd;
	};
	std::ostringstream list;
	list << "camera\tslot\tname\n";
	for (size_t i = 0; i < s.cameras.size(); i++)
		list << i << '\t' << s.cameras[i].slot << '\t' << one_line(s.cameras[i].name) << '\n';
	std::string text = list.str();
	int cam_fd = create(kRecordingCameras);
	bool ok = write_all(cam_fd, reinterpret_cast<const uint8_t *>(text.data()), text.size());
	::close(cam_fd);
	if (!ok)
		throw Error(sys_error("cannot write " + dir + "/" + kRecordingCameras), errno);
	s.data_fd = create(kRecordingData);
	try {
		// Impl does not close its descriptors, and a constructor that throws runs no destructor,
		// so the data file is closed by hand.
		s.index_fd = create(kRecordingIndex);
	} catch (...) {
		::close(s.data_fd);
		throw;
	}
	uint8_t h[kRecordingHeaderBytes] = {};
	std::memcpy(h, kMagic, sizeof kMagic);
	// The header carries its own size and that of an entry, so the reader steps by the stored
	// sizes.
	put(h + 8, kRecordingVersion, 4);
	put(h + 12, kRecordingHeaderBytes, 4);
	put(h + 16, kRecordingEntryBytes, 4);
	put(h + 20, s.cameras.size(), 4);
	if (!write_all(s.index_fd, h, sizeof h)) {
		// The closes may change errno, and the message below needs the original value.
		int e = errno;
		::close(s.data_fd);
		::close(s.index_fd);
		errno = e;
		throw Error(sys_error("cannot write " + dir + "/" + kRecordingIndex), e);
	}
	s.thread = std::thread([&s] { s.run(); });
}

RecordingWriter::~RecordingWriter()
{
	// A destructor must not throw. Whoever wants to learn of write errors calls close directly.
	try {
		close();
	} catch (...) {
	}
}

const std::string &RecordingWriter::dir() const { return impl_->dir; }

// Copies a frame into the queue without waiting for the disk; when there is no room the frame is
// dropped and counted. Room is reserved under the lock, the pixels are copied outside it, and a
// second locked section queues the frame.
bool RecordingWriter::push(unsigned camera, Outcome outcome, const GevBlockInfo &info,
			   std::span<const uint8_t> data)
{
	Impl &s = *impl_;
	// A timeout, stop or error is refused without being counted as a dropped frame.
	if (outcome != Outcome::ok && outcome != Outcome::incomplete)
		return false;
	std::vector<uint8_t> buf;
	{
		std::lock_guard<std::mutex> l(s.m);
		if (camera >= s.cameras.size())
			return false;
		// With queue_bytes at 1000 and 700 in use, a frame of 300 is taken and one of 400 is
		// dropped. Checking and reserving bytes under one lock keeps parallel pushes from claiming
		// the same room.
		if (s.closing || s.failed || s.queue.size() >= s.options.queue_frames ||
		    s.queued_bytes + data.size() > s.options.queue_bytes) {
			s.stats.dropped++;
			s.stats.dropped_by_camera[camera]++;
			return false;
		}
		s.queued_bytes += data.size();
		s.in_flight++;
		if (!s.spare.empty()) {
			buf = std::move(s.spare.back());
			s.spare.pop_back();
		}
	}
	// The copy outside the lock: the writer keeps writing meanwhile.
	try {
		// A reused buffer allocates again just when its capacity is too small.
		buf.resize(data.size());
	} catch (const std::bad_alloc &) {
		std::lock_guard<std::mutex> l(s.m);
		// Takes back the reservation. The writer may be waiting for in_flight to reach zero before
		// it ends, hence the notify.
		s.queued_bytes -= data.size();
		s.in_flight--;
		s.stats.dropped++;
		s.stats.dropped_by_camera[camera]++;
		s.cv.notify_all();
		return false;
	}
	if (!data.empty())
		std::memcpy(buf.data(), data.data(), data.size());
	Impl::Item it;
	it.frame.camera = static_cast<uint16_t>(camera);
	it.frame.outcome = outcome;
	it.frame.info = info;
	it.frame.size = data.size();
	it.frame.host_time_ns = realtime_ns();
	it.bytes = std::move(buf);
	{
		std::lock_guard<std::mutex> l(s.m);
		// Numbered and queued under one lock, so queue order is sequence order, and a frame
		// refused earlier leaves no gap in the numbers.
		it.frame.sequence = s.next_sequence++;
		s.queue.push_back(std::move(it));
		s.stats.queued = s.queue.size();
		// Lowered in the same locked section that queues the frame; otherwise the writer could see
		// nothing in flight and an empty queue, and end without it.
		s.in_flight--;
	}
	s.cv.notify_all();
	return true;
}

// The writer thread: takes one frame at a time, appends its bytes to the data file and collects
// index entries in memory. offset and entries belong to this thread alone and need no lock.
void RecordingWriter::Impl::run()
{
	uint64_t offset = 0;
	std::vector<uint8_t> entries;
	std::unique_lock<std::mutex> l(m);
	for (;;) {
		// Closing does not end the wait's work early: frames still queued are written first, and
		// pushes under way are waited for.
		cv.wait(l, [&] { return !queue.empty() || (closing && in_flight == 0); });
		if (queue.empty() && closing && in_flight == 0)
			break;
		Item it = std::move(queue.front());
		queue.pop_front();
		bool broken = failed;
		// The disk is written without the lock, so pushes go on during a slow write.
		l.unlock();
		bool ok = true;
		if (!broken) {
			// The place in the file is known here and not in push, since a frame's bytes go where
			// the last successful write ended.
			it.frame.offset = offset;
			ok = write_all(data_fd, it.bytes.data(), it.bytes.size());
			if (ok) {
				offset += it.bytes.size();
				size_t at = entries.size();
				entries.resize(at + kRecordingEntryBytes);
				encode(it.frame, entries.data() + at);
			} else {
				fail(sys_error("writing " + dir + "/" + kRecordingData));
			}
		}
		l.lock();
		// The index follows the data: written when the queue runs dry
		// or every 64 frames, so an entry never names bytes not yet
		// written.
		bool flush = queue.empty() || closing || entries.size() >= 64 * kRecordingEntryBytes;
		if (flush && !entries.empty() && !index_broken) {
			// Unlocked for the write, and also because fail takes the mutex.
			l.unlock();
			bool wrote = write_all(index_fd, entries.data(), entries.size());
			if (!wrote)
				fail(sys_error("writing " + dir + "/" + kRecordingIndex));
			entries.clear();
			l.lock();
			index_broken = !wrote;
		}
		// Released after the write, so the byte limit also covers the frame that was in the
		// writer's hands.
		queued_bytes -= it.bytes.size();
		if (ok && !broken) {
			stats.frames++;
			stats.bytes += it.bytes.size();
			stats.frames_by_camera[it.frame.camera]++;
		} else {
			stats.dropped++;
			stats.dropped_by_camera[it.frame.camera]++;
		}
		stats.queued = queue.size();
		// At most a queue's worth of buffers is kept for reuse.
		if (spare.size() < options.queue_frames)
			spare.push_back(std::move(it.bytes));
		// A push that passed its check before the failure may still queue a frame afterwards; the
		// next round finds failed set and counts that frame as dropped.
		if (failed) {
			// Whatever is queued cannot be written any more.
			for (Item &q : queue) {
				stats.dropped++;
				stats.dropped_by_camera[q.frame.camera]++;
				queued_bytes -= q.bytes.size();
			}
			queue.clear();
			stats.queued = 0;
		}
	}
}

// Returns a copy taken under the lock, so its numbers belong together.
RecordingStats RecordingWriter::stats() const
{
	std::lock_guard<std::mutex> l(impl_->m);
	return impl_->stats;
}

// Lets the writer drain the queue, syncs both files, writes the summary and then throws if
// anything went wrong on the way. A later call returns at once and does not report the error
// again.
void RecordingWriter::close()
{
	Impl &s = *impl_;
	{
		std::lock_guard<std::mutex> l(s.m);
		if (s.closed)
			return;
		s.closed = true;
		s.closing = true;
	}
	s.cv.notify_all();
	// Once the thread has ended, the descriptors have no other user and can be synced and closed.
	if (s.thread.joinable())
		s.thread.join();
	// EINVAL means that the file does not support syncing, which is not counted as a write error.
	if (::fdatasync(s.data_fd) != 0 && errno != EINVAL)
		s.fail(sys_error("writing " + s.dir + "/" + kRecordingData));
	if (::fdatasync(s.index_fd) != 0 && errno != EINVAL)
		s.fail(sys_error("writing " + s.dir + "/" + kRecordingIndex));
	::close(s.data_fd);
	::close(s.index_fd);
	// Read after the syncs, so that their errors appear in the summary too.
	RecordingStats st = stats();
	std::ostringstream o;
	o << "frames " << st.frames << "\nbytes " << st.bytes << "\ndropped " << st.dropped << '\n';
	for (size_t i = 0; i < s.cameras.size(); i++)
		o << "camera " << i << " frames " << st.frames_by_camera[i] << " dropped "
		  << st.dropped_by_camera[i] << '\n';
	if (!st.error.empty())
		o << "error " << one_line(st.error) << '\n';
	std::string text = o.str();
	// The summary comes last, and Recording takes its presence as the sign that the recording was
	// closed.
	std::string p = s.dir + "/" + kRecordingSummary;
	int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || !write_all(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size()))
		s.fail(sys_error("cannot write " + p));
	if (fd >= 0)
		::close(fd);
	st = stats();
	// Thrown after the descriptors are closed, so an error leaks nothing.
	if (!st.error.empty())
		throw Error("recording " + s.dir + ": " + st.error);
}

// ---- Reading ---------------------------------------------------------------

Recording::Recording(const std::string &dir) : dir_(dir)
{
	std::string ip = dir + "/" + kRecordingIndex;
	std::ifstream index(ip, std::ios::binary);
	if (!index)
		throw Error(dir + " holds no recording (no " + kRecordingIndex + ")", ENOENT);
	// The index is read into memory whole; pixels stay on disk until read asks for them.
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(index)),
				   std::istreambuf_iterator<char>());
	if (bytes.size() < kRecordingHeaderBytes || std::memcmp(bytes.data(), kMagic, 8) != 0)
		throw Error(ip + " is not a recording index");
	uint32_t version = static_cast<uint32_t>(get(&bytes[8], 4));
	uint32_t header = static_cast<uint32_t>(get(&bytes[12], 4));
	uint32_t entry = static_cast<uint32_t>(get(&bytes[16], 4));
	uint32_t count = static_cast<uint32_t>(get(&bytes[20], 4));
	if (version != kRecordingVersion)
		throw Error(ip + ": recording version " + std::to_string(version) +
			    ", this program reads version " + std::to_string(kRecordingVersion));
	// Larger sizes are accepted, as the loop below steps by the stored values. A smaller entry
	// would make decode read past its end.
	if (header < kRecordingHeaderBytes || header > bytes.size() || entry < kRecordingEntryBytes)
		throw Error(ip + " has a damaged header");

	std::ifstream list(dir + "/" + kRecordingCameras);
	std::string line;
	std::getline(list, line); // the column names
	while (std::getline(list, line)) {
		std::istringstream f(line);
		std::string num, slot, name;
		std::getline(f, num, '\t');
		std::getline(f, slot, '\t');
		std::getline(f, name);
		RecordedCamera c;
		// The number column is read but not used: the row's position decides the camera's number.
		// A slot that is not a number becomes 0.
		c.slot = static_cast<unsigned>(std::strtoul(slot.c_str(), nullptr, 10));
		c.name = name;
		cameras_.push_back(c);
	}
	// A camera list lost or cut short: the index still names its cameras
	// by number.
	while (cameras_.size() < count)
		cameras_.push_back({0, "camera " + std::to_string(cameras_.size())});

	data_fd_ = ::open((dir + "/" + kRecordingData).c_str(), O_RDONLY | O_CLOEXEC);
	if (data_fd_ < 0)
		throw Error(sys_error("cannot open " + dir + "/" + kRecordingData), errno);
	struct stat st{};
	::fstat(data_fd_, &st);
	uint64_t data_size = static_cast<uint64_t>(st.st_size);
	size_t at = header;
	// Takes whole entries; a remainder shorter than one entry is counted after the loop.
	for (; at + entry <= bytes.size(); at += entry) {
		RecordedFrame f = decode(&bytes[at]);
		// Subtracting instead of adding offset and size avoids an overflow with damaged values,
		// and the offset test before it keeps the subtraction from wrapping. With 1000 bytes of
		// data, an entry at 800 of size 300 is damaged, as 300 > 200.
		if (f.camera >= cameras_.size() || f.offset > data_size ||
		    f.size > data_size - f.offset) {
			damaged_++;
			continue;
		}
		frames_.push_back(f);
	}
	if (at < bytes.size())
		damaged_++; // the last entry, cut short

	std::ifstream summary(dir + "/" + kRecordingSummary);
	if (summary) {
		// Without a summary the recording still opens, but it counts as not closed and has no
		// dropped counts.
		closed_ = true;
		dropped_.assign(cameras_.size(), 0);
		std::string word;
		while (summary >> word) {
			if (word == "camera") {
				uint64_t n = 0, frames = 0, dropped = 0;
				std::string w1, w2;
				// Reads a row such as "camera 0 frames 120 dropped 3"; w1 and w2 take up the words
				// between the numbers.
				if (summary >> n >> w1 >> frames >> w2 >> dropped && n < dropped_.size())
					dropped_[n] = dropped;
			} else {
				// Skipping the rest of the line keeps a word inside an error text from being taken
				// for a camera row.
				std::getline(summary, line);
			}
		}
	}
}

Recording::~Recording()
{
	if (data_fd_ >= 0)
		::close(data_fd_);
}

Recording::Recording(Recording &&o) noexcept
	: dir_(std::move(o.dir_)), data_fd_(o.data_fd_), cameras_(std::move(o.cameras_)),
	  frames_(std::move(o.frames_)), dropped_(std::move(o.dropped_)), damaged_(o.damaged_),
	  closed_(o.closed_)
{
	// The source gives up the descriptor, or both destructors would close it.
	o.data_fd_ = -1;
}

Recording &Recording::operator=(Recording &&o) noexcept
{
	// Moving an object onto itself would otherwise close the descriptor it goes on using.
	if (this != &o) {
		if (data_fd_ >= 0)
			::close(data_fd_);
		dir_ = std::move(o.dir_);
		data_fd_ = o.data_fd_;
		o.data_fd_ = -1;
		cameras_ = std::move(o.cameras_);
		frames_ = std::move(o.frames_);
		dropped_ = std::move(o.dropped_);
		damaged_ = o.damaged_;
		closed_ = o.closed_;
	}
	return *this;
}

// Fills out with the frame's bytes and reuses its capacity across calls. f should come from this
// recording, whose entries were checked against the data file on opening.
void Recording::read(const RecordedFrame &f, std::vector<uint8_t> &out) const
{
	out.resize(f.size);
	uint64_t done = 0;
	while (done < f.size) {
		// pread may return less than asked, so the loop continues at done. It leaves the file
		// position alone, so reads do not disturb each other.
		ssize_t r = ::pread(data_fd_, out.data() + done, f.size - done,
				    static_cast<off_t>(f.offset + done));
		if (r < 0 && errno == EINTR)
			continue;
		// Zero means that the file ends before the frame does, for instance when it was cut short
		// after opening; this is reported as EIO.
		if (r <= 0)
			throw Error(sys_error("cannot read frame " + std::to_string(f.sequence) +
					      " of " + dir_),
				    r < 0 ? errno : EIO);
		done += static_cast<uint64_t>(r);
	}
}

std::vector<uint8_t> Recording::read(const RecordedFrame &f) const
{
	std::vector<uint8_t> out;
	read(f, out);
	return out;
}

} // namespace zqgev
