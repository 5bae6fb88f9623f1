// SPDX-License-Identifier: GPL-2.0
//
// Network namespaces.
#include <memory>
#include <vector>

#include "internal.h"

#include <net/net_namespace.h>
#include <linux/bug.h>
#include <linux/printk.h>

struct hk::Net {
	struct net net {};
};

namespace hk::detail {

namespace {

struct Namespaces {
	std::mutex m;
	std::vector<std::unique_ptr<hk::Net>> nets;
	unsigned next_inum = 0xF0000099;
};

Namespaces &namespaces()
{
	static auto *n = new Namespaces;
	return *n;
}

void init_namespace(struct net *net, unsigned inum)
{
	refcount_set(&net->ns.count, 1);
	net->ns.inum = inum;
	INIT_LIST_HEAD(&net->list);
}

} // namespace

void reset_net()
{
	Namespaces &n = namespaces();
	std::lock_guard<std::mutex> g(n.m);
	n.nets.clear();
	std::lock_guard<std::mutex> t(tasks_lock());
	for_each_task([](Task &task) { task.ns.net_ns = &init_net; });
}

} // namespace hk::detail

using namespace hk::detail;

extern "C" {

struct net init_net = {
	.ns = {.count = REFCOUNT_INIT(1), .inum = 0xF0000098},
	.list = LIST_HEAD_INIT(init_net.list),
	.loopback_dev = nullptr,
	.hk_private = nullptr,
};

void __put_net(struct net *net)
{
	// The harness holds a reference on every namespace until reset().
	printk(KERN_ERR "hostkernel: put_net dropped the last reference of "
			"namespace %p, which is still in use\n",
	       (void *)net);
	hk_warn(__FILE__, __LINE__);
}

} // extern "C"

namespace hk {

Net *new_net()
{
	Namespaces &n = namespaces();
	std::lock_guard<std::mutex> g(n.m);
	auto net = std::make_unique<Net>();
	init_namespace(&net->net, n.next_inum++);
	net->net.hk_private = net.get();
	n.nets.push_back(std::move(net));
	return n.nets.back().get();
}

void set_current_net(Net *net)
{
	self().ns.net_ns = net ? &net->net : &init_net;
}

Net *current_net()
{
	struct net *n = self().ns.net_ns;
	return n == &init_net ? nullptr : static_cast<Net *>(n->hk_private);
}

} // namespace hk
