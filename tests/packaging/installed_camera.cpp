// A program of a user of the installed camera control: built with
// `pkg-config --cflags --libs zqgev-camera` against the prefix alone.  Any
// call into libzqgev_camera pulls in its Aravis calls, so this links only
// when the .pc names everything the library needs.
#include <zqgev/camera.h>

#include <cstdio>

int main()
{
	static_assert(zqgev::stream_data_bytes(9000) == 8964, "IP datagram less 36 bytes");
	auto r = zqgev::route_to(*zqgev::parse_ipv4("127.0.0.1"));
	if (r.iface != "lo") {
		std::printf("FAIL: 127.0.0.1 is reached through \"%s\", not lo\n", r.iface.c_str());
		return 1;
	}
	std::printf("installed libzqgev_camera: ok\n");
	return 0;
}
