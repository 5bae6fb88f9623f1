// The device interface of the loaded module: nodes of major 120, the
// commands with their results and records, read errors, start and stop,
// and what closing a node does, each with the kernel log lines it causes.
#include "vmcheck.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vmc {

namespace {

// One run over the whole device interface. The steps share the command file fd and the log
// position, and they build on the slot states that earlier steps leave, so their order in run()
// matters.
struct DeviceChecks {
	Report r{"device"};
	Kmsg log;
	DefaultLevel level;
	int def = 4; // level of lines printed without a level prefix
	int fd = -1; // node of minor 0, used for commands

	// A failed open is reported here and returned as a negative value. Callers then skip what
	// needs the file and go on with the rest.
	int open_node(const char *path)
	{
		int f = ::open(path, O_RDWR | O_CLOEXEC);
		if (f < 0)
			r.fail("open %s: %s", path, strerror(errno));
		return f;
	}

	// Valid settings for any slot; the slot number is all that differs. The payload is 640 * 480 =
	// 307200 bytes, one per MONO8 pixel. The read time-out of 0 is what lets start_and_stop()
	// expect EAGAIN at once.
	GrabSettings settings(uint8_t slot)
	{
		GrabSettings s;
		s.cam_nr = slot;
		s.width = 640;
		s.height = 480;
		s.pixel_format = MONO8;
		s.cam_ip = ipv4(10, 1, 2, 3);
		s.host_ip = ipv4(10, 1, 2, 1);
		s.cam_port = 3333;
		s.control_port = 3334;
		s.payload_size = 640 * 480;
		s.packet_size = 1400;
		s.resend_enabled = 1;
		s.packet_resend_count = 7;
		s.read_timeout_ms = 0;
		return s;
	}

	// The slot comes from the record and not from the file: each start goes through the node of
	// minor 0. The command works on a local copy, so s stays as it was for later comparisons.
	Sys start(const GrabSettings &s)
	{
		GrabCommand c = grab_command(s);
		return sys_ioctl(fd, GEV_IOC_START_GRAB, &c);
	}

	Sys stop(uint8_t slot)
	{
		GrabCommand c = grab_command(settings(slot));
		return sys_ioctl(fd, GEV_IOC_STOP_GRAB, &c);
	}

	void version();
	void queries_before_start();
	void bad_slot_and_codes();
	void read_errors();
	void start_and_stop();
	void close_stops_slot();
	int run();
};

void DeviceChecks::version()
{
	// The fill shows which bytes the command wrote: bytes 2 and 3 must still be 0xEE afterwards.
	uint8_t v[4] = {0xEE, 0xEE, 0xEE, 0xEE};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_VERSION, v), 0, 0,
		   "GEV_IOC_GET_VERSION");
	r.check(v[0] == 0x1A && v[1] == 0x70,
		"version bytes %02x %02x, expected 1a 70", v[0], v[1]);
	r.check(v[2] == 0xEE && v[3] == 0xEE,
		"version writes two bytes only (bytes 2-3: %02x %02x)", v[2],
		v[3]);
}

void DeviceChecks::queries_before_start()
{
	// Slot 3 is never started in this VM.
	GrabStatistics st;
	// Filled with a non-zero pattern, so that zero counters prove that the command wrote them.
	memset(&st, 0xA5, sizeof(st));
	st.cam_nr = 3;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_STATISTICS, &st), 0, 0,
		   "GEV_IOC_GET_STATISTICS slot 3 before any start");
	r.check(st.block_count == 0 && st.lost_blocks == 0 &&
			st.lost_packets == 0 && st.frame_count == 0 &&
			st.frame_time_ms == 0 && st.device_dropped_blocks == 0 &&
			st.no_buffer_blocks == 0,
		"statistics before any start are zero: blocks %u lost %u "
		"packets lost %u frames %u ms %llu device dropped %u "
		"dropped %u",
		st.block_count, st.lost_blocks, st.lost_packets,
		st.frame_count, (unsigned long long)st.frame_time_ms,
		st.device_dropped_blocks, st.no_buffer_blocks);
	// Looked at as raw bytes, because the positions checked below are to be compared by offset and
	// not by field name.
	uint8_t raw[sizeof(st)];
	memcpy(raw, &st, sizeof(st));
	bool kept = raw[0] == 3;
	// These offsets must come back with the 0xA5 fill, while byte 0 still holds the slot number.
	for (size_t i : {1u, 2u, 3u, 20u, 21u, 22u, 23u})
		kept = kept && raw[i] == 0xA5;
	r.check(kept, "statistics leave the bytes they do not write: %s",
		hex(raw, sizeof(raw)).c_str());

	GevImageInfo ii;
	memset(&ii, 0xA5, sizeof(ii));
	ii.cam_nr = 3;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_IMAGE_INFO, &ii), 0, 0,
		   "GEV_IOC_GET_IMAGE_INFO slot 3 before any read");
	uint8_t info[104];
	memcpy(info, &ii.info, sizeof(info));
	bool zero = true;
	for (uint8_t b : info)
		zero = zero && b == 0;
	r.check(zero, "block information before any read is zero: %s",
		zero ? "104 zero bytes" : hex(info, sizeof(info)).c_str());
	bool head = ii.cam_nr == 3;
	for (uint8_t b : ii.reserved)
		head = head && b == 0xA5;
	r.check(head, "image info returns bytes 0-7 as sent: %s",
		hex((const uint8_t *)&ii, 8).c_str());
	// version() does not look at the log itself, so this also covers the lines it might have
	// caused.
	expect_log(r, log, {}, "queries");
}

void DeviceChecks::bad_slot_and_codes()
{
	// Slot 50 is refused with ENOENT by each command that names a slot. The other fields hold
	// plausible values, and none of these calls may print a line.
	GevSetResend sr = {50, 1};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_RESEND, &sr), -1, ENOENT,
		   "GEV_IOC_SET_RESEND slot 50");
	GevSetBufferCount bc = {50, 0, 8};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_BUFFER_COUNT, &bc), -1, ENOENT,
		   "GEV_IOC_SET_BUFFER_COUNT slot 50");
	GevSetResendThreshold rt = {50, 2};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_RESEND_THRESHOLD, &rt), -1,
		   ENOENT, "GEV_IOC_SET_RESEND_THRESHOLD slot 50");
	GevSetTestDrop td = {50, 0, 5, 3};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_TEST_DROP, &td), -1, ENOENT,
		   "GEV_IOC_SET_TEST_DROP slot 50");
	GevSetAuxValue av = {50, {0, 0, 0}, 0x12345678};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_AUX_VALUE, &av), -1, ENOENT,
		   "GEV_IOC_SET_AUX_VALUE slot 50");
	GevSetResendRetries rr = {50, 2};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_RESEND_RETRIES, &rr), -1,
		   ENOENT, "GEV_IOC_SET_RESEND_RETRIES slot 50");
	/* 0, the default, so that the later checks of slot 0 see no change. */
	rr = {0, 0};
	expect_sys(r, sys_ioctl(fd, GEV_IOC_SET_RESEND_RETRIES, &rr), 0, 0,
		   "GEV_IOC_SET_RESEND_RETRIES slot 0");
	GrabStatistics st{};
	st.cam_nr = 50;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_STATISTICS, &st), -1, ENOENT,
		   "GEV_IOC_GET_STATISTICS slot 50");
	GevImageInfo ii{};
	ii.cam_nr = 50;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_IMAGE_INFO, &ii), -1, ENOENT,
		   "GEV_IOC_GET_IMAGE_INFO slot 50");
	expect_sys(r, stop(50), -1, ENOENT, "GEV_IOC_STOP_GRAB slot 50");
	expect_log(r, log, {}, "set commands, queries and stop of slot 50");

	expect_sys(r, start(settings(50)), -1, ENOENT,
		   "GEV_IOC_START_GRAB slot 50");
	// Unlike the other commands, a start announces itself before it is refused, so one line is
	// expected here, without the settings lines that follow an accepted start.
	expect_log(r, log, {{def, "start_grab (50)"}}, "start of slot 50");

	// Codes are compared whole: number 14, number 0, and command 1 with
	// other direction bits are all unknown.
	for (unsigned long code : {0xC0046B0Ful, 0xC0046B00ul, 0x40046B01ul}) {
		// The size field of these codes says 4 bytes, so the buffer is more than large enough
		// should one of them be carried out.
		uint8_t rec[64] = {0};
		char what[64];
		snprintf(what, sizeof(what), "unknown command 0x%08lX", code);
		expect_sys(r, sys_ioctl(fd, code, rec), -1, EINVAL, what);
	}
	expect_log(r, log, {}, "unknown commands");
}

void DeviceChecks::read_errors()
{
	// The caller passes the slot number to read in the first byte of the buffer, so buf is input
	// as well as output.
	uint8_t buf[16] = {50};
	expect_sys(r, sys_read(fd, buf, sizeof(buf)), -1, ESPIPE,
		   "read with buf[0] = 50");
	buf[0] = 5;
	// Slot 5 is accepted by the next read, so the position must be what causes ESPIPE here. pread
	// leaves the file's own position alone, and that read starts at 0 again.
	expect_sys(r, sys_pread(fd, buf, sizeof(buf), 5), -1, ESPIPE,
		   "read at file position 5");
	// An idle slot that nobody starts: the reader gives up after its
	// wait for the start.
	buf[0] = 5;
	expect_sys(r, sys_read(fd, buf, sizeof(buf)), -1, EPIPE,
		   "read of idle slot 5");
	expect_log(r, log, {}, "reads");
}

void DeviceChecks::start_and_stop()
{
	// Slot 5 must still be idle here: read_errors() needs it that way and therefore runs earlier.
	GrabSettings s = settings(5);
	expect_sys(r, start(s), 0, 0, "GEV_IOC_START_GRAB slot 5");
	expect_log(r, log, start_lines(s, def), "start of slot 5");

	expect_sys(r, start(s), -1, EBUSY, "second GEV_IOC_START_GRAB slot 5");
	// Only the announcement is expected. The seven settings lines belong to a start that succeeds.
	expect_log(r, log, {{def, "start_grab (5)"}}, "second start of slot 5");

	// Running, no block, a read time-out of 0: no wait at all.
	uint8_t buf[16] = {5};
	// EAGAIN tells a running slot without data from an idle one, which gave EPIPE in
	// read_errors().
	expect_sys(r, sys_read(fd, buf, sizeof(buf)), -1, EAGAIN,
		   "read of running slot 5 without a block");

	GrabStatistics st{};
	st.cam_nr = 5;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_GET_STATISTICS, &st), 0, 0,
		   "GEV_IOC_GET_STATISTICS slot 5 running");
	r.check(st.block_count == 0 && st.lost_blocks == 0 &&
			st.lost_packets == 0,
		"statistics of slot 5 without blocks: blocks %u lost %u "
		"packets lost %u",
		st.block_count, st.lost_blocks, st.lost_packets);

	GrabCommand c = grab_command(s);
	// Kept because the command may write into c. With the 0x5A fill from grab_command(), the
	// comparison also covers bytes that were not set by name.
	GrabCommand sent = c;
	expect_sys(r, sys_ioctl(fd, GEV_IOC_STOP_GRAB, &c), 0, 0,
		   "GEV_IOC_STOP_GRAB slot 5");
	r.check(memcmp(&c, &sent, sizeof(c)) == 0,
		"stop writes the record back unchanged: %s",
		hex((const uint8_t *)&c, sizeof(c)).c_str());
	expect_log(r, log, {{def, "stop_grab (5)"}}, "stop of slot 5");

	// An idle slot gives EINVAL, where a slot number out of range gave ENOENT. Nothing is logged
	// in either case.
	expect_sys(r, stop(5), -1, EINVAL, "second GEV_IOC_STOP_GRAB slot 5");
	expect_log(r, log, {}, "second stop of slot 5");
}

void DeviceChecks::close_stops_slot()
{
	// The node's minor names the slot that its close stops.
	int f7 = open_node("/dev/zqgev7");
	GrabSettings s7 = settings(7);
	expect_sys(r, start(s7), 0, 0, "GEV_IOC_START_GRAB slot 7");
	expect_log(r, log, start_lines(s7, def), "start of slot 7");
	if (f7 >= 0) {
		close(f7);
		// The release line comes first and has level 6 of its own, while the stop line has no
		// prefix and so takes the default level.
		expect_log(r, log,
			   {{6, "release zqgevmodule 7"}, {def, "stop_grab (7)"}},
			   "close of minor 7 while slot 7 runs");
	}
	// EINVAL proves that the close really stopped the slot. Any line this causes would show up in
	// the next log check.
	expect_sys(r, stop(7), -1, EINVAL,
		   "GEV_IOC_STOP_GRAB slot 7 after the close");

	int f8 = open_node("/dev/zqgev8");
	if (f8 >= 0) {
		close(f8);
		expect_log(r, log,
			   {{6, "release zqgevmodule 8"},
			    {def, "already stopped zqgevmodule 8"}},
			   "close of minor 8, slot 8 idle");
	}

	int f60 = open_node("/dev/zqgev60");
	if (f60 >= 0) {
		close(f60);
		// Minor 60 can be opened although there is no such slot; the error appears only at the
		// close. -2 is -ENOENT, logged as a warning (4).
		expect_log(r, log,
			   {{6, "release zqgevmodule 60"},
			    {4, "stop_grab(60) failed with error -2"}},
			   "close of minor 60");
	}

	// Slot 9, started through the file of minor 0, survives the close of
	// another file of minor 0, which stops slot 0.
	GrabSettings s9 = settings(9);
	expect_sys(r, start(s9), 0, 0, "GEV_IOC_START_GRAB slot 9");
	expect_log(r, log, start_lines(s9, def), "start of slot 9");
	int f0 = open_node("/dev/zqgev0");
	if (f0 >= 0) {
		close(f0);
		expect_log(r, log,
			   {{6, "release zqgevmodule 0"},
			    {def, "already stopped zqgevmodule 0"}},
			   "close of a second file of minor 0");
	}
	// EBUSY is the proof that slot 9 still runs. The refused start also logs a line, which the
	// next check takes.
	expect_sys(r, start(s9), -1, EBUSY,
		   "GEV_IOC_START_GRAB slot 9 after the close of minor 0");
	expect_log(r, log, {{def, "start_grab (9)"}}, "start of running slot 9");
	expect_sys(r, stop(9), 0, 0, "GEV_IOC_STOP_GRAB slot 9");
	expect_log(r, log, {{def, "stop_grab (9)"}}, "stop of slot 9");

	// Only minors 0 to 255 belong to the module.
	errno = 0;
	int f300 = ::open("/dev/zqgev300", O_RDWR | O_CLOEXEC);
	// 300 is 256 + 44: if the minor were cut to eight bits, this would open minor 44 and the check
	// would fail.
	r.check(f300 < 0 && errno == ENXIO, "open of minor 300: %s",
		f300 < 0 ? errname(errno).c_str() : "opened");
	if (f300 >= 0)
		close(f300);
	expect_log(r, log, {}, "open of minor 300");
}

int DeviceChecks::run()
{
	std::string err;
	// Opened before anything else is done, so that earlier module messages, such as those from
	// loading, stay out of the first comparison.
	if (!log.open(err)) {
		r.fail("%s", err.c_str());
		return r.finish();
	}
	// Lines without a level prefix then stand out from warnings (4) and
	// information (6).
	if (!level.set(5, err))
		r.fail("%s", err.c_str());
	// Read after set(), since each expected line without a prefix is built with it. If the new
	// level could not be written, this is the old one and the checks still hold.
	def = level.level();
	r.note("default message level %d", def);

	bool nodes = true;
	const struct {
		const char *path;
		unsigned minor;
	} nodes_[] = {{"/dev/zqgev0", 0},   {"/dev/zqgev7", 7},
		      {"/dev/zqgev8", 8},   {"/dev/zqgev60", 60},
		      {"/dev/zqgev300", 300}};
	// make_node() stands on the left of && so that it runs for each node even after a failure, and
	// all failures are reported.
	for (auto &n : nodes_)
		nodes = make_node(r, n.path, n.minor) && nodes;
	if (!nodes)
		return r.finish();
	fd = open_node("/dev/zqgev0");
	if (fd < 0)
		return r.finish();
	expect_log(r, log, {}, "open of minor 0");

	// The queries want a slot without history, and the read errors want slot 5 idle, so both come
	// before the steps that start slots.
	version();
	queries_before_start();
	bad_slot_and_codes();
	read_errors();
	start_and_stop();
	close_stops_slot();

	// Closed by hand before finish(), because the close itself is checked. No step started slot 0,
	// so the module reports it as already stopped.
	close(fd);
	expect_log(r, log,
		   {{6, "release zqgevmodule 0"},
		    {def, "already stopped zqgevmodule 0"}},
		   "close of the command file (minor 0)");
	return r.finish();
}

} // namespace

int run_device_checks()
{
	// The destructor of d puts the old default message level back once run() has its result.
	DeviceChecks d;
	return d.run();
}

} // namespace vmc
