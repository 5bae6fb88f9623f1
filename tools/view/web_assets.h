// The page, its script and its style, built into the program (embed.cmake)
// so that the view needs nothing beside the binary and no network.
#pragma once

#include <cstddef>

namespace zqgev::view {

struct WebAsset {
	const unsigned char *data;
	size_t size;
	const char *type;
};

extern const WebAsset web_asset_index_html;
extern const WebAsset web_asset_view_js;
extern const WebAsset web_asset_view_css;

} // namespace zqgev::view
