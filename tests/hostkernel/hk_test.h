// SPDX-License-Identifier: GPL-2.0
//
// Shared fixture of the hostkernel tests.  Standard and test headers come
// before the kernel's (whose `current` is a macro).
#ifndef HOSTKERNEL_TESTS_HK_TEST_H
#define HOSTKERNEL_TESTS_HK_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkernel/harness.h"

class HkTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Tests start threads; death tests must not fork under them.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		hk::reset();
	}
	void TearDown() override
	{
		if (hk::module_loaded())
			hk::unload_module();
		hk::fail_allocations(0, 0);
		hk::reset();
	}

	static std::vector<std::string> log_texts()
	{
		std::vector<std::string> out;
		for (auto &l : hk::take_log())
			out.push_back(l.text);
		return out;
	}
};

#endif
