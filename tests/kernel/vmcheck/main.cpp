// zqgev-vmcheck device|stream|lending: one group of checks of the loaded module.
#include "vmcheck.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "device") == 0)
		return vmc::run_device_checks();
	if (argc == 2 && strcmp(argv[1], "stream") == 0)
		return vmc::run_stream_checks();
	if (argc == 2 && strcmp(argv[1], "lending") == 0)
		return vmc::run_lending_checks();
	fprintf(stderr, "usage: zqgev-vmcheck device|stream|lending\n");
	return 2;
}
