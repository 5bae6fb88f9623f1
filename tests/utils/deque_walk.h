// Reading an ImageDeque's list directly, for checks of its shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_utils.h"

namespace utest {

// Pool indices in list order, following link from head.
inline std::vector<uint16_t> indices_of(const ImageDeque &d)
{
	std::vector<uint16_t> out;
	for (const ImageBuffer *e = d.head; e && out.size() < 100000;
	     e = e->link)
		out.push_back(e->pool_index);
	return out;
}

// head is none exactly when rear is and the count is 0; the count is the
// number of elements reachable from head; rear is the last of them.
inline void expect_shape(const ImageDeque &d)
{
	uint32_t reachable = 0;
	const ImageBuffer *last = nullptr;
	for (const ImageBuffer *e = d.head; e && reachable <= d.element_count;
	     e = e->link) {
		last = e;
		reachable++;
	}
	EXPECT_EQ(d.head == nullptr, d.rear == nullptr);
	EXPECT_EQ(d.head == nullptr, d.element_count == 0);
	EXPECT_EQ(reachable, d.element_count);
	EXPECT_EQ(last, d.rear);
	if (d.rear) {
		EXPECT_EQ(d.rear->link, nullptr);
	}
}

// Test names from a case table's name field.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &p)
{
	return p.param.name;
}

} // namespace utest
